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
const char *const step_names[] = {"setgroups", "setresgid", "setresuid", "executable",
                                  "chdir",     "stdin",     "stdout",    "stderr"};
enum Step : int {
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

// Only root may change a directory that is not the user's own; for a root
// process only root at all. The owner of a sticky directory and of each
// entry may rename or remove the entry, others only add new ones.
static bool
DirectoryGuards(const struct stat &dir, const struct stat &entry, uid_t user)
{
    bool trusted_owner = dir.st_uid == 0 || (user != 0 && dir.st_uid == user);
    if (!trusted_owner)
        return false;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (dir.st_mode & S_ISVTX) != 0 &&
           (entry.st_uid == 0 || (user != 0 && entry.st_uid == user));
}

// Walks the path one component at a time, following each symlink by hand,
// so that every directory it passes through is checked, the directories of
// the links included. The walk stays free of links, so ".." is textual.
static bool
PathGuarded(const std::string &path, uid_t user)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::vector<std::string> pending = Split(path.substr(1), '/');
    std::reverse(pending.begin(), pending.end());
    std::string at = "/";
    struct stat dir;
    if (lstat("/", &dir) != 0 || dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    int links = 0;
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            at = at == "/" ? at : at.substr(0, std::max<size_t>(1, at.rfind('/')));
            if (lstat(at.c_str(), &dir) != 0)
                return false;
            continue;
        }
        std::string next = at == "/" ? "" : at;
        next.append("/").append(name);
        struct stat entry;
        if (lstat(next.c_str(), &entry) != 0 || !DirectoryGuards(dir, entry, user))
            return false;
        if (S_ISLNK(entry.st_mode)) {
            std::string target = ReadLink(next);
            if (target.empty() || ++links > 40)
                return false;
            std::vector<std::string> parts = Split(target, '/');
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
            if (target[0] == '/') {
                at = "/";
                if (lstat("/", &dir) != 0)
                    return false;
            }
            continue;
        }
        if (!pending.empty() && !S_ISDIR(entry.st_mode))
            return false;
        at = next;
        dir = entry;
    }
    return true;
}

// The very file that ran needs no more; anything else must be a file only
// root or the user could have written, reached through directories only
// they control, so that no one else's file runs with the user's rights.
bool
ExecutableTrusted(const Recipe &recipe)
{
    struct stat info;
    if (stat(recipe.executable.c_str(), &info) != 0)
        return false;
    if (info.st_dev == recipe.exe_dev && info.st_ino == recipe.exe_ino)
        return true;
    bool owner = info.st_uid == 0 || (recipe.uid != 0 && info.st_uid == recipe.uid);
    return S_ISREG(info.st_mode) && owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           PathGuarded(recipe.executable, recipe.uid);
}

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

// The relaunch's own steps, in its order: groups, gid, uid; the executable
// as execve will judge it; the directory; each stream opened by path.
[[noreturn]] static void
RunPreflight(const Recipe &recipe, int pipe)
{
    if (ChangesIdentity()) {
        if (setgroups(recipe.groups.size(), recipe.groups.data()) != 0)
            FailPreflight(pipe, step_setgroups);
        if (setresgid(recipe.gid, recipe.gid, recipe.gid) != 0)
            FailPreflight(pipe, step_setresgid);
        if (setresuid(recipe.uid, recipe.uid, recipe.uid) != 0)
            FailPreflight(pipe, step_setresuid);
    }
    struct stat info;
    if (stat(recipe.executable.c_str(), &info) != 0)
        FailPreflight(pipe, step_executable);
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        FailPreflight(pipe, step_executable);
    }
    if (faccessat(AT_FDCWD, recipe.executable.c_str(), X_OK, AT_EACCESS) != 0)
        FailPreflight(pipe, step_executable);
    if (chdir(recipe.working_directory.c_str()) != 0)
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
