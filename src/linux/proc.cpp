#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"

// The command name may hold spaces and parentheses, so fields are counted
// from the last ')'.
bool
ParseStatLine(const std::string &line, ProcStat *stat)
{
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    char state = 0;
    int ppid = 0, session = 0, tty = 0;
    unsigned flags = 0;
    unsigned long long start = 0;
    // Fields 3 to 22: state ppid pgrp session tty_nr tpgid flags minflt
    // cminflt majflt cmajflt utime stime cutime cstime priority nice
    // num_threads itrealvalue starttime.
    int matched = std::sscanf(line.c_str() + close + 1,
                              " %c %d %*d %d %d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                              "%*d %*d %llu",
                              &state, &ppid, &session, &tty, &flags, &start);
    // Suppressed fields (%*d, %*u) are not counted, so a whole line gives 6. A short line returns
    // here before *stat is touched.
    if (matched != 6)
        return false;
    stat->state = state;
    stat->ppid = ppid;
    stat->session = session;
    stat->tty_nr = tty;
    stat->flags = flags;
    stat->start_time = start;
    return true;
}

bool
ParseBootTime(const std::string &proc_stat, uint64_t *boot_seconds)
{
    // The leading newline ties the match to the start of a line; the 7 added below is the length
    // of this search string.
    size_t at = proc_stat.find("\nbtime ");
    if (at == std::string::npos)
        return false;
    char *end = nullptr;
    unsigned long long value = std::strtoull(proc_stat.c_str() + at + 7, &end, 10);
    // No digits were consumed, so there is no number to report and *boot_seconds stays as it was.
    if (end == proc_stat.c_str() + at + 7)
        return false;
    *boot_seconds = value;
    return true;
}

FILETIME
ToFileTime(uint64_t boot_seconds, uint64_t start_ticks, long ticks_per_second)
{
    const uint64_t seconds_1601_to_1970 = 11644473600u;
    const uint64_t units_per_second = 10000000u;
    uint64_t ticks = static_cast<uint64_t>(ticks_per_second);
    // Whole seconds and leftover ticks are scaled apart, which keeps the products small and the
    // fraction exact. At 100 ticks per second, 250 ticks give 2 * 10000000 plus 50 * 10000000 /
    // 100, together 25000000 units. ticks_per_second must be positive, as it is the divisor.
    uint64_t units = (boot_seconds + seconds_1601_to_1970) * units_per_second +
                     start_ticks / ticks * units_per_second +
                     start_ticks % ticks * units_per_second / ticks;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(units);
    time.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return time;
}

bool
ReadFile(const std::string &path, std::string *contents)
{
    return ReadFileAt(AT_FDCWD, path, contents);
}

bool
ReadFileAt(int dir, const std::string &name, std::string *contents)
{
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Cleared only once the file is open, so a failed open leaves the caller's text alone, while a
    // failed read leaves the part read so far.
    contents->clear();
    char buffer[4096];
    ssize_t got;
    // Reads until end of file instead of asking for the size, since /proc files report a size of
    // 0.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        contents->append(buffer, static_cast<size_t>(got));
    // close() may overwrite errno, and callers look at the one read() left.
    int error = errno;
    close(fd);
    errno = error;
    return got == 0;
}

std::string
ReadLink(const std::string &path, int dir)
{
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(dir, path.c_str(), buffer, sizeof buffer);
    // readlinkat adds no terminating NUL, so the string is built from the returned length.
    return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

std::vector<pid_t>
ListProcesses()
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    struct dirent *entry;
    while ((entry = readdir(proc)) != nullptr) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers to the last character count: "self" stops strtol at its
        // first letter, while "412" is consumed whole.
        if (*end == '\0' && pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

bool
AnyDescriptor(int proc_dir, const std::function<bool(int fd_dir, const char *name)> &test)
{
    int fds = openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the stream owns fds, and closedir below closes both; only when fdopendir fails
    // must fds be closed by hand.
    DIR *listing = fds < 0 ? nullptr : fdopendir(fds);
    if (listing == nullptr) {
        if (fds >= 0)
            close(fds);
        return false;
    }
    bool found = false;
    // Stops at the first entry that passes. The folder descriptor given to the test is valid only
    // during the call.
    for (struct dirent *entry; !found && (entry = readdir(listing)) != nullptr;)
        found = entry->d_name[0] != '.' && test(fds, entry->d_name);
    closedir(listing);
    return found;
}

bool
ReadProcStat(pid_t pid, ProcStat *stat)
{
    std::string line;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &line))
        return false;
    if (!ParseStatLine(line, stat)) {
        // A parse failure sets no errno of its own, so one is set here for callers that map it to
        // a Windows error.
        errno = EINVAL;
        return false;
    }
    return true;
}

