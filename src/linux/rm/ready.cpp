// Whether a relaunch serves again: what listened before listens again, or,
// for a process that listened on nothing, it has run for the settle time.
// Success is told the moment it is true; there is no event for another
// process's listen, so the sockets are polled, often at first.
#include "ready.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "listeners.h"
#include "pidfiles.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "relaunch.h"
#include "rm_limits.h"

namespace {

// A process of the recipe's user started since the word to go.
struct Started {
    pid_t pid;
    uint64_t start;
    pid_t session;
    int dir; // its /proc directory, open
};

// The scan for what a relaunch started is costlier than a socket dump.
const int scan_every_ms = 10;

} // namespace

void
RecordListeners(std::vector<Recipe> *recipes)
{
    std::vector<Listener> dump;
    bool dumped = false;
    PortRange range = EphemeralPorts();
    for (Recipe &recipe : *recipes) {
        std::vector<ino_t> inodes;
        if (!recipe.relaunch || !SocketInodes(recipe.proc_dir, &inodes) || inodes.empty())
            continue;
        if (!dumped && !DumpListeners(&dump))
            return; // judged as listening on nothing, as before
        dumped = true;
        for (const Listener &listener : HeldBy(dump, inodes))
            if (IsStable(listener, recipe.pid, recipe.argv, range))
                recipe.listeners.push_back(listener);
    }
}

static void
CloseStarted(std::vector<Started> *started)
{
    for (Started &one : *started)
        close(one.dir);
    started->clear();
}

// Read from its /proc directory: a process of uid started at or after
// since, that is not this tool (its keeper, another relaunch not yet
// exec'd).
static bool
IsStartedSince(int dir, uid_t uid, uint64_t since, const struct stat &tool, Started *started)
{
    ProcStat stat;
    if (!ReadStatAt(dir, &stat) || stat.state == 'Z' || stat.state == 'X')
        return false;
    uint64_t start = FileTimeValue(ProcessStartTime(stat));
    if (start < since)
        return false;
    std::string status;
    uid_t real = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    mode_t mask = 0;
    if (!ReadFileAt(dir, "status", &status) ||
        !ParseStatusIds(status, &real, &gid, &groups, &mask) || real != uid)
        return false;
    struct stat exe;
    if (fstatat(dir, "exe", &exe, 0) == 0 && exe.st_dev == tool.st_dev && exe.st_ino == tool.st_ino)
        return false;
    started->start = start;
    started->session = stat.session;
    return true;
}

// Every process of the recipe's user started since the word to go, oldest
// first: what a daemon that forked away left running.
static std::vector<Started>
StartedSince(const Recipe &recipe, const Launch &launch)
{
    std::vector<Started> found;
    struct stat tool;
    DIR *proc = opendir("/proc");
    if (proc == nullptr || stat("/proc/self/exe", &tool) != 0) {
        if (proc != nullptr)
            closedir(proc);
        return found;
    }
    uint64_t since = FileTimeValue(launch.go_time);
    for (struct dirent *entry; (entry = readdir(proc)) != nullptr;) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        int dir = openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Started one = {std::atoi(entry->d_name), 0, 0, dir};
        if (dir >= 0 && IsStartedSince(dir, recipe.uid, since, tool, &one))
            found.push_back(one);
        else if (dir >= 0)
            close(dir);
    }
    closedir(proc);
    std::sort(found.begin(), found.end(),
              [](const Started &a, const Started &b) { return a.start < b.start; });
    return found;
}

// The new process's /proc directory while its pidfd shows it is that
// process; -1 once it has gone.
static int
OpenNewProcess(const Launch &launch)
{
    if (launch.exited || launch.pidfd < 0)
        return -1;
    std::string path = "/proc/" + std::to_string(launch.new_pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && !PidfdAlive(launch.pidfd)) {
        close(dir);
        return -1;
    }
    return dir;
}

// Whether a process runs the program that was relaunched.
static bool
RunsProgram(int dir, const Recipe &recipe)
{
    struct stat exe, program;
    return fstatat(dir, "exe", &exe, 0) == 0 && fstat(recipe.exe_fd, &program) == 0 &&
           exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
}

// Something the relaunch started runs on: the program itself, or anything
// still in the relaunch's own session.
static pid_t
RunsOn(const Recipe &recipe, const Launch &launch, bool program_only)
{
    std::vector<Started> started = StartedSince(recipe, launch);
    pid_t found = -1;
    for (const Started &one : started) {
        if (RunsProgram(one.dir, recipe) || (!program_only && one.session == launch.intermediate)) {
            found = one.pid;
            break;
        }
    }
    CloseStarted(&started);
    return found;
}

// The recorded addresses that no listening socket has now.
static std::vector<size_t>
Unbound(const Recipe &recipe, const std::vector<Listener> &dump)
{
    std::vector<size_t> missing;
    for (size_t i = 0; i < recipe.listeners.size(); i++)
        if (std::none_of(dump.begin(), dump.end(), [&](const Listener &now) {
                return SameAddress(now, recipe.listeners[i]);
            }))
            missing.push_back(i);
    return missing;
}

