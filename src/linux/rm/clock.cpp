// Time and bounded waits: every wait of the layer has a limit, and a
// signal that interrupts one resumes it with what is left.
#include "clock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <string>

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

// Rounded up to the minute: a stop at the minute shown is never undone.
std::string
WallClockAt(long monotonic_ms)
{
    long left_ms = monotonic_ms - MonotonicMs();
    time_t until = time(nullptr) + std::max(0L, (left_ms + 999) / 1000);
    if (until % 60 != 0)
        until += 60 - until % 60;
    struct tm local;
    char text[16] = "?";
    if (localtime_r(&until, &local) != nullptr)
        strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string
DescribeLimit(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

long
ReadyPollPauseUs(long waited_ms)
{
    return waited_ms < 50 ? 250 : waited_ms < 200 ? 1000 : waited_ms < 1000 ? 5000 : 25000;
}
