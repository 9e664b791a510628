// Starting a recorded process again: a new session, detached, as its
// recorded user. An intermediate process starts it, watches it for the
// settle time and reports how that went.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proc.h"
#include "rm_layer.h"

namespace {

const long keyctl_join_session_keyring = 1; // keyctl(2)
const long keyctl_get_keyring_id = 0;
const long key_spec_session_keyring = -3;

// What the intermediate process writes once, in one piece.
struct Report {
    pid_t new_pid;
    int error;
    int exited;
    int status;
    char step[40];
};

// What the relaunched process writes if a step before its exec fails.
struct Failure {
    int error;
    char step[40];
};

} // namespace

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

static void
CopyStep(char (&to)[40], const char *step)
{
    size_t length = std::min(std::strlen(step), sizeof to - 1);
    std::memcpy(to, step, length);
    to[length] = '\0';
}

[[noreturn]] static void
Fail(int pipe, const char *step)
{
    Failure failure;
    std::memset(&failure, 0, sizeof failure);
    failure.error = errno;
    CopyStep(failure.step, step);
    ssize_t ignored = write(pipe, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// The old process's own file, or the fallback by path (as the user, the
// very file it was, with the access it had), or /dev/null for what it had
// closed or what cannot be reopened: a descriptor left closed would be
// taken by the next file the program opens.
static int
OpenStream(const StdStream &stream, int target)
{
    if (stream.fd >= 0)
        return fcntl(stream.fd, F_DUPFD_CLOEXEC, 10);
    if (stream.path.empty())
        return open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    return OpenStreamPath(stream);
}

// All three are opened, and moved above 2, before any is placed, so none
// is overwritten before it is used (the tool's own 0, 1 or 2 may be closed).
static void
PlaceStreams(const Recipe &recipe, int pipe)
{
    int opened[3];
    static const char *const steps[3] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; i++) {
        opened[i] = OpenStream(recipe.streams[i], i);
        if (opened[i] >= 0 && opened[i] < 3)
            opened[i] = fcntl(opened[i], F_DUPFD_CLOEXEC, 10);
        if (opened[i] < 0)
            Fail(pipe, steps[i]);
    }
    for (int i = 0; i < 3; i++)
        if (dup2(opened[i], i) < 0)
            Fail(pipe, steps[i]);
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
            Fail(pipe, "keepcaps");
        if (setgroups(recipe.groups.size(), recipe.groups.data()) != 0)
            Fail(pipe, "setgroups");
        if (setresgid(recipe.gid, recipe.gid, recipe.gid) != 0)
            Fail(pipe, "setresgid");
        if (setresuid(recipe.uid, recipe.uid, recipe.uid) != 0)
            Fail(pipe, "setresuid");
    } else if (recipe.uid != getuid() || recipe.gid != getgid()) {
        errno = EPERM;
        Fail(pipe, "identity");
    }
    // The caller's session keyring, with whatever keys it holds, is not the
    // process's: a fresh one, owned by the user it now is.
    if (syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr) < 0 && errno != ENOSYS &&
        !KeyctlDenied())
        Fail(pipe, "session keyring");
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

void
CloseAllBut(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3 || static_cast<unsigned>(fd) < from)
            continue;
        if (static_cast<unsigned>(fd) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0u);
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

// Runs in the relaunched process between fork and exec, so it calls only
// what is safe there. Identity goes before the files, so that they are
// opened with the user's own rights.
[[noreturn]] static void
BecomeRecipe(const Recipe &recipe, char *const argv[], char *const envp[], int failure_pipe)
{
    int pipe = fcntl(failure_pipe, F_DUPFD_CLOEXEC, 10);
    if (pipe < 0)
        Fail(failure_pipe, "report");
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        Fail(pipe, "sigprocmask");
    const char *step = "";
    if (ApplyRestrictions(recipe.attributes, &step) != 0)
        Fail(pipe, step);
    if (RestoreLoginUid(recipe) != 0)
        Fail(pipe, "loginuid");
    TakeIdentity(recipe, pipe);
    if (ApplyAttributes(recipe.attributes, &step) != 0)
        Fail(pipe, step);
    if (fchdir(recipe.cwd_fd) != 0)
        Fail(pipe, "chdir");
    umask(recipe.umask);
    PlaceStreams(recipe, pipe);
    CloseAllBut({pipe, recipe.exe_fd, recipe.exe_dir}); // and these at the exec
    if (ApplyDescriptorLimit(recipe.attributes, &step) != 0)
        Fail(pipe, step);
    Exec(recipe, argv, envp);
    Fail(pipe, "execve");
}

// A child that does not reach its exec in time (stopped, or frozen with
// its cgroup by whoever owns it) is killed and counts as a failure. It is
// not waited for: a frozen one dies only once it thaws.
static void
AbandonChild(pid_t child, Report *report)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);
    report->error = ETIMEDOUT;
    CopyStep(report->step, "exec (it did not get there in time)");
}

