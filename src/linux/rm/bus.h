// The service managers over sd-bus: libsystemd is opened on first use
// only, so a restart of plain processes never loads it; one connection per
// manager; the few calls the layer makes, each freeing what it was given.
#ifndef CYCLEWRIGHT_LINUX_RM_BUS_H
#define CYCLEWRIGHT_LINUX_RM_BUS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr char unit_interface[] = "org.freedesktop.systemd1.Unit";
constexpr char service_interface[] = "org.freedesktop.systemd1.Service";
constexpr char socket_interface[] = "org.freedesktop.systemd1.Socket";

struct Manager; // one connection, opened by this very process

// The system manager (user false) or a user's, connected on first use;
// null where libsystemd or the manager cannot be reached (logged).
Manager *ManagerFor(uid_t uid, bool user);
// "the system manager" or "the user manager of UID N", for the log.
std::string ManagerName(uid_t uid, bool user);

// A property of the object at path; false (logged) when it cannot be read.
bool StringProperty(Manager *manager, const std::string &path, const char *interface,
                    const char *name, std::string *value);
bool BoolProperty(Manager *manager, const std::string &path, const char *interface,
                  const char *name, bool *value);
bool UintProperty(Manager *manager, const std::string &path, const char *interface,
                  const char *name, uint32_t *value);
// A list of unit names of the Unit interface; empty where there is none.
std::vector<std::string> NamesProperty(Manager *manager, const std::string &path, const char *name);
// The programs of a service's ExecStart= lines, as its manager holds them.
std::vector<std::string> ExecStartPaths(Manager *manager, const std::string &path);
// The unit's InvocationID as hex; empty where it has none or it cannot be
// read.
std::string InvocationId(Manager *manager, const std::string &path);

// The manager's unit for a PID: its name and object path. False with
// *known false when the manager has no unit for it.
bool UnitByPid(Manager *manager, pid_t pid, std::string *name, std::string *path, bool *known);
// The object of a unit the manager has loaded; empty for one it has not.
std::string LoadedUnitPath(Manager *manager, const std::string &name);
// Whether the manager lets this caller change the unit, asked with a change
// that needs the right of a restart and does nothing; *why when it does not.
bool MayChange(Manager *manager, const std::string &name, std::string *why);

// JobRemoved is followed before the first job is asked for, so no result
// can pass unseen.
bool Subscribe(Manager *manager);
// RestartUnit(name, "replace"): the job's object path, or *why.
bool RequestRestart(Manager *manager, const std::string &name, std::string *job, std::string *why);

struct Job {
    Manager *manager;
    std::string path;
};
// The job's result ("done", "failed", ...), or "" while it has none.
std::string JobResult(const Job &job);
// Until every job has a result, the deadline (monotonic ms) passes or a
// connection breaks.
void WaitForJobs(const std::vector<Job> &jobs, long deadline);

#endif
