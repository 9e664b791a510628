// Reading what it takes to start a process again as it was.
#include "recipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "platform.h"
#include "proc.h"

// The blank-separated words of a line.
static std::vector<std::string>
Words(const std::string &line)
{
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;) {
        size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    }
    return words;
}

static bool
ParseNumber(const std::string &word, int base, unsigned long *value)
{
    if (word.empty() ||
        word.find_first_not_of(base == 8 ? "01234567" : "0123456789") != std::string::npos)
        return false;
    *value = std::strtoul(word.c_str(), nullptr, base);
    return true;
}

// Uid and Gid lines hold real, effective, saved and file-system ids: the
// real one comes first.
bool
ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid, std::vector<gid_t> *groups,
               mode_t *umask)
{
    bool have_uid = false, have_gid = false, have_groups = false, have_umask = false;
    unsigned long value = 0;
    for (const std::string &line : Split(status_text, '\n')) {
        std::vector<std::string> words = Words(line);
        if (words.empty())
            continue;
        const std::string &key = words[0];
        if (key == "Uid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *uid = static_cast<uid_t>(value);
            have_uid = true;
        } else if (key == "Gid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *gid = static_cast<gid_t>(value);
            have_gid = true;
        } else if (key == "Groups:") {
            groups->clear();
            for (size_t i = 1; i < words.size() && ParseNumber(words[i], 10, &value); i++)
                groups->push_back(static_cast<gid_t>(value));
            have_groups = true;
        } else if (key == "Umask:" && words.size() > 1 && ParseNumber(words[1], 8, &value)) {
            *umask = static_cast<mode_t>(value);
            have_umask = true;
        }
    }
    return have_uid && have_gid && have_groups && have_umask;
}

bool
ParseStatusUids(const std::string &status_text, uid_t ids[4])
{
    for (const std::string &line : Split(status_text, '\n')) {
        std::vector<std::string> words = Words(line);
        if (words.size() != 5 || words[0] != "Uid:")
            continue;
        for (size_t i = 0; i < 4; i++) {
            unsigned long value = 0;
            if (!ParseNumber(words[i + 1], 10, &value))
                return false;
            ids[i] = static_cast<uid_t>(value);
        }
        return true;
    }
    return false;
}

// The "flags:" line of /proc/PID/fdinfo/N, in octal.
static bool
ReadOpenFlags(int proc_dir, int fd, int *flags)
{
    std::string text;
    if (!ReadFileAt(proc_dir, "fdinfo/" + std::to_string(fd), &text))
        return false;
    unsigned long value = 0;
    for (const std::string &line : Split(text, '\n')) {
        std::vector<std::string> words = Words(line);
        if (words.size() == 2 && words[0] == "flags:" && ParseNumber(words[1], 8, &value)) {
            *flags = static_cast<int>(value);
            return true;
        }
    }
    return false;
}

void
ReadStreamPath(int proc_dir, int fd, StdStream *stream)
{
    *stream = StdStream();
    std::string name = "fd/" + std::to_string(fd);
    struct stat info;
    int flags = 0;
    if (fstatat(proc_dir, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode) ||
        !ReadOpenFlags(proc_dir, fd, &flags))
        return;
    bool deleted = false;
    std::string path = StripDeleted(ReadLink(name, proc_dir), info.st_nlink, &deleted);
    if (deleted || info.st_nlink == 0 || path.empty() || path[0] != '/')
        return;
    stream->path = path;
    stream->dev = info.st_dev;
    stream->ino = info.st_ino;
    stream->flags = flags & (O_ACCMODE | O_APPEND);
}

// pidfd_getfd(2); the number is the same on every architecture.
static int
PidfdGetfd(int pidfd, int fd)
{
    const long pidfd_getfd = 438;
    return static_cast<int>(syscall(pidfd_getfd, pidfd, fd, 0u));
}

