// Measures, in one run, against baselines measured in the same run:
//  - finding the users of one file among N idle processes, against fuser;
//  - a whole `cyclewright QUIET PID` restart of an idle daemon, against a
//    floor program that takes the daemon's standard output, sends SIGTERM,
//    waits on a pidfd, and forks and execs the program: the time until the
//    new copy runs, and the whole call, whose settle time is shown apart.
// Prints medians and ratios.
//
//   bench_restart TOOL FIND_USERS FLOOR DAEMON
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// A daemon is init's child, with its standard output a pipe to this
// process: a copy that comes back writes its "started PID" line there, so
// the moment it runs is an event, not a guess.
struct Daemon {
    pid_t pid = -1;
    int lines = -1; // read end of its standard output
};

// The PID in the next "started PID" line, reading up to that line.
pid_t
NextStarted(int lines)
{
    std::string line;
    char byte;
    while (read(lines, &byte, 1) == 1) {
        if (byte != '\n') {
            line += byte;
            continue;
        }
        if (line.compare(0, 8, "started ") == 0)
            return std::atoi(line.c_str() + 8);
        line.clear();
    }
    std::fprintf(stderr, "the daemon's output ended\n");
    std::exit(1);
}

Daemon
Launch(const std::string &daemon, const std::string &marker)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        if (fork() != 0)
            _exit(0);
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(null_fd, 2);
        execl(daemon.c_str(), daemon.c_str(), marker.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    waitpid(child, nullptr, 0);
    close(out[1]);
    Daemon started;
    started.lines = out[0];
    started.pid = NextStarted(out[0]);
    return started;
}

pid_t
Spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

void
Reap(pid_t child, const char *what)
{
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// One restart by the program: until the new copy runs, and until the
// program itself has returned.
void
TimeRestart(const std::vector<std::string> &args, Daemon *daemon, std::vector<double> *runs,
            std::vector<double> *returns)
{
    double start = Now();
    pid_t child = Spawn(args);
    pid_t fresh = NextStarted(daemon->lines);
    runs->push_back(Now() - start);
    Reap(child, args[0].c_str());
    returns->push_back(Now() - start);
    if (fresh == daemon->pid) {
        std::fprintf(stderr, "the daemon did not come back\n");
        std::exit(1);
    }
    daemon->pid = fresh;
}

void
BenchRestart(const std::string &tool, const std::string &floor_program, const std::string &daemon)
{
    std::string marker = "cyclewright-bench-" + std::to_string(getpid());
    const int rounds = 31;
    std::vector<double> floor_runs, floor_returns, tool_runs, tool_returns;
    Daemon running = Launch(daemon, marker);
    for (int round = 0; round < rounds; round++) {
        TimeRestart({floor_program, std::to_string(running.pid), daemon, marker}, &running,
                    &floor_runs, &floor_returns);
        TimeRestart({tool, "QUIET", std::to_string(running.pid)}, &running, &tool_runs,
                    &tool_returns);
    }
    kill(running.pid, SIGKILL);
    std::printf("\nRestarting an idle daemon by PID (median of %d rounds)\n", rounds);
    std::printf("  until the new copy runs:\n");
    std::printf("    floor (restart_floor PID):          %8.3f ms\n", Median(floor_runs));
    std::printf("    cyclewright QUIET PID:              %8.3f ms\n", Median(tool_runs));
    std::printf("    cyclewright / floor: %.2fx (goal: at most 1.30x)\n",
                Median(tool_runs) / Median(floor_runs));
    std::printf("  the whole call, until the program returns:\n");
    std::printf("    floor:                              %8.3f ms\n", Median(floor_returns));
    std::printf("    cyclewright, with its 500 ms settle: %8.3f ms\n", Median(tool_returns));
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_restart TOOL FIND_USERS FLOOR DAEMON\n");
        return 2;
    }
    BenchFind(argv[2]);
    BenchRestart(argv[1], argv[3], argv[4]);
    return 0;
}
