// Pidfiles that named the old process, so that init scripts and
// start-stop-daemon still find the new one. Only files no one but root
// (and the process's own user, for the file itself) could have placed are
// read or written, and never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rm_layer.h"

namespace {

// Bounds on the scan, so that a crowded /run costs little.
const int max_depth = 2;       // /run/a/b/x.pid at the deepest
const int max_entries = 20000; // directory entries read in all
const off_t max_size = 32;

struct Scan {
    std::vector<Recipe> *recipes;
    int entries = 0;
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

static void
Consider(int dir, const std::string &path, const char *name, Scan *scan)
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
    for (Recipe &recipe : *scan->recipes)
        if (recipe.relaunch && recipe.pid == pid && (info.st_uid == 0 || info.st_uid == recipe.uid))
            recipe.pidfiles.push_back(Pidfile{path, info.st_dev, info.st_ino, newline});
}

// Takes over dir and closes it.
static void
ScanDirectory(int dir, const std::string &path, int depth, Scan *scan)
{
    DIR *listing = fdopendir(dir);
    if (listing == nullptr) {
        close(dir);
        return;
    }
    for (struct dirent *entry; scan->entries < max_entries && (entry = readdir(listing));) {
        scan->entries++;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        std::string child = path + "/" + name;
        if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            if (NamedPid(name))
                Consider(dirfd(listing), child, name, scan);
        }
        if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || depth >= max_depth)
            continue;
        int sub = openat(dirfd(listing), name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (sub >= 0 && fstat(sub, &info) == 0 && OnlyRootWrites(info))
            ScanDirectory(sub, child, depth + 1, scan);
        else if (sub >= 0)
            close(sub);
    }
    closedir(listing);
}

void
FindPidfiles(std::vector<Recipe> *recipes)
{
    Scan scan;
    scan.recipes = recipes;
    int run = open("/run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (run >= 0 && fstat(run, &info) == 0 && OnlyRootWrites(info))
        ScanDirectory(run, "/run", 0, &scan);
    else if (run >= 0)
        close(run);
}

// In place, so the file keeps its owner, mode and inode: opened without
// following a link, checked to be the file recorded and to hold the old PID
// still (else the new process wrote it), then the new PID is written
// before the rest is cut, so a reader never sees it empty.
void
RewritePidfiles(const Recipe &recipe, pid_t new_pid)
{
    for (const Pidfile &pidfile : recipe.pidfiles) {
        int fd =
            open(pidfile.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info;
        pid_t held = 0;
        bool newline = false;
        if (ReadPidfile(fd, &info, &held, &newline) && held == recipe.pid &&
            info.st_dev == pidfile.dev && info.st_ino == pidfile.ino) {
            std::string text = std::to_string(new_pid) + (pidfile.newline ? "\n" : "");
            ssize_t written = pwrite(fd, text.data(), text.size(), 0);
            if (written == static_cast<ssize_t>(text.size()) &&
                ftruncate(fd, static_cast<off_t>(text.size())) == 0)
                LogEvent("pidfile %s: PID %d is now PID %d", pidfile.path.c_str(), recipe.pid,
                         new_pid);
        }
        close(fd);
    }
}
