// Pinning each affected process and checking it before anything is
// touched: a process that could not be brought back as it ran refuses the
// whole call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "proc.h"
#include "rm_layer.h"
#include "subreaper.h"
#include "supervisors.h"
#include "units.h"

const char *
RefusalName(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return "none";
    case Refusal::Ancestor:
        return "an ancestor of the caller";
    case Refusal::Terminal:
        return "has a controlling terminal";
    case Refusal::Stopped:
        return "is stopped";
    case Refusal::ServiceUnit:
        return "a unit that cannot be restarted through its manager";
    case Refusal::SupervisorRefused:
        return "it cannot be restarted through its supervisor";
    case Refusal::Namespace:
        return "another namespace or root directory";
    case Refusal::Supervised:
        return "its parent would see it exit";
    case Refusal::Title:
        return "argv[0] no longer names its executable";
    case Refusal::Identity:
        return "the caller cannot take its identity";
    case Refusal::Restricted:
        return "it could not come back with its rights and restrictions";
    case Refusal::Untrusted:
        return "a file it would run or read is not safely owned";
    case Refusal::Preflight:
        return "it could not be started again as its user";
    case Refusal::Inaccessible:
        return "cannot be inspected or signalled";
    case Refusal::Busy:
        return "another run is restarting it";
    case Refusal::Gone:
        return "gone";
    }
    return "?";
}

