// What a unit listened on before its restart, and whether it listens there
// again: on a socket held by a process in its cgroup now, or on the very
// socket it had (one that systemd holds for a socket-activated unit
// listens throughout).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

// The listeners each process of the unit holds now, read from its /proc
// directory: with their argv, for the stable-address rule.
static void
ForEachProcessListener(const Unit &unit, const std::vector<Listener> &dump,
                       void (*take)(pid_t, const Listener &, const std::vector<std::string> &,
                                    void *),
                       void *context)
{
    for (pid_t pid : UnitProcesses(unit)) {
        std::string path = "/proc/" + std::to_string(pid);
        int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<ino_t> inodes;
        std::string cmdline;
        if (dir >= 0 && SocketInodes(dir, &inodes) && !inodes.empty() &&
            ReadFileAt(dir, "cmdline", &cmdline)) {
            std::vector<std::string> argv = SplitNulList(cmdline);
            for (const Listener &listener : HeldBy(dump, inodes))
                take(pid, listener, argv, context);
        }
        if (dir >= 0)
            close(dir);
    }
}

void
RecordUnitListeners(std::vector<Unit> *units)
{
    std::vector<Listener> dump;
    if (units->empty() || !DumpListeners(&dump))
        return;
    struct Context {
        Unit *unit;
        PortRange range;
    };
    for (Unit &unit : *units) {
        Context context = {&unit, EphemeralPorts()};
        ForEachProcessListener(
            unit, dump,
            [](pid_t pid, const Listener &listener, const std::vector<std::string> &argv,
               void *data) {
                Context *at = static_cast<Context *>(data);
                std::vector<Listener> &known = at->unit->listeners;
                bool seen = std::any_of(known.begin(), known.end(), [&](const Listener &other) {
                    return SameAddress(other, listener);
                });
                if (!seen && IsStable(listener, pid, argv, at->range))
                    known.push_back(listener);
            },
            &context);
    }
}

bool
UnitListening(const Unit &unit, std::vector<size_t> *missing)
{
    missing->clear();
    std::vector<Listener> dump;
    if (!DumpListenersLike(unit.listeners, &dump))
        return false;
    std::vector<bool> covered(unit.listeners.size(), false);
    for (size_t i = 0; i < unit.listeners.size(); i++)
        for (const Listener &now : dump)
            if (now.inode == unit.listeners[i].inode && SameAddress(now, unit.listeners[i]))
                covered[i] = true; // the very socket, held throughout
    struct Context {
        const Unit *unit;
        std::vector<bool> *covered;
    } context = {&unit, &covered};
    ForEachProcessListener(
        unit, dump,
        [](pid_t, const Listener &listener, const std::vector<std::string> &, void *data) {
            Context *at = static_cast<Context *>(data);
            for (size_t i = 0; i < at->unit->listeners.size(); i++)
                if (SameAddress(listener, at->unit->listeners[i]))
                    (*at->covered)[i] = true;
        },
        &context);
    for (size_t i = 0; i < covered.size(); i++)
        if (!covered[i])
            missing->push_back(i);
    return missing->empty();
}
