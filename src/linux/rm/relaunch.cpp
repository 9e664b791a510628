// Starting a recorded process again: a new session, detached, as its
// recorded user. The child is prepared before the first signal (the whole
// recipe taken, as the preflight) and execs on one byte once the old
// process has gone; an intermediate process is its parent until it is
// ready and reports how it exited, if it did.
#include "relaunch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "attributes.h"
#include "child_report.h"
#include "clock.h"
#include "describe.h"
#include "descriptors.h"
#include "identity.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "rm_limits.h"

namespace {

const long keyctl_join_session_keyring = 1; // keyctl(2)
const long keyctl_get_keyring_id = 0;
const long key_spec_session_keyring = -3;
// For an intermediate to go once its channel has closed.
const int release_wait_ms = 1000;

} // namespace

// /dev/null is opened before the relaunch enters a root of its own, where
// that name could be anything.
struct Null {
    int input = -1;
    int output = -1;
};

static std::vector<char *>
Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string &text : strings)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The old process's own file, or the fallback by path (as the user, the
// very file it was, with the access it had), or /dev/null for what it had
// closed or what cannot be reopened: a descriptor left closed would be
// taken by the next file the program opens.
static int
OpenStream(const StdStream &stream, int target, const Null &null)
{
    if (stream.fd >= 0)
        return fcntl(stream.fd, F_DUPFD_CLOEXEC, 10);
    if (stream.path.empty())
        return fcntl(target == 0 ? null.input : null.output, F_DUPFD_CLOEXEC, 10);
    return OpenStreamPath(stream);
}

// All three are opened, and moved above 2, before any is placed, so none
// is overwritten before it is used (the tool's own 0, 1 or 2 may be closed).
static void
PlaceStreams(const Recipe &recipe, const Null &null, int pipe)
{
    int opened[3];
    static const char *const steps[3] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; i++) {
        opened[i] = OpenStream(recipe.streams[i], i, null);
        if (opened[i] >= 0 && opened[i] < 3)
            opened[i] = fcntl(opened[i], F_DUPFD_CLOEXEC, 10);
        if (opened[i] < 0)
            ReportFailureAndExit(pipe, steps[i]);
    }
    for (int i = 0; i < 3; i++)
        if (dup2(opened[i], i) < 0)
            ReportFailureAndExit(pipe, steps[i]);
}

// Ambient capabilities are raised after the uid change from a permitted
// set that only PR_SET_KEEPCAPS carries across it.
// A seccomp filter that denies keyctl (a container's) leaves no key
// readable.
static bool
KeyctlDenied()
{
    return syscall(SYS_keyctl, keyctl_get_keyring_id, key_spec_session_keyring, 0) < 0 &&
           errno == EPERM;
}

static void
TakeIdentity(const Recipe &recipe, int pipe)
{
    if (getuid() == 0 || geteuid() == 0) {
        if (recipe.attributes.cap_ambient != 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
            ReportFailureAndExit(pipe, "keepcaps");
        if (setgroups(recipe.groups.size(), recipe.groups.data()) != 0)
            ReportFailureAndExit(pipe, "setgroups");
        if (setresgid(recipe.gid, recipe.gid, recipe.gid) != 0)
            ReportFailureAndExit(pipe, "setresgid");
        if (setresuid(recipe.uid, recipe.uid, recipe.uid) != 0)
            ReportFailureAndExit(pipe, "setresuid");
    } else if (recipe.uid != getuid() || recipe.gid != getgid()) {
        errno = EPERM;
        ReportFailureAndExit(pipe, "identity");
    }
    // The caller's session keyring, with whatever keys it holds, is not the
    // process's: a fresh one, owned by the user it now is.
    if (syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr) < 0 && errno != ENOSYS &&
        !KeyctlDenied())
        ReportFailureAndExit(pipe, "session keyring");
}

