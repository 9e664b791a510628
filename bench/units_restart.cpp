// Inside a container with a real systemd (scripts/bench-units): the tool's
// restart of a unit by its path against `systemctl restart` of the same
// unit, each timed from its start until the service answers a real request
// again, for a Type=simple unit, for nginx and for redis; where the tool's
// time goes, from its own log lines; and the tool's start-up with no unit
// involved, with what loading libsystemd costs.
//   units_restart ROUNDS TOOL UNUSED_PATH [OLD_TOOL]
// UNUSED_PATH is a file no process uses; OLD_TOOL, if given, is another
// build to compare start-up with.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "measure.h"

extern char **environ;

namespace {

// What is restarted, and how it is asked whether it serves: the helper
// answers with its PID, nginx with its page, redis a PING with +PONG.
struct Subject {
    const char *unit;
    const char *path;
    int port;
    const char *request;
    const char *answer; // how the first line of the answer starts; "" for a PID
};
const Subject subjects[] = {
    {"bench.service", "/usr/local/bin/h-bench", 8100, "", ""},
    {"nginx.service", "/usr/sbin/nginx", 80, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
    {"redis-server.service", "/usr/bin/redis-server", 6379, "PING\r\n", "+PONG"},
};

const double goal = 1.2; // the tool against systemctl restart, until it answers

const int answer_ms = 10000; // for the service to answer after a restart
const int journal_ms = 5000; // for the journal to hold the tool's lines
const int ask_ms = 2000;     // for one connection, and for its answer

// One timed restart: when it started and exited, and when the service
// answered again.
struct Timing {
    pid_t pid = -1;
    double start_ms = 0;
    double exit_ms = 0;
    double served_ms = 0; // from the start
};

// Where the tool's time went, from the journal's monotonic stamps of its
// lines: until it named the unit (start-up, scan, pinning), until the job
// was queued (the checks), until the unit was ready, until it exited.
struct Phases {
    double find = 0, check = 0, restart = 0, tail = 0;
};

} // namespace

static pid_t
Spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exits the benchmark when the run fails.
static void
Await(pid_t pid, const std::vector<std::string> &args)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "units_restart: %s %s failed (status %d)\n", args[0].c_str(),
                args.back().c_str(), status);
        exit(1);
    }
}

static double
TimeRun(const std::vector<std::string> &args)
{
    double start = NowMs();
    Await(Spawn(args), args);
    return NowMs() - start;
}

// The first line the service answers a fresh connection with; empty when
// nothing answers.
static std::string
Answer(const Subject &subject)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(subject.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char line[128] = {0};
    size_t length = strlen(subject.request);
    struct timeval bound = {ask_ms / 1000, (ask_ms % 1000) * 1000};
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        write(fd, subject.request, length) == static_cast<ssize_t>(length)) {
        ssize_t got = read(fd, line, sizeof line - 1);
        line[got > 0 ? got : 0] = '\0';
    }
    if (fd >= 0)
        close(fd);
    return std::string(line, strcspn(line, "\r\n"));
}

// An answer from the restarted service: the helper's names another PID
// than before; the others are asked after the restart returned.
static bool
Fresh(const Subject &subject, const std::string &answer, const std::string &before)
{
    if (subject.answer[0] == '\0')
        return !answer.empty() && answer != before;
    return answer.compare(0, strlen(subject.answer), subject.answer) == 0;
}

static std::string
Output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        exit(1);
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

static std::string
MainPid(const Subject &subject)
{
    return Output(std::string("systemctl show --value -p MainPID ") + subject.unit);
}

// Runs the restart and polls the service until it answers again; exits
// the benchmark when it does not, or when its main process is the same.
static Timing
TimeServed(const Subject &subject, const std::vector<std::string> &args)
{
    std::string before = Answer(subject), main_pid = MainPid(subject);
    Timing timing;
    timing.start_ms = NowMs();
    timing.pid = Spawn(args);
    Await(timing.pid, args);
    timing.exit_ms = NowMs();
    while (!Fresh(subject, Answer(subject), before)) {
        if (NowMs() - timing.exit_ms > answer_ms) {
            fprintf(stderr, "units_restart: %s does not answer after %s\n", subject.unit,
                    args[0].c_str());
            exit(1);
        }
        usleep(200);
    }
    timing.served_ms = NowMs() - timing.start_ms;
    if (MainPid(subject) == main_pid) {
        fprintf(stderr, "units_restart: %s %s did not restart it\n", args[0].c_str(), subject.unit);
        exit(1);
    }
    return timing;
}

// The monotonic stamp, in ms, of the first of the tool's lines that holds
// the text; -1 when none does.
static double
Stamp(const std::string &lines, const char *text)
{
    size_t at = lines.find(text);
    if (at == std::string::npos)
        return -1;
    size_t start = lines.rfind('\n', at);
    double seconds = -1;
    if (sscanf(lines.c_str() + (start == std::string::npos ? 0 : start + 1), "[%lf]", &seconds) !=
        1)
        return -1;
    return seconds * 1e3;
}

