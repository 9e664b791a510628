// Finding the processes that use a registered file or are a registered
// process. Reading /proc is nearly all the kernel's work per process, so
// the scan runs on one worker thread per core.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "proc.h"
#include "rm_layer.h"

namespace {

struct FileTarget {
    std::string canonical; // where the kernel's links would say it is
    bool exists;
    dev_t dev;
    ino_t ino;
};

struct ProcessTarget {
    pid_t pid;
    FILETIME start;
};

} // namespace

// Fields: address perms offset dev inode path, with dev as hex major:minor.
// Parsed by hand: on a scan this runs for every mapping of every process.
static bool
ParseHex(std::string_view *text, char stop, unsigned long long *value)
{
    size_t i = 0;
    *value = 0;
    for (; i < text->size() && std::isxdigit(static_cast<unsigned char>((*text)[i])); i++) {
        char c = (*text)[i];
        unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        *value = *value * 16 + digit;
    }
    if (i == 0 || i >= text->size() || (*text)[i] != stop)
        return false;
    text->remove_prefix(i + 1);
    return true;
}

static bool
SkipField(std::string_view *text)
{
    size_t space = text->find(' ');
    if (space == std::string_view::npos)
        return false;
    text->remove_prefix(space + 1);
    return true;
}

bool
ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path)
{
    unsigned long long major = 0, minor = 0, inode = 0;
    for (int field = 0; field < 3; field++) // address, perms, offset
        if (!SkipField(&line))
            return false;
    if (!ParseHex(&line, ':', &major) || !ParseHex(&line, ' ', &minor))
        return false;
    size_t i = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        inode = inode * 10 + unsigned(line[i] - '0');
    if (i == 0)
        return false;
    line.remove_prefix(i);
    size_t start = line.find_first_not_of(' ');
    *path = start == std::string_view::npos ? std::string_view() : line.substr(start);
    *dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    *ino = static_cast<ino_t>(inode);
    return true;
}

static std::string
LexicalAbsolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

// A missing file can still be the deleted executable of a running process,
// so it is kept with the path where it was.
static FileTarget
ResolveFile(const std::string &path)
{
    FileTarget file{LexicalAbsolute(path), false, 0, 0};
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr)
        file.canonical = resolved;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        file.exists = true;
        file.dev = info.st_dev;
        file.ino = info.st_ino;
    }
    return file;
}

static bool
SameFile(const struct stat &info, const FileTarget &file)
{
    return file.exists && info.st_dev == file.dev && info.st_ino == file.ino;
}

enum class ExeMatch { Yes, No, Unreadable };

// Only a deleted executable (no links left) can be one that was replaced at
// the target's path, so only then is the link's text read.
static ExeMatch
ExecutableIs(int proc_dir, const FileTarget &file)
{
    struct stat info;
    if (fstatat(proc_dir, "exe", &info, 0) != 0)
        return ExeMatch::Unreadable;
    if (SameFile(info, file))
        return ExeMatch::Yes;
    if (info.st_nlink != 0)
        return ExeMatch::No;
    bool deleted = false;
    std::string link = StripDeleted(ReadLink("exe", proc_dir), info.st_nlink, &deleted);
    return !link.empty() && link == file.canonical ? ExeMatch::Yes : ExeMatch::No;
}

