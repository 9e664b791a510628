// Processes that belong to a systemd service unit are stopped and started
// through their manager, never signalled by the tool. libsystemd is loaded
// only when a process is in a service's cgroup; where it is missing, such a
// unit is refused and nothing is touched.
#ifndef CYCLEWRIGHT_LINUX_RM_UNITS_H
#define CYCLEWRIGHT_LINUX_RM_UNITS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "rm_layer.h"

struct Unit {
    std::string name;      // such as nginx.service
    uid_t manager_uid = 0; // whose manager: 0 the system's, else that user's
    bool user_manager = false;
    std::string invocation_id;   // before the stop; the start must bring a new one
    std::vector<pid_t> pids;     // the affected processes found in it
    std::string object_path;     // the unit's object on its manager's bus
    bool stop_requested = false; // StopUnit was sent, whether or not it finished
    bool stopped = false;        // its stop job finished "done"
    bool started = false;        // its start job finished and it is active again
};

// The quick test on /proc/PID/cgroup text: the unified ("0::") path, or the
// name=systemd one where there is no unified line, has a component ending
// in ".service".
bool InServiceCgroup(const std::string &cgroup_text);
// The unit a process belongs to, asked of its manager (a process of a
// user's unit, of that user's manager). None with an empty name: it is plain
// after all (not in a service cgroup, or in a scope). Sets name, manager,
// object path, invocation ID and pids = {pid}. Call it while the process is
// pinned, and count the answer only if the pidfd is still alive after.
Refusal UnitOfProcess(pid_t pid, const std::string &cgroup_text, Unit *unit);
// Loaded, active, may be stopped and started by hand, not transient, not
// started by an Accept=yes socket for one connection, no running unit
// depends on it, does not hold the caller or any of its ancestors
// (Ancestor), and the manager would let the caller change it (ServiceUnit
// otherwise).
Refusal CheckUnit(const Unit &unit);
// StopUnit for all at once, then each job's result, within timeout_ms. 0, or
// 351 with stop_requested and stopped telling what happened to each; the
// stop jobs that did not finish are left for StartUnits to replace. A unit
// restarted by someone else since its check is left as it runs (no stop
// requested); one stopped meanwhile, or that cannot be read, is a 351.
DWORD StopUnits(std::vector<Unit> *units, int timeout_ms);
// StartUnit for each unit whose stop was requested (also those whose stop
// did not finish: the start replaces that job). After settle_ms each must be
// active with a new invocation. 0 or 352; started tells which came back. A
// start refused by the start rate limit is a failure, never reset.
DWORD StartUnits(std::vector<Unit> *units, int settle_ms);

#endif
