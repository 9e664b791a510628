// One restart at a time per process: a lock file per PID and start time,
// held with flock by the run that restarts it and by its keeper. Root's
// locks live where only root can write, so no other user can hold one; a
// user's live in a folder of their own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "batch.h"

static bool
PrivateFolder(int dir, uid_t owner)
{
    struct stat info;
    return fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & 077) == 0;
}

// Made if missing, then opened without following a link and checked: a
// folder someone else made or can write is never used.
static int
OpenPrivateFolder(const std::string &path, uid_t owner)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0 && !PrivateFolder(dir, owner)) {
        close(dir);
        errno = EPERM;
        return -1;
    }
    return dir;
}

// Opened once a run and kept.
static int
LockFolder()
{
    static const int dir = [] {
        uid_t uid = geteuid();
        if (uid == 0)
            return OpenPrivateFolder("/run/cyclewright", 0);
        std::string user_run = "/run/user/" + std::to_string(uid);
        int runtime = OpenPrivateFolder(user_run + "/cyclewright", uid);
        return runtime >= 0 ? runtime
                            : OpenPrivateFolder("/tmp/cyclewright-" + std::to_string(uid), uid);
    }();
    return dir;
}

static std::string
LockName(pid_t pid, const FILETIME &start)
{
    uint64_t time = (static_cast<uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    return std::to_string(pid) + "-" + std::to_string(time) + ".lock";
}

// 0 once locked and still the file that bears the name (a holder that
// finished unlinks it, and a lock on an unlinked file locks nothing);
// EAGAIN to try again; else the errno that keeps it from being taken.
static int
TryLock(int dir, const std::string &name, int *fd)
{
    *fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0)
        return errno;
    int result = 0;
    struct stat held, named;
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0)
        result = errno == EWOULDBLOCK ? EAGAIN : errno;
    else if (fstat(*fd, &held) != 0 ||
             fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        result = EAGAIN;
    if (result != 0) {
        close(*fd);
        *fd = -1;
    }
    return result;
}

Refusal
LockProcess(pid_t pid, const FILETIME &start, int wait_ms, bool *waited, Lock *lock)
{
    *waited = false;
    int dir = LockFolder();
    if (dir < 0) {
        LogEvent("refused: PID %d: no private folder for locks", pid);
        return Refusal::Inaccessible;
    }
    lock->dir = dir;
    lock->name = LockName(pid, start);
    long deadline = MonotonicMs() + wait_ms;
    useconds_t pause = 1000;
    for (int result; (result = TryLock(dir, lock->name, &lock->fd)) != 0;) {
        if (result != EAGAIN)
            return Refusal::Inaccessible;
        if (MonotonicMs() >= deadline) {
            LogEvent("refused: PID %d: another run is restarting it", pid);
            return Refusal::Busy;
        }
        *waited = true;
        usleep(pause);
        pause = pause < 50000 ? pause * 2 : pause;
    }
    return Refusal::None;
}

void
Unlock(Lock *lock, bool keeper_holds_it)
{
    if (lock->fd < 0)
        return;
    if (!keeper_holds_it)
        unlinkat(lock->dir, lock->name.c_str(), 0);
    close(lock->fd);
    lock->fd = -1;
}
