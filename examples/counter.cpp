// A sample daemon for the demo: it counts, keeps its count in the file
// "count" in its working directory, saves it on SIGTERM and reads it back
// when it starts, so a restart carries the count on.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

static volatile sig_atomic_t stopping = 0;

static void
Stop(int)
{
    stopping = 1;
}

static long
LoadCount()
{
    long count = 0;
    FILE *file = std::fopen("count", "r");
    if (file != nullptr) {
        if (std::fscanf(file, "%ld", &count) != 1)
            count = 0;
        std::fclose(file);
    }
    return count;
}

static void
SaveCount(long count)
{
    FILE *file = std::fopen("count", "w");
    if (file != nullptr) {
        std::fprintf(file, "%ld\n", count);
        std::fclose(file);
    }
}

int
main()
{
    struct sigaction action = {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    long count = LoadCount();
    std::printf("started pid %d at count %ld\n", static_cast<int>(getpid()), count);
    std::fflush(stdout);
    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (!stopping) {
        nanosleep(&tick, nullptr);
        if (!stopping)
            count++;
    }
    SaveCount(count);
    std::printf("stopped pid %d at count %ld\n", static_cast<int>(getpid()), count);
    return 0;
}