// In the intermediate process: the failure pipe says whether the exec
// happened; then the new process gets settle_ms to show that it runs.
static Report
Watch(pid_t child, int failure_pipe, const RmLimits &limits)
{
    Report report;
    std::memset(&report, 0, sizeof report);
    report.new_pid = child;
    Failure failure;
    if (WaitReadable(failure_pipe, limits.setup_ms) != 1) {
        AbandonChild(child, &report);
        return report;
    }
    ssize_t got = read(failure_pipe, &failure, sizeof failure);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        report.error = failure.error;
        CopyStep(report.step, failure.step);
        waitpid(child, nullptr, 0);
        return report;
    }
    int pidfd = PidfdOpen(child);
    int status = 0;
    if (WaitReadable(pidfd, limits.settle_ms) == 1 && waitpid(child, &status, 0) == child) {
        report.exited = 1;
        report.status = status;
    }
    return report;
}

// One byte from the tool, or from its keeper should the tool have died
// after it told the keeper: either way this relaunch runs once. Without
// it nothing runs, and the keeper, never told, relaunches instead.
static bool
AwaitGo(int go, int bound_ms)
{
    char byte;
    return WaitReadable(go, bound_ms) == 1 && read(go, &byte, 1) == 1;
}

[[noreturn]] static void
RunIntermediate(const Recipe &recipe, const RmLimits &limits, int go, int report_pipe)
{
    std::vector<char *> argv = Pointers(recipe.argv);
    std::vector<char *> envp = Pointers(recipe.environment);
    int failure[2];
    if (setsid() < 0 || pipe2(failure, O_CLOEXEC) != 0)
        Fail(report_pipe, "setsid");
    if (!AwaitGo(go, limits.setup_ms)) {
        errno = ECANCELED;
        Fail(report_pipe, "go");
    }
    close(go);
    pid_t child = fork();
    if (child < 0)
        Fail(report_pipe, "fork");
    if (child == 0) {
        close(failure[0]);
        close(report_pipe);
        BecomeRecipe(recipe, argv.data(), envp.data(), failure[1]);
    }
    close(failure[1]);
    Report report = Watch(child, failure[0], limits);
    ssize_t ignored = write(report_pipe, &report, sizeof report);
    (void)ignored;
    _exit(0);
}

static void
ClosePair(int pair[2])
{
    close(pair[0]);
    close(pair[1]);
}

int
StartRelaunch(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    *launch = Launch();
    int report[2], go[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(go, O_CLOEXEC) != 0) {
        int error = errno;
        ClosePair(report);
        return error;
    }
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        ClosePair(report);
        ClosePair(go);
        return error;
    }
    if (child == 0) {
        // Nothing of the tool's stays open here: a keeper's socket held by
        // this process would hide the tool's death from the keeper.
        CloseLog();
        CloseAllBut({report[1], go[0], recipe.exe_fd, recipe.exe_dir, recipe.cwd_fd,
                     recipe.streams[0].fd, recipe.streams[1].fd, recipe.streams[2].fd});
        RunIntermediate(recipe, limits, go[0], report[1]);
    }
    close(report[1]);
    close(go[0]);
    launch->intermediate = child;
    launch->report = report[0];
    launch->go = go[1];
    launch->deadline = MonotonicMs() + 2L * limits.setup_ms + limits.settle_ms + 1000;
    return 0;
}

void
GoRelaunch(Launch *launch)
{
    if (launch->go < 0)
        return;
    ssize_t ignored = write(launch->go, "g", 1);
    (void)ignored;
    close(launch->go);
    launch->go = -1;
}

// The intermediate process reports within its own bounds; one that does
// not (stopped by someone) is killed at this one.
static ssize_t
ReadReport(Launch *launch, void *data, size_t size)
{
    long left = launch->deadline - MonotonicMs();
    ssize_t got = -1;
    if (WaitReadable(launch->report, static_cast<int>(left > 0 ? left : 0)) == 1)
        got = read(launch->report, data, size);
    else
        kill(launch->intermediate, SIGKILL);
    close(launch->report);
    launch->report = -1;
    int status = 0;
    while (waitpid(launch->intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    return got;
}

// A report cut short (the intermediate process died) is a failure: it
// proves nothing about the new process.
bool
AwaitRelaunch(Launch *launch)
{
    GoRelaunch(launch);
    union {
        Report report;
        Failure failure;
    } got_data;
    std::memset(&got_data, 0, sizeof got_data);
    ssize_t got = ReadReport(launch, &got_data, sizeof got_data.report);
    if (got == static_cast<ssize_t>(sizeof got_data.failure)) {
        launch->error = got_data.failure.error;
        launch->step = "intermediate";
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof got_data.report)) {
        launch->error = EPIPE;
        launch->step = "report";
        return false;
    }
    const Report &report = got_data.report;
    launch->new_pid = report.new_pid;
    launch->error = report.error;
    CopyStep(launch->step_text, report.step);
    launch->step = launch->step_text;
    launch->exited = report.exited != 0;
    launch->status = report.status;
    if (launch->error != 0)
        return false;
    return !launch->exited || (WIFEXITED(launch->status) && WEXITSTATUS(launch->status) == 0);
}