// A process whose leader thread has exited keeps its descriptors in its
// other threads: a live thread's pidfd reaches them. The thread's /proc
// directory still reading afterwards proves the TID named no other.
static int
TakeFromLiveThread(int proc_dir, int fd)
{
    const unsigned pidfd_thread = O_EXCL;
    std::string stat;
    if (!ReadFileAt(proc_dir, "stat", &stat))
        return -1;
    auto tid = static_cast<pid_t>(std::strtol(stat.c_str(), nullptr, 10));
    int thread = static_cast<int>(syscall(SYS_pidfd_open, tid, pidfd_thread));
    if (thread < 0)
        return -1;
    int taken = ReadFileAt(proc_dir, "stat", &stat) ? PidfdGetfd(thread, fd) : -1;
    int error = errno;
    close(thread);
    errno = error;
    return taken;
}

// EPERM and EACCES: a ptrace restriction; EBADF: closed (the path tells);
// ESRCH from a live process: its leader has exited, and its table is
// reached through another thread or by path; ENOSYS and EINVAL: an older
// kernel. Anything else is a failure to read the process.
int
TakeStreams(int proc_dir, int pidfd, Recipe *recipe)
{
    for (int fd = 0; fd <= 2; fd++) {
        StdStream &stream = recipe->streams[fd];
        stream = StdStream();
        int taken = PidfdGetfd(pidfd, fd);
        if (taken < 0 && errno == ESRCH) {
            if (!PidfdAlive(pidfd))
                return ESRCH;
            taken = TakeFromLiveThread(proc_dir, fd);
        }
        if (taken >= 0) {
            stream.fd = taken;
            continue;
        }
        if (errno != EPERM && errno != EACCES && errno != EBADF && errno != ESRCH &&
            errno != ENOSYS && errno != EINVAL)
            return errno;
        ReadStreamPath(proc_dir, fd, &stream);
    }
    return 0;
}

// Only the very file: the last component is not followed, the inode is
// compared before any open with the access wanted, and the file is then
// opened through the descriptor that was compared. Runs between fork and
// exec: no allocation.
int
OpenStreamPath(const StdStream &stream)
{
    int handle = open(stream.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return -1;
    struct stat info;
    if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != stream.dev ||
        info.st_ino != stream.ino) {
        close(handle);
        errno = ESTALE;
        return -1;
    }
    char name[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(handle); count == 0 || value > 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    size_t at = std::strlen(name);
    while (count > 0)
        name[at++] = digits[--count];
    name[at] = '\0';
    int access = stream.flags & (O_ACCMODE | O_APPEND);
    int fd = open(name, access | O_NOCTTY | O_CLOEXEC);
    int error = errno;
    close(handle);
    // Written without append: carry on at the end, never over what is there.
    if (fd >= 0 && (access & O_ACCMODE) != O_RDONLY && (access & O_APPEND) == 0)
        lseek(fd, 0, SEEK_END);
    errno = error;
    return fd;
}

int
ReadCommand(int proc_dir, Recipe *recipe)
{
    std::string text;
    if (!ReadFileAt(proc_dir, "cmdline", &text))
        return errno;
    recipe->argv = SplitNulList(text);
    if (!ReadFileAt(proc_dir, "environ", &text))
        return errno;
    recipe->environment = SplitNulList(text);
    struct stat exe;
    if (fstatat(proc_dir, "exe", &exe, 0) != 0)
        return errno;
    recipe->exe_dev = exe.st_dev;
    recipe->exe_ino = exe.st_ino;
    recipe->exe_path = StripDeletedMark(ReadLink("exe", proc_dir), exe.st_dev, exe.st_ino);
    recipe->working_directory = ReadLink("cwd", proc_dir);
    recipe->executable = RelaunchPath(*recipe, &recipe->argv0_elsewhere);
    if (!ReadFileAt(proc_dir, "loginuid", &recipe->loginuid) && errno != ENOENT)
        return errno;
    if (!ReadFileAt(proc_dir, "status", &text))
        return errno;
    if (recipe->exe_path.empty() || recipe->working_directory.empty() ||
        !ParseStatusIds(text, &recipe->uid, &recipe->gid, &recipe->groups, &recipe->umask))
        return EINVAL;
    return 0;
}

void
CloseRecipeFiles(Recipe *recipe)
{
    for (int *fd : {&recipe->pidfd, &recipe->proc_dir, &recipe->exe_fd, &recipe->exe_dir,
                    &recipe->cwd_fd, &recipe->root_fd, &recipe->mounts_fd}) {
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
