// Service units, reached through their manager over sd-bus. libsystemd is
// opened on the first unit only, so a restart of plain processes never
// loads it; the few calls used are declared here from sd-bus(3).
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "proc.h"
#include "units.h"

namespace {

struct Bus;
struct BusMessage;
struct BusSlot;

// sd_bus_error: name and message, then fields of the library's own, for
// which the tail leaves room.
struct BusError {
    const char *name;
    const char *message;
    int reserved[8];
};

typedef int (*BusHandler)(BusMessage *message, void *userdata, BusError *error);

struct SdBus {
    int (*open_system)(Bus **bus);
    int (*open_user)(Bus **bus);
    int (*bus_new)(Bus **bus);
    int (*set_address)(Bus *bus, const char *address);
    int (*set_fd)(Bus *bus, int input_fd, int output_fd);
    int (*start)(Bus *bus);
    Bus *(*flush_close_unref)(Bus *bus);
    int (*call_method)(Bus *bus, const char *destination, const char *path, const char *interface,
                       const char *member, BusError *error, BusMessage **reply, const char *types,
                       ...);
    int (*get_property)(Bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, BusError *error, BusMessage **reply, const char *type);
    int (*get_property_string)(Bus *bus, const char *destination, const char *path,
                               const char *interface, const char *member, BusError *error,
                               char **value);
    int (*get_property_trivial)(Bus *bus, const char *destination, const char *path,
                                const char *interface, const char *member, BusError *error,
                                char type, void *value);
    int (*get_property_strv)(Bus *bus, const char *destination, const char *path,
                             const char *interface, const char *member, BusError *error,
                             char ***value);
    int (*message_read)(BusMessage *message, const char *types, ...);
    int (*message_read_array)(BusMessage *message, char type, const void **data, size_t *size);
    BusMessage *(*message_unref)(BusMessage *message);
    int (*match_signal)(Bus *bus, BusSlot **slot, const char *sender, const char *path,
                        const char *interface, const char *member, BusHandler callback,
                        void *userdata);
    int (*process)(Bus *bus, BusMessage **message);
    int (*get_fd)(Bus *bus);
    int (*get_events)(Bus *bus);
    int (*get_timeout)(Bus *bus, uint64_t *usec);
    void (*error_free)(BusError *error);
    int (*error_has_name)(const BusError *error, const char *name);
};

struct RemovedJob {
    std::string path;
    std::string result;
};

// One connection to one manager, opened by this very process (sd-bus
// refuses a connection inherited over fork).
struct Manager {
    uid_t uid = 0;
    bool user = false;
    bool direct = false; // peer to peer: no bus daemon between, no names
    Bus *bus = nullptr;
    pid_t owner = 0;
    bool subscribed = false;
    std::vector<RemovedJob> removed; // every JobRemoved seen since subscribing
};

// A job this run waits for, on the manager that runs it.
struct Job {
    Manager *manager;
    std::string path;
};

const char systemd_name[] = "org.freedesktop.systemd1";
const char manager_path[] = "/org/freedesktop/systemd1";
const char manager_interface[] = "org.freedesktop.systemd1.Manager";
const char unit_interface[] = "org.freedesktop.systemd1.Unit";
const char service_interface[] = "org.freedesktop.systemd1.Service";
const char socket_interface[] = "org.freedesktop.systemd1.Socket";
const char service_suffix[] = ".service";
// A start job is bounded by the unit's own start timeout; this only keeps
// a unit without one from holding the restart for ever.
const int start_job_limit_ms = 600000;

} // namespace

template <typename Function>
static bool
Symbol(void *library, const char *name, Function *function)
{
    void *address = dlsym(library, name);
    if (address == nullptr)
        return false;
    static_assert(sizeof address == sizeof *function, "function pointers are data pointers");
    memcpy(function, &address, sizeof *function);
    return true;
}

