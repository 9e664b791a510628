// What a unit listened on before its restart, and whether it listens there
// again: on a socket held by a process in its cgroup now, or on the very
// socket it had (one that systemd holds for a socket-activated unit
// listens throughout).
#include "unit_ready.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "listeners.h"
#include "platform.h"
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

// The very socket it had counts: one that systemd holds for a
// socket-activated unit listens throughout.
bool
UnitListening(const Unit &unit, std::vector<size_t> *missing)
{
    return ListeningAgain(
        unit.listeners, [&] { return UnitProcesses(unit); }, true, missing);
}
