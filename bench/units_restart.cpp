// Inside a container with a real systemd (scripts/bench-units): the tool's
// restart of a unit against `systemctl restart` of the same unit, the
// tool's start-up with no unit involved, and what loading libsystemd costs.
//   units_restart ROUNDS TOOL UNIT UNUSED_PATH [OLD_TOOL]
// UNUSED_PATH is a file no process uses; OLD_TOOL, if given, is another
// build to compare start-up with.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char **environ;

static const int settle_ms = 500; // the layer's own, spent in every restart

static double
NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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

// Wall time of one run; exits the benchmark when the run fails.
static double
TimeRun(const std::vector<std::string> &args)
{
    double start = NowMs();
    pid_t pid = Spawn(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "units_restart: %s %s failed (status %d)\n", args[0].c_str(),
                args.back().c_str(), status);
        exit(1);
    }
    return NowMs() - start;
}

static std::string
MainPid(const std::string &unit)
{
    std::string command = "systemctl show --value -p MainPID " + unit;
    FILE *pipe = popen(command.c_str(), "r");
    char line[32] = {0};
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr)
        exit(1);
    pclose(pipe);
    return std::to_string(atol(line));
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

static double
Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int
main(int argc, char *argv[])
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: units_restart ROUNDS TOOL UNIT UNUSED_PATH [OLD_TOOL]\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    std::string tool = argv[2], unit = argv[3], unused = argv[4];
    std::string old_tool = argc == 6 ? argv[5] : "";
    std::vector<double> systemctl, cyclewright, idle, old_idle, dl;
    for (int i = 0; i < rounds; i++) {
        systemctl.push_back(TimeRun({"/usr/bin/systemctl", "restart", unit}));
        cyclewright.push_back(TimeRun({tool, "QUIET", MainPid(unit)}));
        idle.push_back(TimeRun({tool, "QUIET", unused}));
        if (!old_tool.empty())
            old_idle.push_back(TimeRun({old_tool, "QUIET", unused}));
        dl.push_back(TimeDlopen());
    }
    double sys_ms = Median(systemctl), tool_ms = Median(cyclewright);
    printf("rounds: %d (medians)\n", rounds);
    printf("systemctl restart %s: %.1f ms\n", unit.c_str(), sys_ms);
    printf("cyclewright QUIET MainPID: %.1f ms, of which settle %d ms: %.1f ms without\n", tool_ms,
           settle_ms, tool_ms - settle_ms);
    printf("ratio without the settle: %.2fx; with it: %.2fx\n", (tool_ms - settle_ms) / sys_ms,
           tool_ms / sys_ms);
    printf("start-up, no unit (a file no process uses): %.2f ms\n", Median(idle));
    if (!old_tool.empty())
        printf("the same with OLD_TOOL: %.2f ms\n", Median(old_idle));
    printf("dlopen(libsystemd.so.0) in a fresh process: %.2f ms\n", Median(dl));
    return 0;
}
