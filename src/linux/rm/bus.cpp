// The service managers, reached over sd-bus. The few calls used are
// declared here from sd-bus(3).
#include "bus.h"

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
#include <memory>

#include "clock.h"
#include "log.h"
#include "platform.h"

namespace {

// Incomplete types in place of sd_bus, sd_bus_message and sd_bus_slot. Only pointers to them are
// passed around, so their layout is never needed.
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

// The libsystemd calls used here, filled in by Resolve at run time so that the tool starts without
// the library. dlsym checks no types, so each pointer has to match the library's own prototype.
// Calls that fail return a negative errno.
struct SdBus {
    int (*open_system)(Bus **bus);
    int (*open_user)(Bus **bus);
    int (*bus_new)(Bus **bus);
    int (*set_address)(Bus *bus, const char *address);
    int (*set_fd)(Bus *bus, int input_fd, int output_fd);
    int (*start)(Bus *bus);
    Bus *(*flush_close_unref)(Bus *bus);
    // types gives the variadic arguments in D-Bus signature letters, and the C types must agree
    // with it: "u" takes a uint32_t, "s" a const char *, "b" an int.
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
    int (*message_enter_container)(BusMessage *message, char type, const char *contents);
    int (*message_exit_container)(BusMessage *message);
    int (*message_skip)(BusMessage *message, const char *types);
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

// path is the job's object path, the same string that RequestRestart gets back, and so the key by
// which JobResult finds the result.
struct RemovedJob {
    std::string path;
    std::string result;
};

} // namespace

// One connection to one manager, opened by this very process (sd-bus
// refuses a connection inherited over fork).
struct Manager {
    // Part of the lookup key even for the system manager, which UserManagerPid asks for with 0;
    // another number there would open a second connection to it.
    uid_t uid = 0;
    bool user = false;
    bool direct = false; // peer to peer: no bus daemon between, no names
    Bus *bus = nullptr;
    // The PID that opened the connection. ManagerFor compares it with getpid() to spot entries
    // inherited over a fork.
    pid_t owner = 0;
    bool subscribed = false;
    // Jobs of other clients are kept too: a job may end before RequestRestart has returned its
    // path, so OnJobRemoved cannot tell which ones will matter.
    std::vector<RemovedJob> removed; // every JobRemoved seen since subscribing
};

namespace {

// Whatever a call was given back, freed when it goes out of scope.
struct BusFailure {
    // Zeroed, which is sd-bus's empty error, so the destructor can free it whether or not a call
    // filled it in.
    BusError error = {};
    ~BusFailure();
};
struct BusReply {
    BusMessage *message = nullptr;
    ~BusReply();
};

const char systemd_name[] = "org.freedesktop.systemd1";
const char manager_path[] = "/org/freedesktop/systemd1";
const char manager_interface[] = "org.freedesktop.systemd1.Manager";

} // namespace

// Looks up one name and stores its address in a pointer of whatever function type the field has.
// *function is left alone when the name is missing.
template <typename Function>
static bool
Symbol(void *library, const char *name, Function *function)
{
    void *address = dlsym(library, name);
    if (address == nullptr)
        return false;
    // The address is copied as bytes because C++ does not promise a cast from an object pointer to
    // a function pointer. That needs both to have the same size.
    static_assert(sizeof address == sizeof *function, "function pointers are data pointers");
    memcpy(function, &address, sizeof *function);
    return true;
}

// Stops at the first missing symbol and leaves the later pointers null. Library then reports the
// whole table as unusable, so a half-filled one is never called through.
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
           Symbol(library, "sd_bus_message_enter_container", &sd->message_enter_container) &&
           Symbol(library, "sd_bus_message_exit_container", &sd->message_exit_container) &&
           Symbol(library, "sd_bus_message_skip", &sd->message_skip) &&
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
    // Loaded on first use and kept. A failure is remembered too, so it is logged once. A Manager
    // is made only after this has returned a table, which is why the functions that take one
    // dereference Library() without a check.
    static SdBus sd;
    static int state = 0; // 1 loaded, -1 missing
    if (state == 0) {
        void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        state = library != nullptr && Resolve(library, &sd) ? 1 : -1;
        if (state < 0) {
            const char *why = dlerror();
            LogInfo("units refused: libsystemd.so.0 cannot be used (%s)", why ? why : "?");
        }
    }
    return state > 0 ? &sd : nullptr;
}

