// Stopping a batch's processes, and bringing back what stopped, its units
// restarted along. Nothing is forced: a process gets SIGTERM once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "batch.h"
#include "proc.h"

static int
Signal(const Recipe &recipe, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, recipe.pidfd, signal, nullptr, 0));
}

// 1 when every thread has stopped, 0 while one still runs, -1 when the
// threads cannot be read (the process has gone).
static int
AllThreadsStopped(const Recipe &recipe)
{
    // proc_dir is /proc/PID, or a thread's own directory below task/.
    int tasks = openat(recipe.proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        tasks = openat(recipe.proc_dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = tasks < 0 ? nullptr : fdopendir(tasks);
    if (listing == nullptr) {
        if (tasks >= 0)
            close(tasks);
        return -1;
    }
    int stopped = 1;
    for (struct dirent *entry; stopped == 1 && (entry = readdir(listing)) != nullptr;) {
        if (entry->d_name[0] == '.')
            continue;
        std::string name = std::string(entry->d_name) + "/stat";
        std::string line;
        ProcStat stat;
        if (!ReadFileAt(tasks, name, &line) || !ParseStatLine(line, &stat))
            continue; // a thread that exited meanwhile
        if (stat.state != 'T' && stat.state != 't' && stat.state != 'Z' && stat.state != 'X')
            stopped = 0;
    }
    closedir(listing);
    return stopped;
}

enum class Freeze { Frozen, Exited, Changed, Unprepared, Failed };

// SIGSTOP, then the check: a stopped process cannot exec, so the program
// that gets the SIGTERM is the one that was checked. A thread in
// uninterruptible sleep delays the stop; waiting on that is a short poll,
// as the kernel offers no event for another process's stop.
static Freeze
FreezeOne(const Recipe &recipe, long deadline_ms)
{
    if (Signal(recipe, SIGSTOP) != 0)
        return errno == ESRCH ? Freeze::Exited : Freeze::Failed;
    // A sleeping process stops within microseconds: the first looks yield
    // rather than sleep, as a sleep costs the timer's slack on top.
    for (int look = 0;; look++) {
        int stopped = AllThreadsStopped(recipe);
        if (stopped < 0 || !PidfdAlive(recipe.pidfd))
            return Freeze::Exited;
        if (stopped == 1)
            break;
        if (MonotonicMs() >= deadline_ms)
            return Freeze::Failed;
        if (look < 8)
            sched_yield();
        else
            usleep(look < 16 ? 50 : 5000);
    }
    struct stat exe;
    if (fstatat(recipe.proc_dir, "exe", &exe, 0) != 0)
        return PidfdAlive(recipe.pidfd) ? Freeze::Failed : Freeze::Exited;
    if (exe.st_dev != recipe.exe_dev || exe.st_ino != recipe.exe_ino)
        return Freeze::Changed;
    // Killed by the user it runs as, say: it would not come back.
    if (recipe.launch.pidfd >= 0 && !PidfdAlive(recipe.launch.pidfd))
        return Freeze::Unprepared;
    return Freeze::Frozen;
}

static const char *
FreezeName(Freeze freeze)
{
    switch (freeze) {
    case Freeze::Changed:
        return "it runs another executable since it was checked";
    case Freeze::Unprepared:
        return "its prepared relaunch has gone";
    default:
        return "it could not be stopped to be checked";
    }
}

// Frozen, checked, then SIGTERM and SIGCONT; the keeper hears first, so
// that it can continue and bring back a process the tool left frozen.
static bool
Terminate(Batch *batch, size_t i, long deadline_ms)
{
    Recipe &recipe = batch->recipes[i];
    Freeze freeze = FreezeOne(recipe, deadline_ms);
    if (freeze == Freeze::Exited) {
        recipe.exited = true;
        LogInfo("PID %d (%s) exited by itself before the signal", recipe.pid,
                recipe.exe_path.c_str());
        return true;
    }
    if (freeze != Freeze::Frozen) {
        Signal(recipe, SIGCONT);
        LogWarning("not stopped: PID %d (%s): %s", recipe.pid, recipe.exe_path.c_str(),
                   FreezeName(freeze));
        return false;
    }
    TellKeeper(&batch->keeper, Note::Signalled, i);
    recipe.signalled = true;
    recipe.signalled_ms = MonotonicMs();
    if (FileTimeValue(batch->first_signal) == 0)
        batch->first_signal = BootTimeNow();
    Signal(recipe, SIGTERM);
    Signal(recipe, SIGCONT);
    LogInfo("stopping: PID %d (%s)", recipe.pid, recipe.exe_path.c_str());
    return true;
}

static bool
ParentExited(const Batch &batch, const Recipe &worker)
{
    for (const Recipe &other : batch.recipes)
        if (other.pid == worker.ppid)
            return other.exited;
    return true;
}

// A worker gets SIGTERM only once its parent has exited and it still runs:
// until then its parent may be shutting it down in its own way.
static bool
TerminateOrphanedWorkers(Batch *batch, long deadline_ms)
{
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        Recipe &recipe = batch->recipes[i];
        if (recipe.relaunch || recipe.signalled || recipe.exited || !ParentExited(*batch, recipe))
            continue;
        if (!Terminate(batch, i, deadline_ms))
            return false;
    }
    return true;
}

// Waits on the pidfds themselves, so no process is polled on a timer. The
// workers of a parent that has exited are signalled before every wait: a
// parent may exit at any moment, also before the first one.
static bool
WaitForExits(Batch *batch, long deadline_ms)
{
    for (;;) {
        for (Recipe &recipe : batch->recipes)
            if (!recipe.exited && !PidfdAlive(recipe.pidfd))
                recipe.exited = true;
        if (!TerminateOrphanedWorkers(batch, deadline_ms))
            return false;
        std::vector<struct pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < batch->recipes.size(); i++) {
            if (!batch->recipes[i].exited) {
                waiting.push_back({batch->recipes[i].pidfd, POLLIN, 0});
                index.push_back(i);
            }
        }
        if (waiting.empty())
            return true;
        long left = deadline_ms - MonotonicMs();
        if (left <= 0)
            return false;
        int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        for (size_t k = 0; ready > 0 && k < waiting.size(); k++)
            if (waiting[k].revents != 0)
                batch->recipes[index[k]].exited = true;
    }
}