static bool
Resolve(void *library, SdBus *sd)
{
    return Symbol(library, "sd_bus_open_system", &sd->open_system) &&
           Symbol(library, "sd_bus_open_user", &sd->open_user) &&
           Symbol(library, "sd_bus_new", &sd->bus_new) &&
           Symbol(library, "sd_bus_set_address", &sd->set_address) &&
           Symbol(library, "sd_bus_set_fd", &sd->set_fd) &&
           Symbol(library, "sd_bus_start", &sd->start) &&
           Symbol(library, "sd_bus_flush_close_unref", &sd->flush_close_unref) &&
           Symbol(library, "sd_bus_call_method", &sd->call_method) &&
           Symbol(library, "sd_bus_get_property", &sd->get_property) &&
           Symbol(library, "sd_bus_get_property_string", &sd->get_property_string) &&
           Symbol(library, "sd_bus_get_property_trivial", &sd->get_property_trivial) &&
           Symbol(library, "sd_bus_get_property_strv", &sd->get_property_strv) &&
           Symbol(library, "sd_bus_message_read", &sd->message_read) &&
           Symbol(library, "sd_bus_message_read_array", &sd->message_read_array) &&
           Symbol(library, "sd_bus_message_unref", &sd->message_unref) &&
           Symbol(library, "sd_bus_match_signal", &sd->match_signal) &&
           Symbol(library, "sd_bus_process", &sd->process) &&
           Symbol(library, "sd_bus_get_fd", &sd->get_fd) &&
           Symbol(library, "sd_bus_get_events", &sd->get_events) &&
           Symbol(library, "sd_bus_get_timeout", &sd->get_timeout) &&
           Symbol(library, "sd_bus_error_free", &sd->error_free) &&
           Symbol(library, "sd_bus_error_has_name", &sd->error_has_name);
}

// The library's calls, or null where libsystemd.so.0 cannot be loaded.
static const SdBus *
Library()
{
    static SdBus sd;
    static int state = 0; // 1 loaded, -1 missing
    if (state == 0) {
        void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        state = library != nullptr && Resolve(library, &sd) ? 1 : -1;
        if (state < 0) {
            const char *why = dlerror();
            LogEvent("units refused: libsystemd.so.0 cannot be used (%s)", why ? why : "?");
        }
    }
    return state > 0 ? &sd : nullptr;
}

static std::string
ErrorText(const BusError &error, int result)
{
    if (error.name != nullptr)
        return std::string(error.name) + ": " + (error.message ? error.message : "");
    return strerror(-result);
}

// The cgroup paths a service manager may keep units in: the unified line
// and systemd's own v1 hierarchy (a legacy system shows "0::/" beside it).
static std::vector<std::string>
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

static const char *
Destination(const Manager &manager)
{
    return manager.direct ? nullptr : systemd_name;
}

static std::vector<std::unique_ptr<Manager>> &
Managers()
{
    static std::vector<std::unique_ptr<Manager>> managers;
    return managers;
}