// Marks each recorded address that a socket among inodes listens on.
static bool
Cover(const Recipe &recipe, const std::vector<Listener> &dump, int dir, std::vector<bool> *covered)
{
    std::vector<ino_t> inodes;
    if (dir < 0 || !SocketInodes(dir, &inodes))
        return false;
    bool any = false;
    for (const Listener &held : HeldBy(dump, inodes)) {
        for (size_t i = 0; i < recipe.listeners.size(); i++) {
            if (!(*covered)[i] && SameAddress(held, recipe.listeners[i])) {
                (*covered)[i] = true;
                any = true;
            }
        }
    }
    return any;
}

// Every recorded address is listened on by the new process or by what it
// started. The ready process is the new one while it runs, else the oldest
// of those it started that listens.
static bool
Listening(const Recipe &recipe, Launch *launch, std::vector<size_t> *missing)
{
    std::vector<Listener> dump;
    if (!DumpListenersLike(recipe.listeners, &dump))
        return false;
    // The old sockets themselves do not count: whoever holds them now, it
    // is not the relaunch binding its addresses again.
    dump.erase(std::remove_if(dump.begin(), dump.end(),
                              [&](const Listener &now) {
                                  return std::any_of(
                                      recipe.listeners.begin(), recipe.listeners.end(),
                                      [&](const Listener &old) { return old.inode == now.inode; });
                              }),
               dump.end());
    *missing = Unbound(recipe, dump);
    if (!missing->empty())
        return false;
    std::vector<bool> covered(recipe.listeners.size(), false);
    int dir = OpenNewProcess(*launch);
    bool own = Cover(recipe, dump, dir, &covered) && PidfdAlive(launch->pidfd);
    if (dir >= 0)
        close(dir);
    pid_t holder = own ? launch->new_pid : -1;
    if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
        std::vector<Started> started = StartedSince(recipe, *launch);
        for (const Started &one : started)
            if (Cover(recipe, dump, one.dir, &covered) && holder < 0)
                holder = one.pid;
        CloseStarted(&started);
    }
    for (size_t i = 0; i < covered.size(); i++)
        if (!covered[i])
            missing->push_back(i);
    if (!missing->empty() || holder < 0)
        return false;
    launch->ready_pid = !launch->exited && PidfdAlive(launch->pidfd) ? launch->new_pid : holder;
    return true;
}

static void
KillPidfd(int pidfd)
{
    if (pidfd >= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

static bool
ExitedBadly(const Launch &launch)
{
    return launch.exited && !(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0);
}

static std::string
DescribeExit(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// With no address to wait for: at the settle time, the new process runs,
// or it exited with status 0 and what it started runs the same program.
static bool
Settled(const Recipe &recipe, Launch *launch)
{
    if (!launch->exited && PidfdAlive(launch->pidfd)) {
        launch->ready_pid = launch->new_pid;
        return true;
    }
    launch->ready_pid = launch->exited ? RunsOn(recipe, *launch, true) : -1;
    if (launch->ready_pid < 0)
        launch->why = "exited with status 0 and left nothing running";
    return launch->ready_pid > 0;
}

bool
AwaitReady(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    long deadline = launch->go_ms + limits.ready_ms;
    long settle_at = SettledAt(launch->go_ms, limits);
    bool listens = !recipe.listeners.empty();
    long scanned = 0;
    std::vector<size_t> missing;
    for (;;) {
        ReadLaunchNews(launch, 0);
        if (launch->error != 0) {
            launch->why = std::string(launch->step) + ": " + std::strerror(launch->error);
            return false;
        }
        if (ExitedBadly(*launch)) {
            launch->why = DescribeExit(launch->status) + " before it was ready";
            return false;
        }
        long now = MonotonicMs();
        if (!launch->execd && now >= launch->go_ms + limits.setup_ms) {
            // Stopped or frozen with its cgroup by whoever owns it: killed,
            // as it would die once it thaws.
            KillPidfd(launch->pidfd);
            launch->error = ETIMEDOUT;
            launch->why = "exec: it did not get there in time";
            return false;
        }
        if (!launch->execd) {
            ReadLaunchNews(launch, (launch->go_ms + limits.setup_ms - now) * 1000);
            continue;
        }
        if (!listens && now >= settle_at)
            return Settled(recipe, launch);
        // A launcher that binds, then forks the daemon and exits, listens
        // first itself: where a pidfile is to name the one that runs on,
        // its handing over is waited for, up to the settle time.
        if (listens && Listening(recipe, launch, &missing) &&
            (launch->ready_pid != launch->new_pid || now >= settle_at || !PidfilesStillOld(recipe)))
            return true;
        if (listens && launch->exited && now - scanned >= scan_every_ms) {
            scanned = now;
            if (RunsOn(recipe, *launch, false) < 0) {
                launch->why = "exited with status 0 and left nothing running";
                return false;
            }
        }
        if (now >= deadline) {
            launch->why =
                "did not listen on " +
                DescribeAddresses(recipe.listeners, missing.empty() ? nullptr : &missing) +
                " again within " + DescribeLimit(limits.ready_ms);
            return false;
        }
        long pause_us = listens ? ReadyPollPauseUs(now - launch->go_ms) : (settle_at - now) * 1000;
        ReadLaunchNews(launch, std::min(pause_us, (deadline - now) * 1000));
    }
}

bool
AwaitServing(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    if (!AwaitReady(recipe, limits, launch))
        return false;
    RewritePidfiles(recipe, launch->ready_pid);
    return true;
}
