// A process for the restart tests to stop and start. It waits for SIGTERM
// and tells its starter that it is ready by writing to fd 3 when that is a
// pipe, which a relaunched copy never has.
//
//   cyclewright_fixture MARKER [--ignore-term] [--workers N] [--retitle]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void
SignalReady()
{
    struct stat info;
    if (fstat(3, &info) == 0 && S_ISFIFO(info.st_mode)) {
        ssize_t ignored = write(3, "R", 1);
        (void)ignored;
        close(3);
    }
}

int
main(int argc, char *argv[])
{
    int workers = 0;
    bool retitle = false;
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--ignore-term") == 0)
            signal(SIGTERM, SIG_IGN);
        else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--retitle") == 0)
            retitle = true;
    }
    std::printf("started %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (int i = 0; i < workers; i++) {
        if (fork() == 0) {
            close(3);
            for (;;)
                pause();
        }
    }
    // What a daemon that sets its own process title does to its argv.
    if (retitle)
        std::memset(argv[0], 'x', std::strlen(argv[0]));
    SignalReady();
    for (;;)
        pause();
}
