// Pinning one found process and checking it before anything is touched:
// a process that could not be brought back as it ran refuses the whole
// call.
#include "check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "attributes.h"
#include "caller.h"
#include "clock.h"
#include "describe.h"
#include "identity.h"
#include "listeners.h"
#include "loads.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "refusal.h"
#include "rm_limits.h"
#include "subreaper.h"
#include "supervisors.h"
#include "trust.h"
#include "units.h"

// A fact that could not be read: the process has gone, or the caller may
// not look, and the log says at which step.
static Refusal
Unreadable(const Recipe &recipe, const char *what, const char **step, int *error)
{
    *error = errno;
    if (recipe.pidfd >= 0 && !PidfdAlive(recipe.pidfd))
        return Refusal::Gone;
    *step = what;
    return Refusal::Inaccessible;
}

// What is read counts only while the pidfd's process is the one the scan
// saw.
static Refusal
PinOnly(pid_t pid, const FILETIME *expected_start, Recipe *recipe, const char **step, int *error)
{
    recipe->pidfd = PidfdOpen(pid);
    if (recipe->pidfd < 0 && errno == ESRCH)
        return Refusal::Gone;
    if (recipe->pidfd < 0)
        return Unreadable(*recipe, "pidfd", step, error);
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return Unreadable(*recipe, "/proc", step, error);
    recipe->proc_dir = dir;
    ProcStat stat;
    if (!ReadStatAt(dir, &stat))
        return Unreadable(*recipe, "stat", step, error);
    recipe->start = ProcessStartTime(stat);
    if (expected_start != nullptr && !SameStart(recipe->start, *expected_start))
        return Refusal::Gone;     // the PID now names another process
    if (stat.flags & 0x00200000u) // PF_KTHREAD
        return Refusal::Gone;
    if (stat.state == 'Z' || stat.state == 'X') {
        ProcStat thread;
        int task = OpenLiveThread(dir, &thread);
        if (task < 0)
            return Refusal::Gone;
        close(recipe->proc_dir);
        recipe->proc_dir = task;
        stat.state = thread.state;
    }
    recipe->ppid = stat.ppid;
    recipe->tty = stat.tty_nr;
    recipe->session = stat.session;
    recipe->state = stat.state;
    return Refusal::None;
}

Refusal
PinProcess(pid_t pid, const FILETIME *expected_start, Recipe *recipe, const char **step, int *error)
{
    *recipe = Recipe();
    recipe->pid = pid;
    Refusal refusal = PinOnly(pid, expected_start, recipe, step, error);
    if (refusal != Refusal::None)
        return refusal;
    // A stopped process refuses whoever would restart it: its stop is
    // someone's, and a restart would end it.
    if (recipe->state == 'T' || recipe->state == 't')
        return Refusal::Stopped;
    if (!ReadFileAt(recipe->proc_dir, "cgroup", &recipe->cgroup_text))
        return Unreadable(*recipe, "cgroup", step, error);
    return Refusal::None;
}

// The supervisor that runs a process is asked before its unit: it is the
// nearer manager, and restarts that program alone where the unit's restart
// would restart all it runs.
Refusal
ClassifyProcess(const std::vector<Unit> &known, Recipe *recipe, Unit *unit, Supervised *supervised,
                const char **step, int *error)
{
    *unit = Unit();
    *supervised = Supervised();
    pid_t pid = recipe->pid;
    Refusal refusal = Refusal::None;
    bool by_supervisor = FindSupervisor(pid, recipe->ppid, supervised);
    if (!by_supervisor && InServiceCgroup(recipe->cgroup_text) &&
        !KnownUnitOfProcess(pid, recipe->cgroup_text, known, unit))
        refusal = UnitOfProcess(pid, recipe->cgroup_text, unit);
    bool managed = by_supervisor || !unit->name.empty();
    int failed = refusal == Refusal::None && !managed ? ReadCommand(recipe->proc_dir, recipe) : 0;
    if (failed != 0) {
        errno = failed;
        refusal = Unreadable(*recipe, "its command and environment", step, error);
    }
    return refusal;
}

