// The one message format of the tool's forked children.
#include "child_report.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "platform.h"

void
CopyStep(char (&to)[40], const char *step)
{
    // At most 39 of the 40 bytes are copied, so a 45-character name loses its last 6.
    size_t length = std::min(std::strlen(step), sizeof to - 1);
    std::memcpy(to, step, length);
    to[length] = '\0';
}

void
SendReport(int channel, Said said, int error, int status, const char *step)
{
    Report report;
    std::memset(&report, 0, sizeof report);
    report.said = said;
    report.pid = getpid();
    report.error = error;
    report.status = status;
    CopyStep(report.step, step);
    // With the peer gone, send fails with EPIPE instead of raising SIGPIPE.
    ssize_t ignored = send(channel, &report, sizeof report, MSG_NOSIGNAL);
    (void)ignored;
}

void
ReportFailureAndExit(int channel, const char *step)
{
    // errno is read here, so call this straight after the failed step.
    SendReport(channel, Said::Failed, errno, 0, step);
    // _exit skips the atexit handlers and stdio buffers inherited through fork.
    _exit(127);
}

bool
ReceiveReport(int *channel, long timeout_us, Report *report)
{
    // 1500000 us becomes 1 s and 500000000 ns.
    struct timespec wait = {timeout_us / 1000000, (timeout_us % 1000000) * 1000};
    if (*channel < 0) {
        nanosleep(&wait, nullptr);
        return false;
    }
    struct pollfd entry = {*channel, POLLIN, 0};
    // A hangup also makes ppoll return 1, so a closed channel reaches recv, which returns 0.
    if (ppoll(&entry, 1, &wait, nullptr) != 1)
        return false; // a signal cuts the wait short: the caller looks again
    std::memset(report, 0, sizeof *report);
    ssize_t got =
        RetryOnEintr([&] { return recv(*channel, report, sizeof *report, MSG_DONTWAIT); });
    if (got == 0) {
        // With -1 stored, later calls sleep instead of polling a reused number.
        close(*channel);
        *channel = -1;
    }
    return got == static_cast<ssize_t>(sizeof *report);
}