BusFailure::~BusFailure()
{
    Library()->error_free(&error);
}

BusReply::~BusReply()
{
    // sd-bus takes null here, so a reply that never came needs no test.
    Library()->message_unref(message);
}

static std::string
ErrorText(const BusFailure &failure, int result)
{
    const BusError &error = failure.error;
    // A D-Bus error says more than a number, so it comes first. Without one, the result is a
    // negated errno: -13 becomes strerror(13), "Permission denied".
    if (error.name != nullptr)
        return std::string(error.name) + ": " + (error.message ? error.message : "");
    return strerror(-result);
}

std::string
ManagerName(uid_t uid, bool user)
{
    return user ? "the user manager of UID " + std::to_string(uid) : "the system manager";
}

static const char *
Destination(const Manager &manager)
{
    // Names exist only where a bus daemon hands them out. On a direct connection there is a single
    // peer, and null addresses it.
    return manager.direct ? nullptr : systemd_name;
}

// The open connections, one per uid and user flag. They are held by pointer so that a Manager
// keeps its address when the vector grows: a Job holds that address, and Subscribe hands it to
// sd-bus as the callback's userdata.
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
    // With fd >= 0 the bus runs over that connected socket, otherwise it connects to address. A
    // bus from sd_bus_new is not marked as a bus daemon's client, so it sends no Hello, which a
    // private socket would not answer.
    Bus *bus = nullptr;
    if (sd.bus_new(&bus) < 0)
        return nullptr;
    int set = fd >= 0 ? sd.set_fd(bus, fd, fd) : sd.set_address(bus, address);
    if (set < 0 || sd.start(bus) < 0) {
        // Once set_fd has succeeded the bus owns the descriptor, and flush_close_unref closes it.
        // Only when set_fd itself failed is it still to be closed here; doing so in both cases
        // would close the same number twice.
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
        // True only when the private socket worked. Otherwise root goes on to the system bus
        // below, where calls must name systemd as their destination.
        manager->direct = manager->bus != nullptr;
    }
    if (manager->bus == nullptr && sd.open_system(&manager->bus) < 0)
        manager->bus = nullptr;
    return manager->bus != nullptr;
}

// The PID that runs the user's manager, as the system manager knows it.
static pid_t
UserManagerPid(uid_t uid)
{
    // This re-enters ManagerFor while a user manager is being opened. It goes no deeper, because
    // OpenSystem asks for no PID. The entry it may add does not disturb the outer call, which
    // appends its own manager only after Open has returned.
    Manager *system = ManagerFor(0, false);
    if (system == nullptr)
        return 0;
    std::string path = LoadedUnitPath(system, "user@" + std::to_string(uid) + ".service");
    uint32_t pid = 0;
    // An unloaded unit and an unreadable property both give 0, which OpenUserPrivate takes as no
    // known manager and refuses.
    if (path.empty() || !UintProperty(system, path, service_interface, "MainPID", &pid))
        return 0;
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
    // The path needs room for its terminating NUL as well. sun_path has 108 bytes on Linux; UID
    // 1000 gives a path of 30 characters, copied below as 31 bytes.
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
    pid_t expected = UserManagerPid(manager->uid);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || expected <= 0 ||
        peer.pid != expected || peer.uid != manager->uid) {
        LogInfo("user %u's manager socket %s does not lead to its manager (PID %d)", manager->uid,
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
    // OpenUserPrivate may have set this before its connection failed. Left true, Destination would
    // give null on the user bus, and calls there would not be addressed to systemd.
    manager->direct = false;
    if (sd.open_user(&manager->bus) >= 0)
        return true;
    manager->bus = nullptr;
    return false;
}

// Returns the connection for this uid and kind, opening it on first use. The list keeps ownership,
// so callers must not delete the result. A failed open is not remembered: the next call tries
// again and warns again.
Manager *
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
    // release() left null pointers behind. They have to go before the search below, which
    // dereferences each entry.
    managers.erase(std::remove(managers.begin(), managers.end(), nullptr), managers.end());
    for (std::unique_ptr<Manager> &manager : managers)
        if (manager->uid == uid && manager->user == user)
            return manager.get();
    std::unique_ptr<Manager> manager(new Manager);
    manager->uid = uid;
    manager->user = user;
    manager->owner = getpid();
    if (!Open(*sd, manager.get())) {
        LogWarning("cannot reach %s", ManagerName(uid, user).c_str());
        return nullptr;
    }
    managers.push_back(std::move(manager));
    return managers.back().get();
}

