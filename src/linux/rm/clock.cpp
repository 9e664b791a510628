// Time and bounded waits: every wait of the layer has a limit, and a
// signal that interrupts one resumes it with what is left.
#include <poll.h>

#include <cerrno>
#include <ctime>

#include "rm_layer.h"

long
MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

static int
WaitFor(int fd, short events, int timeout_ms)
{
    long deadline = MonotonicMs() + timeout_ms;
    struct pollfd entry = {fd, events, 0};
    for (;;) {
        long left = deadline - MonotonicMs();
        int ready = poll(&entry, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready >= 0 || errno != EINTR)
            return ready > 0 ? 1 : ready;
    }
}

int
WaitReadable(int fd, int timeout_ms)
{
    return WaitFor(fd, POLLIN, timeout_ms);
}

int
WaitWritable(int fd, int timeout_ms)
{
    return WaitFor(fd, POLLOUT, timeout_ms);
}