// The pidfd first, then everything else: what is read counts only while
// the pidfd's process is the one the scan saw. Only ESRCH means it has gone.
static Refusal
Pin(pid_t pid, const FILETIME *expected_start, Recipe *recipe)
{
    recipe->pidfd = PidfdOpen(pid);
    if (recipe->pidfd < 0)
        return errno == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return PidfdAlive(recipe->pidfd) ? Refusal::Inaccessible : Refusal::Gone;
    recipe->proc_dir = dir;
    ProcStat stat;
    if (!ReadStatAt(dir, &stat))
        return PidfdAlive(recipe->pidfd) ? Refusal::Inaccessible : Refusal::Gone;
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

bool
IsAncestorOfCaller(pid_t pid)
{
    for (pid_t at = getppid(); at > 0;) {
        if (at == pid)
            return true;
        ProcStat stat;
        if (!ReadProcStat(at, &stat))
            return false;
        at = stat.ppid;
    }
    return false;
}

namespace {

// The caller's namespaces, root directory and executable, read once: they
// do not change during a run.
const char *const namespace_kinds[] = {"mnt", "pid", "net", "ipc", "uts", "user", "cgroup", "time"};
const size_t kind_count = sizeof namespace_kinds / sizeof namespace_kinds[0];

struct CallerFiles {
    struct stat ns[kind_count];
    bool present[kind_count];
    struct stat root;
    struct stat exe;
};

} // namespace

static const CallerFiles &
Caller()
{
    static const CallerFiles files = [] {
        CallerFiles read = {};
        for (size_t k = 0; k < kind_count; k++) {
            std::string ours = std::string("/proc/self/ns/") + namespace_kinds[k];
            read.present[k] = stat(ours.c_str(), &read.ns[k]) == 0 || errno != ENOENT;
        }
        stat("/proc/self/root", &read.root);
        stat("/proc/self/exe", &read.exe);
        return read;
    }();
    return files;
}

static bool
SameFileAt(int dir, const char *theirs, const struct stat &ours)
{
    struct stat a;
    return fstatat(dir, theirs, &a, 0) == 0 && a.st_dev == ours.st_dev && a.st_ino == ours.st_ino;
}

bool
SameNamespaces(int proc_dir)
{
    const CallerFiles &caller = Caller();
    for (size_t k = 0; k < kind_count; k++) {
        std::string theirs = std::string("ns/") + namespace_kinds[k];
        if (caller.present[k] && !SameFileAt(proc_dir, theirs.c_str(), caller.ns[k]))
            return false;
    }
    return SameFileAt(proc_dir, "root", caller.root);
}

// What refuses any process, plain or in a unit.
static Refusal
CheckAny(const Recipe &recipe)
{
    if (recipe.state == 'T' || recipe.state == 't')
        return Refusal::Stopped;
    return Refusal::None;
}

// What refuses a plain process whatever its place in the set.
static Refusal
CheckPlain(const Recipe &recipe)
{
    if (IsAncestorOfCaller(recipe.pid))
        return Refusal::Ancestor;
    if (recipe.tty != 0)
        return Refusal::Terminal;
    if (syscall(SYS_pidfd_send_signal, recipe.pidfd, 0, nullptr, 0) != 0)
        return errno == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    return Refusal::None;
}

void
CloseRecipe(Recipe *recipe)
{
    AbandonLaunch(&recipe->launch);
    for (int *fd :
         {&recipe->pidfd, &recipe->proc_dir, &recipe->exe_fd, &recipe->exe_dir, &recipe->cwd_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    for (StdStream &stream : recipe->streams) {
        if (stream.fd >= 0)
            close(stream.fd);
        stream.fd = -1;
    }
}

void
CloseRecipes(std::vector<Recipe> *recipes)
{
    for (Recipe &recipe : *recipes)
        CloseRecipe(&recipe);
    recipes->clear();
}

// The supervisor that runs a process is asked before its unit: it is the
// nearer manager, and restarts that program alone where the unit's restart
// would restart all it runs.
Refusal
ReadRecipe(pid_t pid, const FILETIME *expected_start, const std::vector<Unit> &known,
           Recipe *recipe, Unit *unit, Supervised *supervised)
{
    *recipe = Recipe();
    recipe->pid = pid;
    *unit = Unit();
    *supervised = Supervised();
    Refusal refusal = Pin(pid, expected_start, recipe);
    if (refusal == Refusal::None)
        refusal = CheckAny(*recipe);
    if (refusal == Refusal::None && !ReadFileAt(recipe->proc_dir, "cgroup", &recipe->cgroup_text))
        refusal = Refusal::Inaccessible;
    bool by_supervisor = refusal == Refusal::None && FindSupervisor(pid, recipe->ppid, supervised);
    if (refusal == Refusal::None && !by_supervisor && InServiceCgroup(recipe->cgroup_text) &&
        !KnownUnitOfProcess(pid, recipe->cgroup_text, known, unit))
        refusal = UnitOfProcess(pid, recipe->cgroup_text, unit);
    bool managed = by_supervisor || !unit->name.empty();
    if (refusal == Refusal::None && !managed && ReadCommand(recipe->proc_dir, recipe) != 0)
        refusal = Refusal::Inaccessible;
    if (recipe->pidfd >= 0 && !PidfdAlive(recipe->pidfd))
        refusal = Refusal::Gone;
    if (refusal != Refusal::None || managed)
        CloseRecipe(recipe);
    return refusal;
}

// A parent that would notice the exit: anything but init, the user's own
// service manager, which starts nothing again for a process it merely
// inherited, or the caller's subreaper for an orphan it adopted, where a
// relaunch ends as well.
static bool
ParentWouldNotice(const Recipe &recipe)
{
    if (recipe.ppid <= 1)
        return false;
    std::string cgroup;
    if (!ReadFile("/proc/" + std::to_string(recipe.ppid) + "/cgroup", &cgroup))
        return errno != ENOENT; // a parent that has gone notices nothing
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
DescribeParent(pid_t ppid)
{
    std::string text;
    std::string command = ReadFile("/proc/" + std::to_string(ppid) + "/cmdline", &text)
                              ? DescribeCommand(SplitNulList(text))
                              : "";
    std::string exe = ExecutableOf(ppid);
    return command.empty() ? exe : exe + ": " + command;
}

// A process that another run has just relaunched has that run's
// intermediate process for a parent until its settle time is over: wait for
// it to go rather than take it for a supervisor. Only a parent running this
// very executable counts, and all such parents of one check share one
// deadline, set about a settle time after the first is met, so no one can
// make a run wait longer by holding one, or many.
static void
AwaitRelaunchingParent(Recipe *recipe, long *deadline)
{
    int pidfd = recipe->ppid > 1 ? PidfdOpen(recipe->ppid) : -1;
    if (pidfd < 0)
        return;
    std::string parent = "/proc/" + std::to_string(recipe->ppid);
    int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ours = dir >= 0 && SameFileAt(dir, "exe", Caller().exe) && PidfdAlive(pidfd);
    if (dir >= 0)
        close(dir);
    if (ours) {
        struct pollfd entry = {pidfd, POLLIN, 0};
        if (*deadline == 0)
            *deadline = MonotonicMs() + 2L * LayerLimits().settle_ms + 100;
        for (long left; (left = *deadline - MonotonicMs()) > 0;)
            if (poll(&entry, 1, static_cast<int>(left)) != -1 || errno != EINTR)
                break;
        ProcStat stat;
        if (ReadStatAt(recipe->proc_dir, &stat))
            recipe->ppid = stat.ppid;
    }
    close(pidfd);
}

// argv[0] as it was started still names the executable. A relative one
// with a slash may have been resolved from a folder the daemon has since
// left (its chdir("/")): ending the executable's path, it is no title.
static bool
KeepsItsTitle(const Recipe &recipe)
{
    std::string argv0 = recipe.argv.empty() ? "" : recipe.argv[0];
    return NamesExecutable(ResolveArgv0(argv0, recipe.working_directory, recipe.environment),
                           recipe.exe_path, recipe.exe_dev, recipe.exe_ino) ||
           (IsRelativeWithSlash(argv0) && PathEndsWith(recipe.exe_path, argv0));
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

// What refuses a process that will be relaunched on its own. The cheap
// checks come first; the streams are taken before its relaunch is
// prepared, which opens those that will be reopened by path; the working
// directory and the executable are held from here on, and the relaunch
// uses those very ones. parents_until bounds the wait for relaunching
// parents (0 until one is met). The prepared child reports later.
static Refusal
CheckRelaunchable(Recipe *recipe, long *parents_until, const char **step, int *error,
                  std::string *which)
{
    // A worker in namespaces of its own (vsftpd's per-connection child)
    // is never relaunched, so only here do they refuse.
    if (!SameNamespaces(recipe->proc_dir))
        return Refusal::Namespace;
    AwaitRelaunchingParent(recipe, parents_until);
    if (ParentWouldNotice(*recipe)) {
        *which = "its parent is PID " + std::to_string(recipe->ppid) + " (" +
                 DescribeParent(recipe->ppid) + ")";
        *step = which->c_str();
        return Refusal::Supervised;
    }
    if (!KeepsItsTitle(*recipe))
        return Refusal::Title;
    LogExecutableChosen(*recipe);
    if (!CanTakeIdentity(*recipe))
        return Refusal::Identity;
    *error = ReadAttributes(recipe->proc_dir, recipe->uid, &recipe->attributes, step);
    if (*error != 0 && **step != '\0') {
        *error = 0; // the step says it all
        return Refusal::Restricted;
    }
    if (*error != 0)
        return Refusal::Inaccessible;
    *error = TakeStreams(recipe->proc_dir, recipe->pidfd, recipe);
    if (*error != 0)
        return *error == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    DropListeningStreams(recipe);
    FollowNewInterpreter(recipe);
    Refusal refusal = HoldWorkingDirectory(recipe, step, error);
    if (refusal == Refusal::None)
        refusal = HoldExecutable(recipe, step, error);
    if (refusal == Refusal::None) {
        refusal = CheckReadFiles(*recipe, which);
        *step = which->c_str(); // the file refused, or ""
    }
    if (refusal != Refusal::None)
        return refusal;
    *error = StartPrepare(*recipe, LayerLimits(), &recipe->launch);
    *step = *error != 0 ? "fork" : "";
    return *error != 0 ? Refusal::Preflight : Refusal::None;
}

static void
LogRefusal(const Recipe &recipe, Refusal refusal, const char *step, int error)
{
    LogWarning("refused: PID %d (%s): %s%s%s%s%s", recipe.pid, recipe.exe_path.c_str(),
               RefusalName(refusal), *step ? ": " : "", step, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
}

// A parent or session of its own among those already stopped, or a start
// after the first signal: it came out of the restart itself. An earlier
// parent counts only while its pidfd shows it is still that process.
static bool
FromEarlier(const Recipe &recipe, const Batch &earlier)
{
    for (const Recipe &other : earlier.recipes)
        if ((other.pid == recipe.ppid && PidfdAlive(other.pidfd)) ||
            other.session == recipe.session)
            return true;
    uint64_t signal = FileTimeValue(earlier.first_signal);
    return signal != 0 && FileTimeValue(recipe.start) >= signal;
}

// Workers are known only once the whole set is: a plain process whose
// parent is also affected.
static void
MarkWorkers(std::vector<Recipe> *recipes, const Batch *earlier)
{
    for (Recipe &recipe : *recipes)
        recipe.relaunch =
            std::none_of(recipes->begin(), recipes->end(),
                         [&](const Recipe &other) { return other.pid == recipe.ppid; }) &&
            (earlier == nullptr || !FromEarlier(recipe, *earlier));
}

static void
AddToUnit(std::vector<Unit> *units, const Unit &unit, pid_t pid)
{
    for (Unit &known : *units) {
        if (known.name == unit.name && known.manager_uid == unit.manager_uid &&
            known.user_manager == unit.user_manager) {
            known.pids.push_back(pid);
            return;
        }
    }
    units->push_back(unit);
    if (units->back().pids.empty())
        units->back().pids.push_back(pid);
}

// The unit or supervised program one of whose found processes is this
// process's parent, or null.
template <typename Managed>
static Managed *
ParentManaged(std::vector<Managed> *managed, const Recipe &recipe)
{
    for (Managed &one : *managed)
        if (std::find(one.pids.begin(), one.pids.end(), recipe.ppid) != one.pids.end())
            return &one;
    return nullptr;
}

// A plain process that a managed one's process forked goes with it (a
// login's sshd, which its session scope holds, with its unit; a child of a
// supervised program with that program): its manager's restart leaves it as
// it would, and the tool never signals it. to_whom ends its line in the log.
template <typename Managed>
static void
LeaveToManaged(std::vector<Recipe> *recipes, std::vector<Managed> *managed,
               std::string (*to_whom)(const Managed &))
{
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t i = 0; i < recipes->size() && !moved; i++) {
            Recipe &recipe = (*recipes)[i];
            Managed *owner = ParentManaged(managed, recipe);
            if (owner == nullptr)
                continue;
            LogInfo("PID %d (%s), a child of PID %d%s", recipe.pid, recipe.exe_path.c_str(),
                    recipe.ppid, to_whom(*owner).c_str());
            owner->pids.push_back(recipe.pid);
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            moved = true;
        }
    }
}

static std::string
LeftToUnit(const Unit &unit)
{
    return " of " + unit.name + ", is left to that unit";
}

static std::string
LeftToSupervisor(const Supervised &program)
{
    return std::string(", is left to its supervisor ") + SupervisorName(program.kind);
}

// One supervised program per supervisor and main process.
static void
AddToSupervised(std::vector<Supervised> *programs, const Supervised &program, pid_t pid)
{
    for (Supervised &known : *programs) {
        if (known.supervisor == program.supervisor && known.main == program.main) {
            known.pids.push_back(pid);
            return;
        }
    }
    programs->push_back(program);
    programs->back().pids.push_back(pid);
}

// Pins and sorts every found process; nothing is checked yet but what
// refuses any process.
static Refusal
ReadAll(const std::vector<Found> &found, std::vector<Recipe> *recipes, std::vector<Unit> *units,
        std::vector<Supervised> *programs)
{
    for (const Found &one : found) {
        Recipe recipe;
        Unit unit;
        Supervised program;
        Refusal refusal = ReadRecipe(one.pid, &one.start, *units, &recipe, &unit, &program);
        if (refusal == Refusal::Gone)
            continue;
        if (refusal != Refusal::None) {
            LogWarning("refused: PID %d (%s): %s", one.pid, ExecutableOf(one.pid).c_str(),
                       RefusalName(refusal));
            return refusal;
        }
        if (program.supervisor != 0)
            AddToSupervised(programs, program, one.pid);
        else if (unit.name.empty())
            recipes->push_back(std::move(recipe));
        else
            AddToUnit(units, unit, one.pid);
    }
    LeaveToManaged(recipes, units, LeftToUnit);
    LeaveToManaged(recipes, programs, LeftToSupervisor);
    return Refusal::None;
}

static Refusal
CheckUnits(std::vector<Unit> *units)
{
    for (Unit &unit : *units) {
        Refusal refusal = CheckUnit(&unit);
        if (refusal != Refusal::None)
            return refusal;
    }
    return Refusal::None;
}

// Each program through its supervisor; one whose main process has gone
// meanwhile is dropped, as a process that exited.
static Refusal
CheckAllSupervised(std::vector<Supervised> *programs)
{
    for (size_t i = 0; i < programs->size();) {
        Supervised &program = (*programs)[i];
        std::string why;
        Refusal refusal = CheckSupervised(&program, &why);
        if (refusal == Refusal::Gone) {
            CloseSupervised(&program);
            programs->erase(programs->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogWarning("refused: PID %d (%s): %s: %s", program.main,
                       ExecutableOf(program.main).c_str(), RefusalName(refusal), why.c_str());
            return refusal;
        }
        LogInfo("PID %d (%s) is restarted through its supervisor %s", program.main,
                program.exe_path.c_str(), DescribeSupervisor(program).c_str());
        i++;
    }
    return Refusal::None;
}

// What refuses each plain process whatever its place in the set; those
// that have gone meanwhile are dropped.
static Refusal
CheckAllPlain(std::vector<Recipe> *recipes)
{
    for (size_t i = 0; i < recipes->size();) {
        Recipe &recipe = (*recipes)[i];
        Refusal refusal = CheckPlain(recipe);
        if (refusal == Refusal::Gone) {
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogRefusal(recipe, refusal, "", 0);
            return refusal;
        }
        i++;
    }
    return Refusal::None;
}

// Each process that will be relaunched on its own passes every check
// before any is touched; those that have gone meanwhile are dropped.
static Refusal
CheckAllRelaunchable(std::vector<Recipe> *recipes)
{
    long parents_until = 0;
    for (size_t i = 0; i < recipes->size();) {
        Recipe &recipe = (*recipes)[i];
        const char *step = "";
        int error = 0;
        std::string which;
        Refusal refusal = recipe.relaunch
                              ? CheckRelaunchable(&recipe, &parents_until, &step, &error, &which)
                              : Refusal::None;
        if (!PidfdAlive(recipe.pidfd))
            refusal = Refusal::Gone;
        if (refusal == Refusal::Gone) {
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogRefusal(recipe, refusal, step, error);
            return refusal;
        }
        i++;
    }
    return Refusal::None;
}

// Every relaunch child took the whole recipe while the others were
// checked; the first that could not refuses the call, naming its step.
Refusal
AwaitRelaunchesPrepared(std::vector<Recipe> *recipes)
{
    for (Recipe &recipe : *recipes) {
        // A prepared child's pidfd is open: one from an earlier round.
        if (!recipe.relaunch || recipe.launch.pidfd >= 0 || AwaitPrepared(&recipe.launch) == 0)
            continue;
        LogRefusal(recipe, Refusal::Preflight, recipe.launch.step, recipe.launch.error);
        return Refusal::Preflight;
    }
    return Refusal::None;
}

// A failure that can be foreseen refuses now, not once the daemon is down.
static Refusal
CheckPortsRebindable(const std::vector<Recipe> &recipes)
{
    for (const Recipe &recipe : recipes) {
        std::string ports = recipe.relaunch ? PortsItCannotBind(recipe) : "";
        if (!ports.empty()) {
            LogRefusal(recipe, Refusal::Preflight, ports.c_str(), 0);
            return Refusal::Preflight;
        }
    }
    return Refusal::None;
}

// Each found process is pinned, sorted and checked; the relaunched ones'
// recipes are completed, and their children started preparing, only once
// every check has passed.
Refusal
CheckAffected(const std::vector<Found> &found, const Batch *earlier, std::vector<Recipe> *recipes,
              std::vector<Unit> *units, std::vector<Supervised> *programs)
{
    Refusal refusal = ReadAll(found, recipes, units, programs);
    if (refusal == Refusal::None)
        refusal = CheckUnits(units);
    if (refusal == Refusal::None)
        refusal = CheckAllSupervised(programs);
    if (refusal == Refusal::None)
        refusal = CheckAllPlain(recipes);
    if (refusal != Refusal::None)
        return refusal;
    MarkWorkers(recipes, earlier);
    refusal = CheckAllRelaunchable(recipes);
    if (refusal != Refusal::None)
        return refusal;
    RecordListeners(recipes);
    RecordUnitListeners(units);
    RecordSupervisedListeners(programs);
    return CheckPortsRebindable(*recipes);
}

Refusal
RecordAffected(const std::vector<Found> &found, const Batch *earlier, std::vector<Recipe> *recipes,
               std::vector<Unit> *units, std::vector<Supervised> *programs)
{
    Refusal refusal = CheckAffected(found, earlier, recipes, units, programs);
    return refusal == Refusal::None ? AwaitRelaunchesPrepared(recipes) : refusal;
}
