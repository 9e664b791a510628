// One restart at a time per process: a lock file per PID and start time,
// held with flock by the run that restarts it and by its keeper. A lock
// lives with the process's owner, where root's runs and the owner's own
// runs meet and no one else can hold it: a process of root's in a folder
// only root may write, a user's in folders of that user's own, found the
// same way by every run. Root's runs lock in root's folder as well, so two
// of them exclude each other whatever a user does to their own folders.
#include "lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "refusal.h"

// A folder a process's lock may live in: name in parent, which must be a
// directory of parent_owner's.
struct Place {
    std::string parent;
    std::string name;
    uid_t parent_owner;
};

// Every run takes a user's folders in this order and makes the first it
// can when none is there. /tmp comes first as it stays through logins:
// /run/user/UID goes with the user's last session, and a lock folder that
// vanished while a run held a lock in it would let another run in.
static std::vector<Place>
OwnerPlaces(uid_t owner)
{
    std::string uid = std::to_string(owner);
    return {{"/tmp", "cyclewright-" + uid, 0},
            {"/var/tmp", "cyclewright-" + uid, 0},
            {"/run/user/" + uid, "cyclewright", owner}};
}

static std::string
PathOf(const Place &place)
{
    return place.parent + "/" + place.name;
}

static bool
PrivateFolder(int dir, uid_t owner)
{
    struct stat info;
    return fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & 07777) == 0700;
}

// What stands at a path that could not be used, for the log.
static std::string
Describe(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return path + " (" + strerror(errno) + ")";
    char text[96];
    snprintf(text, sizeof text, " (%s of uid %u, mode %04o)",
             S_ISLNK(info.st_mode)   ? "a link"
             : S_ISDIR(info.st_mode) ? "a folder"
                                     : "a file",
             static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    return path + text;
}

// The parent, checked through its descriptor; -1 with ENOENT when it is
// missing or not its owner's, as /run/user/UID of a user not logged in.
static int
OpenParent(const Place &place)
{
    int parent = open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (parent >= 0 && (fstat(parent, &info) != 0 || info.st_uid != place.parent_owner)) {
        close(parent);
        parent = -1;
    }
    if (parent < 0)
        errno = ENOENT;
    return parent;
}

// Made under a random name of its own, given to the owner through its
// descriptor and only then put in place, so no run ever sees it half made;
// in a sticky /tmp no one else can rename it meanwhile. A folder that is
// there by then is left as it is, to be checked like any other.
static void
MakeFolder(int parent, const Place &place, uid_t owner)
{
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return;
    std::string temporary = "." + place.name + "-" + std::to_string(random);
    if (mkdirat(parent, temporary.c_str(), 0700) != 0)
        return;
    int dir = openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    bool made = dir >= 0 && fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) &&
                info.st_uid == geteuid() && fchmod(dir, 0700) == 0 &&
                (info.st_uid == owner || fchown(dir, owner, static_cast<gid_t>(-1)) == 0);
    if (!made ||
        renameat2(parent, temporary.c_str(), parent, place.name.c_str(), RENAME_NOREPLACE) != 0)
        unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
    if (dir >= 0)
        close(dir);
}

// Opened without following a link and checked through the descriptor: -1
// with ENOENT when it is not there, EPERM when it is not a folder of the
// owner's that only they may enter, else the errno. Made first when
// missing and make says so.
static int
OpenFolder(int parent, const Place &place, uid_t owner, bool make)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dir = openat(parent, place.name.c_str(), flags);
    if (dir < 0 && errno == ENOENT && make) {
        MakeFolder(parent, place, owner);
        dir = openat(parent, place.name.c_str(), flags);
    }
    struct stat info;
    if (dir < 0 && errno == EACCES &&
        fstatat(parent, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & 07777) != 0700))
        errno = ELOOP; // someone else's, not the owner's out of this run's reach
    if (dir < 0 && (errno == ELOOP || errno == ENOTDIR))
        errno = EPERM;
    if (dir >= 0 && !PrivateFolder(dir, owner)) {
        close(dir);
        dir = -1;
        errno = EPERM;
    }
    return dir;
}

static std::string
LockName(pid_t pid, const FILETIME &start)
{
    return std::to_string(pid) + "-" + std::to_string(FileTimeValue(start)) + ".lock";
}

// The file bearing the name, read-only, never through a link and never
// waiting on a FIFO. One that root makes is readable by the folder's
// owner whatever root's umask, so a stale one keeps no run of theirs out.
static int
OpenLockFile(int dir, const std::string &name)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        fchmod(fd, 0644);
        return fd;
    }
    return errno == EEXIST ? openat(dir, name.c_str(), flags) : -1;
}

// Honoured only as a plain file of root's or the owner's with no other
// name: anything else under the name was planted and locks nothing.
static int
Honoured(int fd, uid_t owner)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1 || (info.st_uid != 0 && info.st_uid != owner))
        return EPERM;
    return 0;
}

