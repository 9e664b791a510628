// The service the container tests restart. Each connection is answered with
// the PID that served it, so a client sees which process is up.
//   unit_helper serve PORT [COUNTER]    listen on 127.0.0.1:PORT; append a
//                                       line to COUNTER on each start
//   unit_helper socket                  serve the socket its manager passes
//   unit_helper fork PIDFILE PORT       Type=forking: the child serves, the
//                                       parent writes its PID and exits
//   unit_helper stubborn PORT           serve, and ignore SIGTERM
//   unit_helper notify PORT             Type=notify: listen, then tell the
//                                       manager it is ready
//   unit_helper idle                    wait for ever
//   unit_helper filtered PORT           serve under one more seccomp filter
//                                       of its own (one that allows all)
//   unit_helper late MS PORT FLAG       after MS of start-up work, serve while
//                                       FLAG exists; else never listen
// Built static, so it runs in the container's root whatever that has.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int
Fail(const char *what)
{
    perror(what);
    return 2;
}

static int
Listen(const char *port_text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(port_text)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0)
        return -1;
    return fd;
}

[[noreturn]] static void
Serve(int listening)
{
    for (;;) {
        int client = accept(listening, nullptr, nullptr);
        if (client < 0)
            continue;
        char line[32];
        int length = snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
        if (write(client, line, static_cast<size_t>(length)) != length)
            perror("unit_helper: write");
        close(client);
    }
}

static int
ListenAndServe(const char *port)
{
    int listening = Listen(port);
    if (listening < 0)
        return Fail("unit_helper: listen");
    Serve(listening);
}

static bool
HasOneSocket()
{
    const char *count = getenv("LISTEN_FDS");
    const char *owner = getenv("LISTEN_PID");
    return count != nullptr && owner != nullptr && strcmp(count, "1") == 0 &&
           atol(owner) == static_cast<long>(getpid());
}

static bool
CountStart(const char *path)
{
    FILE *file = fopen(path, "a");
    if (file == nullptr)
        return false;
    fprintf(file, "%ld\n", static_cast<long>(getpid()));
    return fclose(file) == 0;
}

// READY=1 to the manager's socket, as sd_notify(3) describes it: a
// datagram to $NOTIFY_SOCKET, whose leading '@' stands for a zero byte.
static bool
NotifyReady()
{
    const char *path = getenv("NOTIFY_SOCKET");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path == nullptr || strlen(path) >= sizeof address.sun_path)
        return false;
    strcpy(address.sun_path, path);
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    socklen_t length =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(path));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char ready[] = "READY=1";
    bool sent = fd >= 0 && sendto(fd, ready, sizeof ready - 1, 0,
                                  reinterpret_cast<struct sockaddr *>(&address),
                                  length) == static_cast<ssize_t>(sizeof ready - 1);
    if (fd >= 0)
        close(fd);
    return sent;
}

// A filter that allows every call still counts as one: no one else has it.
// Root needs no no_new_privs for it, so that stays as the caller's.
static bool
AddFilter()
{
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog program = {1, &allow};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The parent exits only once the child listens and the PID file is
// written, as a forking daemon's manager expects.
static int
Fork(const char *pidfile, const char *port)
{
    int listening = Listen(port);
    if (listening < 0)
        return Fail("unit_helper: listen");
    pid_t child = fork();
    if (child < 0)
        return Fail("unit_helper: fork");
    if (child == 0) {
        setsid();
        Serve(listening);
    }
    FILE *file = fopen(pidfile, "w");
    if (file == nullptr || fprintf(file, "%ld\n", static_cast<long>(child)) < 0 ||
        fclose(file) != 0)
        return Fail("unit_helper: pidfile");
    return 0;
}

int
main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "serve") == 0 && (argc == 3 || argc == 4)) {
        if (argc == 4 && !CountStart(argv[3]))
            return Fail("unit_helper: counter");
        return ListenAndServe(argv[2]);
    }
    if (strcmp(mode, "stubborn") == 0 && argc == 3) {
        signal(SIGTERM, SIG_IGN);
        return ListenAndServe(argv[2]);
    }
    if (strcmp(mode, "filtered") == 0 && argc == 3) {
        if (!AddFilter())
            return Fail("unit_helper: seccomp");
        return ListenAndServe(argv[2]);
    }
    if (strcmp(mode, "notify") == 0 && argc == 3) {
        int listening = Listen(argv[2]);
        if (listening < 0 || !NotifyReady())
            return Fail("unit_helper: notify");
        Serve(listening);
    }
    if (strcmp(mode, "socket") == 0 && argc == 2) {
        if (!HasOneSocket()) {
            fprintf(stderr, "unit_helper: no socket from the service manager\n");
            return 2;
        }
        Serve(3);
    }
    if (strcmp(mode, "fork") == 0 && argc == 4)
        return Fork(argv[2], argv[3]);
    if (strcmp(mode, "late") == 0 && argc == 5) {
        usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
        if (access(argv[4], F_OK) == 0)
            return ListenAndServe(argv[3]);
        for (;;)
            pause();
    }
    if (strcmp(mode, "idle") == 0 && argc == 2) {
        for (;;)
            pause();
    }
    fprintf(stderr, "usage: unit_helper serve PORT [COUNTER] | socket | fork PIDFILE PORT | "
                    "stubborn PORT | notify PORT | idle | filtered PORT | late MS PORT FLAG\n");
    return 2;
}