// A process is the caller's own only when every uid it could act with is
// the caller's: another user's copy is stopped first, so that it can never
// keep the caller's own down (a set-user-ID copy counts as another's).
static Refusal
ReadSignalFacts(Recipe *recipe)
{
    std::string status;
    StatusFacts facts;
    uid_t ids[4];
    if (!ReadFileAt(recipe->proc_dir, "status", &status) || !ParseStatusFacts(status, &facts) ||
        !ParseStatusUids(status, ids))
        return PidfdAlive(recipe->pidfd) ? Refusal::Inaccessible : Refusal::Gone;
    if (!PidfdAlive(recipe->pidfd))
        return Refusal::Gone;
    if ((facts.ignored_signals & (1ull << (SIGTERM - 1))) != 0)
        return Refusal::IgnoresTerm;
    uid_t caller = geteuid();
    recipe->callers_own =
        ids[0] == caller && ids[1] == caller && ids[2] == caller && ids[3] == caller;
    return Refusal::None;
}

Refusal
CheckPlain(Recipe *recipe)
{
    if (IsAncestorOfCaller(recipe->pid))
        return Refusal::Ancestor;
    if (recipe->tty != 0)
        return Refusal::Terminal;
    Refusal refusal = ReadSignalFacts(recipe);
    if (refusal != Refusal::None)
        return refusal;
    if (syscall(SYS_pidfd_send_signal, recipe->pidfd, 0, nullptr, 0) != 0)
        return errno == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    return Refusal::None;
}

// The parent, pinned while the child still names it, so a PID reused
// meanwhile is never read; gone when it has exited (it then notices
// nothing).
struct Parent {
    PinnedProcess process;
    bool gone = false;
};

static Parent
PinParent(const Recipe &recipe)
{
    Parent parent;
    parent.process = PinProcessDir(recipe.ppid);
    ProcStat stat;
    if (parent.process.pidfd < 0)
        parent.gone = errno == ESRCH;
    else
        parent.gone = !ReadStatAt(recipe.proc_dir, &stat) || stat.ppid != recipe.ppid ||
                      !PidfdAlive(parent.process.pidfd);
    return parent;
}

// What was read of the parent counts while it is still alive.
static bool
ReadParentFile(const Parent &parent, const char *name, std::string *text)
{
    return parent.process.dir >= 0 && ReadFileAt(parent.process.dir, name, text) &&
           StillAlive(parent.process);
}

// A parent that would notice the exit: anything but init, the user's own
// service manager, which starts nothing again for a process it merely
// inherited, or the caller's subreaper for an orphan it adopted, where a
// relaunch ends as well.
static bool
ParentWouldNotice(const Recipe &recipe, const Parent &parent)
{
    if (recipe.ppid <= 1 || parent.gone)
        return false;
    std::string cgroup;
    if (!ReadParentFile(parent, "cgroup", &cgroup))
        return parent.process.pidfd < 0 || PidfdAlive(parent.process.pidfd);
    const std::string manager = ".service/init.scope";
    for (const std::string &line : Split(cgroup, '\n'))
        if (line.compare(0, 3, "0::") == 0 && line.size() >= manager.size() &&
            line.compare(line.size() - manager.size(), manager.size(), manager) == 0 &&
            line.find("/user@") != std::string::npos)
            return false;
    return !AdoptedBySubreaper(recipe);
}

// Its executable and how it was started: a shell's executable alone
// does not say which script (mysqld_safe, a leftover loop) is waiting.
static std::string
DescribeParent(const Parent &parent)
{
    std::string text;
    std::string command =
        ReadParentFile(parent, "cmdline", &text) ? DescribeCommand(SplitNulList(text)) : "";
    std::string exe = parent.process.dir >= 0 ? ReadLink("exe", parent.process.dir) : "";
    return command.empty() ? exe : exe + ": " + command;
}

