// Measures, in one run, against baselines measured in the same run:
//  - finding the users of one file among N idle processes, against fuser;
//  - `cyclewright QUIET PID` of a plain TCP server, against restart_floor
//    by PID, by turns on the same server: the whole call against the floor
//    until the new copy runs plus that copy's own time to listen (the least
//    a call that waits for the listen can take), the downtime from the old
//    copy's close to the new copy's listen, and the time until the new copy
//    runs;
//  - `cyclewright QUIET PATH` of a private copy of that server, against
//    restart_floor by path, among the machine's processes alone and with
//    2,000 idle ones more: the downtime, and the whole call against the
//    floor's, which also ends once the new copy accepts.
// Each for a server with 9 ms of start-up work before it listens and for
// one with none, on a loopback port below the ephemeral range.
// Prints the command line, medians and ratios with their goals.
//
//   bench_restart TOOL FIND_USERS FLOOR TCP_SERVER
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "measure.h"

namespace {

// What the bench leaves behind unless it is undone: the running server,
// the file whose users are found, the private copy of the server and its
// folder, and the idle processes. The idle ones also die with the bench by
// themselves, however it ends.
volatile pid_t server_pid = -1;
const char find_path[] = "/tmp/cyclewright-bench-target";
volatile sig_atomic_t find_made = 0;
char copy_path[PATH_MAX];
char folder_path[PATH_MAX];
std::vector<pid_t> idle_pids;

void
StopIdle()
{
    for (pid_t pid : idle_pids)
        kill(pid, SIGKILL);
    for (pid_t pid : idle_pids)
        waitpid(pid, nullptr, 0);
    idle_pids.clear();
}

void
CleanUp()
{
    if (server_pid > 0)
        kill(server_pid, SIGKILL);
    server_pid = -1;
    StopIdle();
    if (find_made)
        unlink(find_path);
    find_made = 0;
    if (copy_path[0] != '\0')
        unlink(copy_path);
    if (folder_path[0] != '\0')
        rmdir(folder_path);
    copy_path[0] = folder_path[0] = '\0';
}

// Only calls that are safe in a handler.
void
OnSignal(int signal_number)
{
    if (server_pid > 0)
        kill(server_pid, SIGKILL);
    if (find_made)
        unlink(find_path);
    if (copy_path[0] != '\0')
        unlink(copy_path);
    if (folder_path[0] != '\0')
        rmdir(folder_path);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

[[noreturn]] void
Fail(const std::string &what)
{
    std::fprintf(stderr, "bench_restart: %s\n", what.c_str());
    CleanUp();
    std::exit(1);
}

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
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
        Fail(args[0] + " failed");
    return elapsed;
}

// Idle processes, each with a few descriptors of its own, like daemons;
// one of them holds FILE open when HOLDER is its index.
void
StartIdle(int count, const std::string &file, int holder)
{
    pid_t parent = getpid();
    for (int i = 0; i < count; i++) {
        pid_t child = fork();
        if (child < 0)
            Fail("could not start " + std::to_string(count) + " idle processes");
        if (child == 0) {
            for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                signal(signal_number, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            int fds[2];
            if (pipe(fds) != 0)
                _exit(1);
            open("/dev/null", O_RDONLY);
            if (i == holder)
                open(file.c_str(), O_RDONLY);
            for (;;)
                pause();
        }
        idle_pids.push_back(child);
    }
}

int
CountProcesses()
{
    int count = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    for (struct dirent *entry; (entry = readdir(proc)) != nullptr;)
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            count++;
    closedir(proc);
    return count;
}

void
BenchFind(const std::string &find_users)
{
    std::string file = find_path;
    find_made = 1;
    FILE *made = fopen(file.c_str(), "w");
    if (made == nullptr)
        Fail("cannot create " + file);
    fclose(made);
    std::printf("Finding the users of one file (median of 9 runs each)\n");
    std::printf("%10s %12s %12s %14s\n", "processes", "fuser ms", "ours ms", "fuser / ours");
    for (int count : {500, 1000, 2000}) {
        StartIdle(count, file, count / 2);
        std::vector<double> theirs, ours;
        for (int round = 0; round < 9; round++) {
            theirs.push_back(TimeRun({"/usr/bin/fuser", file}));
            ours.push_back(TimeRun({find_users, file}));
        }
        StopIdle();
        std::printf("%10d %12.2f %12.2f %13.2fx\n", count, Median(theirs), Median(ours),
                    Median(theirs) / Median(ours));
    }
    unlink(file.c_str());
    find_made = 0;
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
        Fail("pipe failed");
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
    server_pid = started.pid;
    return started;
}

void
Stop(Server *server)
{
    kill(server->pid, SIGKILL);
    server_pid = -1;
    close(server->lines);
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
            if (line.kind == 'l' && line.pid != server->pid) {
                fresh = line;
                server_pid = fresh.pid;
            }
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
        if (entries[1].revents != 0) {
            exited = NowNs();
            // One that failed brings no new copy: no need to wait for it.
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                Fail(args[0] + " failed");
        }
        if (entries[0].revents != 0)
            ReadSome(server);
    }
    close(pidfd);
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

// A loopback port that nothing is bound to, below the kernel's ephemeral
// range: the tool waits for such a port to be listened on again as a
// stable address, whatever the arguments say.
int
StablePort(int *low, int *high)
{
    FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range == nullptr || std::fscanf(range, "%d %d", low, high) != 2)
        Fail("cannot read net.ipv4.ip_local_port_range");
    std::fclose(range);
    int to = std::min(*low, 30000);
    int from = std::max(1024, to - 10000);
    int port = from < to ? FreeLoopbackPort(from, to) : 0;
    if (port == 0)
        Fail("no free loopback port below the ephemeral range");
    return port;
}

// A copy of the server in a folder of its own, so that nothing else on
// the machine runs or maps that file.
std::string
PrivateCopy(const std::string &server)
{
    std::snprintf(folder_path, sizeof folder_path, "/tmp/cyclewright-bench-XXXXXX");
    if (mkdtemp(folder_path) == nullptr) {
        folder_path[0] = '\0';
        Fail("mkdtemp failed");
    }
    std::string copy = std::string(folder_path) + "/tcp_server";
    std::snprintf(copy_path, sizeof copy_path, "%s", copy.c_str());
    int from = open(server.c_str(), O_RDONLY | O_CLOEXEC);
    int to = open(copy_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (from < 0 || to < 0)
        Fail("cannot copy " + server);
    char buffer[65536];
    for (ssize_t got; (got = read(from, buffer, sizeof buffer)) != 0;)
        if (got < 0 || write(to, buffer, static_cast<size_t>(got)) != got)
            Fail("cannot copy " + server);
    if (close(to) != 0)
        Fail("cannot copy " + server);
    close(from);
    return copy_path;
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

const int rounds = 31;

struct Setup {
    std::string tool, floor, server, copy, marker;
    int port;
};

std::vector<std::string>
ServerCommand(const Setup &setup, const std::string &program, int start_ms)
{
    return {program, setup.marker, std::to_string(setup.port), std::to_string(start_ms)};
}

void
BenchByPid(const Setup &setup, int start_ms)
{
    std::vector<Round> floor_rounds, tool_rounds;
    Server running = Launch(ServerCommand(setup, setup.server, start_ms));
    for (int round = 0; round < rounds; round++) {
        floor_rounds.push_back(TimeRestart(
            {setup.floor, std::to_string(running.pid), std::to_string(setup.port)}, &running));
        tool_rounds.push_back(
            TimeRestart({setup.tool, "QUIET", std::to_string(running.pid)}, &running));
    }
    Stop(&running);
    std::printf("\nRestarting a TCP server by PID (tcp_server, %d ms start-up), restart_floor "
                "PID PORT and cyclewright QUIET PID by turns (median of %d rounds each)\n",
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

void
BenchByPath(const Setup &setup, int start_ms, int idle)
{
    std::vector<Round> floor_rounds, tool_rounds;
    StartIdle(idle, "", -1);
    Server running = Launch(ServerCommand(setup, setup.copy, start_ms));
    int processes = CountProcesses();
    for (int round = 0; round < rounds; round++) {
        floor_rounds.push_back(
            TimeRestart({setup.floor, "--path", setup.copy, std::to_string(setup.port)}, &running));
        tool_rounds.push_back(TimeRestart({setup.tool, "QUIET", setup.copy}, &running));
    }
    Stop(&running);
    StopIdle();
    std::printf("\nRestarting a TCP server by path (a private copy of tcp_server, %d ms start-up; "
                "%d processes, %d of them idle ones of the bench), restart_floor --path FILE PORT "
                "and cyclewright QUIET FILE by turns (median of %d rounds each)\n",
                start_ms, processes, idle, rounds);
    PrintRatio("a. the downtime", 1.0, "floor, from the old copy's close to the new one's listen:",
               MedianOf(floor_rounds, &Round::down),
               "cyclewright, the same:", MedianOf(tool_rounds, &Round::down));
    // Both end once the new copy takes a connection, so exit against exit.
    PrintRatio("b. the whole call", 1.1,
               "floor, from its spawn to its exit:", MedianOf(floor_rounds, &Round::exits),
               "cyclewright, the same:", MedianOf(tool_rounds, &Round::exits));
    std::printf("  apart: the new copy runs %.3f ms after the floor's spawn and %.3f ms after the "
                "tool's; it listens %.3f ms and %.3f ms after\n",
                MedianOf(floor_rounds, &Round::runs), MedianOf(tool_rounds, &Round::runs),
                MedianOf(floor_rounds, &Round::listens), MedianOf(tool_rounds, &Round::listens));
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_restart TOOL FIND_USERS FLOOR TCP_SERVER\n");
        return 2;
    }
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(signal_number, OnSignal);
    std::printf("command:");
    for (int i = 0; i < argc; i++)
        std::printf(" %s", argv[i]);
    std::printf("\n\n");
    BenchFind(argv[2]);
    Setup setup;
    setup.tool = argv[1];
    setup.floor = argv[3];
    setup.server = argv[4];
    setup.marker = "cyclewright-bench-" + std::to_string(getpid());
    int low = 0, high = 0;
    setup.port = StablePort(&low, &high);
    setup.copy = PrivateCopy(setup.server);
    std::printf("\nThe servers listen on 127.0.0.1:%d, below the ephemeral range %d-%d; the "
                "private copy is %s\n",
                setup.port, low, high, setup.copy.c_str());
    std::fflush(stdout);
    for (int start_ms : {9, 0}) {
        BenchByPid(setup, start_ms);
        for (int idle : {0, 2000})
            BenchByPath(setup, start_ms, idle);
        std::fflush(stdout);
    }
    CleanUp();
    return 0;
}