int
RestoreLoginUid(const Recipe &recipe)
{
    if (recipe.loginuid.empty())
        return 0;
    char own[16];
    int fd = open("/proc/self/loginuid", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    ssize_t got = read(fd, own, sizeof own);
    bool same = got == static_cast<ssize_t>(recipe.loginuid.size()) &&
                std::memcmp(own, recipe.loginuid.data(), recipe.loginuid.size()) == 0;
    ssize_t written = same ? 0 : pwrite(fd, recipe.loginuid.data(), recipe.loginuid.size(), 0);
    int error = errno;
    close(fd);
    errno = error;
    return same || written == static_cast<ssize_t>(recipe.loginuid.size()) ? 0 : -1;
}

// The file that was checked: by its name in a folder no one else can
// change, so the process is named after it, where that name still holds
// it; else by the descriptor itself.
static void
Exec(const Recipe &recipe, char *const argv[], char *const envp[])
{
    // A script through its "#!" line, from folders only root or its user
    // control: by path, so that its interpreter is handed its name.
    if (recipe.exec_by_path)
        execve(recipe.executable.c_str(), argv, envp);
    struct stat held, named;
    if (recipe.exe_dir >= 0 && fstat(recipe.exe_fd, &held) == 0 &&
        fstatat(recipe.exe_dir, recipe.exe_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        syscall(SYS_execveat, recipe.exe_dir, recipe.exe_name.c_str(), argv, envp,
                AT_SYMLINK_NOFOLLOW);
    syscall(SYS_execveat, recipe.exe_fd, "", argv, envp, AT_EMPTY_PATH);
    // A script's interpreter opens it again through /dev/fd, which needs
    // the descriptor to stay open across the exec.
    if (errno == ENOENT && fcntl(recipe.exe_fd, F_SETFD, 0) == 0)
        syscall(SYS_execveat, recipe.exe_fd, "", argv, envp, AT_EMPTY_PATH);
}

// Its own mount namespace and root directory, by the descriptors held since
// the check. Everything that needs the caller's files (cgroups, its /proc,
// /dev/null) comes before; after it, only system calls, so no library code
// loads the container's modules with the caller's rights.
static void
EnterItsPlace(const Recipe &recipe, int channel)
{
    if (recipe.root_fd < 0)
        return;
    if (recipe.mounts_fd >= 0 && setns(recipe.mounts_fd, CLONE_NEWNS) != 0)
        ReportFailureAndExit(channel, "mount namespace");
    if (fchdir(recipe.root_fd) != 0 || chroot(".") != 0)
        ReportFailureAndExit(channel, "root directory");
}

// Runs in the child between fork and exec, so it calls only what is safe
// there. Identity goes before the files, so that they are opened with the
// user's own rights; the executable is judged as execve will judge it.
static void
TakeRecipe(const Recipe &recipe, int channel, int go, int exec)
{
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        ReportFailureAndExit(channel, "sigprocmask");
    const char *step = "";
    if (ApplyRestrictions(recipe.attributes, &step) != 0)
        ReportFailureAndExit(channel, step);
    if (RestoreLoginUid(recipe) != 0)
        ReportFailureAndExit(channel, "loginuid");
    Null null;
    null.input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    null.output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null.input < 0 || null.output < 0)
        ReportFailureAndExit(channel, "/dev/null");
    EnterItsPlace(recipe, channel);
    TakeIdentity(recipe, channel);
    if (ApplyAttributes(recipe.attributes, &step) != 0)
        ReportFailureAndExit(channel, step);
    // It waits as its user, holding the tool's channel: no one of that user
    // may trace it until its exec makes it the user's program.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        ReportFailureAndExit(channel, "dumpable");
    struct stat info;
    if (fstat(recipe.exe_fd, &info) != 0)
        ReportFailureAndExit(channel, "executable");
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        ReportFailureAndExit(channel, "executable");
    }
    if (faccessat(recipe.exe_fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        ReportFailureAndExit(channel, "executable");
    if (fchdir(recipe.cwd_fd) != 0)
        ReportFailureAndExit(channel, "chdir");
    umask(recipe.umask);
    PlaceStreams(recipe, null, channel);
    CloseAllBut({channel, go, exec, recipe.exe_fd, recipe.exe_dir}); // and these at the exec
    if (ApplyDescriptorLimit(recipe.attributes, &step) != 0)
        ReportFailureAndExit(channel, step);
}

// One byte from the tool, or from its keeper should the tool have died
// after it told the keeper: either way this relaunch runs once. A pipe
// that closes without it (the tool died first) leaves nothing running.
static bool
AwaitGo(int go, int bound_ms)
{
    char byte;
    return WaitReadable(go, bound_ms) == 1 && read(go, &byte, 1) == 1;
}

// exec_end closes at the exec, which tells the intermediate it happened.
[[noreturn]] static void
RunChild(const Recipe &recipe, const RmLimits &limits, int channel_end, int go_end, int exec_end)
{
    std::vector<char *> argv = Pointers(recipe.argv);
    std::vector<char *> envp = Pointers(recipe.environment);
    int channel = fcntl(channel_end, F_DUPFD_CLOEXEC, 10);
    int go = fcntl(go_end, F_DUPFD_CLOEXEC, 10);
    int exec = fcntl(exec_end, F_DUPFD_CLOEXEC, 10);
    if (channel < 0 || go < 0 || exec < 0)
        ReportFailureAndExit(channel_end, "report");
    TakeRecipe(recipe, channel, go, exec);
    SendReport(channel, Said::Prepared, 0, 0, "");
    if (!AwaitGo(go, limits.shutdown_ms + limits.late_exit_ms + limits.setup_ms))
        _exit(0);
    Exec(recipe, argv.data(), envp.data());
    ReportFailureAndExit(channel, "execve");
}

// The parent of the relaunch until the tool lets it go (closes the
// channel) or the relaunch exits, whose status it then reports; it tells of
// the exec too. Its own wait is bounded by everything that can come before
// the relaunch is ready.
[[noreturn]] static void
RunIntermediate(const Recipe &recipe, const RmLimits &limits, int channel, int go)
{
    int exec[2];
    if (setsid() < 0 || pipe2(exec, O_CLOEXEC) != 0)
        ReportFailureAndExit(channel, "setsid");
    pid_t child = fork();
    if (child < 0)
        ReportFailureAndExit(channel, "fork");
    if (child == 0) {
        close(exec[0]);
        RunChild(recipe, limits, channel, go, exec[1]);
    }
    // The recipe's files are the child's now: held here too, a pipe's end
    // or a socket would outlast what the relaunch does with it. Nor does
    // it hold the tool's output, which a script reads to its end: a late
    // relaunch may keep it waiting for minutes.
    CloseAllBut({channel, exec[0]});
    DetachStandardStreams();
    int pidfd = PidfdOpen(child);
    struct pollfd entries[3] = {{channel, 0, 0}, {pidfd, POLLIN, 0}, {exec[0], POLLIN, 0}};
    long bound = 2L * limits.setup_ms + limits.shutdown_ms + limits.late_exit_ms + limits.ready_ms;
    long deadline = MonotonicMs() + bound;
    for (long left; (left = deadline - MonotonicMs()) > 0;) {
        if (poll(entries, 3, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (entries[1].revents != 0) {
            int status = 0;
            if (waitpid(child, &status, 0) == child)
                SendReport(channel, Said::Exited, 0, status, "");
            break;
        }
        if (entries[2].revents != 0) {
            // Closed by the exec, or by an exit, which the pidfd tells next.
            if (WaitReadable(pidfd, 0) == 0)
                SendReport(channel, Said::Execd, 0, 0, "");
            close(exec[0]);
            entries[2].fd = -1;
        }
        if (entries[0].revents != 0)
            break;
    }
    _exit(0);
}

static void
ClosePair(int pair[2])
{
    close(pair[0]);
    close(pair[1]);
}

int
StartPrepare(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    *launch = Launch();
    int channel[2], go[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        return errno;
    if (pipe2(go, O_CLOEXEC) != 0) {
        int error = errno;
        ClosePair(channel);
        return error;
    }
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        ClosePair(channel);
        ClosePair(go);
        return error;
    }
    if (child == 0) {
        // Nothing of the tool's stays open here: a keeper's socket or
        // another launch's word to go held by this process would hide the
        // tool's death from them.
        CloseLog();
        CloseAllBut({channel[1], go[0], recipe.exe_fd, recipe.exe_dir, recipe.cwd_fd,
                     recipe.root_fd, recipe.mounts_fd, recipe.streams[0].fd, recipe.streams[1].fd,
                     recipe.streams[2].fd});
        RunIntermediate(recipe, limits, channel[1], go[0]);
    }
    close(channel[1]);
    close(go[0]);
    launch->intermediate = child;
    launch->channel = channel[0];
    launch->go = go[1];
    launch->deadline = MonotonicMs() + limits.setup_ms;
    return 0;
}

static void
Failed(Launch *launch, int error, const char *step)
{
    launch->error = error != 0 ? error : EPROTO;
    CopyStep(launch->step_text, step);
    launch->step = launch->step_text;
}

int
AwaitPrepared(Launch *launch)
{
    // Looked at once at least: a report that came while the tool was busy
    // with the others is there, whatever the time.
    Report report;
    bool got = false;
    for (bool first = true; !got && launch->channel >= 0; first = false) {
        long left = launch->deadline - MonotonicMs();
        if (left < 0 && !first)
            break;
        got = ReceiveReport(&launch->channel, std::max(0L, left) * 1000, &report);
    }
    if (!got && launch->channel < 0) {
        Failed(launch, ECHILD, "preparing (it ended without a word)");
    } else if (!got) {
        Failed(launch, ETIMEDOUT, "preparing (it did not get ready in time)");
    } else if (report.said == Said::Failed) {
        Failed(launch, report.error, report.step);
    } else if (report.said != Said::Prepared) {
        Failed(launch, ECHILD, "preparing");
    } else {
        launch->new_pid = report.pid;
        launch->pidfd = PidfdOpen(report.pid);
        if (launch->pidfd < 0)
            Failed(launch, errno, "pidfd");
    }
    if (launch->error != 0)
        AbandonLaunch(launch);
    return launch->error;
}

int
PrepareRelaunch(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    int error = StartPrepare(recipe, limits, launch);
    if (error != 0) {
        Failed(launch, error, "fork");
        return error;
    }
    return AwaitPrepared(launch);
}

void
GoRelaunch(Launch *launch)
{
    if (launch->go < 0)
        return;
    launch->go_last_pid = LastPid();
    launch->go_time = BootTimeNow();
    launch->go_ms = MonotonicMs();
    ssize_t ignored = write(launch->go, "g", 1);
    (void)ignored;
    close(launch->go);
    launch->go = -1;
}

void
ReadLaunchNews(Launch *launch, long timeout_us)
{
    Report report;
    if (!ReceiveReport(&launch->channel, timeout_us, &report))
        return;
    if (report.said == Said::Failed && launch->error == 0) {
        Failed(launch, report.error, report.step);
    } else if (report.said == Said::Execd) {
        launch->execd = true;
    } else if (report.said == Said::Exited) {
        // Told to go, the child ends only by its exec or a failure it
        // reported first.
        launch->execd = launch->execd || launch->error == 0;
        launch->exited = true;
        launch->status = report.status;
    }
}

std::string
DescribeRelaunch(const Recipe &recipe)
{
    std::string arguments = DescribeCommand(recipe.argv, 1);
    return "it ran as " + UserName(recipe.uid) + " in " + recipe.working_directory + " with " +
           recipe.executable + (arguments.empty() ? "" : " ") + arguments;
}

// The intermediate goes once its channel closes; one that does not (stopped
// by someone) is killed with what it started at the bound, as is a child
// that never got its word to go. One whose relaunch has run its exec is
// not waited for: the answer is not held up by its exit.
void
AbandonLaunch(Launch *launch)
{
    for (int *fd : {&launch->go, &launch->channel, &launch->pidfd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (launch->intermediate <= 0)
        return;
    if (launch->execd && !launch->handed_over) {
        waitpid(launch->intermediate, nullptr, WNOHANG);
    } else if (!launch->handed_over) {
        int pidfd = PidfdOpen(launch->intermediate);
        if (pidfd < 0 || WaitReadable(pidfd, release_wait_ms) != 1) {
            kill(-launch->intermediate, SIGKILL);
            kill(launch->intermediate, SIGKILL);
        }
        if (pidfd >= 0)
            close(pidfd);
        RetryOnEintr([&] { return waitpid(launch->intermediate, nullptr, 0); });
    }
    launch->intermediate = -1;
}

void
CloseRecipe(Recipe *recipe)
{
    AbandonLaunch(&recipe->launch);
    CloseRecipeFiles(recipe);
}

void
CloseRecipes(std::vector<Recipe> *recipes)
{
    for (Recipe &recipe : *recipes)
        CloseRecipe(&recipe);
    recipes->clear();
}

bool
LaunchLeftRunning(const Launch &launch)
{
    return launch.new_pid > 0 && !launch.exited && launch.error == 0;
}