// A process that another run has just relaunched has that run's
// intermediate process for a parent until its settle time is over: wait for
// it to go rather than take it for a supervisor. Only a parent running this
// very executable counts, and all such parents of one check share one
// deadline, set about a settle time after the first is met, so no one can
// make a run wait longer by holding one, or many.
static void
AwaitRelaunchingParent(Recipe *recipe, const RmLimits &limits, long *deadline)
{
    if (recipe->ppid <= 1)
        return;
    PinnedProcess parent = PinProcessDir(recipe->ppid);
    if (parent.dir >= 0 && RunsCallersExecutable(parent.dir) && StillAlive(parent)) {
        if (*deadline == 0)
            *deadline = MonotonicMs() + 2L * limits.settle_ms + 100;
        WaitReadable(parent.pidfd, static_cast<int>(std::max(0L, *deadline - MonotonicMs())));
        ProcStat stat;
        if (ReadStatAt(recipe->proc_dir, &stat))
            recipe->ppid = stat.ppid;
    }
    Unpin(&parent);
}

// argv[0] as it was started still names the executable. A relative one
// with a slash may have been resolved from a folder the daemon has since
// left (its chdir("/")): ending the executable's path, it is no title.
static bool
KeepsItsTitle(const Recipe &recipe)
{
    std::string argv0 = recipe.argv.empty() ? "" : recipe.argv[0];
    return NamesExecutable(
               ResolveArgv0(argv0, recipe.working_directory, recipe.environment, recipe.root_fd),
               recipe.exe_path, recipe.exe_dev, recipe.exe_ino, recipe.root_fd) ||
           (IsRelativeWithSlash(argv0) && PathEndsWith(recipe.exe_path, argv0));
}

// A refusal that names what differs, and says what restarts such a process.
static Refusal
OtherPlace(const char *what, const char **step, std::string *which)
{
    *which = std::string(what) + "; restart it with its container's own tools";
    *step = which->c_str();
    return Refusal::Namespace;
}

// A process that differs from the caller only by its mount namespace or its
// root directory comes back in them: both are held now, and its paths are
// read as it names them. Any other namespace, another security label, or a
// working directory or executable outside its root refuses.
static Refusal
HoldItsPlace(Recipe *recipe, const char **step, int *error, std::string *which)
{
    const char *kind = OtherNamespace(recipe->proc_dir);
    if (kind != nullptr)
        return OtherPlace((std::string("it runs in a ") + kind + " namespace of its own").c_str(),
                          step, which);
    if (!SameSecurityLabel(recipe->proc_dir))
        return OtherPlace("it runs under another security label", step, which);
    bool same_mounts = SameMountNamespace(recipe->proc_dir);
    if (same_mounts && SameRootDirectory(recipe->proc_dir))
        return Refusal::None;
    recipe->root_fd = openat(recipe->proc_dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!same_mounts)
        recipe->mounts_fd = openat(recipe->proc_dir, "ns/mnt", O_RDONLY | O_CLOEXEC);
    if (recipe->root_fd < 0 || (!same_mounts && recipe->mounts_fd < 0))
        return Unreadable(*recipe, "its root directory or mount namespace", step, error);
    recipe->root_path = ReadLink("root", recipe->proc_dir);
    if (!RootOnlyTheirs(recipe->root_fd, recipe->uid)) {
        *which = "its root directory " + recipe->root_path +
                 ", which someone other than root or its user could change";
        *step = which->c_str();
        return Refusal::Untrusted;
    }
    std::string cwd;
    if (recipe->root_path.empty() || !InItsRoot(recipe->root_path, recipe->working_directory, &cwd))
        return OtherPlace("its working directory lies outside its root directory", step, which);
    recipe->working_directory = cwd;
    recipe->executable = RelaunchPath(*recipe, &recipe->argv0_elsewhere);
    if (recipe->executable.empty())
        return OtherPlace("its executable lies outside its root directory", step, which);
    std::string place =
        same_mounts ? "the root directory " + recipe->root_path
                    : "a mount namespace of its own, with the root directory " + recipe->root_path;
    LogInfo("PID %d (%s) runs in %s: it comes back there", recipe->pid, recipe->exe_path.c_str(),
            place.c_str());
    return Refusal::None;
}

