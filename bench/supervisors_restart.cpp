// A program under runit's runsv and one under supervisord, each restarted
// by the tool's whole call, by the program's path and by its PID, against
// the supervisor's own restart command for the same program, by turns;
// each timed from the command's start until a new copy answers on the
// program's port. Both supervisors are set up in a fresh folder and torn
// down at the end, also on failure. Prints medians and ratios.
//   supervisors_restart TOOL TCP_SERVER [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "measure.h"

namespace {

const double goal = 1.2;     // the tool against the supervisor's own command
const int start_ms = 9;      // the server's own start-up work, as in bench_restart
const int call_ms = 30000;   // for a command to exit
const int answer_ms = 10000; // for the program to answer
const int ask_ms = 2000;     // for one connection and its answer
const int stop_ms = 5000;    // for a supervisor to exit when told to

struct Subject {
    const char *name;
    const char *own_label;
    std::string path; // the program's own copy of the server
    int port;
    std::vector<std::string> own; // the supervisor's restart command
    pid_t supervisor;
    int settle_ms; // left to each new copy before the next round
};

// What the teardown undoes: runsv and supervisord, in that order.
std::string folder;
Subject subjects[2] = {{"runsv", "sv restart DIR", "", 0, {}, -1, 0},
                       {"supervisord", "supervisorctl -c CONFIG restart NAME", "", 0, {}, -1, 0}};

} // namespace

// A detached one leads a session of its own, with no standard streams.
static pid_t
Spawn(const std::vector<std::string> &args, bool detached = false)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < (detached ? 3 : 2); fd++)
            dup2(null_fd, fd);
        if (!detached || setsid() >= 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The child's exit status; -1 when it fails, or is killed for not ending
// in time.
static int
AwaitChild(pid_t pid, int bound_ms)
{
    int status = 0;
    for (double deadline = NowMs() + bound_ms; pid > 0; usleep(200)) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if ((got < 0 && errno != EINTR) || NowMs() > deadline)
            break;
    }
    if (pid > 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
    return -1;
}

// The PID that a fresh connection is answered with; "" for none.
static std::string
Answer(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = Loopback(port);
    struct timeval bound = {ask_ms / 1000, (ask_ms % 1000) * 1000L};
    char line[64] = {0};
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        ssize_t got = read(fd, line, sizeof line - 1);
        line[got > 0 ? got : 0] = '\0';
    }
    if (fd >= 0)
        close(fd);
    std::string text(line);
    return text.empty() || text.back() != '\n' ? "" : text.substr(0, text.size() - 1);
}

// Each supervisor is told to exit, and killed when it does not, and then
// whatever still answers on its port; supervisord is no child of ours.
static void
Teardown()
{
    std::vector<std::string> stops[2] = {
        {"/usr/bin/sv", "-w", "5", "exit", folder + "/service"},
        {"/usr/bin/supervisorctl", "-c", folder + "/supervisord.conf", "shutdown"}};
    for (int i = 0; i < 2; i++) {
        Subject &subject = subjects[i];
        // supervisord is asked even when its PID is not known yet.
        if (folder.empty() || (i == 0 && subject.supervisor <= 0))
            continue;
        AwaitChild(Spawn(stops[i]), call_ms);
        // runsv, our child, is reaped here, killed first if it is late.
        bool gone = i == 0 || subject.supervisor <= 0;
        if (i == 0)
            AwaitChild(subject.supervisor, stop_ms);
        for (double deadline = NowMs() + stop_ms; !gone && NowMs() < deadline; usleep(1000))
            gone = kill(subject.supervisor, 0) != 0 && errno == ESRCH;
        if (!gone)
            kill(subject.supervisor, SIGKILL);
        int program = atoi(Answer(subject.port).c_str());
        if (program > 1)
            kill(program, SIGKILL);
        subject.supervisor = -1;
    }
    if (!folder.empty())
        AwaitChild(Spawn({"/bin/rm", "-rf", folder}), call_ms);
    folder.clear();
}

[[noreturn]] static void
Fail(const std::string &what)
{
    fprintf(stderr, "supervisors_restart: %s\n", what.c_str());
    Teardown();
    exit(1);
}

static void
Run(const std::vector<std::string> &args)
{
    int status = AwaitChild(Spawn(args), call_ms);
    if (status != 0)
        Fail(args[0] + " " + args.back() + " failed (status " + std::to_string(status) + ")");
}

static void
WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    FILE *file = fopen(path.c_str(), "w");
    bool written = file != nullptr && fputs(text.c_str(), file) >= 0;
    if (file == nullptr || fclose(file) != 0 || !written || chmod(path.c_str(), mode) != 0)
        Fail("cannot write " + path);
}

// A loopback port that nothing listens on.
static int
FreePort(int from)
{
    int port = FreeLoopbackPort(from, 10000);
    if (port == 0)
        Fail("no free loopback port");
    return port;
}

// An answer that is not `before`, by the bound.
static std::string
AwaitAnswer(int port, const std::string &before, const std::string &after)
{
    std::string answer;
    for (double deadline = NowMs() + answer_ms; (answer = Answer(port)).empty() || answer == before;
         usleep(200))
        if (NowMs() > deadline)
            Fail("nothing new answers on port " + std::to_string(port) + " after " + after.c_str() +
                 " (last: \"" + answer.c_str() + "\")");
    return answer;
}

