// The least a restart by PID can be, as a process of its own: the old
// process's standard output taken with pidfd_getfd, SIGTERM through the
// pidfd, a wait on it, and fork and exec of the same program in a session
// of its own with that output.
//
//   restart_floor PID EXECUTABLE [ARG...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

int
main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(argv[1]), 0));
    if (pidfd < 0)
        return 1;
    int out = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 1, 0));
    if (out < 0 || syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0)
        return 1;
    struct pollfd entry = {pidfd, POLLIN, 0};
    poll(&entry, 1, -1);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out, 1);
        dup2(null_fd, 2);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    close(report[1]);
    char byte;
    while (read(report[0], &byte, 1) > 0) {
    }
    return 0;
}
