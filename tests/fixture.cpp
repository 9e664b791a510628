// A process for the restart tests to stop and start. It waits for SIGTERM
// and tells its starter that it is ready by writing to fd 3 when that is a
// pipe, which a relaunched copy never has.
//
//   cyclewright_fixture MARKER [options]
//     --ignore-term        SIGTERM is ignored
//     --workers N          N children that wait too
//     --retitle            overwrites argv[0], as daemons that set a title do
//     --map FILE           keeps FILE mapped
//     --exit-delay MS      exits MS milliseconds after SIGTERM
//     --fork-on-term       on SIGTERM a child goes on running, the parent exits
//     --fork-every MS      forks a waiting worker every MS milliseconds, up to 100
//     --exec-on-usr1 PATH  on SIGUSR1 execs PATH with the same arguments
//     --leader-exits       the main thread exits; another thread goes on
//     --fail-on-relaunch   a relaunched copy exits at once with status 3
//     --become-user UID    drops its groups and becomes UID (group UID too), as a
//                          daemon started as root does; exits 1 when it cannot
//     --tell-key NAME      prints whether a user key of that description is in
//                          reach of its session keyring
//     --respawn-on-term    on SIGTERM a child in a session of its own goes on in
//                          its place, up to 100 times, and the parent exits
//     --helper-on-term     on SIGTERM a child in a session of its own that
//                          ignores SIGTERM goes on running, and the parent exits
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

static char **arguments;
static const char *exec_path;
static int exit_delay_ms = -1;
static bool fork_on_term;
static bool respawn_on_term;
static bool helper_on_term;
static const char *key_name;

static bool
StartedByTest()
{
    struct stat info;
    return fstat(3, &info) == 0 && S_ISFIFO(info.st_mode);
}

static void
SignalReady()
{
    if (StartedByTest()) {
        ssize_t ignored = write(3, "R", 1);
        (void)ignored;
        close(3);
    }
}

static void
OnTerm(int)
{
    static const char line[] = "terminating\n";
    static int respawned = 0;
    ssize_t ignored = write(1, line, sizeof line - 1);
    (void)ignored;
    if ((respawn_on_term && respawned++ < 100) || helper_on_term) {
        if (fork() == 0) {
            setsid();
            if (helper_on_term)
                signal(SIGTERM, SIG_IGN);
            return;
        }
        _exit(0);
    }
    if (fork_on_term && fork() == 0) {
        fork_on_term = false; // the child goes on waiting, and ends on the next
        return;
    }
    if (exit_delay_ms >= 0)
        usleep(static_cast<useconds_t>(exit_delay_ms) * 1000);
    _exit(0);
}

static void
OnUsr1(int)
{
    execv(exec_path, arguments);
    _exit(126);
}

static void
WaitForever()
{
    for (;;)
        pause();
}

static void *
WaitingThread(void *)
{
    SignalReady();
    WaitForever();
    return nullptr;
}

static void
MapFile(const char *path)
{
    int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 ||
        mmap(nullptr, static_cast<size_t>(info.st_size > 0 ? info.st_size : 1), PROT_READ,
             MAP_PRIVATE, fd, 0) == MAP_FAILED)
        _exit(125);
    close(fd);
}

// keyctl(2): KEYCTL_SEARCH in the session keyring, which also looks in
// the keyrings linked from it.
static void
TellKey(const char *name)
{
    const long keyctl_search = 10, session_keyring = -3;
    long found = syscall(SYS_keyctl, keyctl_search, session_keyring, "user", name, 0);
    std::printf("key %s %s\n", name, found >= 0 ? "found" : "missing");
}

static void
BecomeUser(const char *uid_text)
{
    auto id = static_cast<uid_t>(std::atoi(uid_text));
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
        _exit(1);
}

static void
ForkWorkers(int count)
{
    for (int i = 0; i < count; i++) {
        if (fork() == 0) {
            close(3);
            WaitForever();
        }
    }
}

int
main(int argc, char *argv[])
{
    arguments = argv;
    int workers = 0, fork_every_ms = 0;
    bool retitle = false, leader_exits = false;
    for (int i = 2; i < argc; i++) {
        std::string_view option = argv[i];
        bool more = i + 1 < argc;
        if (option == "--ignore-term")
            signal(SIGTERM, SIG_IGN);
        else if (option == "--workers" && more)
            workers = std::atoi(argv[++i]);
        else if (option == "--retitle")
            retitle = true;
        else if (option == "--map" && more)
            MapFile(argv[++i]);
        else if (option == "--exit-delay" && more)
            exit_delay_ms = std::atoi(argv[++i]);
        else if (option == "--fork-on-term")
            fork_on_term = true;
        else if (option == "--respawn-on-term")
            respawn_on_term = true;
        else if (option == "--helper-on-term")
            helper_on_term = true;
        else if (option == "--fork-every" && more)
            fork_every_ms = std::atoi(argv[++i]);
        else if (option == "--exec-on-usr1" && more)
            exec_path = argv[++i];
        else if (option == "--leader-exits")
            leader_exits = true;
        else if (option == "--fail-on-relaunch" && !StartedByTest())
            return 3;
        else if (option == "--become-user" && more)
            BecomeUser(argv[++i]);
        else if (option == "--tell-key" && more)
            key_name = argv[++i];
    }
    if (exit_delay_ms >= 0 || fork_on_term || respawn_on_term || helper_on_term)
        signal(SIGTERM, OnTerm);
    if (exec_path != nullptr)
        signal(SIGUSR1, OnUsr1);
    std::printf("started %d\n", static_cast<int>(getpid()));
    if (key_name != nullptr)
        TellKey(key_name);
    std::fflush(stdout);
    ForkWorkers(workers);
    // What a daemon that sets its own process title does to its argv.
    if (retitle)
        std::memset(argv[0], 'x', std::strlen(argv[0]));
    if (leader_exits) {
        pthread_t thread;
        pthread_create(&thread, nullptr, WaitingThread, nullptr);
        pthread_exit(nullptr);
    }
    SignalReady();
    for (int forked = 0; fork_every_ms > 0 && forked < 100; forked++) {
        usleep(static_cast<useconds_t>(fork_every_ms) * 1000);
        ForkWorkers(1);
    }
    WaitForever();
}