// Read in large blocks and parsed in place: the kernel's formatting of the
// maps is the cost, and stdio would add a copy per line.
static bool
MapsFile(int proc_dir, const FileTarget &file)
{
    int fd = openat(proc_dir, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string pending;
    char buffer[65536];
    bool found = false;
    ssize_t got;
    while (!found && (got = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; !found && (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            dev_t dev;
            ino_t ino;
            std::string_view path;
            std::string_view line(pending.data() + start, end - start);
            if (ParseMapsLine(line, &dev, &ino, &path) && ino != 0)
                found =
                    (file.exists && dev == file.dev && ino == file.ino) || path == file.canonical;
        }
        pending.erase(0, start);
    }
    close(fd);
    return found;
}

static bool
HoldsOpen(int proc_dir, const FileTarget &file)
{
    if (!file.exists)
        return false;
    int fd_dir = openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0)
        return false;
    DIR *entries = fdopendir(fd_dir);
    if (entries == nullptr) {
        close(fd_dir);
        return false;
    }
    bool found = false;
    struct dirent *entry;
    while (!found && (entry = readdir(entries)) != nullptr) {
        struct stat info;
        if (entry->d_name[0] != '.' && fstatat(fd_dir, entry->d_name, &info, 0) == 0)
            found = SameFile(info, file);
    }
    closedir(entries);
    return found;
}

// A process whose executable cannot be read is a kernel thread, a zombie,
// or not the caller's to inspect: its maps and descriptors are closed too.
static bool
UsesAnyFile(int proc_dir, const std::vector<FileTarget> &files)
{
    for (const FileTarget &file : files) {
        ExeMatch exe = ExecutableIs(proc_dir, file);
        if (exe == ExeMatch::Unreadable)
            return false;
        if (exe == ExeMatch::Yes || MapsFile(proc_dir, file) || HoldsOpen(proc_dir, file))
            return true;
    }
    return false;
}

static bool
IsTargetProcess(pid_t pid, const ProcStat &stat, const std::vector<ProcessTarget> &processes)
{
    for (const ProcessTarget &process : processes) {
        if (process.pid != pid)
            continue;
        FILETIME start = ProcessStartTime(stat);
        if (start.dwLowDateTime == process.start.dwLowDateTime &&
            start.dwHighDateTime == process.start.dwHighDateTime)
            return true;
    }
    return false;
}

// Zombies and kernel threads are never affected. Their stat line is read
// only for a process that matched, as reading it costs as much as a check.
static bool
IsAffected(pid_t pid, const std::vector<FileTarget> &files,
           const std::vector<ProcessTarget> &processes, FILETIME *start)
{
    bool uses = false;
    if (!files.empty()) {
        int proc_dir =
            open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc_dir < 0)
            return false;
        uses = UsesAnyFile(proc_dir, files);
        close(proc_dir);
    }
    bool named = std::any_of(processes.begin(), processes.end(),
                             [pid](const ProcessTarget &process) { return process.pid == pid; });
    if (!uses && !named)
        return false;
    const unsigned kernel_thread = 0x00200000; // PF_KTHREAD
    ProcStat stat;
    if (!ReadProcStat(pid, &stat) || stat.state == 'Z' || (stat.flags & kernel_thread) != 0)
        return false;
    *start = ProcessStartTime(stat);
    return uses || IsTargetProcess(pid, stat, processes);
}

// The cores this process may run on, which a container or taskset may make
// fewer than the machine has.
static size_t
UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

struct Scan {
    const std::vector<pid_t> *pids;
    const std::vector<FileTarget> *files;
    const std::vector<ProcessTarget> *processes;
    pid_t self;
    std::vector<char> affected;
    std::vector<FILETIME> starts;
    std::atomic<size_t> next;
};

static void *
ScanWorker(void *argument)
{
    Scan *scan = static_cast<Scan *>(argument);
    const std::vector<pid_t> &pids = *scan->pids;
    for (size_t i; (i = scan->next.fetch_add(1)) < pids.size();)
        scan->affected[i] =
            pids[i] != scan->self &&
            IsAffected(pids[i], *scan->files, *scan->processes, &scan->starts[i]);
    return nullptr;
}

static std::vector<pid_t>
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
        if (*end == '\0' && pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::vector<Found>
FindAffected(const RmTargets &targets)
{
    std::vector<FileTarget> files;
    for (const std::string &path : targets.files)
        files.push_back(ResolveFile(path));
    std::vector<ProcessTarget> processes;
    for (const RM_UNIQUE_PROCESS &process : targets.processes)
        processes.push_back({static_cast<pid_t>(process.dwProcessId), process.ProcessStartTime});

    // Processes alone need no scan: their PIDs are known.
    std::vector<pid_t> pids;
    if (files.empty()) {
        for (const ProcessTarget &process : processes)
            pids.push_back(process.pid);
    } else {
        pids = ListProcesses();
    }
    Scan scan{&pids,
              &files,
              &processes,
              getpid(),
              std::vector<char>(pids.size(), 0),
              std::vector<FILETIME>(pids.size(), FILETIME{0, 0}),
              {0}};
    size_t wanted = std::min<size_t>(pids.size() / 64 + 1, UsableCores());
    // A worker that cannot be started leaves its share to the others.
    std::vector<pthread_t> threads;
    for (size_t t = 1; t < wanted; t++) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ScanWorker, &scan) == 0)
            threads.push_back(thread);
    }
    ScanWorker(&scan);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    const std::vector<char> &affected = scan.affected;

    std::vector<Found> found;
    for (size_t i = 0; i < pids.size(); i++)
        if (affected[i])
            found.push_back({pids[i], scan.starts[i]});
    auto by_pid = [](const Found &a, const Found &b) { return a.pid < b.pid; };
    auto same_pid = [](const Found &a, const Found &b) { return a.pid == b.pid; };
    std::sort(found.begin(), found.end(), by_pid);
    found.erase(std::unique(found.begin(), found.end(), same_pid), found.end());
    return found;
}
