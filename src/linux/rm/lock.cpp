// One restart at a time per process: a lock file per PID and start time,
// held with flock by the run that restarts it and by its keeper. A lock
// lives with the process's owner, where root's runs and the owner's own
// runs meet and no one else can hold it: a process of root's in a folder
// only root may write, a user's in folders of that user's own, found the
// same way by every run. Root's runs lock in root's folder as well, so two
// of them exclude each other whatever a user does to their own folders.
#include "lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "identity.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "refusal.h"

// A folder a process's lock may live in: name in parent, which must be a
// directory of parent_owner's, or in within, a folder of the owner's in
// parent.
struct Place {
    std::string parent;
    std::string name;
    uid_t parent_owner;
    std::string within;
};

// The home the password database gives, never $HOME, which the caller
// sets; "" where there is none.
static std::string
HomeOf(uid_t uid)
{
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return "";
    return entry.pw_dir;
}

// Every run takes a user's folders in this order, found the same way
// whoever runs it. /tmp comes first as it stays through logins:
// /run/user/UID goes with the user's last session, and a lock folder that
// vanished while a run held a lock in it would let another run in. The
// home's comes last, for when someone else took the names in /tmp and
// /var/tmp and no session is open.
static std::vector<Place>
OwnerPlaces(uid_t owner)
{
    std::string uid = std::to_string(owner);
    std::vector<Place> places = {{"/tmp", "cyclewright-" + uid, 0, ""},
                                 {"/var/tmp", "cyclewright-" + uid, 0, ""},
                                 {"/run/user/" + uid, "cyclewright", owner, ""}};
    std::string home = HomeOf(owner);
    if (!home.empty())
        places.push_back({home, "cyclewright", owner, ".cache"});
    return places;
}

static std::string
PathOf(const Place &place)
{
    return place.parent + "/" + (place.within.empty() ? "" : place.within + "/") + place.name;
}

static bool
PrivateFolder(int dir, uid_t owner)
{
    struct stat info;
    return fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & 07777) == 0700;
}

// A folder only its owner may change the names in: another user who may
// write to a folder that is not sticky could switch the lock folder.
static bool
Guarded(int dir, uid_t owner)
{
    struct stat info;
    return fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           ((info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// What stands at a path that could not be used, for the log, and whose it
// is when it is not the owner's.
static std::string
Describe(const std::string &path, uid_t owner)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return path + " (" + strerror(errno) + ")";
    std::string kind = S_ISLNK(info.st_mode)   ? "a link"
                       : S_ISDIR(info.st_mode) ? "a folder"
                                               : "a file";
    if (info.st_uid != owner)
        return path + (S_ISDIR(info.st_mode) ? "" : " is " + kind + " that") + " belongs to " +
               UserName(info.st_uid);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return path + " is " + kind + " of " + UserName(owner) + " with mode " + mode;
}

// This thread's file system rights become the user's (setfsuid, which
// leaves the process's other ids and threads alone) while a folder of
// theirs is made: it is theirs from the start, and nothing they switch in
// meanwhile lets a run of root's do more than they could. False when the
// rights could not be changed.
static bool
ActAs(uid_t uid)
{
    setfsuid(uid);
    return setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid);
}

// within, opened in parent without following a link and checked through
// its descriptor; made first, as the owner, when missing and make says
// so. -1 with ENOENT when it is not there, EPERM when it is not a guarded
// folder of the owner's, else the errno.
static int
OpenWithin(int parent, const Place &place, uid_t owner, bool make)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dir = openat(parent, place.within.c_str(), flags);
    if (dir < 0 && errno == ENOENT && make) {
        if (ActAs(owner))
            mkdirat(parent, place.within.c_str(), 0700);
        ActAs(geteuid());
        dir = openat(parent, place.within.c_str(), flags);
    }
    if (dir < 0 && (errno == ELOOP || errno == ENOTDIR))
        errno = EPERM;
    if (dir >= 0 && !Guarded(dir, owner)) {
        close(dir);
        dir = -1;
        errno = EPERM;
    }
    return dir;
}

