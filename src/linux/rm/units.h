// Processes that belong to a systemd service unit are restarted through
// their manager, never signalled by the tool: checked with the others in
// the shutdown, restarted with one restart job each afterwards, so that the
// end state is the one `systemctl restart` leaves. Where libsystemd is
// missing, such a unit is refused and nothing is touched.
#ifndef CYCLEWRIGHT_LINUX_RM_UNITS_H
#define CYCLEWRIGHT_LINUX_RM_UNITS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "listeners.h"
#include "refusal.h"

struct Unit {
    std::string name;      // such as nginx.service
    uid_t manager_uid = 0; // whose manager: 0 the system's, else that user's
    bool user_manager = false;
    std::string object_path;   // the unit's object on its manager's bus
    std::string invocation_id; // when found; the restart must bring a new one
    std::vector<pid_t> pids;   // the affected processes found in it
    std::string cgroup_text;   // /proc/PID/cgroup of the first of them
    // Read by the check.
    std::string control_group;       // its cgroup path, as in /proc/PID/cgroup
    bool ready_by_type = false;      // its type tells when it is ready (notify, ...)
    std::vector<Listener> listeners; // the stable addresses its processes listened on
    // What the restart did.
    bool restart_requested = false; // its restart job was queued
    bool restarted = false;         // and it is ready again
};

// The quick test on /proc/PID/cgroup text: the unified ("0::") path, or the
// name=systemd one where there is no unified line, has a component ending
// in ".service".
bool InServiceCgroup(const std::string &cgroup_text);
// The cgroup paths a service manager may keep units in (the unified line,
// systemd's own v1 hierarchy).
std::vector<std::string> ManagedCgroups(const std::string &cgroup_text);
// Whether a cgroup path lies in the unit's cgroup or below it.
bool InUnitCgroup(const std::string &cgroup, const Unit &unit);
// The unit a process belongs to, asked of its manager (a process of a
// user's unit, of that user's manager). None with an empty name: it is plain
// after all (not in a service cgroup, or in a scope). Sets name, manager,
// object path, invocation ID and pids = {pid}. Call it while the process is
// pinned, and count the answer only if the pidfd is still alive after.
Refusal UnitOfProcess(pid_t pid, const std::string &cgroup_text, Unit *unit);
// The programs its ExecStart= lines run, for the system unit a process is
// in; empty where it is in none (or in a user's unit) or they cannot be
// read.
std::vector<std::string> ProgramsOfUnitOf(pid_t pid, const std::string &cgroup_text);
// The same, without asking: a process in exactly the cgroups of one
// already found is in that unit (a unit is its cgroup). False for none.
bool KnownUnitOfProcess(pid_t pid, const std::string &cgroup_text, const std::vector<Unit> &known,
                        Unit *unit);
// Loaded, active, may be stopped and started by hand, not transient, not
// started by an Accept=yes socket for one connection; its restart, with
// the units it takes along, would not end the caller (Ancestor); and the
// manager lets the caller change it (ServiceUnit otherwise). Reads what the
// restart needs into the unit.
Refusal CheckUnit(Unit *unit);
#endif
