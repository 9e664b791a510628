// A process for the restart tests to stop and start. It waits for SIGTERM
// and tells its starter that it is ready by writing to fd 3 when that is a
// pipe, which a relaunched copy never has.
//
//   cyclewright_fixture MARKER [options]
//     --ignore-term        SIGTERM is ignored
//     --block-term         SIGTERM is blocked: it stays pending, unseen in SigIgn
//     --workers N          N children that wait too
//     --workers-unshare    each worker enters network, UTS and IPC namespaces
//                          of its own and a root directory of /tmp, as
//                          vsftpd's per-connection children do (root only)
//     --retitle            overwrites argv[0], as daemons that set a title do
//     --map FILE           keeps FILE mapped
//     --exit-delay MS      exits MS milliseconds after SIGTERM
//     --fork-on-term       on SIGTERM a child goes on running, the parent exits
//     --reexec-on-term     takes SIGTERM as "reload": execs itself again, same PID
//     --fork-every MS      forks a waiting worker every MS milliseconds, up to 100
//     --exec-on-usr1 PATH  on SIGUSR1 execs PATH with the same arguments
//     --leader-exits       the main thread exits; another thread goes on
//     --fail-on-relaunch   a relaunched copy exits at once with status 3
//     --become-user UID    drops its groups and becomes UID (group UID too), as a
//                          daemon started as root does; exits 1 when it cannot
//     --drop-to UID        once it listens, drops its groups and becomes UID
//                          (group UID too), as a daemon started as root that
//                          bound its port does; already UID, it stays so
//     --tell-key NAME      prints whether a user key of that description is in
//                          reach of its session keyring
//     --respawn-on-term    on SIGTERM a child in a session of its own goes on in
//                          its place, up to 100 times, and the parent exits
//     --helper-on-term     on SIGTERM a child in a session of its own that
//                          ignores SIGTERM goes on running, and the parent exits
//     --listen SPEC        binds and listens before it is ready; repeatable. SPEC
//                          is tcp:ADDR:PORT or udp:ADDR:PORT (ADDR an IPv4 literal
//                          or [IPv6]), unix:PATH (stream), seqpacket:PATH or
//                          abstract:NAME. A leftover socket at PATH is unlinked
//                          first; a bind that fails exits 1
//     --stdin-socket       closes its standard input before it binds, so the
//                          first socket lands on fd 0, as a daemon that closed
//                          its standard descriptors
//     --relaunch-listen-delay MS  a relaunched copy waits MS before it binds
//     --relaunch-no-listen a relaunched copy binds nothing and runs on
//     --daemonize          forks; the child, in a session of its own, is the
//                          server; the parent exits 0 once the child is ready,
//                          in a relaunched copy at once
//     --relaunch-child-dies MS  with --daemonize, a relaunched copy's child exits
//                          1 after MS without listening
//     --relaunch-exit-zero a relaunched copy exits 0 at once, starting nothing
//     --pidfile PATH       the first start writes the server's PID there; a
//                          relaunched copy does not, as a daemon that has
//                          dropped the rights to
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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
static bool started_by_test;
static bool workers_unshare;
static bool reexec_on_term;

// Read once at the start: a pipe or socket opened later may land on fd 3.
static bool
StartedByTest()
{
    struct stat info;
    return fstat(3, &info) == 0 && S_ISFIFO(info.st_mode);
}

