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
    TakeIdentity(recipe, pipe);
    if (ApplyAttributes(recipe.attributes, &step) != 0)
        Fail(pipe, step);
    if (chdir(recipe.working_directory.c_str()) != 0)
        Fail(pipe, "chdir");
    umask(recipe.umask);
    PlaceStreams(recipe, pipe);
    syscall(SYS_close_range, 3u, static_cast<unsigned>(pipe - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(pipe + 1), ~0u, 0u);
    if (ApplyDescriptorLimit(recipe.attributes, &step) != 0)
        Fail(pipe, step);
    execve(recipe.executable.c_str(), argv, envp);
    Fail(pipe, "execve");
}

// In the intermediate process: the failure pipe says whether the exec
// happened; then the new process gets settle_ms to show that it runs.
static Report
Watch(pid_t child, int failure_pipe, int settle_ms)
{
    Report report;
    std::memset(&report, 0, sizeof report);
    report.new_pid = child;
    Failure failure;
    ssize_t got;
    do {
        got = read(failure_pipe, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        report.error = failure.error;
        CopyStep(report.step, failure.step);
        waitpid(child, nullptr, 0);
        return report;
    }
    int pidfd = PidfdOpen(child);
    struct pollfd entry = {pidfd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, settle_ms);
    } while (ready < 0 && errno == EINTR);
    int status = 0;
    if (ready > 0 && waitpid(child, &status, 0) == child) {
        report.exited = 1;
        report.status = status;
    }
    return report;
}

[[noreturn]] static void
RunIntermediate(const Recipe &recipe, int settle_ms, int report_pipe)
{
    std::vector<char *> argv = Pointers(recipe.argv);
    std::vector<char *> envp = Pointers(recipe.environment);
    int failure[2];
    if (setsid() < 0 || pipe2(failure, O_CLOEXEC) != 0)
        Fail(report_pipe, "setsid");
    pid_t child = fork();
    if (child < 0)
        Fail(report_pipe, "fork");
    if (child == 0) {
        close(failure[0]);
        close(report_pipe);
        BecomeRecipe(recipe, argv.data(), envp.data(), failure[1]);
    }
    close(failure[1]);
    Report report = Watch(child, failure[0], settle_ms);
    ssize_t ignored = write(report_pipe, &report, sizeof report);
    (void)ignored;
    _exit(0);
}

int
StartRelaunch(const Recipe &recipe, int settle_ms, Launch *launch)
{
    *launch = Launch();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (child == 0) {
        close(report[0]);
        RunIntermediate(recipe, settle_ms, report[1]);
    }
    close(report[1]);
    launch->intermediate = child;
    launch->report = report[0];
    return 0;
}

// A report cut short (the intermediate process died) is a failure: it
// proves nothing about the new process.
bool
AwaitRelaunch(Launch *launch)
{
    union {
        Report report;
        Failure failure;
    } got_data;
    std::memset(&got_data, 0, sizeof got_data);
    ssize_t got;
    do {
        got = read(launch->report, &got_data, sizeof got_data.report);
    } while (got < 0 && errno == EINTR);
    close(launch->report);
    launch->report = -1;
    int status = 0;
    while (waitpid(launch->intermediate, &status, 0) < 0 && errno == EINTR) {
    }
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