// Each program runs its own copy of the server, so that a call by path
// finds the one program only.
static void
SetUp(const std::string &server)
{
    char made[] = "/tmp/supervisors-bench-XXXXXX";
    if (mkdtemp(made) == nullptr || chmod(made, 0755) != 0)
        Fail("cannot make a folder under /tmp");
    folder = made;
    Subject &runit = subjects[0], &supervisor = subjects[1];
    std::string args[2];
    for (int i = 0; i < 2; i++) {
        subjects[i].path = folder + "/" + subjects[i].name + "-tcp_server";
        // Below 10000, where neither the tests nor bench_restart pick theirs:
        // a port taken while a copy is down would end the run.
        subjects[i].port = FreePort(i == 0 ? 5000 + getpid() % 4000 : runit.port + 1);
        Run({"/bin/cp", server, subjects[i].path});
        args[i] = subjects[i].path + " bench " + std::to_string(subjects[i].port) + " " +
                  std::to_string(start_ms) + "\n";
    }

    std::string service = folder + "/service";
    if (mkdir(service.c_str(), 0755) != 0)
        Fail("cannot make " + service);
    WriteFile(service + "/run", "#!/bin/sh\nexec " + args[0], 0755);
    runit.own = {"/usr/bin/sv", "restart", service};
    // runsv waits a second before it starts again a program that ran less
    // than one: neither side pays that.
    runit.settle_ms = 1100;
    runit.supervisor = Spawn({"/usr/bin/runsv", service}, true);
    AwaitAnswer(runit.port, "", "runsv started");

    std::string config = folder + "/supervisord.conf";
    WriteFile(config,
              "[unix_http_server]\nfile=" + folder + "/supervisor.sock\n[supervisord]\nlogfile=" +
                  folder + "/supervisord.log\npidfile=" + folder +
                  "/supervisord.pid\nchildlogdir=" + folder +
                  "\n[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = " +
                  "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\n" +
                  "serverurl=unix://" + folder +
                  "/supervisor.sock\n[program:bench]\ncommand=" + args[1] + "startsecs=0\n",
              0644);
    supervisor.own = {"/usr/bin/supervisorctl", "-c", config, "restart", "bench"};
    // It forks away: its PID is the one its pidfile names.
    int started = AwaitChild(Spawn({"/usr/bin/supervisord", "-c", config}, true), call_ms);
    FILE *pidfile = nullptr;
    for (double deadline = NowMs() + answer_ms;
         started == 0 && pidfile == nullptr && NowMs() < deadline; usleep(1000))
        pidfile = fopen((folder + "/supervisord.pid").c_str(), "r");
    if (pidfile == nullptr || fscanf(pidfile, "%d", &supervisor.supervisor) != 1)
        Fail("supervisord did not start");
    fclose(pidfile);
    AwaitAnswer(supervisor.port, "", "supervisord started");
}

static pid_t
ParentOf(const std::string &pid)
{
    int parent = -1;
    FILE *stat = fopen(("/proc/" + pid + "/stat").c_str(), "r");
    // The server's name holds no space.
    if (stat != nullptr && fscanf(stat, "%*d %*s %*c %d", &parent) != 1)
        parent = -1;
    if (stat != nullptr)
        fclose(stat);
    return parent;
}

// From the command's start until a new copy answers, the command's exit
// waited for first, as its caller would; the copy must be the
// supervisor's, not one started around it.
static double
TimeRound(const Subject &subject, const std::vector<std::string> &args)
{
    std::string before = AwaitAnswer(subject.port, "", "the last round");
    std::vector<std::string> call = args;
    if (call.back() == "PID")
        call.back() = before;
    double start = NowMs();
    Run(call);
    std::string after = AwaitAnswer(subject.port, before, args[0] + " " + args.back());
    double took = NowMs() - start;
    if (ParentOf(after) != subject.supervisor)
        Fail("PID " + after + " is not " + subject.name + "'s child after " + args[0]);
    usleep(static_cast<useconds_t>(subject.settle_ms) * 1000);
    return took;
}

int
main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: supervisors_restart TOOL TCP_SERVER [ROUNDS]\n");
        return 2;
    }
    int rounds = std::max(argc == 4 ? atoi(argv[3]) : 15, 1);
    printf("command:");
    for (int i = 0; i < argc; i++)
        printf(" %s", argv[i]);
    printf("\n\nRestarting a TCP server (tcp_server, %d ms start-up) under a supervisor, by turns "
           "with the supervisor's own command, until a new copy answers (median of %d rounds "
           "each)\n",
           start_ms, rounds);
    SetUp(argv[2]);
    for (const Subject &subject : subjects) {
        for (const std::string &target : {subject.path, std::string("PID")}) {
            std::vector<double> own, ours;
            for (int round = 0; round < rounds; round++) {
                own.push_back(TimeRound(subject, subject.own));
                ours.push_back(TimeRound(subject, {argv[1], target}));
            }
            double ratio = Median(ours) / Median(own);
            printf("  %s: %s %.1f ms, cyclewright %s %.1f ms: %.2fx (goal: at most %.2fx%s)\n",
                   subject.name, subject.own_label, Median(own), target == "PID" ? "PID" : "PATH",
                   Median(ours), ratio, goal, ratio <= goal ? "" : ", missed");
        }
    }
    Teardown();
    return 0;
}
