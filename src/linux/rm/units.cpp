// Which service unit a process is in, and whether that unit may be
// restarted through its manager.
#include "units.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "refusal.h"

namespace {

const char service_suffix[] = ".service";
// A unit's restart takes the units bound to it along; this many at most
// are looked at, which no real dependency tree comes near.
const size_t max_dependents = 256;

} // namespace

std::vector<std::string>
ManagedCgroups(const std::string &cgroup_text)
{
    std::vector<std::string> paths;
    for (const std::string &line : Split(cgroup_text, '\n')) {
        size_t at = line.find(":name=systemd:");
        if (line.compare(0, 3, "0::") == 0)
            paths.push_back(line.substr(3));
        else if (at != std::string::npos)
            paths.push_back(line.substr(at + 14));
    }
    return paths;
}

static bool
EndsWith(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

bool
InServiceCgroup(const std::string &cgroup_text)
{
    // Any component: a unit with Delegate=yes has cgroups of its own below.
    for (const std::string &path : ManagedCgroups(cgroup_text))
        for (const std::string &component : Split(path, '/'))
            if (EndsWith(component, service_suffix))
                return true;
    return false;
}

bool
InUnitCgroup(const std::string &cgroup, const Unit &unit)
{
    const std::string &own = unit.control_group;
    return !own.empty() && own != "/" &&
           (cgroup == own || cgroup.compare(0, own.size() + 1, own + "/") == 0);
}

static std::string
NameOf(const Unit &unit)
{
    return unit.name + " of " + ManagerName(unit.manager_uid, unit.user_manager);
}

// The UID in "user@UID.service", the unit that runs a user's manager.
static bool
UserManagerUnit(const std::string &name, uid_t *uid)
{
    const char prefix[] = "user@";
    if (name.compare(0, sizeof prefix - 1, prefix) != 0 || !EndsWith(name, service_suffix))
        return false;
    std::string digits = name.substr(sizeof prefix - 1, name.size() - (sizeof prefix - 1) -
                                                            (sizeof service_suffix - 1));
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = strtoul(digits.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFEul)
        return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

static Manager *
ManagerOf(const Unit &unit)
{
    return ManagerFor(unit.manager_uid, unit.user_manager);
}

// A process that the system manager places in user@UID.service belongs to
// that user's manager, which knows its real unit.
static Refusal
UserUnitOfProcess(pid_t pid, uid_t uid, Unit *unit)
{
    Manager *manager = ManagerFor(uid, true);
    if (manager == nullptr)
        return Refusal::ServiceUnit;
    std::string name, path;
    bool known = true;
    if (!UnitByPid(manager, pid, &name, &path, &known) && known)
        return Refusal::ServiceUnit;
    // The manager itself and its PAM helper are in its init.scope, or in no
    // unit of its own.
    if (!known || name == "init.scope") {
        LogWarning("PID %d runs %s, which is never restarted", pid, ManagerName(uid, true).c_str());
        return Refusal::ServiceUnit;
    }
    if (EndsWith(name, service_suffix)) {
        unit->name = name;
        unit->object_path = path;
        unit->manager_uid = uid;
        unit->user_manager = true;
    }
    return Refusal::None;
}

static void
LogFound(pid_t pid, const Unit &unit)
{
    LogInfo("PID %d (%s) belongs to %s, invocation %s", pid, ExecutableOf(pid).c_str(),
            NameOf(unit).c_str(),
            unit.invocation_id.empty() ? "unknown" : unit.invocation_id.c_str());
}

// Names and invocation of a service unit just found.
static void
FinishUnit(pid_t pid, const std::string &cgroup_text, Unit *unit)
{
    if (unit->name.empty())
        return;
    unit->invocation_id = InvocationId(ManagerOf(*unit), unit->object_path);
    unit->pids.assign(1, pid);
    unit->cgroup_text = cgroup_text;
    LogFound(pid, *unit);
}

bool
KnownUnitOfProcess(pid_t pid, const std::string &cgroup_text, const std::vector<Unit> &known,
                   Unit *unit)
{
    for (const Unit &one : known) {
        if (one.cgroup_text.empty() || one.cgroup_text != cgroup_text)
            continue;
        *unit = one;
        unit->pids.assign(1, pid);
        LogFound(pid, *unit);
        return true;
    }
    return false;
}

Refusal
UnitOfProcess(pid_t pid, const std::string &cgroup_text, Unit *unit)
{
    *unit = Unit();
    if (!InServiceCgroup(cgroup_text))
        return Refusal::None;
    Manager *system = ManagerFor(0, false);
    if (system == nullptr) {
        LogWarning("PID %d is in a service's cgroup, and no service manager can be asked", pid);
        return Refusal::ServiceUnit;
    }
    std::string name, path;
    bool known = true;
    if (!UnitByPid(system, pid, &name, &path, &known)) {
        // Its manager does not know it: it is in no unit of this system's.
        return known ? Refusal::ServiceUnit : Refusal::None;
    }
    uid_t uid = 0;
    Refusal refusal = Refusal::None;
    if (UserManagerUnit(name, &uid))
        refusal = UserUnitOfProcess(pid, uid, unit);
    else if (EndsWith(name, service_suffix)) {
        unit->name = name;
        unit->object_path = path;
    }
    if (refusal == Refusal::None)
        FinishUnit(pid, cgroup_text, unit);
    return refusal;
}

// Only the system manager is asked: this runs in the scan, and a user's
// own manager is hers to stop or slow down, which must not hold a root run.
std::vector<std::string>
ProgramsOfUnitOf(pid_t pid, const std::string &cgroup_text)
{
    if (!InServiceCgroup(cgroup_text))
        return {};
    Manager *system = ManagerFor(0, false);
    std::string name, path;
    bool known = true;
    uid_t uid = 0;
    if (system == nullptr || !UnitByPid(system, pid, &name, &path, &known) ||
        !EndsWith(name, service_suffix) || UserManagerUnit(name, &uid))
        return {};
    return ExecStartPaths(system, path);
}

// The Accept=yes socket that started the service for one connection, or
// "" for none. Its stop would end that connection and a start by hand
// would have none to serve. A socket that cannot be read counts as one.
static std::string
ConnectionSocket(Manager *manager, const Unit &unit)
{
    for (const std::string &name : NamesProperty(manager, unit.object_path, "TriggeredBy")) {
        if (!EndsWith(name, ".socket"))
            continue;
        std::string path = LoadedUnitPath(manager, name);
        bool accept = true;
        if (path.empty() || !BoolProperty(manager, path, socket_interface, "Accept", &accept) ||
            accept)
            return name;
    }
    return "";
}

// What a check of the unit found that keeps it from a restart through its
// manager; "" when nothing does.
static std::string
UnitObstacle(Manager *manager, const Unit &unit)
{
    std::string load, active;
    bool refuse_start = true, refuse_stop = true, transient = true;
    if (!StringProperty(manager, unit.object_path, unit_interface, "LoadState", &load) ||
        !StringProperty(manager, unit.object_path, unit_interface, "ActiveState", &active) ||
        !BoolProperty(manager, unit.object_path, unit_interface, "RefuseManualStart",
                      &refuse_start) ||
        !BoolProperty(manager, unit.object_path, unit_interface, "RefuseManualStop",
                      &refuse_stop) ||
        !BoolProperty(manager, unit.object_path, unit_interface, "Transient", &transient))
        return "its state cannot be read";
    if (load != "loaded" || active != "active")
        return "it is " + load + " and " + active;
    if (refuse_stop)
        return "it may not be stopped by hand";
    if (refuse_start)
        return "it may not be started by hand";
    // A transient unit is gone once stopped: nothing could start it again.
    if (transient)
        return "it is transient";
    if (unit.invocation_id.empty())
        return "it has no invocation ID to tell its restart by";
    std::string socket = ConnectionSocket(manager, unit);
    if (!socket.empty())
        return "it serves one connection of " + socket;
    return "";
}

// Whether stopping the unit at path would end the caller: the caller runs
// in its cgroup and its KillMode signals the whole cgroup, or the caller is
// its main process. Ancestry does not count: a login's shell runs in a
// session scope, not in the unit of the daemon that forked it. False with
// *holds true when it cannot be told.
static bool
EndsCaller(Manager *manager, const std::string &path, const std::string &own_cgroup, bool *holds)
{
    *holds = true;
    Unit unit;
    std::string kill_mode;
    uint32_t main_pid = 0;
    if (!StringProperty(manager, path, service_interface, "ControlGroup", &unit.control_group) ||
        !StringProperty(manager, path, service_interface, "KillMode", &kill_mode) ||
        !UintProperty(manager, path, service_interface, "MainPID", &main_pid))
        return false;
    bool inside = false;
    for (const std::string &cgroup : ManagedCgroups(own_cgroup))
        inside = inside || InUnitCgroup(cgroup, unit);
    *holds = static_cast<pid_t>(main_pid) == getpid() ||
             (inside && (kill_mode == "control-group" || kill_mode == "mixed"));
    return true;
}

// The active units that a restart of this one stops and starts along with
// it (those that require, are bound to or are part of it, and so on), by
// name and object path.
static std::vector<std::pair<std::string, std::string>>
Dependents(Manager *manager, const Unit &unit)
{
    const char *const reverse[] = {"RequiredBy", "RequisiteOf", "BoundBy", "ConsistsOf",
                                   "PropagatesStopTo"};
    std::vector<std::pair<std::string, std::string>> found = {{unit.name, unit.object_path}};
    for (size_t at = 0; at < found.size() && found.size() < max_dependents; at++) {
        for (const char *property : reverse) {
            for (const std::string &name : NamesProperty(manager, found[at].second, property)) {
                std::string path = LoadedUnitPath(manager, name), state = "inactive";
                if (path.empty() ||
                    std::any_of(found.begin(), found.end(),
                                [&](const std::pair<std::string, std::string> &known) {
                                    return known.first == name;
                                }))
                    continue;
                StringProperty(manager, path, unit_interface, "ActiveState", &state);
                if (state != "inactive" && state != "failed")
                    found.push_back({name, path});
            }
        }
    }
    found.erase(found.begin());
    return found;
}

// The unit, or one its restart takes along, would end the caller; "" when
// none would. A unit that cannot be read counts as one that would.
static std::string
CallerEndedBy(Manager *manager, const Unit &unit)
{
    std::string own_cgroup;
    bool holds = true;
    if (!ReadFile("/proc/self/cgroup", &own_cgroup) ||
        !EndsCaller(manager, unit.object_path, own_cgroup, &holds) || holds)
        return unit.name;
    for (const auto &dependent : Dependents(manager, unit)) {
        if (!EndsCaller(manager, dependent.second, own_cgroup, &holds) || holds)
            return dependent.first;
        LogInfo("%s restarts along with %s", dependent.first.c_str(), NameOf(unit).c_str());
    }
    return "";
}

// A type whose start job ends only once the program says it is ready.
static bool
ReadyByType(Manager *manager, const Unit &unit)
{
    std::string type, pid_file;
    if (!StringProperty(manager, unit.object_path, service_interface, "Type", &type))
        return false;
    if (type == "forking")
        return StringProperty(manager, unit.object_path, service_interface, "PIDFile", &pid_file) &&
               !pid_file.empty();
    return type == "notify" || type == "dbus" || type == "oneshot";
}

Refusal
CheckUnit(Unit *unit)
{
    Manager *manager = ManagerOf(*unit);
    if (manager == nullptr)
        return Refusal::ServiceUnit;
    std::string obstacle = UnitObstacle(manager, *unit);
    if (!obstacle.empty()) {
        LogWarning("refused: %s: %s", NameOf(*unit).c_str(), obstacle.c_str());
        return Refusal::ServiceUnit;
    }
    std::string ender = CallerEndedBy(manager, *unit);
    if (!ender.empty()) {
        LogWarning("refused: %s: restarting %s would end the caller", NameOf(*unit).c_str(),
                   ender.c_str());
        return Refusal::Ancestor;
    }
    std::string why;
    if (!MayChange(manager, unit->name, &why)) {
        LogWarning("refused: %s: the manager would not let this caller change it (%s)",
                   NameOf(*unit).c_str(), why.c_str());
        return Refusal::ServiceUnit;
    }
    if (!StringProperty(manager, unit->object_path, service_interface, "ControlGroup",
                        &unit->control_group))
        return Refusal::ServiceUnit;
    unit->ready_by_type = ReadyByType(manager, *unit);
    return Refusal::None;
}
