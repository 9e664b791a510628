// The least a restart can be, as a process of its own, doing only what the
// tool cannot skip: from /proc of each target its argv, environment,
// executable and working directory, its three standard streams taken with
// pidfd_getfd, SIGTERM through the pidfd and a wait on it, then fork and
// exec of the same program with those streams in a session of its own, and
// success once the new copy accepts a connection on PORT.
//
// By path it first walks /proc once, as a call by path must, on the same
// number of threads as the tool's scan: for each process its exe link and,
// unless that decided, its maps; it takes every process whose executable or
// a mapping is FILE (device and inode), or a copy deleted at FILE's path.
//
//   restart_floor PID PORT
//   restart_floor --path FILE PORT
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "measure.h"

namespace {

const int ready_ms = 30000;     // for the new copy to accept
const int probe_pause_us = 100; // finer than the tool's first polls

struct Target {
    pid_t pid = -1;
    int pidfd = -1;
    std::string exe, cwd;
    std::vector<std::string> argv, environment;
    int streams[3] = {-1, -1, -1};
};

bool
ReadAll(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buffer[16384];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text->append(buffer, static_cast<size_t>(got));
    close(fd);
    return got == 0;
}

std::vector<std::string>
SplitNuls(const std::string &text)
{
    std::vector<std::string> items;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

bool
ReadLink(const std::string &path, std::string *target)
{
    char buffer[PATH_MAX];
    ssize_t got = readlink(path.c_str(), buffer, sizeof buffer);
    if (got <= 0)
        return false;
    target->assign(buffer, static_cast<size_t>(got));
    return true;
}

// Pinned first, so that what is read and signalled is that process.
bool
Prepare(pid_t pid, Target *target)
{
    target->pid = pid;
    target->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (target->pidfd < 0)
        return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/", text;
    if (!ReadAll(dir + "cmdline", &text))
        return false;
    target->argv = SplitNuls(text);
    if (!ReadAll(dir + "environ", &text))
        return false;
    target->environment = SplitNuls(text);
    if (target->argv.empty() || !ReadLink(dir + "exe", &target->exe) ||
        !ReadLink(dir + "cwd", &target->cwd))
        return false;
    for (int fd = 0; fd < 3; fd++) {
        target->streams[fd] = static_cast<int>(syscall(SYS_pidfd_getfd, target->pidfd, fd, 0));
        if (target->streams[fd] < 0)
            return false;
    }
    return true;
}

std::vector<char *>
Pointers(std::vector<std::string> &items)
{
    std::vector<char *> pointers;
    for (std::string &item : items)
        pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Returns once the child has reached its exec (the report pipe closes on
// it), as before.
bool
Relaunch(Target *target)
{
    std::vector<char *> argv = Pointers(target->argv);
    std::vector<char *> environment = Pointers(target->environment);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (chdir(target->cwd.c_str()) != 0)
            _exit(127);
        for (int fd = 0; fd < 3; fd++)
            dup2(target->streams[fd], fd);
        execve(target->exe.c_str(), argv.data(), environment.data());
        _exit(127);
    }
    close(report[1]);
    char byte;
    while (read(report[0], &byte, 1) > 0) {
    }
    close(report[0]);
    return child > 0;
}

// There is no event for another process's listen: connect until it takes.
bool
AwaitAccept(int port)
{
    struct sockaddr_in address = Loopback(port);
    double deadline = NowMs() + ready_ms;
    while (NowMs() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool taken =
            connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (taken)
            return true;
        usleep(probe_pause_us);
    }
    return false;
}

// What one scan by path looks for.
struct Wanted {
    dev_t dev;
    ino_t ino;
    std::string deleted; // the path as the kernel names a deleted copy
    int proc;
    pid_t self;
};

// "address perms offset major:minor inode path"
bool
MapsLineUses(std::string_view line, const Wanted &wanted)
{
    size_t at = 0;
    for (int field = 0; field < 3; field++) {
        at = line.find(' ', at);
        if (at == std::string_view::npos)
            return false;
        at++;
    }
    char *end = nullptr;
    const char *text = line.data();
    auto major = static_cast<unsigned int>(std::strtoul(text + at, &end, 16));
    if (*end != ':')
        return false;
    auto minor = static_cast<unsigned int>(std::strtoul(end + 1, &end, 16));
    unsigned long long ino = std::strtoull(end, &end, 10);
    if (ino == 0)
        return false;
    if (makedev(major, minor) == wanted.dev && ino == wanted.ino)
        return true;
    size_t path = line.find('/', static_cast<size_t>(end - text));
    return path != std::string_view::npos && line.substr(path) == wanted.deleted;
}

bool
MapsUse(int fd, const Wanted &wanted, std::vector<char> *buffer)
{
    size_t kept = 0;
    ssize_t got;
    while ((got = read(fd, buffer->data() + kept, buffer->size() - kept)) > 0) {
        char *data = buffer->data();
        size_t filled = kept + static_cast<size_t>(got), start = 0;
        for (char *end;
             (end = static_cast<char *>(std::memchr(data + start, '\n', filled - start))) !=
             nullptr;
             start = static_cast<size_t>(end - data) + 1)
            if (MapsLineUses(
                    std::string_view(data + start, static_cast<size_t>(end - data) - start),
                    wanted))
                return true;
        kept = filled - start;
        std::memmove(data, data + start, kept);
        if (kept == buffer->size())
            buffer->resize(buffer->size() * 2);
    }
    return false;
}

bool
Uses(pid_t pid, const Wanted &wanted, std::vector<char> *buffer)
{
    char name[32];
    std::snprintf(name, sizeof name, "%d/exe", static_cast<int>(pid));
    struct stat info;
    // A kernel thread or a zombie has no executable, nor maps.
    if (fstatat(wanted.proc, name, &info, 0) != 0)
        return false;
    if (info.st_dev == wanted.dev && info.st_ino == wanted.ino)
        return true;
    char link[PATH_MAX];
    ssize_t got = readlinkat(wanted.proc, name, link, sizeof link);
    if (got <= 0)
        return false;
    if (std::string_view(link, static_cast<size_t>(got)) == wanted.deleted)
        return true;
    std::snprintf(name, sizeof name, "%d/maps", static_cast<int>(pid));
    int fd = openat(wanted.proc, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool uses = MapsUse(fd, wanted, buffer);
    close(fd);
    return uses;
}

struct Scan {
    const Wanted *wanted;
    std::vector<pid_t> pids;
    std::vector<char> uses;
    std::atomic<size_t> next{0};
};

void *
ScanWorker(void *argument)
{
    Scan *scan = static_cast<Scan *>(argument);
    std::vector<char> buffer(65536);
    for (size_t i; (i = scan->next.fetch_add(1)) < scan->pids.size();)
        scan->uses[i] =
            scan->pids[i] != scan->wanted->self && Uses(scan->pids[i], *scan->wanted, &buffer);
    return nullptr;
}

size_t
UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

std::vector<pid_t>
FindUsers(const char *file)
{
    std::vector<pid_t> found;
    struct stat info;
    char canonical[PATH_MAX];
    if (stat(file, &info) != 0 || realpath(file, canonical) == nullptr)
        return found;
    Wanted wanted{info.st_dev, info.st_ino, std::string(canonical) + " (deleted)",
                  open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC), getpid()};
    DIR *proc = opendir("/proc");
    if (wanted.proc < 0 || proc == nullptr)
        return found;
    Scan scan;
    scan.wanted = &wanted;
    for (struct dirent *entry; (entry = readdir(proc)) != nullptr;)
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            scan.pids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(proc);
    scan.uses.assign(scan.pids.size(), 0);
    // As many workers as the tool's scan starts: one per usable core, and
    // none for fewer than 64 processes of its own.
    size_t wanted_threads = std::min<size_t>(scan.pids.size() / 64 + 1, UsableCores());
    std::vector<pthread_t> threads;
    for (size_t t = 1; t < wanted_threads; t++) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ScanWorker, &scan) == 0)
            threads.push_back(thread);
    }
    ScanWorker(&scan);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    close(wanted.proc);
    for (size_t i = 0; i < scan.pids.size(); i++)
        if (scan.uses[i])
            found.push_back(scan.pids[i]);
    return found;
}

} // namespace

int
main(int argc, char *argv[])
{
    bool by_path = argc == 4 && std::strcmp(argv[1], "--path") == 0;
    if (argc != 3 && !by_path)
        return 2;
    std::vector<pid_t> pids;
    if (by_path)
        pids = FindUsers(argv[2]);
    else
        pids.push_back(static_cast<pid_t>(std::atoi(argv[1])));
    int port = std::atoi(argv[argc - 1]);
    if (pids.empty() || port <= 0)
        return 1;
    std::vector<Target> targets(pids.size());
    for (size_t i = 0; i < pids.size(); i++)
        if (!Prepare(pids[i], &targets[i]))
            return 1;
    for (const Target &target : targets)
        if (syscall(SYS_pidfd_send_signal, target.pidfd, SIGTERM, nullptr, 0) != 0)
            return 1;
    for (const Target &target : targets) {
        struct pollfd entry = {target.pidfd, POLLIN, 0};
        while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    }
    for (Target &target : targets)
        if (!Relaunch(&target))
            return 1;
    return AwaitAccept(port) ? 0 : 1;
}
