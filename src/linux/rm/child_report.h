// What a child of the tool tells it over a SOCK_SEQPACKET channel: that it
// reached a stage, or which step failed and with what errno. One message
// format for the prepared relaunch and the intermediate above it.
#ifndef CYCLEWRIGHT_LINUX_RM_CHILD_REPORT_H
#define CYCLEWRIGHT_LINUX_RM_CHILD_REPORT_H

#include <sys/types.h>

#include <cstdint>

enum class Said : int32_t { Prepared = 1, Failed, Execd, Exited };

struct Report {
    Said said;
    pid_t pid; // the sender
    int error;
    int status; // a wait status, with Exited
    char step[40];
};

// The step's name, cut to fit, always terminated.
void CopyStep(char (&to)[40], const char *step);
// From a forked child: async-signal-safe, and never raises SIGPIPE.
void SendReport(int channel, Said said, int error, int status, const char *step);
// The step that failed, with errno; the child then exits with 127.
[[noreturn]] void ReportFailureAndExit(int channel, const char *step);
// The next report, waiting up to timeout_us; false when none came (the
// channel closed, or the time passed). A channel the child closed is
// closed here and set to -1; with none, it is a plain wait.
bool ReceiveReport(int *channel, long timeout_us, Report *report);

#endif