static void
SignalReady()
{
    if (started_by_test) {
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

// SA_NODEFER: the new image must not start with SIGTERM blocked.
static void
OnTermReexec(int)
{
    execv("/proc/self/exe", arguments);
    _exit(126);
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

[[noreturn]] static void
CannotListen(const char *spec)
{
    std::fprintf(stderr, "cannot listen on %s: %s\n", spec, std::strerror(errno));
    std::exit(1);
}

// ADDR:PORT with ADDR an IPv4 literal or [IPv6].
static socklen_t
ParseInet(const char *text, struct sockaddr_storage *address)
{
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr)
        return 0;
    char host[64];
    size_t length = static_cast<size_t>(colon - text);
    if (length >= 2 && text[0] == '[' && colon[-1] == ']') {
        text++;
        length -= 2;
    }
    if (length >= sizeof host)
        return 0;
    std::memcpy(host, text, length);
    host[length] = '\0';
    auto port = static_cast<uint16_t>(std::atoi(colon + 1));
    std::memset(address, 0, sizeof *address);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    return 0;
}

static void
Listen(const char *spec)
{
    std::string_view text = spec;
    size_t colon = text.find(':');
    std::string_view kind = text.substr(0, colon);
    const char *rest = colon == std::string_view::npos ? "" : spec + colon + 1;
    struct sockaddr_storage address;
    socklen_t length = 0;
    int type = SOCK_STREAM;
    if (kind == "tcp" || kind == "udp") {
        type = kind == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
        length = ParseInet(rest, &address);
    } else if (kind == "unix" || kind == "seqpacket" || kind == "abstract") {
        type = kind == "seqpacket" ? SOCK_SEQPACKET : SOCK_STREAM;
        auto *local = reinterpret_cast<struct sockaddr_un *>(&address);
        std::memset(local, 0, sizeof *local);
        local->sun_family = AF_UNIX;
        bool abstract = kind == "abstract";
        size_t name = std::strlen(rest);
        if (name > 0 && name + 1 < sizeof local->sun_path) {
            std::memcpy(local->sun_path + (abstract ? 1 : 0), rest, name);
            length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name +
                                            (abstract ? 1 : 0));
        }
        // What a server does with the socket a killed run left behind.
        struct stat info;
        if (!abstract && lstat(rest, &info) == 0 && S_ISSOCK(info.st_mode))
            unlink(rest);
    }
    if (length == 0) {
        errno = EINVAL;
        CannotListen(spec);
    }
    int fd = socket(address.ss_family, type, 0);
    int on = 1;
    if (fd < 0 ||
        (kind == "tcp" && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
        (type != SOCK_DGRAM && listen(fd, 16) != 0))
        CannotListen(spec);
}

static void
WritePidfile(const char *path)
{
    FILE *file = std::fopen(path, "w");
    if (file == nullptr || std::fprintf(file, "%d\n", static_cast<int>(getpid())) < 0 ||
        std::fclose(file) != 0)
        std::exit(1);
}

// The parent of a first start waits for the child's word and exits 0, so
// that the test finds the child alone; a relaunched copy's parent exits at
// once. Returns the write end of that word in the child, or -1.
static int
Daemonize()
{
    int told[2];
    if (pipe(told) != 0)
        std::exit(1);
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        std::exit(1);
    if (child > 0) {
        close(told[1]);
        char byte;
        _exit(!started_by_test || read(told[0], &byte, 1) == 1 ? 0 : 1);
    }
    close(told[0]);
    setsid();
    if (!started_by_test) {
        close(told[1]);
        return -1;
    }
    return told[1];
}

// The child tells its parent, then waits (bounded) for it to be gone.
static void
TellLauncher(int told)
{
    if (told < 0)
        return;
    pid_t launcher = getppid();
    ssize_t ignored = write(told, "R", 1);
    (void)ignored;
    close(told);
    for (int i = 0; i < 1000 && getppid() == launcher; i++)
        usleep(5000);
}

// Blocked, a SIGTERM stays pending: the process runs on, and nothing in
// its SigIgn says so.
static void
BlockTerm()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
}

static void
ForkWorkers(int count)
{
    for (int i = 0; i < count; i++) {
        if (fork() == 0) {
            close(3);
            if (workers_unshare &&
                (unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0 || chroot("/tmp") != 0))
                _exit(124);
            WaitForever();
        }
    }
}

int
main(int argc, char *argv[])
{
    arguments = argv;
    started_by_test = StartedByTest();
    int workers = 0, fork_every_ms = 0;
    bool retitle = false, leader_exits = false;
    const char *listens[8];
    int listen_count = 0, relaunch_listen_delay_ms = 0, relaunch_child_dies_ms = -1;
    bool relaunch_no_listen = false, daemonize = false, stdin_socket = false;
    const char *pidfile = nullptr, *drop_to = nullptr;
    for (int i = 2; i < argc; i++) {
        std::string_view option = argv[i];
        bool more = i + 1 < argc;
        if (option == "--ignore-term")
            signal(SIGTERM, SIG_IGN);
        else if (option == "--block-term")
            BlockTerm();
        else if (option == "--workers" && more)
            workers = std::atoi(argv[++i]);
        else if (option == "--workers-unshare")
            workers_unshare = true;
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
        else if (option == "--reexec-on-term")
            reexec_on_term = true;
        else if (option == "--fork-every" && more)
            fork_every_ms = std::atoi(argv[++i]);
        else if (option == "--exec-on-usr1" && more)
            exec_path = argv[++i];
        else if (option == "--leader-exits")
            leader_exits = true;
        else if (option == "--fail-on-relaunch" && !started_by_test)
            return 3;
        else if (option == "--relaunch-exit-zero" && !started_by_test)
            return 0;
        else if (option == "--become-user" && more)
            BecomeUser(argv[++i]);
        else if (option == "--tell-key" && more)
            key_name = argv[++i];
        else if (option == "--listen" && more && listen_count < 8)
            listens[listen_count++] = argv[++i];
        else if (option == "--relaunch-listen-delay" && more)
            relaunch_listen_delay_ms = std::atoi(argv[++i]);
        else if (option == "--relaunch-no-listen")
            relaunch_no_listen = true;
        else if (option == "--daemonize")
            daemonize = true;
        else if (option == "--stdin-socket")
            stdin_socket = true;
        else if (option == "--relaunch-child-dies" && more)
            relaunch_child_dies_ms = std::atoi(argv[++i]);
        else if (option == "--pidfile" && more)
            pidfile = argv[++i];
        else if (option == "--drop-to" && more)
            drop_to = argv[++i];
    }
    int told = daemonize ? Daemonize() : -1;
    if (!started_by_test) {
        if (daemonize && relaunch_child_dies_ms >= 0) {
            usleep(static_cast<useconds_t>(relaunch_child_dies_ms) * 1000);
            return 1;
        }
        usleep(static_cast<useconds_t>(relaunch_listen_delay_ms) * 1000);
        if (relaunch_no_listen)
            listen_count = 0;
    }
    if (stdin_socket)
        close(0);
    for (int i = 0; i < listen_count; i++)
        Listen(listens[i]);
    if (pidfile != nullptr && started_by_test)
        WritePidfile(pidfile);
    if (drop_to != nullptr && getuid() != static_cast<uid_t>(std::atoi(drop_to)))
        BecomeUser(drop_to);
    TellLauncher(told);
    if (exit_delay_ms >= 0 || fork_on_term || respawn_on_term || helper_on_term)
        signal(SIGTERM, OnTerm);
    if (exec_path != nullptr)
        signal(SIGUSR1, OnUsr1);
    if (reexec_on_term) {
        struct sigaction action = {};
        action.sa_handler = OnTermReexec;
        action.sa_flags = SA_NODEFER;
        sigaction(SIGTERM, &action, nullptr);
    }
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
