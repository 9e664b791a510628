// A plain TCP server for the restart benchmark, whose lines on standard
// output stamp the moments a restart is judged by (CLOCK_MONOTONIC, ns):
//   listening PID T_ENTRY T_LISTEN   at main's entry, and once it listens
//   closed PID T_CLOSE               on SIGTERM, once the socket is closed
// Between entry and listen it sleeps START_MS, as its own start-up work.
// It answers each connection with its PID, so a client can tell a restarted
// copy from the old one.
//
//   tcp_server MARKER PORT START_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

static long long
NowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int
main(int argc, char *argv[])
{
    long long entry = NowNs();
    if (argc != 4) {
        std::fprintf(stderr, "usage: tcp_server MARKER PORT START_MS\n");
        return 2;
    }
    // Taken through the signalfd only, so a SIGTERM during the start-up
    // waits for it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int signals = signalfd(-1, &term, SFD_CLOEXEC);
    long start_ms = std::atol(argv[3]);
    struct timespec work = {start_ms / 1000, (start_ms % 1000) * 1000000L};
    nanosleep(&work, nullptr);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (signals < 0 || fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        std::perror("tcp_server: listen");
        return 1;
    }
    std::printf("listening %d %lld %lld\n", static_cast<int>(getpid()), entry, NowNs());
    std::fflush(stdout);

    for (;;) {
        struct pollfd entries[2] = {{signals, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0)
            continue;
        if (entries[0].revents != 0)
            break;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            char line[32];
            int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
            // A client gone already must not end the server.
            send(client, line, static_cast<size_t>(length), MSG_NOSIGNAL);
            close(client);
        }
    }
    close(fd);
    std::printf("closed %d %lld\n", static_cast<int>(getpid()), NowNs());
    std::fflush(stdout);
    return 0;
}