bool
StringProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
               std::string *value)
{
    BusFailure failure;
    char *text = nullptr;
    int result = Library()->get_property_string(manager->bus, Destination(*manager), path.c_str(),
                                                interface, name, &failure.error, &text);
    if (result >= 0)
        *value = text ? text : "";
    else
        LogInfo("cannot read %s of %s: %s", name, path.c_str(), ErrorText(failure, result).c_str());
    // sd-bus allocates the string with malloc and leaves freeing it to the caller. After a failed
    // read text is still null, which free accepts, and *value keeps what it held.
    free(text);
    return result >= 0;
}

// A property of one D-Bus basic type ('b' reads into an int).
static bool
TrivialProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
                char type, void *value)
{
    BusFailure failure;
    int result = Library()->get_property_trivial(manager->bus, Destination(*manager), path.c_str(),
                                                 interface, name, &failure.error, type, value);
    if (result < 0)
        LogInfo("cannot read %s of %s: %s", name, path.c_str(), ErrorText(failure, result).c_str());
    return result >= 0;
}

bool
BoolProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
             bool *value)
{
    // sd-bus stores a 'b' as a four-byte int; pointed straight at a bool, it would write past it.
    // When nothing could be read, flag is still 0, so *value becomes false and the return value
    // tells that apart from a real false.
    int flag = 0;
    bool read = TrivialProperty(manager, path, interface, name, 'b', &flag);
    *value = flag != 0;
    return read;
}

bool
UintProperty(Manager *manager, const std::string &path, const char *interface, const char *name,
             uint32_t *value)
{
    // 'u' makes sd-bus write exactly 32 bits, which is why value has to be a uint32_t.
    return TrivialProperty(manager, path, interface, name, 'u', value);
}

// Reads a list of strings from the unit interface. A failed read is not logged and gives the same
// empty vector as an empty list, so callers cannot tell the two apart.
std::vector<std::string>
NamesProperty(Manager *manager, const std::string &path, const char *name)
{
    BusFailure failure;
    char **list = nullptr;
    std::vector<std::string> names;
    if (Library()->get_property_strv(manager->bus, Destination(*manager), path.c_str(),
                                     unit_interface, name, &failure.error, &list) >= 0 &&
        list != nullptr) {
        // The strings and the array that holds them are separate allocations: each string is freed
        // once copied, the array after the loop.
        for (char **at = list; *at != nullptr; at++) {
            names.push_back(*at);
            free(*at);
        }
    }
    free(list);
    return names;
}

// ExecStart is a list of (path, argv, ignore failure, four times, PID,
// code, status): only each path is read.
std::vector<std::string>
ExecStartPaths(Manager *manager, const std::string &path)
{
    const SdBus &sd = *Library();
    BusFailure failure;
    BusReply reply;
    std::vector<std::string> paths;
    if (sd.get_property(manager->bus, Destination(*manager), path.c_str(), service_interface,
                        "ExecStart", &failure.error, &reply.message, "a(sasbttttuii)") < 0 ||
        sd.message_enter_container(reply.message, 'a', "(sasbttttuii)") <= 0)
        return paths;
    // Entering the array takes its element type with parentheses, entering a struct takes the
    // members without them. With two ExecStart commands this succeeds twice and returns 0 the
    // third time, which ends the loop.
    while (sd.message_enter_container(reply.message, 'r', "sasbttttuii") > 0) {
        const char *program = nullptr;
        // After the path, the other nine members must be skipped, since sd-bus does not leave a
        // container that still has unread data. If a step fails, the paths gathered so far are
        // returned.
        if (sd.message_read(reply.message, "s", &program) <= 0 ||
            sd.message_skip(reply.message, "asbttttuii") < 0 ||
            sd.message_exit_container(reply.message) < 0)
            break;
        // program points into the reply, which is released on return, so the text is copied.
        paths.push_back(program != nullptr ? program : "");
    }
    return paths;
}