// A connection straight to a manager's private socket.
static Bus *
OpenDirect(const SdBus &sd, const char *address, int fd)
{
    Bus *bus = nullptr;
    if (sd.bus_new(&bus) < 0)
        return nullptr;
    int set = fd >= 0 ? sd.set_fd(bus, fd, fd) : sd.set_address(bus, address);
    if (set < 0 || sd.start(bus) < 0) {
        if (set < 0 && fd >= 0)
            close(fd);
        sd.flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// Root talks to the system manager on its private socket (no bus daemon
// in between); anyone else over the system bus, where the manager checks
// what they may do.
static bool
OpenSystem(const SdBus &sd, Manager *manager)
{
    if (geteuid() == 0) {
        manager->bus = OpenDirect(sd, "unix:path=/run/systemd/private", -1);
        manager->direct = manager->bus != nullptr;
    }
    if (manager->bus == nullptr && sd.open_system(&manager->bus) < 0)
        manager->bus = nullptr;
    return manager->bus != nullptr;
}

static Manager *ManagerFor(uid_t uid, bool user);

// The PID that runs the user's manager, as the system manager knows it.
static pid_t
UserManagerPid(const SdBus &sd, uid_t uid)
{
    Manager *system = ManagerFor(0, false);
    if (system == nullptr)
        return 0;
    std::string name = "user@" + std::to_string(uid) + ".service";
    BusError error = {};
    BusMessage *reply = nullptr;
    const char *path = nullptr;
    uint32_t pid = 0;
    if (sd.call_method(system->bus, Destination(*system), manager_path, manager_interface,
                       "GetUnit", &error, &reply, "s", name.c_str()) >= 0 &&
        sd.message_read(reply, "o", &path) >= 0)
        sd.get_property_trivial(system->bus, Destination(*system), path, service_interface,
                                "MainPID", &error, 'u', &pid);
    sd.message_unref(reply);
    sd.error_free(&error);
    return static_cast<pid_t>(pid);
}

// A user's manager on its private socket, as root or as that user. The
// folder is the user's, so the socket counts only when the process at its
// other end is that user's manager itself.
static bool
OpenUserPrivate(const SdBus &sd, Manager *manager)
{
    std::string path = "/run/user/" + std::to_string(manager->uid) + "/systemd/private";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a socket that never accepts must not hold a root run.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    pid_t expected = UserManagerPid(sd, manager->uid);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || expected <= 0 ||
        peer.pid != expected || peer.uid != manager->uid) {
        LogEvent("user %u's manager socket %s does not lead to its manager (PID %d)", manager->uid,
                 path.c_str(), expected);
        close(fd);
        return false;
    }
    manager->bus = OpenDirect(sd, nullptr, fd);
    manager->direct = true;
    return manager->bus != nullptr;
}

static bool
Open(const SdBus &sd, Manager *manager)
{
    if (!manager->user)
        return OpenSystem(sd, manager);
    if (geteuid() == 0)
        return OpenUserPrivate(sd, manager);
    // A user reaches only their own manager: on its private socket, as
    // systemctl --user does, else over the user bus, which not every system
    // runs.
    if (geteuid() != manager->uid)
        return false;
    if (OpenUserPrivate(sd, manager))
        return true;
    manager->direct = false;
    if (sd.open_user(&manager->bus) >= 0)
        return true;
    manager->bus = nullptr;
    return false;
}

// The connection to the system manager (user false) or to a user's manager,
// opened on first use.
static Manager *
ManagerFor(uid_t uid, bool user)
{
    const SdBus *sd = Library();
    if (sd == nullptr)
        return nullptr;
    std::vector<std::unique_ptr<Manager>> &managers = Managers();
    for (std::unique_ptr<Manager> &manager : managers) {
        // A forked child must not touch its parent's connections, not even
        // to free them.
        if (manager->owner != getpid())
            static_cast<void>(manager.release());
    }
    managers.erase(std::remove(managers.begin(), managers.end(), nullptr), managers.end());
    for (std::unique_ptr<Manager> &manager : managers)
        if (manager->uid == uid && manager->user == user)
            return manager.get();
    std::unique_ptr<Manager> manager(new Manager);
    manager->uid = uid;
    manager->user = user;
    manager->owner = getpid();
    if (!Open(*sd, manager.get())) {
        LogEvent("cannot reach the %s manager%s%s", user ? "user" : "system",
                 user ? " of UID " : "", user ? std::to_string(uid).c_str() : "");
        return nullptr;
    }
    managers.push_back(std::move(manager));
    return managers.back().get();
}

static Manager *
ManagerOf(const Unit &unit)
{
    return ManagerFor(unit.manager_uid, unit.user_manager);
}

static bool
StringProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
               std::string *value)
{
    const SdBus &sd = *Library();
    BusError error = {};
    char *text = nullptr;
    int result = sd.get_property_string(manager->bus, Destination(*manager), path.c_str(),
                                        interface, name, &error, &text);
    if (result >= 0)
        *value = text ? text : "";
    else
        LogEvent("cannot read %s of %s: %s", name, path.c_str(), ErrorText(error, result).c_str());
    free(text);
    sd.error_free(&error);
    return result >= 0;
}

