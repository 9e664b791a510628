// Whether a recorded process can be started again exactly, decided before
// anything is touched.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proc.h"
#include "rm_layer.h"

namespace {

// The steps of the preflight, in its order; the child reports the index.
const char *const step_names[] = {"loginuid", "setgroups", "setresgid", "setresuid", "executable",
                                  "chdir",    "stdin",     "stdout",    "stderr"};
enum Step : int {
    step_loginuid,
    step_setgroups,
    step_setresgid,
    step_setresuid,
    step_executable,
    step_chdir,
    step_stdin
};

struct PreflightFailure {
    int error;
    int step;
};

} // namespace

// Effective capabilities are the low and high words of CapEff.
static bool
CallerHasCapability(int capability)
{
    std::string status;
    if (!ReadFile("/proc/self/status", &status))
        return false;
    size_t at = status.find("\nCapEff:\t");
    if (at == std::string::npos)
        return false;
    uint64_t bits = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return (bits >> capability) & 1;
}

// The relaunch changes identity when the caller is root by either id; it
// needs both capabilities for that, also to set the very groups it has.
static bool
ChangesIdentity()
{
    return getuid() == 0 || geteuid() == 0;
}

// A caller whose real and effective ids differ (a set-user-ID start) is
// refused: its real user did not have the rights the relaunch would use.
bool
CanTakeIdentity(const Recipe &recipe)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != euid || rgid != egid)
        return false;
    const int cap_setgid = 6, cap_setuid = 7;
    if (ChangesIdentity())
        return CallerHasCapability(cap_setuid) && CallerHasCapability(cap_setgid);
    if (ruid != recipe.uid || rgid != recipe.gid)
        return false;
    std::vector<gid_t> ours(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    if (getgroups(static_cast<int>(ours.size()), ours.data()) != static_cast<int>(ours.size()))
        return false;
    std::vector<gid_t> theirs = recipe.groups;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    return ours == theirs;
}

[[noreturn]] static void
FailPreflight(int pipe, int step)
{
    PreflightFailure failure = {errno, step};
    ssize_t ignored = write(pipe, &failure, sizeof failure);
    (void)ignored;
    _exit(1);
}

// The relaunch's own steps, in its order: the login uid, groups, gid, uid;
// the held executable as execve will judge it; the held directory; each
// stream opened by path.
[[noreturn]] static void
RunPreflight(const Recipe &recipe, int pipe)
{
    if (RestoreLoginUid(recipe) != 0)
        FailPreflight(pipe, step_loginuid);
    if (ChangesIdentity()) {
        if (setgroups(recipe.groups.size(), recipe.groups.data()) != 0)
            FailPreflight(pipe, step_setgroups);
        if (setresgid(recipe.gid, recipe.gid, recipe.gid) != 0)
            FailPreflight(pipe, step_setresgid);
        if (setresuid(recipe.uid, recipe.uid, recipe.uid) != 0)
            FailPreflight(pipe, step_setresuid);
    }
    struct stat info;
    if (fstat(recipe.exe_fd, &info) != 0)
        FailPreflight(pipe, step_executable);
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        FailPreflight(pipe, step_executable);
    }
    if (faccessat(recipe.exe_fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        FailPreflight(pipe, step_executable);
    if (fchdir(recipe.cwd_fd) != 0)
        FailPreflight(pipe, step_chdir);
    for (int i = 0; i < 3; i++) {
        const StdStream &stream = recipe.streams[i];
        if (stream.fd >= 0 || stream.path.empty())
            continue;
        int fd = OpenStreamPath(stream);
        if (fd < 0)
            FailPreflight(pipe, step_stdin + i);
        close(fd);
    }
    _exit(0);
}

// A child that hangs (a path on a dead network mount) is killed at the
// bound and counts as a failure.
static int
AwaitPreflight(pid_t child, int pipe, const char **step)
{
    const int bound_ms = 5000;
    struct pollfd entry = {pipe, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, bound_ms);
    } while (ready < 0 && errno == EINTR);
    PreflightFailure failure = {0, 0};
    ssize_t got = ready > 0 ? read(pipe, &failure, sizeof failure) : -1;
    if (ready <= 0)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure) && failure.step >= 0 &&
        failure.step < static_cast<int>(sizeof step_names / sizeof step_names[0])) {
        *step = step_names[failure.step];
        return failure.error != 0 ? failure.error : EPERM;
    }
    if (got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    *step = ready <= 0 ? "preflight timed out" : "preflight";
    return ready <= 0 ? ETIMEDOUT : ECHILD;
}

int
PreflightAsUser(const Recipe &recipe, const char **step)
{
    *step = "";
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *step = "preflight";
        return errno;
    }
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        *step = "preflight";
        return error;
    }
    if (child == 0) {
        close(report[0]);
        RunPreflight(recipe, report[1]);
    }
    close(report[1]);
    int error = AwaitPreflight(child, report[0], step);
    close(report[0]);
    return error;
}
