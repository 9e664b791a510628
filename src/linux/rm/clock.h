// Time and bounded waits: every wait of the layer has a limit, and a signal
// that interrupts one resumes it with what is left.
#ifndef CYCLEWRIGHT_LINUX_RM_CLOCK_H
#define CYCLEWRIGHT_LINUX_RM_CLOCK_H

#include <cerrno>
#include <string>

long MonotonicMs();
// 1 once fd is readable, 0 when timeout_ms passed first, -1 on an error.
int WaitReadable(int fd, int timeout_ms);
int WaitWritable(int fd, int timeout_ms);
// A monotonic time on the wall clock, as "14:05", rounded up.
std::string WallClockAt(long monotonic_ms);
// How long to wait before looking again whether what listened listens
// again, waited_ms after the restart began, in microseconds: a quarter of a
// millisecond at first, then less often, so a server that listens after
// 9 ms is told after about 9 ms and one that takes seconds costs little.
long ReadyPollPauseUs(long waited_ms);
// "30 s", "300 ms": a limit as the log gives it.
std::string DescribeLimit(int ms);

// A system call made again for as long as a signal interrupts it.
template <typename Call>
auto
RetryOnEintr(Call call) -> decltype(call())
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

#endif