// A stream reopened by path would be opened in its root by a name read in
// the caller's: only the very open files come along there.
static Refusal
CheckStreamsInItsPlace(const Recipe &recipe, const char **step, std::string *which)
{
    if (recipe.root_fd < 0)
        return Refusal::None;
    for (const StdStream &stream : recipe.streams)
        if (stream.fd < 0 && !stream.path.empty())
            return OtherPlace("a standard stream could only be reopened by path", step, which);
    return Refusal::None;
}

// Where the relative path it was started by leads elsewhere today, what
// comes back is the file that ran, and the log says so.
static void
LogExecutableChosen(const Recipe &recipe)
{
    if (!recipe.argv0_elsewhere)
        return;
    LogInfo("PID %d (%s): it was started as %s, which from %s today leads to another file or "
            "none; it comes back as %s",
            recipe.pid, recipe.exe_path.c_str(), recipe.argv[0].c_str(),
            recipe.working_directory.c_str(), recipe.exe_path.c_str());
}

// A daemon that closed its standard descriptors may have its listening
// socket there. Carried over, and held by the tool meanwhile, it would keep
// the port from the relaunch, which binds its own: /dev/null instead.
static void
DropListeningStreams(Recipe *recipe)
{
    for (int i = 0; i < 3; i++) {
        StdStream &stream = recipe->streams[i];
        if (stream.fd < 0 || !IsListeningSocket(stream.fd))
            continue;
        LogInfo("PID %d (%s): its descriptor %d is one of its listening sockets; the relaunch "
                "gets /dev/null there",
                recipe->pid, recipe->exe_path.c_str(), i);
        close(stream.fd);
        stream = StdStream();
    }
}

// The streams are taken before its relaunch is prepared, which opens those
// that will be reopened by path.
Refusal
CheckRelaunchable(Recipe *recipe, const RmLimits &limits, long *parents_until, const char **step,
                  int *error, std::string *which)
{
    // A worker in namespaces of its own (vsftpd's per-connection child)
    // is never relaunched, so only here do they count.
    Refusal refusal = HoldItsPlace(recipe, step, error, which);
    if (refusal != Refusal::None)
        return refusal;
    AwaitRelaunchingParent(recipe, limits, parents_until);
    Parent parent = PinParent(*recipe);
    bool noticed = ParentWouldNotice(*recipe, parent);
    if (noticed)
        *which = "its parent is PID " + std::to_string(recipe->ppid) + " (" +
                 DescribeParent(parent) + ")";
    Unpin(&parent.process);
    if (noticed) {
        *step = which->c_str();
        return Refusal::Supervised;
    }
    if (!KeepsItsTitle(*recipe))
        return Refusal::Title;
    LogExecutableChosen(*recipe);
    if (!CanTakeIdentity(*recipe))
        return Refusal::Identity;
    refusal = ReadAttributes(recipe->proc_dir, recipe->uid, &recipe->attributes, step, error);
    if (refusal != Refusal::None)
        return refusal;
    *error = TakeStreams(recipe->proc_dir, recipe->pidfd, recipe);
    if (*error != 0) {
        *step = "standard streams";
        return *error == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    }
    DropListeningStreams(recipe);
    refusal = CheckStreamsInItsPlace(*recipe, step, which);
    if (refusal != Refusal::None)
        return refusal;
    FollowNewInterpreter(recipe);
    refusal = HoldWorkingDirectory(recipe, step, error);
    if (refusal == Refusal::None)
        refusal = HoldExecutable(recipe, step, error);
    if (refusal == Refusal::Untrusted)
        *which = recipe->executable + " (the file it runs)";
    if (refusal == Refusal::None)
        refusal = CheckLoadedCode(*recipe, which);
    if (refusal == Refusal::Untrusted)
        *step = which->c_str();
    return refusal;
}

void
LogRefusal(const Recipe &recipe, Refusal refusal, const char *step, int error)
{
    LogWarning("refused: PID %d (%s): %s%s%s%s%s", recipe.pid, recipe.exe_path.c_str(),
               RefusalName(refusal), *step ? ": " : "", step, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
}
