// Measures, in one run, against baselines measured in the same run:
//  - finding the users of one file among N idle processes, against fuser;
//  - `cyclewright QUIET PID` of a plain TCP server, against a floor program
//    that takes the server's standard output, sends SIGTERM, waits on a
//    pidfd, and forks and execs the program, by turns on the same server:
//    the whole call against the floor until the new copy runs plus that
//    copy's own time to listen (the least a call that waits for the listen
//    can take), the downtime from the old copy's close to the new copy's
//    listen, and the time until the new copy runs.
// Prints the command line, medians and ratios with their goals.
//
//   bench_restart TOOL FIND_USERS FLOOR TCP_SERVER
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "measure.h"

namespace {

double
Now()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// The server is init's child, with its standard output a pipe to this
// process: the old copy's "closed" line and the new copy's "listening"
// line arrive there in order, stamped on one clock, so each moment of a
// restart is an event, not a guess.
struct Server {
    pid_t pid = -1;
    int lines = -1;      // read end of its standard output
    std::string pending; // read, not yet a whole line
};

// One line of the server's: 'l' listening (a: T_ENTRY, b: T_LISTEN) or
// 'c' closed (a: T_CLOSE), in ns.
struct Line {
    char kind = 0;
    pid_t pid = -1;
    long long a = 0, b = 0;
};

const int call_ms = 60000; // for a restart to finish, and for the server's first line

long long
NowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

[[noreturn]] void
Fail(const char *what)
{
    std::fprintf(stderr, "bench_restart: %s\n", what);
    std::exit(1);
}

// The next whole line read so far; false when there is none yet.
bool
TakeLine(Server *server, Line *line)
{
    size_t end = server->pending.find('\n');
    if (end == std::string::npos)
        return false;
    std::string text = server->pending.substr(0, end);
    server->pending.erase(0, end + 1);
    *line = Line();
    int pid = 0;
    if (std::sscanf(text.c_str(), "listening %d %lld %lld", &pid, &line->a, &line->b) == 3)
        line->kind = 'l';
    else if (std::sscanf(text.c_str(), "closed %d %lld", &pid, &line->a) == 2)
        line->kind = 'c';
    line->pid = pid;
    return true;
}

void
ReadSome(Server *server)
{
    char buffer[512];
    ssize_t got = read(server->lines, buffer, sizeof buffer);
    if (got <= 0)
        Fail("the server's output ended");
    server->pending.append(buffer, static_cast<size_t>(got));
}

int
LeftMs(long long deadline)
{
    long long left = (deadline - NowNs()) / 1000000LL;
    return left > 0 ? static_cast<int>(left) : 0;
}

Server
Launch(const std::vector<std::string> &args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        if (fork() != 0)
            _exit(0);
        setsid();
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(null_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    waitpid(child, nullptr, 0);
    close(out[1]);
    Server started;
    started.lines = out[0];
    long long deadline = NowNs() + call_ms * 1000000LL;
    for (Line line; started.pid < 0;) {
        while (TakeLine(&started, &line))
            if (line.kind == 'l')
                started.pid = line.pid;
        struct pollfd entry = {started.lines, POLLIN, 0};
        if (started.pid < 0 && poll(&entry, 1, LeftMs(deadline)) != 1)
            Fail("the server did not listen in time");
        if (started.pid < 0)
            ReadSome(&started);
    }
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

// One restart, in ms from the spawn of the restart program: until the
// new copy runs, until it listens, and until the program exited; and the
// downtime, from the old copy's close to the new copy's listen.
struct Round {
    double runs = 0, listens = 0, exits = 0, down = 0;
};

// Watches the program's exit and the server's lines together, so that
// each is stamped when it happens, whichever comes first.
Round
TimeRestart(const std::vector<std::string> &args, Server *server)
{
    long long start = NowNs();
    pid_t child = Spawn(args);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        Fail("pidfd_open failed");
    long long deadline = start + call_ms * 1000000LL, exited = -1, closed = -1;
    Line fresh;
    while (exited < 0 || fresh.kind == 0) {
        for (Line line; fresh.kind == 0 && TakeLine(server, &line);) {
            if (line.kind == 'c' && line.pid == server->pid)
                closed = line.a;
            if (line.kind == 'l' && line.pid != server->pid)
                fresh = line;
        }
        if (exited >= 0 && fresh.kind != 0)
            break;
        struct pollfd entries[2] = {{server->lines, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (fresh.kind != 0)
            entries[0].fd = -1;
        if (exited >= 0)
            entries[1].fd = -1;
        if (poll(entries, 2, LeftMs(deadline)) <= 0)
            Fail("the restart did not finish in time");
        if (entries[1].revents != 0)
            exited = NowNs();
        if (entries[0].revents != 0)
            ReadSome(server);
    }
    close(pidfd);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_restart: %s failed\n", args[0].c_str());
        std::exit(1);
    }
    if (closed < 0)
        Fail("the old copy wrote no closed line");
    server->pid = fresh.pid;
    Round round;
    round.runs = static_cast<double>(fresh.a - start) / 1e6;
    round.listens = static_cast<double>(fresh.b - start) / 1e6;
    round.exits = static_cast<double>(exited - start) / 1e6;
    round.down = static_cast<double>(fresh.b - closed) / 1e6;
    return round;
}

// A loopback port below the ephemeral range that nothing listens on.
int
FreePort()
{
    int port = FreeLoopbackPort(20000, 30000);
    if (port == 0)
        Fail("no free loopback port");
    return port;
}

double
MedianOf(const std::vector<Round> &rounds, double Round::*field)
{
    std::vector<double> values;
    for (const Round &round : rounds)
        values.push_back(round.*field);
    return Median(values);
}

void
PrintRatio(const char *title, double goal, const char *floor_label, double floor_ms,
           const char *tool_label, double tool_ms)
{
    double ratio = tool_ms / floor_ms;
    std::printf("  %s (goal: at most %.2fx)\n", title, goal);
    std::printf("    %-58s %9.3f ms\n", floor_label, floor_ms);
    std::printf("    %-58s %9.3f ms\n", tool_label, tool_ms);
    std::printf("    cyclewright / floor: %.2fx%s\n", ratio, ratio <= goal ? "" : " (missed)");
}

void
BenchRestart(const std::string &tool, const std::string &floor_program, const std::string &server)
{
    const int rounds = 31;
    const int start_ms = 9; // the server's own start-up work
    std::string marker = "cyclewright-bench-" + std::to_string(getpid());
    std::vector<std::string> command = {server, marker, std::to_string(FreePort()),
                                        std::to_string(start_ms)};
    std::vector<Round> floor_rounds, tool_rounds;
    Server running = Launch(command);
    for (int round = 0; round < rounds; round++) {
        std::vector<std::string> floor_args = {floor_program, std::to_string(running.pid)};
        floor_args.insert(floor_args.end(), command.begin(), command.end());
        floor_rounds.push_back(TimeRestart(floor_args, &running));
        tool_rounds.push_back(TimeRestart({tool, "QUIET", std::to_string(running.pid)}, &running));
    }
    kill(running.pid, SIGKILL);
    std::printf("\nRestarting a TCP server by PID (tcp_server, %d ms start-up), restart_floor "
                "PID and cyclewright QUIET PID by turns (median of %d rounds each)\n",
                start_ms, rounds);
    // The floor's new copy runs, then takes its own time to listen: a call
    // that returns once the copy listens cannot be quicker than the sum.
    PrintRatio("a. the whole call", 1.1, "floor, until the new copy runs, plus its time to listen:",
               MedianOf(floor_rounds, &Round::listens),
               "cyclewright, from its spawn to its exit:", MedianOf(tool_rounds, &Round::exits));
    PrintRatio("b. the downtime", 1.0, "floor, from the old copy's close to the new one's listen:",
               MedianOf(floor_rounds, &Round::down),
               "cyclewright, the same:", MedianOf(tool_rounds, &Round::down));
    PrintRatio("c. until the new copy runs", 1.3, "floor, from its spawn to the new copy's main:",
               MedianOf(floor_rounds, &Round::runs),
               "cyclewright, the same:", MedianOf(tool_rounds, &Round::runs));
    std::printf("  apart: the floor exits %.3f ms after its spawn; the tool's new copy listens "
                "%.3f ms after the tool's\n",
                MedianOf(floor_rounds, &Round::exits), MedianOf(tool_rounds, &Round::listens));
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_restart TOOL FIND_USERS FLOOR TCP_SERVER\n");
        return 2;
    }
    std::printf("command:");
    for (int i = 0; i < argc; i++)
        std::printf(" %s", argv[i]);
    std::printf("\n\n");
    BenchFind(argv[2]);
    BenchRestart(argv[1], argv[3], argv[4]);
    return 0;
}