// The folder the lock folder is in, checked through its descriptor: -1
// with ENOENT when the parent is missing or not its owner's, as
// /run/user/UID of a user not logged in or a home of root's; EACCES when
// this run may not look in it; EPERM when others may switch what is in
// it. A folder within it is opened as OpenWithin does.
static int
OpenParent(const Place &place, uid_t owner, bool make)
{
    int parent = open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (parent < 0) {
        errno = errno == EACCES ? EACCES : ENOENT;
        return -1;
    }
    int error = fstat(parent, &info) != 0 || info.st_uid != place.parent_owner ? ENOENT
                : !Guarded(parent, place.parent_owner)                         ? EPERM
                                                                               : 0;
    if (error == 0 && !place.within.empty()) {
        int within = OpenWithin(parent, place, owner, make);
        error = within < 0 ? errno : 0;
        close(parent);
        parent = within;
    }
    if (error != 0) {
        if (parent >= 0)
            close(parent);
        errno = error;
        return -1;
    }
    return parent;
}

// Made with the owner's rights under a random name of its own, and only
// then put in place, so no run ever sees it half made; in a sticky /tmp no
// one else can rename it meanwhile. A folder that is there by then is left
// as it is, to be checked like any other.
static void
MakeFolder(int parent, const Place &place, uid_t owner)
{
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return;
    std::string temporary = "." + place.name + "-" + std::to_string(random);
    if (ActAs(owner) && mkdirat(parent, temporary.c_str(), 0700) == 0) {
        int dir =
            openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        bool made = dir >= 0 && fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) &&
                    info.st_uid == owner && fchmod(dir, 0700) == 0;
        if (!made ||
            renameat2(parent, temporary.c_str(), parent, place.name.c_str(), RENAME_NOREPLACE) != 0)
            unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
        if (dir >= 0)
            close(dir);
    }
    ActAs(geteuid());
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

// A folder as fstat names it.
struct FolderId {
    dev_t dev;
    ino_t ino;
};

// What a run knows while it takes one process's locks.
struct Taking {
    pid_t pid;
    uid_t owner;
    std::string name;
    long deadline;
    bool *waited;
    std::vector<Lock> *taken;
    std::string unusable;       // the owner's folders that could not be used, for the log
    std::vector<FolderId> seen; // the owner's folders this look went through
};

static void
AddUnusable(Taking *taking, const std::string &what)
{
    taking->unusable += (taking->unusable.empty() ? "" : ", ") + what;
}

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
            AddUnusable(taking, Describe(path + "/" + taking->name, taking->owner));
        return result;
    }
    lock.dir = dir;
    lock.name = taking->name;
    taking->taken->push_back(lock);
    return 0;
}

// Whether this look already went through the folder: where /var/tmp leads
// to /tmp, two places are one folder, and a second lock there would wait
// for the first. Remembered when it did not.
static bool
Seen(Taking *taking, int dir)
{
    struct stat folder;
    if (fstat(dir, &folder) != 0)
        return false;
    for (const FolderId &id : taking->seen)
        if (id.dev == folder.st_dev && id.ino == folder.st_ino)
            return true;
    taking->seen.push_back({folder.st_dev, folder.st_ino});
    return false;
}

// The owner's folder at a place, when it is there and safe: -1 with
// OpenParent's or OpenFolder's errno otherwise.
static int
OpenPlace(const Place &place, uid_t owner, bool make)
{
    int parent = OpenParent(place, owner, make);
    if (parent < 0)
        return -1;
    int dir = OpenFolder(parent, place, owner, make);
    int error = errno;
    close(parent);
    errno = error;
    return dir;
}