DWORD
StopBatch(Batch *batch, long deadline_ms)
{
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        const Recipe &recipe = batch->recipes[i];
        if (!recipe.relaunch || recipe.signalled || recipe.exited)
            continue;
        if (!Terminate(batch, i, deadline_ms))
            return ERROR_FAIL_SHUTDOWN;
    }
    if (!WaitForExits(batch, deadline_ms)) {
        for (const Recipe &recipe : batch->recipes)
            if (!recipe.exited)
                LogWarning("still running at the limit: PID %d (%s)", recipe.pid,
                           recipe.exe_path.c_str());
        return ERROR_FAIL_SHUTDOWN;
    }
    return ERROR_SUCCESS;
}

static bool
LeftRunning(const Launch &launch)
{
    return launch.new_pid > 0 && !launch.exited && launch.error == 0;
}

static void
LogLaunch(const Recipe &recipe, const Launch &launch, bool ready)
{
    std::string listens = DescribeAddresses(recipe.listeners);
    if (ready && launch.ready_pid != launch.new_pid)
        LogInfo("relaunched: PID %d as PID %d (%s), which exited with status 0; PID %d runs on "
                "and is ready%s%s",
                recipe.pid, launch.new_pid, recipe.executable.c_str(), launch.ready_pid,
                listens.empty() ? "" : ", listening on ", listens.c_str());
    else if (ready)
        LogInfo("relaunched: PID %d as PID %d (%s), ready%s%s", recipe.pid, launch.new_pid,
                recipe.executable.c_str(), listens.empty() ? "" : ", listening on ",
                listens.c_str());
    else if (launch.new_pid < 0)
        LogWarning("relaunch failed: PID %d (%s): %s; %s", recipe.pid, recipe.executable.c_str(),
                   launch.why.c_str(), DescribeRelaunch(recipe).c_str());
    else
        LogWarning("relaunch failed: PID %d as PID %d (%s): %s%s; %s", recipe.pid, launch.new_pid,
                   recipe.executable.c_str(), launch.why.c_str(),
                   LeftRunning(launch) ? "; it is left running" : "",
                   DescribeRelaunch(recipe).c_str());
}

// Every stopped process is told to go at once; the keeper hears of each
// before it is told, so that a tool killed at any moment leaves exactly
// one relaunch. Each was prepared before its signal: nothing stops
// otherwise.
static void
GoStopped(Batch *batch)
{
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        Recipe &recipe = batch->recipes[i];
        // One that exited by itself before its signal was not stopped by
        // this run: a job that ended is not started twice.
        if (!recipe.relaunch || !recipe.signalled || !recipe.exited || recipe.relaunched)
            continue;
        recipe.relaunched = true;
        TellKeeper(&batch->keeper, Note::Relaunched, i, &recipe.launch);
        GoRelaunch(&recipe.launch);
    }
}

static bool
AwaitReadyAll(Batch *batch, const RmLimits &limits)
{
    bool all = true;
    for (Recipe &recipe : batch->recipes) {
        if (!recipe.relaunch || !recipe.signalled || !recipe.exited)
            continue;
        Launch &launch = recipe.launch;
        bool ready = recipe.relaunched && AwaitReady(recipe, limits, &launch);
        LogLaunch(recipe, launch, ready);
        if (ready)
            RewritePidfiles(recipe, launch.ready_pid);
        AbandonLaunch(&launch); // lets the intermediate go; the relaunch runs on
        recipe.came_back = ready;
        all = all && ready;
    }
    return all;
}