static bool
BoolProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
             bool *value)
{
    const SdBus &sd = *Library();
    BusError error = {};
    int flag = 0;
    int result = sd.get_property_trivial(manager->bus, Destination(*manager), path.c_str(),
                                         interface, name, &error, 'b', &flag);
    if (result < 0)
        LogEvent("cannot read %s of %s: %s", name, path.c_str(), ErrorText(error, result).c_str());
    sd.error_free(&error);
    *value = flag != 0;
    return result >= 0;
}

// A list of unit names; empty where the manager has no such property.
static std::vector<std::string>
NamesProperty(Manager *manager, const std::string &path, const char *name)
{
    const SdBus &sd = *Library();
    BusError error = {};
    char **list = nullptr;
    std::vector<std::string> names;
    if (sd.get_property_strv(manager->bus, Destination(*manager), path.c_str(), unit_interface,
                             name, &error, &list) >= 0 &&
        list != nullptr) {
        for (char **at = list; *at != nullptr; at++) {
            names.push_back(*at);
            free(*at);
        }
    }
    free(list);
    sd.error_free(&error);
    return names;
}

// The unit's InvocationID as hex; empty where it has none or it cannot be
// read.
static std::string
InvocationId(Manager *manager, const std::string &path)
{
    const SdBus &sd = *Library();
    BusError error = {};
    BusMessage *reply = nullptr;
    const void *bytes = nullptr;
    size_t size = 0;
    std::string hex;
    if (sd.get_property(manager->bus, Destination(*manager), path.c_str(), unit_interface,
                        "InvocationID", &error, &reply, "ay") >= 0 &&
        sd.message_read_array(reply, 'y', &bytes, &size) >= 0) {
        const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < size; i++) {
            unsigned char byte = static_cast<const unsigned char *>(bytes)[i];
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
    }
    sd.message_unref(reply);
    sd.error_free(&error);
    return hex;
}