// A file this run may not open: one of root's that is still being made
// readable is worth a wait; anything else was planted.
static int
Unopenable(int dir, const std::string &name, int error)
{
    struct stat info;
    if (error == ENOENT)
        return EAGAIN; // unlinked by its holder between two looks
    if (error == EACCES && fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1 ? EAGAIN : EPERM;
    return error == ELOOP || error == ENXIO || error == EACCES ? EPERM : error;
}

// 0 once locked and still the file that bears the name (a holder that
// finished unlinks it, and a lock on an unlinked file locks nothing);
// EAGAIN to try again; EPERM when what bears the name is no lock file;
// else the errno that keeps it from being taken.
static int
TryLock(int dir, const std::string &name, uid_t owner, int *fd)
{
    *fd = OpenLockFile(dir, name);
    if (*fd < 0)
        return Unopenable(dir, name, errno);
    int result = Honoured(*fd, owner);
    struct stat held, named;
    if (result == 0 && flock(*fd, LOCK_EX | LOCK_NB) != 0)
        result = errno == EWOULDBLOCK ? EAGAIN : errno;
    else if (result == 0 && (fstat(*fd, &held) != 0 ||
                             fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                             held.st_dev != named.st_dev || held.st_ino != named.st_ino))
        result = EAGAIN;
    if (result != 0) {
        close(*fd);
        *fd = -1;
    }
    return result;
}

// Waits for it until the deadline: TryLock's answer, EAGAIN at the end.
static int
LockIn(int dir, const std::string &name, uid_t owner, long deadline, bool *waited, int *fd)
{
    useconds_t pause = 1000;
    for (;;) {
        int result = TryLock(dir, name, owner, fd);
        if (result != EAGAIN || MonotonicMs() >= deadline)
            return result;
        *waited = true;
        usleep(pause);
        pause = pause < 50000 ? pause * 2 : pause;
    }
}

// What a run knows while it takes one process's locks.
struct Taking {
    pid_t pid;
    uid_t owner;
    std::string name;
    long deadline;
    bool *waited;
    std::vector<Lock> *taken;
    std::string unusable; // the owner's folders that could not be used, for the log
};

// 0 with the lock kept, EPERM when the folder cannot hold it, else the
// errno; takes the folder's descriptor either way.
static int
TakeIn(int dir, const std::string &path, Taking *taking)
{
    Lock lock;
    int result =
        LockIn(dir, taking->name, taking->owner, taking->deadline, taking->waited, &lock.fd);
    if (result != 0) {
        close(dir);
        if (result == EPERM)
            taking->unusable +=
                (taking->unusable.empty() ? "" : ", ") + Describe(path + "/" + taking->name);
        return result;
    }
    lock.dir = dir;
    lock.name = taking->name;
    taking->taken->push_back(lock);
    return 0;
}

// Where /var/tmp leads to /tmp, two places are one folder, and a second
// lock there would wait for the first.
static bool
Holds(const Taking &taking, int dir)
{
    struct stat folder, held;
    if (fstat(dir, &folder) != 0)
        return false;
    for (const Lock &lock : *taking.taken)
        if (fstat(lock.dir, &held) == 0 && held.st_dev == folder.st_dev &&
            held.st_ino == folder.st_ino)
            return true;
    return false;
}

// One of the owner's folders, locked in when it is there and safe (made
// first when make says so); ENOENT when it is not there, EPERM when it
// cannot hold the lock, else TakeIn's answer.
static int
TakeInPlace(const Place &place, bool make, Taking *taking)
{
    int parent = OpenParent(place);
    if (parent < 0)
        return ENOENT;
    int dir = OpenFolder(parent, place, taking->owner, make);
    int error = errno;
    close(parent);
    if (dir >= 0 && Holds(*taking, dir)) {
        close(dir);
        return 0;
    }
    if (dir >= 0)
        return TakeIn(dir, PathOf(place), taking);
    if (error == EPERM || (error == ENOENT && make)) {
        taking->unusable += (taking->unusable.empty() ? "" : ", ") + Describe(PathOf(place));
        return EPERM;
    }
    return error;
}

// Locks in every folder of the owner's that is there and safe; where none
// is, makes the first that can be made. Of two runs, the later then meets
// the earlier in a folder: those it holds stay, as only the owner or root
// may remove them. 0, or the errno that refuses the process.
static int
TakeOwnerLocks(Taking *taking)
{
    size_t before = taking->taken->size();
    std::vector<Place> missing;
    for (const Place &place : OwnerPlaces(taking->owner)) {
        int result = TakeInPlace(place, false, taking);
        if (result == ENOENT)
            missing.push_back(place);
        else if (result != 0 && result != EPERM)
            return result;
    }
    if (taking->taken->size() > before || (geteuid() != 0 && geteuid() != taking->owner))
        return 0;
    for (const Place &place : missing) {
        int result = TakeInPlace(place, true, taking);
        if (result != EPERM && result != ENOENT)
            return result;
    }
    return 0;
}

// Root's own folder, which only root may enter: every lock of a process of
// root's, and a second lock of every process a root run restarts.
static int
TakeRootLock(Taking *taking)
{
    Place place = {"/run", "cyclewright", 0};
    int parent = OpenParent(place);
    if (parent < 0)
        return errno;
    int dir = OpenFolder(parent, place, 0, geteuid() == 0);
    int error = errno;
    close(parent);
    return dir >= 0 ? TakeIn(dir, PathOf(place), taking) : error;
}

// The real uid of the process with that PID and start time; ESRCH when it
// has gone. Both are read through one /proc/PID, which stays with the
// process it was opened for: a PID taken by another reads as gone.
static int
ProcessOwner(pid_t pid, const FILETIME &start, uid_t *owner)
{
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? ESRCH : errno;
    std::string status;
    ProcStat stat;
    errno = EINVAL;
    bool read = ReadFileAt(dir, "status", &status) && ReadStatAt(dir, &stat);
    int result = read ? 0 : errno == ENOENT ? ESRCH : errno;
    close(dir);
    size_t at = status.find("\nUid:\t");
    if (result == 0 && !SameStart(ProcessStartTime(stat), start))
        result = ESRCH;
    else if (result == 0 && at == std::string::npos)
        result = EINVAL;
    else if (result == 0)
        *owner = static_cast<uid_t>(std::strtoul(status.c_str() + at + 6, nullptr, 10));
    return result;
}

// Where none of the owner's folders could hold the lock, a root run goes
// on with its own lock and says what the owner's runs may now do; any
// other run is refused.
static Refusal
NoOwnerLock(const Taking &taking)
{
    const char *folders = taking.unusable.empty() ? "none is there" : taking.unusable.c_str();
    if (geteuid() == 0) {
        LogInfo("PID %d: no folder of uid %u can hold its lock (%s); a run of uid %u is not kept "
                "out",
                taking.pid, static_cast<unsigned>(taking.owner), folders,
                static_cast<unsigned>(taking.owner));
        return Refusal::None;
    }
    LogWarning("refused: PID %d (%s): no folder of uid %u can hold its lock: %s", taking.pid,
               ExecutableOf(taking.pid).c_str(), static_cast<unsigned>(taking.owner), folders);
    return Refusal::Inaccessible;
}

static Refusal
TakeLocks(Taking *taking)
{
    // Another user's process is not this caller's to lock: the checks
    // refuse it, or its service manager decides whether this caller may
    // restart its unit, and runs one job for it at a time.
    if (geteuid() != 0 && geteuid() != taking->owner)
        return Refusal::None;
    int error = 0;
    if (taking->owner == 0 || geteuid() == 0)
        error = TakeRootLock(taking);
    size_t before = taking->taken->size();
    if (error == 0 && taking->owner != 0)
        error = TakeOwnerLocks(taking);
    if (error == EAGAIN) {
        LogWarning("refused: PID %d (%s): another run is restarting it", taking->pid,
                   ExecutableOf(taking->pid).c_str());
        return Refusal::Busy;
    }
    if (error != 0) {
        LogWarning("refused: PID %d (%s): its lock cannot be taken: %s", taking->pid,
                   ExecutableOf(taking->pid).c_str(), strerror(error));
        return Refusal::Inaccessible;
    }
    if (taking->owner != 0 && taking->taken->size() == before)
        return NoOwnerLock(*taking);
    return Refusal::None;
}

Refusal
LockProcess(pid_t pid, const FILETIME &start, int wait_ms, bool *waited, std::vector<Lock> *locks)
{
    *waited = false;
    std::string name = LockName(pid, start);
    // A second flock of this run's own would wait on itself.
    for (const Lock &held : *locks)
        if (held.name == name)
            return Refusal::None;
    std::vector<Lock> taken;
    Taking taking = {pid, 0, name, MonotonicMs() + wait_ms, waited, &taken, ""};
    int error = ProcessOwner(pid, start, &taking.owner);
    if (error == ESRCH)
        return Refusal::None; // gone: nothing of it is touched
    if (error != 0) {
        LogWarning("refused: PID %d (%s): its owner cannot be read: %s", pid,
                   ExecutableOf(pid).c_str(), strerror(error));
        return Refusal::Inaccessible;
    }
    Refusal refusal = TakeLocks(&taking);
    if (refusal != Refusal::None) {
        for (Lock &lock : taken)
            Unlock(&lock, false);
        return refusal;
    }
    locks->insert(locks->end(), taken.begin(), taken.end());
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
    close(lock->dir);
    lock->fd = -1;
    lock->dir = -1;
}
