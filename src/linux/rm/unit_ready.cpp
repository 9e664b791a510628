// What a unit listened on before its restart, and whether it listens there
// again: on a socket held by a process in its cgroup now, or on the very
// socket it had (one that systemd holds for a socket-activated unit
// listens throughout).
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "proc.h"
#include "units.h"

namespace {

// Where the cgroup hierarchies that hold units may be mounted.
const char *const cgroup_roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified",
                                    "/sys/fs/cgroup/systemd"};
// A delegated subtree deeper or wider than this is not walked further.
const size_t max_cgroups = 256;

} // namespace

static void
ReadProcs(int dir, std::vector<pid_t> *pids)
{
    std::string text;
    if (!ReadFileAt(dir, "cgroup.procs", &text))
        return;
    for (const std::string &line : Split(text, '\n'))
        if (!line.empty())
            pids->push_back(static_cast<pid_t>(std::atoi(line.c_str())));
}

// The cgroup and every one below it, breadth first, bounded.
static void
WalkCgroups(int top, std::vector<pid_t> *pids)
{
    std::vector<int> queue = {top};
    for (size_t at = 0; at < queue.size(); at++) {
        ReadProcs(queue[at], pids);
        int again = dup(queue[at]);
        DIR *listing = again < 0 ? nullptr : fdopendir(again);
        for (struct dirent *entry; listing != nullptr && (entry = readdir(listing)) != nullptr;) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.' || queue.size() >= max_cgroups)
                continue;
            int below =
                openat(queue[at], entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0)
                queue.push_back(below);
        }
        if (listing != nullptr)
            closedir(listing);
        else if (again >= 0)
            close(again);
    }
    for (int fd : queue)
        close(fd);
}

std::vector<pid_t>
UnitProcesses(const Unit &unit)
{
    std::vector<pid_t> pids;
    if (unit.control_group.empty() || unit.control_group.find("..") != std::string::npos)
        return pids;
    for (const char *root : cgroup_roots) {
        std::string path = std::string(root) + unit.control_group;
        int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            continue;
        WalkCgroups(dir, &pids);
        break;
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// The sockets among dump that a process holds now, read from its /proc
// directory.
static std::vector<Listener>
HeldByProcess(pid_t pid, const std::vector<Listener> &dump)
{
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<ino_t> inodes;
    bool read = dir >= 0 && SocketInodes(dir, &inodes);
    if (dir >= 0)
        close(dir);
    return read ? HeldBy(dump, inodes) : std::vector<Listener>();
}

// Its arguments are read only for a port in the ephemeral range, the one
// case that needs them.
static bool
IsStableFor(const Listener &listener, pid_t pid, const PortRange &range)
{
    if (IsStable(listener, pid, {}, range))
        return true;
    std::string cmdline;
    return listener.family != AF_UNIX &&
           ReadFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline) &&
           IsStable(listener, pid, SplitNulList(cmdline), range);
}

static bool
Known(const std::vector<Listener> &known, const Listener &listener)
{
    return std::any_of(known.begin(), known.end(),
                       [&](const Listener &other) { return SameAddress(other, listener); });
}

// A found process whose parent was found too is a worker: what it listens
// on, its master opened for it (nginx's workers), as for a plain process.
static bool
IsWorker(pid_t pid, const std::vector<pid_t> &found)
{
    ProcStat stat;
    return ReadProcStat(pid, &stat) &&
           std::find(found.begin(), found.end(), stat.ppid) != found.end();
}

void
RecordStableListeners(const std::vector<pid_t> &found, const std::vector<Listener> &dump,
                      const PortRange &range, std::vector<Listener> *listeners)
{
    for (pid_t pid : found)
        if (!IsWorker(pid, found))
            for (const Listener &listener : HeldByProcess(pid, dump))
                if (!Known(*listeners, listener) && IsStableFor(listener, pid, range))
                    listeners->push_back(listener);
}

// From the unit's processes that were found, but its workers.
void
RecordUnitListeners(std::vector<Unit> *units)
{
    std::vector<Listener> dump;
    if (units->empty() || !DumpListeners(&dump))
        return;
    PortRange range = EphemeralPorts();
    for (Unit &unit : *units)
        RecordStableListeners(unit.pids, dump, range, &unit.listeners);
}

// The processes are read only once every address has a listening socket
// again: until then the dump alone tells what is missing.
bool
ListeningAgain(const std::vector<Listener> &listeners,
               const std::function<std::vector<pid_t>()> &processes, bool same_socket_counts,
               std::vector<size_t> *missing)
{
    missing->clear();
    std::vector<Listener> dump;
    if (!DumpListenersLike(listeners, &dump))
        return false;
    std::vector<bool> covered(listeners.size(), false);
    for (size_t i = 0; i < listeners.size(); i++) {
        const Listener &old = listeners[i];
        bool bound = false;
        for (const Listener &now : dump) {
            bound = bound || SameAddress(now, old);
            covered[i] = covered[i] ||
                         (same_socket_counts && now.inode == old.inode && SameAddress(now, old));
        }
        if (!bound)
            missing->push_back(i);
    }
    if (!missing->empty())
        return false;
    for (pid_t pid : processes())
        for (const Listener &held : HeldByProcess(pid, dump))
            for (size_t i = 0; i < listeners.size(); i++)
                covered[i] = covered[i] || SameAddress(held, listeners[i]);
    for (size_t i = 0; i < covered.size(); i++)
        if (!covered[i])
            missing->push_back(i);
    return missing->empty();
}

// The very socket it had counts: one that systemd holds for a
// socket-activated unit listens throughout.
bool
UnitListening(const Unit &unit, std::vector<size_t> *missing)
{
    return ListeningAgain(
        unit.listeners, [&] { return UnitProcesses(unit); }, true, missing);
}