// What keeps a place from holding the lock: the folder within, when that
// is not one of the owner's, else the lock folder.
static std::string
DescribePlace(const Place &place, uid_t owner)
{
    std::string within = place.parent + "/" + place.within;
    struct stat info;
    if (!place.within.empty() && lstat(within.c_str(), &info) == 0 &&
        (!S_ISDIR(info.st_mode) || info.st_uid != owner))
        return Describe(within, owner);
    return Describe(PathOf(place), owner);
}

// One of the owner's folders, locked in when it is there and safe; ENOENT
// when it is not there, EACCES when this run may not look, EPERM when it
// cannot hold the lock, else TakeIn's answer.
static int
TakeInPlace(const Place &place, Taking *taking)
{
    int dir = OpenPlace(place, taking->owner, false);
    int error = errno;
    if (dir >= 0 && Seen(taking, dir)) {
        close(dir);
        return 0;
    }
    if (dir >= 0)
        return TakeIn(dir, PathOf(place), taking);
    if (error == EPERM || error == EACCES)
        AddUnusable(taking, DescribePlace(place, taking->owner));
    return error;
}

// Makes the first of the places that can be made; false, with why each
// could not for the log, when none could.
static bool
MakeFirst(const std::vector<Place> &missing, Taking *taking)
{
    for (const Place &place : missing) {
        int dir = OpenPlace(place, taking->owner, true);
        if (dir >= 0) {
            close(dir);
            return true;
        }
    }
    for (const Place &place : missing)
        AddUnusable(taking, DescribePlace(place, taking->owner));
    return false;
}

// Whether every folder of the owner's there now was one this look went
// through.
static bool
NothingNew(const std::vector<Place> &places, Taking *taking)
{
    for (const Place &place : places) {
        int dir = OpenPlace(place, taking->owner, false);
        bool known = dir < 0 || Seen(taking, dir);
        if (dir >= 0)
            close(dir);
        if (!known)
            return false;
    }
    return true;
}

static void
LetGo(Taking *taking, size_t from)
{
    for (size_t i = from; i < taking->taken->size(); i++)
        Unlock(&(*taking->taken)[i], false);
    taking->taken->resize(from);
}

// Locks in every folder of the owner's that is there and safe; where none
// is, makes the first that can be made and looks again. Two runs always
// meet in a folder: a folder stays once made (only the owner or root may
// remove it), and a run goes on only when a look at every place after its
// locks were taken finds no folder it had not gone through; so the later
// of two runs to take its locks finds every folder of the earlier's. One
// that finds a new folder lets its locks go and starts again, in order, so
// that two runs never wait on each other. A run that may not look at
// every place makes none: another's folder may be there. 0, or the errno
// that refuses the process.
static int
TakeOwnerLocks(Taking *taking)
{
    const int max_looks = 8; // a folder appears once at each place
    std::vector<Place> places = OwnerPlaces(taking->owner);
    size_t before = taking->taken->size();
    bool made = false;
    for (int look = 0; look < max_looks; look++) {
        taking->unusable.clear();
        taking->seen.clear();
        std::vector<Place> missing;
        bool blind = false;
        for (const Place &place : places) {
            int result = TakeInPlace(place, taking);
            if (result == ENOENT)
                missing.push_back(place);
            else if (result == EACCES)
                blind = true;
            else if (result != 0 && result != EPERM)
                return result;
        }
        if (taking->taken->size() == before && !made && !blind) {
            made = MakeFirst(missing, taking);
            if (made)
                continue;
        }
        if (NothingNew(places, taking))
            return 0;
        LetGo(taking, before);
    }
    return EAGAIN;
}

// Root's own folder, which only root may enter: every lock of a process of
// root's, and a second lock of every process a root run restarts.
static int
TakeRootLock(Taking *taking)
{
    Place place = {"/run", "cyclewright", 0, ""};
    int dir = OpenPlace(place, 0, geteuid() == 0);
    return dir >= 0 ? TakeIn(dir, PathOf(place), taking) : errno;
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
    Taking taking = {pid, 0, name, MonotonicMs() + wait_ms, waited, &taken, "", {}};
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
