// Measures, in one run, against baselines measured in the same run:
//  - finding the users of one file among N idle processes, against fuser;
//  - a whole `cyclewright QUIET PID` restart of an idle daemon, against a
//    floor of SIGTERM, a wait on a pidfd, and fork and exec of the program,
//    both as a process of their own and, for reference, done in here.
// Prints medians and ratios.
//
//   bench_restart TOOL FIND_USERS FLOOR DAEMON
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double
Now()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double
Median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Runs a program to its end with its output thrown away; returns ms.
double
TimeRun(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    double start = Now();
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = Now() - start;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return elapsed;
}

// Idle processes, each with a few descriptors of its own, like daemons.
std::vector<pid_t>
StartIdle(int count, const std::string &file, int holder)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        pid_t child = fork();
        if (child == 0) {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(1);
            open("/dev/null", O_RDONLY);
            if (i == holder)
                open(file.c_str(), O_RDONLY);
            for (;;)
                pause();
        }
        pids.push_back(child);
    }
    return pids;
}

void
StopIdle(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

void
BenchFind(const std::string &find_users)
{
    std::string file = "/tmp/cyclewright-bench-target";
    fclose(fopen(file.c_str(), "w"));
    std::printf("Finding the users of one file (median of 9 runs each)\n");
    std::printf("%10s %12s %12s %14s\n", "processes", "fuser ms", "ours ms", "fuser / ours");
    for (int count : {500, 1000, 2000}) {
        std::vector<pid_t> idle = StartIdle(count, file, count / 2);
        std::vector<double> theirs, ours;
        for (int round = 0; round < 9; round++) {
            theirs.push_back(TimeRun({"/usr/bin/fuser", file}));
            ours.push_back(TimeRun({find_users, file}));
        }
        StopIdle(idle);
        std::printf("%10d %12.2f %12.2f %13.2fx\n", count, Median(theirs), Median(ours),
                    Median(theirs) / Median(ours));
    }
    unlink(file.c_str());
}

// Starts the daemon and returns once it has exec'd.
pid_t
Launch(const std::string &daemon, const std::string &marker)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(daemon.c_str(), daemon.c_str(), marker.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(report[1]);
    char byte;
    while (read(report[0], &byte, 1) > 0) {
    }
    close(report[0]);
    return child;
}

void
StopAndWait(pid_t pid)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        std::fprintf(stderr, "no process %d to stop\n", static_cast<int>(pid));
        std::exit(1);
    }
    syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    struct pollfd entry = {pidfd, POLLIN, 0};
    poll(&entry, 1, -1);
    close(pidfd);
}

// The live process whose last argument is the marker.
pid_t
FindMarked(const std::string &marker)
{
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        std::string dir = std::string("/proc/") + entry->d_name;
        FILE *file = fopen((dir + "/cmdline").c_str(), "r");
        if (file == nullptr)
            continue;
        char buffer[4096];
        size_t length = fread(buffer, 1, sizeof buffer, file);
        fclose(file);
        std::string cmdline(buffer, length);
        std::string tail = std::string("\0", 1) + marker + std::string("\0", 1);
        if (cmdline.size() >= tail.size() &&
            cmdline.compare(cmdline.size() - tail.size(), tail.size(), tail) == 0)
            found = std::atoi(entry->d_name);
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Whoever restarted it, the daemon must be back as a new process.
pid_t
Returned(pid_t old, const std::string &marker)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pid_t pid = FindMarked(marker);
    if (pid <= 0 || pid == old) {
        std::fprintf(stderr, "the daemon did not come back\n");
        std::exit(1);
    }
    return pid;
}

void
BenchRestart(const std::string &tool, const std::string &floor_program, const std::string &daemon)
{
    std::string marker = "cyclewright-bench-" + std::to_string(getpid());
    const int rounds = 41;
    std::vector<double> in_here, floor, whole;
    pid_t pid = Launch(daemon, marker);
    for (int round = 0; round < rounds; round++) {
        double start = Now();
        StopAndWait(pid);
        waitpid(pid, nullptr, WNOHANG);
        pid = Launch(daemon, marker);
        in_here.push_back(Now() - start);

        floor.push_back(TimeRun({floor_program, std::to_string(pid), daemon, marker}));
        pid = Returned(pid, marker);

        whole.push_back(TimeRun({tool, "QUIET", std::to_string(pid)}));
        pid = Returned(pid, marker);
    }
    kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::printf("\nRestarting an idle daemon by PID (median of %d rounds)\n", rounds);
    std::printf("  floor done in this process:               %.3f ms\n", Median(in_here));
    std::printf("  floor as a process (restart_floor PID):   %.3f ms\n", Median(floor));
    std::printf("  cyclewright QUIET PID, whole process:     %.3f ms\n", Median(whole));
    std::printf("  cyclewright / floor as a process: %.2fx (goal: at most 1.30x)\n",
                Median(whole) / Median(floor));
    std::printf("  cyclewright / floor in this process: %.2fx\n", Median(whole) / Median(in_here));
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_restart TOOL FIND_USERS FLOOR DAEMON\n");
        return 2;
    }
    // Relaunched daemons come back to this process, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    BenchFind(argv[2]);
    BenchRestart(argv[1], argv[3], argv[4]);
    return 0;
}