std::string
InvocationId(Manager *manager, const std::string &path)
{
    const SdBus &sd = *Library();
    BusFailure failure;
    BusReply reply;
    const void *bytes = nullptr;
    size_t size = 0;
    std::string hex;
    if (sd.get_property(manager->bus, Destination(*manager), path.c_str(), unit_interface,
                        "InvocationID", &failure.error, &reply.message, "ay") >= 0 &&
        sd.message_read_array(reply.message, 'y', &bytes, &size) >= 0) {
        const char digits[] = "0123456789abcdef";
        // Two digits for each byte, high half first: 0xA7 gives "a7", and systemd's 16-byte ID
        // gives 32 characters. The result is empty when the property cannot be read or holds no
        // bytes.
        for (size_t i = 0; i < size; i++) {
            unsigned char byte = static_cast<const unsigned char *>(bytes)[i];
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
    }
    return hex;
}

// There are three outcomes: true with name and path; false with *known false, when the manager
// says that no unit has this PID; and false with *known still true, when the question could not be
// answered. Callers must not take the last for the second.
bool
UnitByPid(Manager *manager, pid_t pid, std::string *name, std::string *path, bool *known)
{
    const SdBus &sd = *Library();
    BusFailure failure;
    BusReply reply;
    const char *object = nullptr;
    *known = true;
    int result = sd.call_method(manager->bus, Destination(*manager), manager_path,
                                manager_interface, "GetUnitByPID", &failure.error, &reply.message,
                                "u", static_cast<uint32_t>(pid));
    if (result >= 0)
        result = sd.message_read(reply.message, "o", &object);
    if (result >= 0)
        *path = object;
    else if (sd.error_has_name(&failure.error, "org.freedesktop.systemd1.NoUnitForPID"))
        *known = false;
    else
        LogInfo("GetUnitByPID(%d): %s", pid, ErrorText(failure, result).c_str());
    // GetUnitByPID gives an object path, so the unit's name takes a second call. If that one fails
    // the result is false, although *path is already set.
    return result >= 0 && StringProperty(manager, *path, unit_interface, "Id", name);
}

// GetUnit finds only units the manager has in memory and loads nothing, so "" can mean a unit that
// exists on disk but is not loaded, as well as a failed call.
std::string
LoadedUnitPath(Manager *manager, const std::string &name)
{
    const SdBus &sd = *Library();
    BusFailure failure;
    BusReply reply;
    const char *path = nullptr;
    if (sd.call_method(manager->bus, Destination(*manager), manager_path, manager_interface,
                       "GetUnit", &failure.error, &reply.message, "s", name.c_str()) >= 0 &&
        sd.message_read(reply.message, "o", &path) >= 0)
        return path;
    return "";
}

// Finds out whether a change would be allowed by asking for an empty one: the manager checks the
// caller's rights as it would for a real change. The trailing 1 and 0u are the runtime flag and
// the array's length. *why is set only on refusal or failure.
bool
MayChange(Manager *manager, const std::string &name, std::string *why)
{
    BusFailure failure;
    // No properties, for the runtime only: it changes nothing.
    int result = Library()->call_method(manager->bus, Destination(*manager), manager_path,
                                        manager_interface, "SetUnitProperties", &failure.error,
                                        nullptr, "sba(sv)", name.c_str(), 1, 0u);
    if (result < 0)
        *why = ErrorText(failure, result);
    return result >= 0;
}

// Called by sd-bus from within Dispatch. The signal carries the job's number, its path, the unit
// and the result. The strings belong to the message, so RemovedJob copies them.
static int
OnJobRemoved(BusMessage *message, void *userdata, BusError *)
{
    uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (Library()->message_read(message, "uoss", &id, &path, &unit, &result) >= 0)
        static_cast<Manager *>(userdata)->removed.push_back({path, result});
    // 0 lets sd-bus go on to other handlers; a negative value would count as a failure. A signal
    // that could not be read is passed over.
    return 0;
}

// The manager sends JobRemoved only to subscribed clients.
bool
Subscribe(Manager *manager)
{
    if (manager->subscribed)
        return true;
    const SdBus &sd = *Library();
    BusFailure failure;
    // The match is installed before Subscribe is called, so no signal can arrive without a
    // handler. The null slot ties the match to the life of the connection, and the Manager passed
    // as userdata must live as long.
    int result = sd.match_signal(manager->bus, nullptr, Destination(*manager), manager_path,
                                 manager_interface, "JobRemoved", OnJobRemoved, manager);
    if (result >= 0)
        result = sd.call_method(manager->bus, Destination(*manager), manager_path,
                                manager_interface, "Subscribe", &failure.error, nullptr, "");
    if (result < 0)
        LogWarning("cannot follow the jobs of %s: %s",
                   ManagerName(manager->uid, manager->user).c_str(),
                   ErrorText(failure, result).c_str());
    manager->subscribed = result >= 0;
    return manager->subscribed;
}

// Returns once the job is queued, not when the unit is up; WaitForJobs and JobResult tell how it
// ended. "replace" lets the job take the place of a conflicting one already queued. On success
// only *job is set, on failure only *why.
bool
RequestRestart(Manager *manager, const std::string &name, std::string *job, std::string *why)
{
    const SdBus &sd = *Library();
    BusFailure failure;
    BusReply reply;
    const char *path = nullptr;
    int result = sd.call_method(manager->bus, Destination(*manager), manager_path,
                                manager_interface, "RestartUnit", &failure.error, &reply.message,
                                "ss", name.c_str(), "replace");
    if (result >= 0)
        result = sd.message_read(reply.message, "o", &path);
    if (result >= 0)
        *job = path;
    else
        *why = ErrorText(failure, result);
    return result >= 0;
}

// Looks in what Dispatch has gathered so far and sends nothing. "" means that the job has not been
// seen to end; systemd's own results, such as "done" or "failed", are not empty.
std::string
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
    // process handles one piece of work at a time: above 0 there may be more, 0 means that nothing
    // is left, below 0 is an error.
    while ((result = sd.process(manager->bus, nullptr)) > 0)
        continue;
    if (result < 0)
        LogWarning("lost the connection to %s: %s",
                   ManagerName(manager->uid, manager->user).c_str(), strerror(-result));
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
            // Rounded up by one millisecond so that poll does not wake just before the timeout and
            // spin. At 9400 ms, a timeout at 9500300 us gives 9500 + 1 - 9400 = 101 ms, which
            // replaces the 600 ms left to a deadline of 10000.
            long due = static_cast<long>(usec / 1000) + 1 - MonotonicMs();
            left = std::min(left, std::max(due, 0L));
        }
    }
    return static_cast<int>(std::max(left, 0L));
}