uint64_t
BootTime()
{
    // The initializer runs once, even with several threads. The kernel's btime can shift when the
    // wall clock is set, which would move every start time computed later. If the read fails, 0 is
    // kept for the rest of the run.
    static const uint64_t boot_seconds = [] {
        std::string text;
        uint64_t seconds = 0;
        if (ReadFile("/proc/stat", &text))
            ParseBootTime(text, &seconds);
        return seconds;
    }();
    return boot_seconds;
}

FILETIME
ProcessStartTime(const ProcStat &stat)
{
    return ToFileTime(BootTime(), stat.start_time, sysconf(_SC_CLK_TCK));
}

FILETIME
BootTimeNow()
{
    struct timespec now;
    // CLOCK_BOOTTIME counts time spent suspended, as the start times in stat do.
    clock_gettime(CLOCK_BOOTTIME, &now);
    long hz = sysconf(_SC_CLK_TCK);
    // Rounds down to a whole tick. At 100 Hz a tick is 10000000 ns, so 12.25 s becomes 1200 + 25 =
    // 1225 ticks.
    uint64_t ticks = static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(hz) +
                     static_cast<uint64_t>(now.tv_nsec) / (1000000000u / static_cast<uint64_t>(hz));
    return ToFileTime(BootTime(), ticks, hz);
}

pid_t
LastPid()
{
    std::string text;
    if (!ReadFile("/proc/sys/kernel/ns_last_pid", &text))
        return 0;
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

int
PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd polls readable once its process has exited.
bool
PidfdAlive(int pidfd)
{
    struct pollfd entry = {pidfd, POLLIN, 0};
    // With a timeout of 0 this does not wait. Only a result of 0, nothing to report, counts as
    // alive; an error from poll does not.
    return poll(&entry, 1, 0) == 0;
}

PinnedProcess
PinProcessDir(pid_t pid)
{
    PinnedProcess process;
    process.pid = pid;
    process.pidfd = PidfdOpen(pid);
    if (process.pidfd >= 0)
        process.dir =
            open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return process;
}

bool
StillAlive(const PinnedProcess &process)
{
    return process.dir >= 0 && PidfdAlive(process.pidfd);
}

void
Unpin(PinnedProcess *process)
{
    for (int fd : {process->pidfd, process->dir})
        if (fd >= 0)
            close(fd);
    *process = PinnedProcess();
}

DWORD
WindowsErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    // A PID that does not exist is an invalid parameter on Windows too, as OpenProcess reports it.
    case ESRCH:
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSYS: // a kernel (or valgrind) without pidfd_open
        return ERROR_CALL_NOT_IMPLEMENTED;
    // Takes in 0 as well, so the result is never ERROR_SUCCESS.
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool
ReadStatAt(int dir, ProcStat *stat, std::string *text)
{
    std::string own;
    // Both cases share one path: without a caller's buffer, the local string holds the line for
    // the length of the call.
    std::string *line = text != nullptr ? text : &own;
    return ReadFileAt(dir, "stat", line) && ParseStatLine(*line, stat);
}

int
OpenLiveThread(int proc_dir, ProcStat *stat, std::string *text)
{
    int tasks = openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = tasks < 0 ? nullptr : fdopendir(tasks);
    if (listing == nullptr) {
        if (tasks >= 0)
            close(tasks);
        return -1;
    }
    // Ends at the first thread whose state is neither Z nor X. Its descriptor stays open for the
    // caller, and those of rejected threads are closed. After -1, *stat and *text may still hold
    // what a rejected thread left there.
    int live = -1;
    for (struct dirent *entry; live < 0 && (entry = readdir(listing)) != nullptr;) {
        if (entry->d_name[0] == '.')
            continue;
        int task = openat(tasks, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (task >= 0 && ReadStatAt(task, stat, text) && stat->state != 'Z' && stat->state != 'X')
            live = task;
        else if (task >= 0)
            close(task);
    }
    closedir(listing);
    return live;
}

uint64_t
FileTimeValue(const FILETIME &time)
{
    // Widened before the shift, since a 32-bit value cannot be shifted by 32. High 1 and low 5
    // give 4294967301.
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

bool
SameStart(const FILETIME &a, const FILETIME &b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

std::string
ExecutableOf(pid_t pid)
{
    std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
    return exe.empty() ? "?" : exe;
}

// Every piece between separators, empty ones included; no stream, so the
// tool does not pay for locale set-up at start.
std::vector<std::string>
Split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    // The rest after the last separator is added even when empty, so the result has at least one
    // piece: "a," gives "a" and "".
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string>
SplitNulList(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    // Unlike Split, a final NUL ends the last item and opens no empty one: "a\0\0b\0" gives "a",
    // "" and "b". Empty text gives no items.
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        // A last string without its NUL is kept. start then passes the end of the text and the
        // loop stops.
        if (end == std::string::npos)
            end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}
