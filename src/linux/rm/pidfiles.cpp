// Pidfiles that named the old process, so that init scripts and
// start-stop-daemon still find the new one. Only files no one but root
// (and the process's own user, for the file itself) could have placed are
// read or written, and never through a link.
#include "pidfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"

namespace {

// Bounds on the scan, so that a crowded /run costs little and one crowded
// folder hides nothing elsewhere: folders are read breadth first, each only
// so far.
const int max_depth = 2;         // /run/a/b/x.pid at the deepest
const int max_directories = 128; // folders read in all
const int max_entries_per_dir = 4096;
const off_t max_size = 32;

struct Folder {
    int fd; // open until the folder is read
    std::string path;
    int depth;
};

} // namespace

static bool
OnlyRootWrites(const struct stat &dir)
{
    return S_ISDIR(dir.st_mode) && dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static bool
NamedPid(const char *name)
{
    size_t length = std::strlen(name);
    return length > 4 && std::strcmp(name + length - 4, ".pid") == 0;
}

// "PID" or "PID\n", nothing else.
static bool
ParsePid(const char *text, ssize_t length, pid_t *pid, bool *newline)
{
    *newline = length > 0 && text[length - 1] == '\n';
    ssize_t digits = *newline ? length - 1 : length;
    if (digits < 1 || digits > 10 || text[0] == '0')
        return false;
    long value = 0;
    for (ssize_t i = 0; i < digits; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    *pid = static_cast<pid_t>(value);
    return value <= 0x7fffffff;
}

// The file's PID when it is a small regular file, opened without following
// a link and without blocking on anything that is not a file.
static bool
ReadPidfile(int fd, struct stat *info, pid_t *pid, bool *newline)
{
    char text[max_size + 1];
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || info->st_size > max_size)
        return false;
    ssize_t got = pread(fd, text, max_size + 1, 0);
    return got > 0 && got <= max_size && ParsePid(text, got, pid, newline);
}

// The earliest mtime, in whole seconds since 1970, that a file the process
// wrote itself can have. Its start time is the boot time's whole seconds
// plus clock ticks, both rounded down, so never later than the real start;
// a file's times come from a clock that may lag a tick behind, and some
// file systems keep whole seconds only.
static time_t
EarliestWrite(const FILETIME &start)
{
    const uint64_t units_per_second = 10000000u;
    const uint64_t units_1601_to_1970 = 11644473600u * units_per_second;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    uint64_t tick = ticks_per_second > 0
                        ? units_per_second / static_cast<uint64_t>(ticks_per_second)
                        : units_per_second;
    uint64_t units = FileTimeValue(start);
    if (units < units_1601_to_1970 + tick)
        return 0;
    return static_cast<time_t>((units - units_1601_to_1970 - tick) / units_per_second);
}

// A file left by a process that had the PID before names someone else now.
static bool
WrittenSince(const struct stat &info, time_t not_before)
{
    return info.st_mtim.tv_sec >= not_before;
}

static void
Consider(int dir, const std::string &path, const char *name, std::vector<Recipe> *recipes)
{
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info;
    pid_t pid = 0;
    bool newline = false;
    bool read = ReadPidfile(fd, &info, &pid, &newline);
    close(fd);
    if (!read)
        return;
    for (Recipe &recipe : *recipes) {
        if (!recipe.relaunch || recipe.pid != pid ||
            (info.st_uid != 0 && info.st_uid != recipe.uid))
            continue;
        time_t not_before = EarliestWrite(recipe.start);
        if (WrittenSince(info, not_before))
            recipe.pidfiles.push_back(Pidfile{path, info.st_dev, info.st_ino, newline, not_before});
        else
            LogInfo("pidfile %s: PID %d, written before that process started: left as it is",
                    path.c_str(), pid);
    }
}

// Reads one folder: its pidfiles are considered, its subfolders that only
// root may write are queued. Closes the folder.
static void
ReadFolder(const Folder &folder, std::vector<Recipe> *recipes, std::vector<Folder> *queue)
{
    DIR *listing = fdopendir(folder.fd);
    if (listing == nullptr) {
        close(folder.fd);
        return;
    }
    int entries = 0;
    for (struct dirent *entry; entries < max_entries_per_dir && (entry = readdir(listing));) {
        entries++;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        bool maybe_file = entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN;
        bool maybe_dir = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
        if (maybe_file && NamedPid(name))
            Consider(dirfd(listing), folder.path + "/" + name, name, recipes);
        if (!maybe_dir || folder.depth >= max_depth ||
            queue->size() >= static_cast<size_t>(max_directories))
            continue;
        int sub = openat(dirfd(listing), name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (sub >= 0 && fstat(sub, &info) == 0 && OnlyRootWrites(info))
            queue->push_back(Folder{sub, folder.path + "/" + name, folder.depth + 1});
        else if (sub >= 0)
            close(sub);
    }
    closedir(listing);
}

void
FindPidfiles(std::vector<Recipe> *recipes)
{
    // A rescan that found nothing new has nothing to look for.
    if (std::none_of(recipes->begin(), recipes->end(),
                     [](const Recipe &recipe) { return recipe.relaunch; }))
        return;
    int run = open("/run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (run < 0 || fstat(run, &info) != 0 || !OnlyRootWrites(info)) {
        if (run >= 0)
            close(run);
        return;
    }
    std::vector<Folder> queue = {Folder{run, "/run", 0}};
    for (size_t next = 0; next < queue.size(); next++) {
        Folder folder = queue[next]; // the queue grows while it is read
        ReadFolder(folder, recipes, &queue);
    }
}

// The file recorded, still holding the old PID and no older than the old
// process; fd open for reading and writing, or -1.
static int
OpenStillOld(const Recipe &recipe, const Pidfile &pidfile)
{
    int fd = open(pidfile.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    pid_t held = 0;
    bool newline = false;
    if (ReadPidfile(fd, &info, &held, &newline) && held == recipe.pid &&
        info.st_dev == pidfile.dev && info.st_ino == pidfile.ino &&
        WrittenSince(info, pidfile.not_before))
        return fd;
    close(fd);
    return -1;
}

bool
PidfilesStillOld(const Recipe &recipe)
{
    for (const Pidfile &pidfile : recipe.pidfiles) {
        int fd = OpenStillOld(recipe, pidfile);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

// In place, so the file keeps its owner, mode and inode: opened without
// following a link, checked to be the file recorded, to hold the old PID
// still (else the new process wrote it) and to be no older than the old
// process still (its time set back since the check), then the new PID is
// written before the rest is cut, so a reader never sees it empty.
void
RewritePidfiles(const Recipe &recipe, pid_t new_pid)
{
    for (const Pidfile &pidfile : recipe.pidfiles) {
        int fd = OpenStillOld(recipe, pidfile);
        if (fd < 0)
            continue;
        std::string text = std::to_string(new_pid) + (pidfile.newline ? "\n" : "");
        ssize_t written = pwrite(fd, text.data(), text.size(), 0);
        if (written == static_cast<ssize_t>(text.size()) &&
            ftruncate(fd, static_cast<off_t>(text.size())) == 0)
            LogInfo("pidfile %s: PID %d is now PID %d", pidfile.path.c_str(), recipe.pid, new_pid);
        close(fd);
    }
}