// Returns nothing: callers ask JobResult about each job afterwards. A job without a result is one
// whose end was not seen, because the deadline passed, a connection broke or poll failed.
void
WaitForJobs(const std::vector<Job> &jobs, long deadline)
{
    if (jobs.empty())
        return;
    const SdBus &sd = *Library();
    std::vector<Manager *> managers;
    // Several jobs may share a manager, and each connection should be polled once.
    for (const Job &job : jobs)
        if (std::find(managers.begin(), managers.end(), job.manager) == managers.end())
            managers.push_back(job.manager);
    for (;;) {
        // Comes before poll because signals that arrived during an earlier method call already sit
        // in sd-bus's own queue. The socket is not readable for them, and poll would sleep
        // although the results are there.
        for (Manager *manager : managers)
            if (!Dispatch(manager))
                return;
        // Tested after dispatching, so a result that came in during the last sleep still counts
        // when the deadline has passed.
        if (AllDone(jobs) || MonotonicMs() >= deadline)
            return;
        // Built anew each round, because the events sd-bus wants change with what it has left to
        // send.
        std::vector<struct pollfd> fds;
        fds.reserve(managers.size());
        for (Manager *manager : managers)
            fds.push_back(
                {sd.get_fd(manager->bus), static_cast<short>(sd.get_events(manager->bus)), 0});
        // An interrupted poll goes round again. The timeout is worked out afresh from the fixed
        // deadline, so signals do not lengthen the wait.
        if (poll(fds.data(), fds.size(), PollTimeout(managers, deadline)) < 0 && errno != EINTR)
            return;
    }
}
