// Stopping a batch's processes: each frozen, checked once more while it
// cannot change, and signalled. Nothing is forced: a process gets SIGTERM
// once.
#include "stop.h"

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
#include "clock.h"
#include "keeper.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"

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

// Whose a process is: a worker is its relaunched ancestor's.
enum class Whose { Others, Callers };

static Whose
WhoseIs(const Batch &batch, const Recipe &recipe)
{
    const Recipe *at = &recipe;
    for (size_t up = 0; !at->relaunch && up < batch.recipes.size(); up++) {
        auto parent = std::find_if(batch.recipes.begin(), batch.recipes.end(),
                                   [&](const Recipe &other) { return other.pid == at->ppid; });
        if (parent == batch.recipes.end())
            break;
        at = &*parent;
    }
    return at->callers_own ? Whose::Callers : Whose::Others;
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

static bool
WorkersGone(const Batch &batch, const Recipe &parent)
{
    return std::none_of(batch.recipes.begin(), batch.recipes.end(), [&](const Recipe &worker) {
        return !worker.relaunch && worker.ppid == parent.pid && !worker.exited;
    });
}

// Each relaunch goes the moment its process and every worker stopped
// through it have exited, not after the others nor after a rescan: the
// downtime of each is its own. The workers are looked at only for one
// that could go, so a wait among many processes stays cheap.
static void
ReleaseExited(Batch *batch)
{
    for (size_t i = 0; i < batch->recipes.size(); i++)
        if (Releasable(batch->recipes[i]) && WorkersGone(*batch, batch->recipes[i]))
            ReleaseRelaunch(batch, i);
}

static bool
AllExited(const Batch &batch, Whose whose)
{
    return std::all_of(batch.recipes.begin(), batch.recipes.end(), [&](const Recipe &recipe) {
        return recipe.exited || (whose == Whose::Others && WhoseIs(batch, recipe) != whose);
    });
}

// Waits on the pidfds themselves, so no process is polled on a timer, until
// whose processes (Callers: all) have exited. The workers of a parent that
// has exited are signalled before every wait: a parent may exit at any
// moment, also before the first one.
static bool
WaitForExits(Batch *batch, Whose whose, long deadline_ms)
{
    for (;;) {
        for (Recipe &recipe : batch->recipes)
            if (!recipe.exited && !PidfdAlive(recipe.pidfd))
                recipe.exited = true;
        ReleaseExited(batch);
        if (!TerminateOrphanedWorkers(batch, deadline_ms))
            return false;
        if (AllExited(*batch, whose))
            return true;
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

static bool
AnyToSignal(const Batch &batch, Whose whose)
{
    return std::any_of(batch.recipes.begin(), batch.recipes.end(), [&](const Recipe &recipe) {
        return recipe.relaunch && !recipe.signalled && !recipe.exited &&
               WhoseIs(batch, recipe) == whose;
    });
}

static bool
SignalAll(Batch *batch, Whose whose, long deadline_ms)
{
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        const Recipe &recipe = batch->recipes[i];
        if (!recipe.relaunch || recipe.signalled || recipe.exited ||
            WhoseIs(*batch, recipe) != whose)
            continue;
        if (!Terminate(batch, i, deadline_ms))
            return false;
    }
    return true;
}

static DWORD
StillRunning(const Batch &batch)
{
    for (const Recipe &recipe : batch.recipes) {
        if (recipe.exited)
            continue;
        if (recipe.signalled || !recipe.relaunch)
            LogWarning("still running at the limit: PID %d (%s)", recipe.pid,
                       recipe.exe_path.c_str());
        else
            LogWarning("not stopped: PID %d (%s): another user's processes that use the same "
                       "files did not exit in time; it was left running",
                       recipe.pid, recipe.exe_path.c_str());
    }
    return ERROR_FAIL_SHUTDOWN;
}

// Another user's processes go first, and her supervised programs: one of
// hers that never exits must not keep the caller's own down. The caller's
// own then get a whole limit of their own, within the call's bound.
DWORD
StopBatch(Batch *batch, long *deadline_ms, long bound_ms, long limit_ms)
{
    bool others = AnyToSignal(*batch, Whose::Others);
    if (!SignalAll(batch, Whose::Others, *deadline_ms))
        return ERROR_FAIL_SHUTDOWN;
    // Another user's supervised programs cannot be stopped alone: their
    // restart begins now, and only its new processes wait for RmRestart.
    uid_t caller = geteuid();
    if (AnyToSignal(*batch, Whose::Callers) && OthersToStop(batch->supervised, caller)) {
        others = true;
        if (!StopOthersSupervised(&batch->supervised, caller, *deadline_ms))
            return StillRunning(*batch);
    }
    if (!WaitForExits(batch, Whose::Others, *deadline_ms))
        return StillRunning(*batch);
    if (others && AnyToSignal(*batch, Whose::Callers)) {
        long next = MonotonicMs() + limit_ms;
        if (next > bound_ms)
            return StillRunning(*batch);
        *deadline_ms = std::max(*deadline_ms, next);
        LogInfo("other users' processes have exited; the caller's own are stopped now");
    }
    if (!SignalAll(batch, Whose::Callers, *deadline_ms))
        return ERROR_FAIL_SHUTDOWN;
    if (!WaitForExits(batch, Whose::Callers, *deadline_ms))
        return StillRunning(*batch);
    return ERROR_SUCCESS;
}