static Phases
ReadPhases(const Timing &timing)
{
    std::string command =
        "journalctl -q -o short-monotonic _PID=" + std::to_string(timing.pid) + " -t cyclewright";
    double found = -1, queued = -1, ready = -1;
    for (double deadline = NowMs() + journal_ms; ready < 0 && NowMs() < deadline;) {
        std::string lines = Output(command);
        found = Stamp(lines, " belongs to ");
        queued = Stamp(lines, ": RestartUnit ");
        ready = Stamp(lines, " active again");
        if (ready < 0)
            usleep(10000);
    }
    if (found < 0 || queued < 0 || ready < 0) {
        fprintf(stderr, "units_restart: the journal lacks the steps of PID %d\n", timing.pid);
        exit(1);
    }
    return {found - timing.start_ms, queued - found, ready - queued, timing.exit_ms - ready};
}

// How late the journal stamps a line: one of ours, sent at a known time.
static double
JournalLag()
{
    static int count = 0;
    std::string mark = "lag " + std::to_string(++count) + " sent";
    double sent = NowMs();
    syslog(LOG_DAEMON | LOG_INFO, "%s", mark.c_str());
    std::string command =
        "journalctl -q -o short-monotonic -t units_restart _PID=" + std::to_string(getpid());
    for (double deadline = NowMs() + journal_ms; NowMs() < deadline; usleep(10000)) {
        double stamped = Stamp(Output(command), (": " + mark).c_str());
        if (stamped >= 0)
            return stamped - sent;
    }
    fprintf(stderr, "units_restart: the journal lacks this program's line\n");
    exit(1);
}

// dlopen of libsystemd in a fresh process, as the tool pays it once.
static double
TimeDlopen()
{
    int report[2];
    if (pipe(report) != 0)
        exit(1);
    pid_t child = fork();
    if (child == 0) {
        double start = NowMs();
        void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        double took = library != nullptr ? NowMs() - start : -1;
        _exit(write(report[1], &took, sizeof took) == sizeof took ? 0 : 1);
    }
    double took = -1;
    if (read(report[0], &took, sizeof took) != sizeof took || took < 0)
        exit(1);
    waitpid(child, nullptr, 0);
    close(report[0]);
    close(report[1]);
    return took;
}

// The value that a fraction p of the rounds do not exceed.
static double
Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[rank > 0 ? rank - 1 : 0];
}

static void
PrintSubject(const Subject &subject, const std::vector<double> &systemctl,
             const std::vector<double> &tool, const std::vector<Phases> &phases)
{
    double sys50 = Percentile(systemctl, 0.5), sys90 = Percentile(systemctl, 0.9);
    double tool50 = Percentile(tool, 0.5), tool90 = Percentile(tool, 0.9);
    printf("%s, until it answers again: systemctl restart %.1f ms (p90 %.1f), "
           "cyclewright QUIET %s %.1f ms (p90 %.1f): %.2fx (p90 %.2fx; goal: at most %.2fx%s)\n",
           subject.unit, sys50, sys90, subject.path, tool50, tool90, tool50 / sys50, tool90 / sys90,
           goal, tool50 / sys50 <= goal ? "" : ", missed");
    std::vector<double> find, check, restart, tail;
    for (const Phases &one : phases) {
        find.push_back(one.find);
        check.push_back(one.check);
        restart.push_back(one.restart);
        tail.push_back(one.tail);
    }
    printf("  the tool's call (medians): find %.1f ms, check %.1f ms, restart %.1f ms, "
           "then exit %.1f ms\n",
           Percentile(find, 0.5), Percentile(check, 0.5), Percentile(restart, 0.5),
           Percentile(tail, 0.5));
}

int
main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: units_restart ROUNDS TOOL UNUSED_PATH [OLD_TOOL]\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    std::string tool = argv[2], unused = argv[3], old_tool = argc == 5 ? argv[4] : "";
    openlog("units_restart", 0, LOG_DAEMON);
    printf("rounds: %d; %s processes in the container\n", rounds,
           Output("ls -d /proc/[0-9]* | wc -l | tr -d '\\n'").c_str());
    for (const Subject &subject : subjects) {
        std::vector<double> systemctl, cyclewright;
        std::vector<Phases> phases;
        for (int i = 0; i < rounds; i++) {
            systemctl.push_back(
                TimeServed(subject, {"/usr/bin/systemctl", "restart", subject.unit}).served_ms);
            Timing timing = TimeServed(subject, {tool, "QUIET", subject.path});
            cyclewright.push_back(timing.served_ms);
            phases.push_back(ReadPhases(timing));
        }
        PrintSubject(subject, systemctl, cyclewright, phases);
    }
    std::vector<double> idle, old_idle, dl, lag;
    for (int i = 0; i < rounds; i++) {
        idle.push_back(TimeRun({tool, "QUIET", unused}));
        if (!old_tool.empty())
            old_idle.push_back(TimeRun({old_tool, "QUIET", unused}));
        dl.push_back(TimeDlopen());
        lag.push_back(JournalLag());
    }
    printf("the journal stamps a line %.2f ms after it is sent (median; p90 %.2f ms)\n",
           Percentile(lag, 0.5), Percentile(lag, 0.9));
    printf("start-up, no unit (a file no process uses): %.2f ms\n", Percentile(idle, 0.5));
    if (!old_tool.empty())
        printf("the same with OLD_TOOL: %.2f ms\n", Percentile(old_idle, 0.5));
    printf("dlopen(libsystemd.so.0) in a fresh process: %.2f ms\n", Percentile(dl, 0.5));
    return 0;
}