// Every stopped process is relaunched; with the managed ones, the units'
// restart jobs and the supervisors' restarts run while the processes get
// ready.
static bool
BringBack(Batch *batch, const RmLimits &limits, bool with_managed)
{
    GoStopped(batch);
    // Off the path to the exec: a pidfile the new process rewrites itself
    // meanwhile no longer holds the old PID and is left alone.
    FindPidfiles(&batch->recipes);
    bool units = !with_managed || RestartUnits(&batch->units, limits) == ERROR_SUCCESS;
    bool supervised =
        !with_managed || RestartSupervised(&batch->supervised, limits) == ERROR_SUCCESS;
    bool processes = AwaitReadyAll(batch, limits);
    return processes && units && supervised;
}

// Units and supervised programs were never stopped by a shutdown, so
// nothing of theirs comes back.
bool
RollBack(Batch *batch, const RmLimits &limits)
{
    bool back = BringBack(batch, limits, false);
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        Recipe &recipe = batch->recipes[i];
        if (recipe.relaunch && recipe.signalled && !recipe.exited) {
            TellKeeper(&batch->keeper, Note::LateWatch, i, &recipe.launch);
            recipe.launch.handed_over = true;
            LogKeeperWaits(batch->keeper.pid, recipe, LateUntil(recipe, limits));
        }
    }
    ReleaseKeeper(&batch->keeper);
    return back;
}

std::string
LateUntil(const Recipe &recipe, const RmLimits &limits)
{
    return WallClockAt(recipe.signalled_ms + limits.late_exit_ms);
}

// Rounded up to the minute: a stop at the minute shown is never undone.
std::string
WallClockAt(long monotonic_ms)
{
    long left_ms = monotonic_ms - MonotonicMs();
    time_t until = time(nullptr) + std::max(0L, (left_ms + 999) / 1000);
    if (until % 60 != 0)
        until += 60 - until % 60;
    struct tm local;
    char text[16] = "?";
    if (localtime_r(&until, &local) != nullptr)
        strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// What a failed shutdown leaves: what got SIGTERM and runs on, what the
// keeper will still do, and whether what stopped came back.
std::string
DescribeShutdownOutcome(const Batch &batch, const RmLimits &limits)
{
    std::string running, back;
    size_t stopped = 0, returned = 0;
    for (const Recipe &recipe : batch.recipes) {
        if (!recipe.signalled)
            continue;
        if (!recipe.exited) {
            running += "; PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path +
                       ") got SIGTERM and still runs: " +
                       DescribeKeeperWait(batch.keeper.pid, "it", LateUntil(recipe, limits));
            continue;
        }
        stopped++;
        if (recipe.came_back)
            returned++;
        else
            back += " PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path + ")";
    }
    if (running.empty() && stopped == 0)
        return "nothing was stopped";
    std::string text = stopped == 0 ? "nothing else stopped"
                       : returned == stopped
                           ? "what stopped came back (" + std::to_string(stopped) + ")"
                           : "did not come back:" + back;
    return running.empty() ? text : running.substr(2) + "; " + text;
}

// The same for a failed restart: what did not come back, and what of it
// is left running.
std::string
DescribeRestartOutcome(const Batch &batch)
{
    std::string text;
    for (const Recipe &recipe : batch.recipes) {
        if (!recipe.relaunch || !recipe.signalled || !recipe.exited || recipe.came_back)
            continue;
        text += text.empty() ? "" : "; ";
        text += "PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path + ")";
        text += LeftRunning(recipe.launch)
                    ? " did not get ready; PID " + std::to_string(recipe.launch.new_pid) +
                          " is left running"
                    : " did not come back";
    }
    for (const Supervised &program : batch.supervised) {
        if (program.restarted)
            continue;
        text += text.empty() ? "" : "; ";
        text += "PID " + std::to_string(program.main) + " (" + program.exe_path + ") under " +
                DescribeSupervisor(program) + " did not come back";
    }
    return text.empty() ? "a unit did not come back" : text;
}

DWORD
RelaunchBatch(Batch *batch, const RmLimits &limits)
{
    bool all = BringBack(batch, limits, true);
    ReleaseKeeper(&batch->keeper);
    return all ? ERROR_SUCCESS : ERROR_FAIL_RESTART;
}

void
CloseBatch(Batch *batch)
{
    bool keeper = batch->keeper.pid > 0;
    ReleaseKeeper(&batch->keeper);
    for (Lock &lock : batch->locks)
        Unlock(&lock, keeper);
    batch->locks.clear();
    CloseRecipes(&batch->recipes);
    batch->units.clear();
    CloseAllSupervised(&batch->supervised);
}
