// supervisord, over the XML-RPC interface on the Unix socket it listens on.
#ifndef CYCLEWRIGHT_LINUX_RM_SUPERVISORD_H
#define CYCLEWRIGHT_LINUX_RM_SUPERVISORD_H

#include <string>

#include "refusal.h"
#include "rm_limits.h"
#include "supervisors.h"

// The socket found and the program named by the main's PID, while the
// check runs; stopped and started again, as its own client's restart does.
Refusal CheckSupervisord(Supervised *program, std::string *why);
bool RestartThroughSupervisord(Supervised *program, const RmLimits &limits, std::string *why);
// The same in its two steps: stopProcess, answered by stop_by (monotonic),
// which marks it stopped; then startProcess and the wait for the new
// process, both by ready_by.
bool StopThroughSupervisord(Supervised *program, long stop_by, std::string *why);
bool StartThroughSupervisord(Supervised *program, const RmLimits &limits, long ready_by,
                             std::string *why);

#endif