// The manager's answer for a PID: the unit's name and object path. False
// with *known false when the manager has no unit for it.
static bool
UnitByPid(Manager *manager, pid_t pid, std::string *name, std::string *path, bool *known)
{
    const SdBus &sd = *Library();
    BusError error = {};
    BusMessage *reply = nullptr;
    const char *object = nullptr;
    *known = true;
    int result =
        sd.call_method(manager->bus, Destination(*manager), manager_path, manager_interface,
                       "GetUnitByPID", &error, &reply, "u", static_cast<uint32_t>(pid));
    if (result >= 0)
        result = sd.message_read(reply, "o", &object);
    if (result >= 0)
        *path = object;
    else if (sd.error_has_name(&error, "org.freedesktop.systemd1.NoUnitForPID"))
        *known = false;
    else
        LogEvent("GetUnitByPID(%d): %s", pid, ErrorText(error, result).c_str());
    sd.message_unref(reply);
    sd.error_free(&error);
    return result >= 0 && StringProperty(manager, *path, unit_interface, "Id", name);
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
        LogEvent("PID %d runs user %u's manager, which is never restarted", pid, uid);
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

// Names and invocation of a service unit just found.
static Refusal
FinishUnit(pid_t pid, Unit *unit)
{
    if (unit->name.empty())
        return Refusal::None;
    unit->invocation_id = InvocationId(ManagerOf(*unit), unit->object_path);
    unit->pids.assign(1, pid);
    LogEvent("PID %d belongs to %s%s%s, invocation %s", pid, unit->name.c_str(),
             unit->user_manager ? " of user " : "",
             unit->user_manager ? std::to_string(unit->manager_uid).c_str() : "",
             unit->invocation_id.empty() ? "unknown" : unit->invocation_id.c_str());
    return Refusal::None;
}

Refusal
UnitOfProcess(pid_t pid, const std::string &cgroup_text, Unit *unit)
{
    *unit = Unit();
    if (!InServiceCgroup(cgroup_text))
        return Refusal::None;
    Manager *system = ManagerFor(0, false);
    if (system == nullptr) {
        LogEvent("PID %d is in a service's cgroup, and no service manager can be asked", pid);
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
    if (refusal != Refusal::None)
        return refusal;
    return FinishUnit(pid, unit);
}

// Whether a cgroup path lies inside the unit's own cgroup.
static bool
Inside(const std::string &cgroup, const std::string &unit_cgroup)
{
    return !unit_cgroup.empty() && unit_cgroup != "/" &&
           (cgroup == unit_cgroup ||
            cgroup.compare(0, unit_cgroup.size() + 1, unit_cgroup + "/") == 0);
}

// Stopping the unit would end the caller, or a process the caller runs
// under. False when that cannot be told.
static bool
ReadHoldsCaller(Manager *manager, const Unit &unit, bool *holds)
{
    std::string unit_cgroup;
    if (!StringProperty(manager, unit.object_path, service_interface, "ControlGroup", &unit_cgroup))
        return false;
    *holds = false;
    for (pid_t at = getpid(); at > 0 && !*holds;) {
        std::string cgroup;
        ProcStat stat;
        if (!ReadFile("/proc/" + std::to_string(at) + "/cgroup", &cgroup) ||
            !ReadProcStat(at, &stat))
            break;
        for (const std::string &path : ManagedCgroups(cgroup))
            *holds = *holds || Inside(path, unit_cgroup);
        at = stat.ppid;
    }
    std::string own, own_path;
    bool known = true;
    if (UnitByPid(manager, getpid(), &own, &own_path, &known))
        *holds = *holds || own == unit.name;
    return true;
}

// The object of a unit its manager has loaded; empty for one it has not.
static std::string
LoadedUnitPath(Manager *manager, const std::string &name)
{
    const SdBus &sd = *Library();
    BusError error = {};
    BusMessage *reply = nullptr;
    const char *path = nullptr;
    std::string object;
    if (sd.call_method(manager->bus, Destination(*manager), manager_path, manager_interface,
                       "GetUnit", &error, &reply, "s", name.c_str()) >= 0 &&
        sd.message_read(reply, "o", &path) >= 0)
        object = path;
    sd.message_unref(reply);
    sd.error_free(&error);
    return object;
}

// A unit's state as its manager knows it; "inactive" for one it has not
// loaded.
static std::string
ActiveStateOf(Manager *manager, const std::string &name)
{
    std::string path = LoadedUnitPath(manager, name), state = "inactive";
    if (!path.empty())
        StringProperty(manager, path, unit_interface, "ActiveState", &state);
    return state;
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

// A stop propagates to the units that require, are bound to or are part of
// this one, and StartUnit would not bring them back: a running one among
// them is named, and the unit is refused.
static std::string
RunningDependent(Manager *manager, const Unit &unit)
{
    const char *const reverse[] = {"RequiredBy", "RequisiteOf", "BoundBy", "ConsistsOf",
                                   "PropagatesStopTo"};
    for (const char *property : reverse) {
        for (const std::string &name : NamesProperty(manager, unit.object_path, property)) {
            std::string state = ActiveStateOf(manager, name);
            if (state != "inactive" && state != "failed")
                return name;
        }
    }
    return "";
}

// A change that needs the same right as a stop or a start and does
// nothing: no properties, for the runtime only. The manager refuses it to a
// caller it would refuse those to.
static bool
MayManage(Manager *manager, const Unit &unit)
{
    const SdBus &sd = *Library();
    BusError error = {};
    int result =
        sd.call_method(manager->bus, Destination(*manager), manager_path, manager_interface,
                       "SetUnitProperties", &error, nullptr, "sba(sv)", unit.name.c_str(), 1, 0u);
    if (result < 0)
        LogEvent("%s refused: the manager would not let this caller change it (%s)",
                 unit.name.c_str(), ErrorText(error, result).c_str());
    sd.error_free(&error);
    return result >= 0;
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
    std::string dependent = RunningDependent(manager, unit);
    if (!dependent.empty())
        return "stopping it would also stop " + dependent;
    return "";
}

Refusal
CheckUnit(const Unit &unit)
{
    Manager *manager = ManagerOf(unit);
    if (manager == nullptr)
        return Refusal::ServiceUnit;
    std::string obstacle = UnitObstacle(manager, unit);
    if (!obstacle.empty()) {
        LogEvent("%s refused: %s", unit.name.c_str(), obstacle.c_str());
        return Refusal::ServiceUnit;
    }
    bool holds = true;
    if (!ReadHoldsCaller(manager, unit, &holds))
        return Refusal::ServiceUnit;
    if (holds) {
        LogEvent("%s refused: it holds the caller", unit.name.c_str());
        return Refusal::Ancestor;
    }
    return MayManage(manager, unit) ? Refusal::None : Refusal::ServiceUnit;
}

static int
OnJobRemoved(BusMessage *message, void *userdata, BusError *)
{
    uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (Library()->message_read(message, "uoss", &id, &path, &unit, &result) >= 0)
        static_cast<Manager *>(userdata)->removed.push_back({path, result});
    return 0;
}

// JobRemoved is watched before the first job is asked for, so no result can
// pass unseen; the manager sends it only to subscribed clients.
static bool
Subscribe(Manager *manager)
{
    if (manager->subscribed)
        return true;
    const SdBus &sd = *Library();
    BusError error = {};
    int result = sd.match_signal(manager->bus, nullptr, Destination(*manager), manager_path,
                                 manager_interface, "JobRemoved", OnJobRemoved, manager);
    if (result >= 0)
        result = sd.call_method(manager->bus, Destination(*manager), manager_path,
                                manager_interface, "Subscribe", &error, nullptr, "");
    if (result < 0)
        LogEvent("cannot follow the jobs of the manager: %s", ErrorText(error, result).c_str());
    sd.error_free(&error);
    manager->subscribed = result >= 0;
    return manager->subscribed;
}

// StopUnit or StartUnit in "replace" mode; the job's object path.
static bool
RequestJob(Manager *manager, const char *method, const Unit &unit, std::string *job)
{
    const SdBus &sd = *Library();
    BusError error = {};
    BusMessage *reply = nullptr;
    const char *path = nullptr;
    int result =
        sd.call_method(manager->bus, Destination(*manager), manager_path, manager_interface, method,
                       &error, &reply, "ss", unit.name.c_str(), "replace");
    if (result >= 0)
        result = sd.message_read(reply, "o", &path);
    if (result >= 0) {
        *job = path;
        LogEvent("%s %s: job %s", method, unit.name.c_str(), path);
    } else {
        LogEvent("%s %s failed: %s", method, unit.name.c_str(), ErrorText(error, result).c_str());
    }
    sd.message_unref(reply);
    sd.error_free(&error);
    return result >= 0;
}

// The job's result, or "" while it has none.
static std::string
JobResult(const Job &job)
{
    for (const RemovedJob &removed : job.manager->removed)
        if (removed.path == job.path)
            return removed.result;
    return "";
}

static bool
AllDone(const std::vector<Job> &jobs)
{
    for (const Job &job : jobs)
        if (JobResult(job).empty())
            return false;
    return true;
}

// Handles everything the manager has sent; false when the connection broke.
static bool
Dispatch(Manager *manager)
{
    const SdBus &sd = *Library();
    int result;
    while ((result = sd.process(manager->bus, nullptr)) > 0)
        continue;
    if (result < 0)
        LogEvent("lost the connection to the manager: %s", strerror(-result));
    return result >= 0;
}

// How long poll may sleep: until the deadline, or sooner where sd-bus has
// a timeout of its own (CLOCK_MONOTONIC, in microseconds).
static int
PollTimeout(const std::vector<Manager *> &managers, long deadline)
{
    long left = deadline - MonotonicMs();
    for (Manager *manager : managers) {
        uint64_t usec = UINT64_MAX;
        if (Library()->get_timeout(manager->bus, &usec) >= 0 && usec != UINT64_MAX) {
            long due = static_cast<long>(usec / 1000) + 1 - MonotonicMs();
            left = std::min(left, std::max(due, 0L));
        }
    }
    return static_cast<int>(std::max(left, 0L));
}

// Until every job has a result, the deadline passes or a connection breaks.
static void
WaitForJobs(const std::vector<Job> &jobs, long deadline)
{
    if (jobs.empty())
        return;
    const SdBus &sd = *Library();
    std::vector<Manager *> managers;
    for (const Job &job : jobs)
        if (std::find(managers.begin(), managers.end(), job.manager) == managers.end())
            managers.push_back(job.manager);
    for (;;) {
        for (Manager *manager : managers)
            if (!Dispatch(manager))
                return;
        if (AllDone(jobs) || MonotonicMs() >= deadline)
            return;
        std::vector<struct pollfd> fds;
        fds.reserve(managers.size());
        for (Manager *manager : managers)
            fds.push_back(
                {sd.get_fd(manager->bus), static_cast<short>(sd.get_events(manager->bus)), 0});
        if (poll(fds.data(), fds.size(), PollTimeout(managers, deadline)) < 0 && errno != EINTR)
            return;
    }
}

// What became of a unit between its check and its stop, as two runs or an
// administrator may change it meanwhile.
enum class Since { Checked, Restarted, Changed };

// Still active in the invocation that was checked; or restarted by another
// hand, its checked processes gone like a process that exited; or stopped,
// or unreadable.
static Since
SinceChecked(Manager *manager, const Unit &unit)
{
    std::string active, invocation;
    if (!StringProperty(manager, unit.object_path, unit_interface, "ActiveState", &active))
        return Since::Changed;
    if (active == "active")
        invocation = InvocationId(manager, unit.object_path);
    if (!invocation.empty() && invocation == unit.invocation_id)
        return Since::Checked;
    LogEvent("%s changed since it was checked: %s, invocation %s", unit.name.c_str(),
             active.c_str(), invocation.empty() ? "unknown" : invocation.c_str());
    return invocation.empty() ? Since::Changed : Since::Restarted;
}

DWORD
StopUnits(std::vector<Unit> *units, int timeout_ms)
{
    if (units->empty())
        return ERROR_SUCCESS; // and libsystemd stays unloaded
    long deadline = MonotonicMs() + timeout_ms;
    std::vector<Job> jobs;
    std::vector<Unit *> stopping;
    bool requested = true;
    for (Unit &unit : *units) {
        unit.stop_requested = unit.stopped = false;
        Manager *manager = ManagerOf(unit);
        Since since =
            manager != nullptr && Subscribe(manager) ? SinceChecked(manager, unit) : Since::Changed;
        if (since == Since::Restarted)
            continue; // what was checked is gone, and the unit runs anew
        std::string path;
        if (since == Since::Changed || !RequestJob(manager, "StopUnit", unit, &path)) {
            requested = false;
            break;
        }
        unit.stop_requested = true;
        jobs.push_back({manager, path});
        stopping.push_back(&unit);
    }
    if (requested)
        WaitForJobs(jobs, deadline);
    bool all = requested;
    for (size_t i = 0; i < jobs.size(); i++) {
        std::string result = JobResult(jobs[i]);
        stopping[i]->stopped = result == "done";
        all = all && stopping[i]->stopped;
        if (result.empty())
            result = "still running at the time limit";
        LogEvent("%s: stop job %s", stopping[i]->name.c_str(), result.c_str());
    }
    return all ? ERROR_SUCCESS : ERROR_FAIL_SHUTDOWN;
}

static void
SleepMs(int ms)
{
    long deadline = MonotonicMs() + ms;
    for (long left = ms; left > 0; left = deadline - MonotonicMs()) {
        struct timespec pause = {left / 1000, (left % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// How often its manager has restarted it on its own since it was last
// started by hand; -1 where that cannot be read.
static long
AutoRestarts(const Unit &unit)
{
    Manager *manager = ManagerOf(unit);
    if (manager == nullptr)
        return -1;
    const SdBus &sd = *Library();
    BusError error = {};
    uint32_t count = 0;
    int result =
        sd.get_property_trivial(manager->bus, Destination(*manager), unit.object_path.c_str(),
                                service_interface, "NRestarts", &error, 'u', &count);
    sd.error_free(&error);
    return result >= 0 ? static_cast<long>(count) : -1;
}

// After its job and the settle time: active, a new invocation, not the one
// that was stopped (a start that failed at once still reports "done"), and
// not restarted by its manager meanwhile (Restart= hides a crash loop
// behind a new invocation that is active again).
static bool
ActiveAgain(const Unit &unit, long restarts_after_job)
{
    Manager *manager = ManagerOf(unit);
    std::string active, sub, result;
    std::string invocation = manager ? InvocationId(manager, unit.object_path) : "";
    long restarts = restarts_after_job >= 0 ? AutoRestarts(unit) : -1;
    if (restarts > restarts_after_job) {
        LogEvent("%s did not stay up: its manager restarted it %ld times within the settle time",
                 unit.name.c_str(), restarts - restarts_after_job);
        return false;
    }
    if (manager != nullptr &&
        StringProperty(manager, unit.object_path, unit_interface, "ActiveState", &active) &&
        active == "active" && !invocation.empty() && invocation != unit.invocation_id) {
        LogEvent("%s active again, invocation %s", unit.name.c_str(), invocation.c_str());
        return true;
    }
    if (manager != nullptr) {
        StringProperty(manager, unit.object_path, unit_interface, "SubState", &sub);
        StringProperty(manager, unit.object_path, service_interface, "Result", &result);
    }
    LogEvent("%s did not come back: %s (%s), result %s", unit.name.c_str(), active.c_str(),
             sub.c_str(), result.c_str());
    return false;
}

static void
LogFailedStart(const Unit &unit, const Job &job, const std::string &job_result)
{
    std::string result;
    StringProperty(job.manager, unit.object_path, service_interface, "Result", &result);
    LogEvent("%s did not start: job %s, result %s", unit.name.c_str(),
             job_result.empty() ? "unfinished" : job_result.c_str(), result.c_str());
}

DWORD
StartUnits(std::vector<Unit> *units, int settle_ms)
{
    if (units->empty())
        return ERROR_SUCCESS;
    DWORD outcome = ERROR_SUCCESS;
    std::vector<Job> jobs;
    std::vector<Unit *> starting;
    for (Unit &unit : *units) {
        unit.started = false;
        if (!unit.stop_requested)
            continue;
        Manager *manager = ManagerOf(unit);
        std::string path;
        if (manager == nullptr || !Subscribe(manager) ||
            !RequestJob(manager, "StartUnit", unit, &path)) {
            outcome = ERROR_FAIL_RESTART;
            continue;
        }
        jobs.push_back({manager, path});
        starting.push_back(&unit);
    }
    WaitForJobs(jobs, MonotonicMs() + start_job_limit_ms);
    std::vector<Unit *> done;
    for (size_t i = 0; i < jobs.size(); i++) {
        std::string result = JobResult(jobs[i]);
        if (result == "done") {
            done.push_back(starting[i]);
            continue;
        }
        LogFailedStart(*starting[i], jobs[i], result);
        outcome = ERROR_FAIL_RESTART;
    }
    std::vector<long> restarts;
    restarts.reserve(done.size());
    for (Unit *unit : done)
        restarts.push_back(AutoRestarts(*unit));
    if (!done.empty())
        SleepMs(settle_ms);
    for (size_t i = 0; i < done.size(); i++) {
        done[i]->started = ActiveAgain(*done[i], restarts[i]);
        if (!done[i]->started)
            outcome = ERROR_FAIL_RESTART;
    }
    return outcome;
}
