// Stopping against real processes: only the process that was checked is
// signalled, nothing is lost when the tool is interrupted or a stop takes
// too long, and nothing is doubled when runs race or a supervisor watches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "batch.h"
#include "clock.h"
#include "find.h"
#include "fixture_process.h"
#include "keeper.h"
#include "proc.h"
#include "recipe.h"
#include "record.h"
#include "refusal.h"
#include "restart_manager.h"
#include "run_binary.h"
#include "supervisors.h"
#include "units.h"

namespace {

const std::string succeeded_prefix = "Cyclewright: Shutdown and restart requests succeeded";

class Stop : public ProcessTest {
protected:
    // With its output to a file.
    FixtureOptions Options(std::vector<std::string> extra = {}) const
    {
        FixtureOptions options = ProcessTest::Options(std::move(extra));
        options.stdout_path = dir + "/out.log";
        return options;
    }

    // Exactly one process carries the marker, and it is none of the old ones.
    bool OneNewCopy(const std::vector<pid_t> &old)
    {
        std::vector<pid_t> now = FindByMarker(marker);
        return now.size() == 1 && std::find(old.begin(), old.end(), now[0]) == old.end();
    }
};

std::string
StatusField(pid_t pid, const std::string &key)
{
    std::string text;
    ReadFile("/proc/" + std::to_string(pid) + "/status", &text);
    size_t at = text.find("\n" + key + ":\t");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

uint64_t
UptimeTicks()
{
    std::string text;
    ReadFile("/proc/uptime", &text);
    return static_cast<uint64_t>(std::strtod(text.c_str(), nullptr) *
                                 static_cast<double>(sysconf(_SC_CLK_TCK)));
}

char
State(pid_t pid)
{
    ProcStat stat;
    return ReadProcStat(pid, &stat) ? stat.state : '?';
}

// The CPU time the process has used, user and system, in clock ticks.
bool
CpuTicks(pid_t pid, uint64_t *ticks)
{
    std::string text;
    size_t name_end;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &text) ||
        (name_end = text.rfind(')')) == std::string::npos)
        return false;
    // The state after the name is field 3; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    *ticks = 0;
    for (int n = 3; n <= 15; n++) {
        if (!(fields >> field))
            return false;
        if (n >= 14)
            *ticks += std::strtoull(field.c_str(), nullptr, 10);
    }
    return true;
}

// Killed or interrupted while it waits for a slow exit, the tool loses
// nothing: the keeper, or the held signal, lets the relaunch happen once.
TEST_F(Stop, InterruptedToolLosesNothing)
{
    for (int signal : {SIGKILL, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        std::string log = dir + "/out.log";
        std::remove(log.c_str());
        pid_t old = Start(Options({"--exit-delay", "1500"}));
        pid_t tool = StartBinary({std::to_string(old)}, dir + "/tool.out");
        ASSERT_TRUE(WaitUntil([&] { return FileHasLine(log, "terminating"); }));
        kill(tool, signal);
        EXPECT_EQ(WaitBinary(tool), 128 + signal);
        EXPECT_TRUE(WaitUntil([&] { return OneNewCopy({old}); }));
        // Still one a moment later: neither the tool nor the keeper started a second.
        EXPECT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() > 1; }, 700) == false);
        KillMarker(marker);
    }
}

TEST_F(Stop, LateExitIsRelaunchedByTheKeeper)
{
    LayerLimits().shutdown_ms = 200;
    LayerLimits().late_exit_ms = 20000;
    // Long enough to outlast the shutdown limit and the rollback on a busy machine.
    pid_t old = Start(Options({"--exit-delay", "3000"}));
    RM_UNIQUE_PROCESS process = {static_cast<DWORD>(old), {0, 0}};
    ASSERT_TRUE(StartTimeOf(old, &process.ProcessStartTime));
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    ASSERT_EQ(RmRegisterResources(session, 0, nullptr, 1, &process, 0, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RmShutdown(session, 0, nullptr), ERROR_FAIL_SHUTDOWN);
    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    EXPECT_TRUE(IsRunning(old)) << "still in its slow shutdown";
    EXPECT_TRUE(WaitUntil([&] { return OneNewCopy({old}); }));
}

// A process that takes SIGTERM as a reload runs on at the limit, and the
// keeper waits for it to exit. SIGTERM to the keeper calls that off, so a
// deliberate stop later stays a stop; without it, the stop is undone.
TEST_F(Stop, KeeperCalledOffBySigtermLeavesALaterStopAlone)
{
    LayerLimits().shutdown_ms = 300;
    LayerLimits().late_exit_ms = 20000;
    RmTargets targets;
    targets.files = {app};
    for (bool call_off : {true, false}) {
        SCOPED_TRACE(call_off ? "called off" : "left to wait");
        pid_t old = Start(Options({"--reexec-on-term"}));
        Batch batch;
        ShutdownSteps steps = RunShutdown(&batch, FindAffected(targets), 300);
        ASSERT_EQ(steps.recorded, Refusal::None);
        ASSERT_EQ(steps.keeper, 0);
        EXPECT_EQ(steps.stopped, ERROR_FAIL_SHUTDOWN);
        pid_t keeper = batch.keeper.pid;
        ASSERT_TRUE(IsRunning(old)) << "it reloaded";
        ASSERT_TRUE(IsRunning(keeper));
        if (call_off) {
            kill(keeper, SIGTERM);
            EXPECT_TRUE(WaitUntil([&] { return !IsRunning(keeper); })) << "SIGTERM ends it";
        }
        kill(old, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] { return !IsRunning(old); }));
        if (call_off)
            EXPECT_FALSE(WaitUntil([&] { return !FindByMarker(marker).empty(); }, 1000))
                << "the keeper relaunched what was stopped on purpose";
        else
            EXPECT_TRUE(WaitUntil([&] { return !FindByMarker(marker).empty(); }));
        CallOffKeeper(keeper);
        KillMarker(marker);
    }
}

// A rescan's processes are signalled after the first ones, so their late
// limits differ: the keeper gives up on the first while it still watches
// the second. The first, exiting after its limit, is not relaunched and
// does not keep the keeper busy; the second, exiting before its own, comes
// back, and then the keeper is done.
TEST_F(Stop, KeeperGivesUpOnOneLateExitWhileItWatchesAnother)
{
    LayerLimits().late_exit_ms = 4000;
    pid_t first = Start(Options({"first"}));
    pid_t second = Start(Options({"second"}));
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ASSERT_EQ(RecordAffected(FindAffected(targets), {}, LayerLimits(), &batch.recipes, &batch.units,
                             &batch.supervised),
              Refusal::None);
    ASSERT_EQ(batch.recipes.size(), 2u);
    size_t early = batch.recipes[0].pid == first ? 0 : 1;
    ASSERT_EQ(batch.recipes[1 - early].pid, second);
    ASSERT_EQ(StartKeeper(batch, LayerLimits(), &batch.keeper), 0);
    pid_t keeper = batch.keeper.pid;
    long start = MonotonicMs();
    TellKeeper(&batch.keeper, Note::Signalled, early);
    usleep(2500 * 1000);
    TellKeeper(&batch.keeper, Note::Signalled, 1 - early);
    for (size_t i : {early, 1 - early}) {
        TellKeeper(&batch.keeper, Note::StillRunning, i, &batch.recipes[i].launch);
        batch.recipes[i].launch.handed_over = true;
    }
    CloseBatch(&batch);
    // Past the first one's limit, about 4000 ms on; the second's is 2500 ms later.
    usleep(static_cast<useconds_t>(std::max(0L, start + 4700 - MonotonicMs())) * 1000);
    kill(first, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !IsRunning(first); }));
    uint64_t before = 0, after = 0;
    ASSERT_TRUE(CpuTicks(keeper, &before));
    EXPECT_FALSE(WaitUntil([&] { return FindByMarker(marker).size() > 1; }, 500))
        << "relaunched after its limit";
    ASSERT_TRUE(CpuTicks(keeper, &after));
    EXPECT_LT(after - before, 10u) << "the keeper spins on an exit it no longer watches";
    kill(second, SIGKILL);
    std::vector<pid_t> now;
    ASSERT_TRUE(WaitUntil([&] {
        now = FindByMarker(marker);
        return now.size() == 1 && now[0] != second;
    }));
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(now[0], &info));
    EXPECT_EQ(info.argv, (std::vector<std::string>{app, marker, "second"}));
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(keeper); })) << "nothing is left to watch";
    CallOffKeeper(keeper);
    KillMarker(marker);
}

// A script reads the tool's output to its end: what waits after the call
// for a late exit (the keeper, the prepared relaunch) must not hold it.
TEST_F(Stop, WhatWaitsForALateExitDoesNotHoldTheCallersOutput)
{
    LayerLimits().shutdown_ms = 200;
    LayerLimits().late_exit_ms = 20000;
    pid_t old = Start(Options({"--exit-delay", "5000"}));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t caller = fork();
    if (caller == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        _exit(RestartByPid(old) == ERROR_FAIL_SHUTDOWN ? 0 : 1);
    }
    close(out[1]);
    int status = -1;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_EQ(status, 0) << "a 351 at the limit";
    char byte;
    EXPECT_EQ(WaitReadable(out[0], 2000), 1) << "the output is still held open";
    EXPECT_EQ(read(out[0], &byte, 1), 0);
    close(out[0]);
    EXPECT_TRUE(WaitUntil([&] { return OneNewCopy({old}); }));
}

TEST_F(Stop, StoppedProcessIsRefusedAndKeepsNoPendingSignal)
{
    pid_t pid = Start(Options());
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return State(pid) == 'T'; }));
    std::string pid_text = std::to_string(pid);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("(Error 351)"), std::string::npos) << run.out;
    EXPECT_EQ(StatusField(pid, "ShdPnd"), "0000000000000000");
    EXPECT_EQ(StatusField(pid, "SigPnd"), "0000000000000000");
    kill(pid, SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return State(pid) != 'T'; }));
    EXPECT_TRUE(IsRunning(pid));
}

// A parent that blocks SIGTERM keeps its workers: they are signalled only
// once it has exited.
TEST_F(Stop, WorkersOfAParentThatStaysAreNotSignalled)
{
    LayerLimits().shutdown_ms = 300;
    LayerLimits().late_exit_ms = 500;
    pid_t parent = Start(Options({"--block-term", "--workers", "2"}));
    ASSERT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 3; }));
    std::vector<pid_t> before = FindByMarker(marker);
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ShutdownSteps steps = RunShutdown(&batch, FindAffected(targets), 300, LayerLimits(),
                                      [&] { ASSERT_EQ(batch.recipes.size(), 3u); });
    ASSERT_EQ(steps.recorded, Refusal::None);
    ASSERT_EQ(steps.keeper, 0);
    EXPECT_EQ(steps.stopped, ERROR_FAIL_SHUTDOWN);
    CallOffKeeper(batch.keeper.pid);
    EXPECT_EQ(FindByMarker(marker), before);
    EXPECT_TRUE(IsRunning(parent));
}

// A parent that exits at once on SIGTERM may be gone before the first wait
// begins; its workers must still get their signal then, not at the limit.
TEST_F(Stop, WorkersOfAParentThatExitsAtOnceAreSignalled)
{
    LayerLimits().late_exit_ms = 2000;
    LayerLimits().settle_ms = 50;
    RmTargets targets;
    targets.files = {app};
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        Start(Options({"--workers", "2"}));
        ASSERT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 3; }));
        Batch batch;
        ShutdownSteps steps = RunShutdown(&batch, FindAffected(targets), 5000);
        ASSERT_EQ(steps.recorded, Refusal::None);
        ASSERT_EQ(steps.keeper, 0);
        EXPECT_EQ(steps.stopped, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(steps.relaunched, static_cast<DWORD>(ERROR_SUCCESS));
        KillMarker(marker);
    }
}

// The keeper removes the lock files when it is done: a server restarts
// its daemons for years, and each restart would leave one behind.
TEST_F(Stop, LockFilesAreRemovedOnceDone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the lock folder checked here is root's";
    pid_t pid = Start(Options());
    std::string name = LockName(pid);
    ASSERT_NE(name, "");
    std::string lock = "/run/cyclewright/" + name;
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {std::to_string(pid)});
    EXPECT_EQ(run.status, 0) << run.out;
    struct stat info;
    EXPECT_TRUE(WaitUntil([&] { return lstat(lock.c_str(), &info) != 0; })) << lock;
}

// A PID that the scan saw, whose process then exited and whose number a
// new process took, names nothing: the pidfd pins the new one, and its start
// time differs.
TEST_F(Stop, ReusedPidIsNotTouched)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a PID namespace";
    // In a PID namespace of its own, with its own /proc, PIDs are ours to place.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(10);
        pid_t init = fork();
        if (init != 0) {
            int status = 0;
            waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 11);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, nullptr) != 0)
            _exit(12);
        pid_t first = fork();
        if (first == 0) {
            pause();
            _exit(0);
        }
        ProcStat stat;
        if (!ReadProcStat(first, &stat))
            _exit(13);
        Found seen = {first, ProcessStartTime(stat)};
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
        std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
        // Start times count clock ticks: the new one must start in a later tick.
        if (!WaitUntil([&] { return UptimeTicks() > stat.start_time + 1; }))
            _exit(16);
        pid_t second = fork();
        if (second == 0) {
            pause();
            _exit(0);
        }
        if (second != first)
            _exit(14);
        std::vector<Recipe> recipes;
        std::vector<Unit> units;
        std::vector<Supervised> supervised;
        Refusal refusal = RecordAffected({seen}, {}, LayerLimits(), &recipes, &units, &supervised);
        bool untouched = recipes.empty() && IsRunning(second);
        kill(second, SIGKILL);
        _exit(refusal == Refusal::None && untouched ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process that execs another program after it was checked is not the
// program that was checked: it is neither killed nor replaced.
TEST_F(Stop, ExecAfterTheCheckIsNotKilled)
{
    std::string other = CopyFixture(dir, "other");
    pid_t pid = Start(Options({"--exec-on-usr1", other}));
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ShutdownSteps steps = RunShutdown(&batch, FindAffected(targets), 2000, LayerLimits(), [&] {
        ASSERT_EQ(batch.recipes.size(), 1u);
        kill(pid, SIGUSR1);
        ASSERT_TRUE(
            WaitUntil([&] { return ReadLink("/proc/" + std::to_string(pid) + "/exe") == other; }));
    });
    ASSERT_EQ(steps.recorded, Refusal::None);
    ASSERT_EQ(steps.keeper, 0);
    EXPECT_EQ(steps.stopped, ERROR_FAIL_SHUTDOWN);
    EXPECT_TRUE(IsRunning(pid));
    EXPECT_NE(State(pid), 'T') << "continued after the check";
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
}

// Runs that race on one process restart it one after another: one copy
// remains, whatever the order.
TEST_F(Stop, ConcurrentRunsLeaveOneCopy)
{
    for (int runs : {2, 10}) {
        SCOPED_TRACE(runs);
        pid_t old = Start(Options());
        std::vector<pid_t> tools;
        for (int i = 0; i < runs; i++)
            tools.push_back(StartBinary({app}, dir + "/tool" + std::to_string(i) + ".out"));
        for (size_t i = 0; i < tools.size(); i++) {
            std::string out = dir + "/tool" + std::to_string(i) + ".out";
            EXPECT_EQ(WaitBinary(tools[i]), 0) << std::ifstream(out).rdbuf();
        }
        EXPECT_TRUE(OneNewCopy({old})) << FindByMarker(marker).size() << " copies";
        KillMarker(marker);
    }
}

// The tool restarting another target with this one open (its standard
// input here; a run holds it for a moment while it reads its first line).
pid_t
StartToolHolding(const std::string &held, const std::string &target, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(held.c_str(), O_RDONLY);
        int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(to, 1);
        dup2(to, 2);
        closefrom(3);
        execl(CYCLEWRIGHT_BINARY, CYCLEWRIGHT_BINARY, target.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Another run of the tool that holds the target is no user of it: taken for
// one, it would be refused, as a process with a live parent, and fail this
// run.
TEST_F(Stop, AnotherRunHoldingTheTargetIsNotAUser)
{
    std::string slow = CopyFixture(dir, "slow");
    std::string slow_marker = UniqueMarker();
    FixtureOptions slow_options = Options({"--exit-delay", "1500"});
    slow_options.executable = slow;
    slow_options.args[0] = slow_marker;
    Start(slow_options);
    pid_t old = Start(Options());
    pid_t other = StartToolHolding(app, slow, dir + "/other.out");
    std::string other_exe = "/proc/" + std::to_string(other) + "/exe";
    ASSERT_TRUE(WaitUntil([&] {
        char link[4096];
        ssize_t length = readlink(other_exe.c_str(), link, sizeof link);
        return length > 0 && std::string(link, static_cast<size_t>(length)) == CYCLEWRIGHT_BINARY;
    }));
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(OneNewCopy({old}));
    EXPECT_EQ(WaitBinary(other), 0) << std::ifstream(dir + "/other.out").rdbuf();
    KillMarker(slow_marker);
}

// By path, each relaunch goes the moment its own process has exited: the
// quick one is back while a slow one, stopped in the same call, still
// shuts down, and the call ends with both back.
TEST_F(Stop, EachRelaunchGoesOnceItsOwnProcessHasExited)
{
    pid_t quick = Start(Options());
    std::string slow_marker = UniqueMarker();
    FixtureOptions slow_options = Options({"--exit-delay", "3000"});
    slow_options.args[0] = slow_marker;
    pid_t slow = Start(slow_options);
    pid_t tool = StartBinary({app}, dir + "/tool.out");
    EXPECT_TRUE(WaitUntil([&] { return OneNewCopy({quick}); }, 2500))
        << "the quick one waited for the slow one";
    EXPECT_TRUE(IsRunning(slow));
    EXPECT_EQ(WaitBinary(tool), 0) << ReadText(dir + "/tool.out");
    EXPECT_FALSE(IsRunning(slow));
    EXPECT_TRUE(OneNewCopy({quick}));
    std::vector<pid_t> slow_now = FindByMarker(slow_marker);
    EXPECT_TRUE(slow_now.size() == 1 && slow_now[0] != slow);
    KillMarker(slow_marker);
}

// A copy that another run has just relaunched has that run's intermediate
// process for a parent until its settle time is over: it is waited for, not
// refused as supervised.
TEST_F(Stop, CopyAnotherRunJustRelaunchedIsWaitedFor)
{
    pid_t old = Start(Options());
    pid_t first = StartBinary({app}, dir + "/first.out");
    pid_t fresh = 0;
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<pid_t> now = FindByMarker(marker);
        ProcStat stat;
        fresh = now.size() == 1 && now[0] != old ? now[0] : 0;
        return fresh != 0 && ReadProcStat(fresh, &stat) && stat.ppid != 1;
    }));
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(WaitBinary(first), 0) << std::ifstream(dir + "/first.out").rdbuf();
    EXPECT_TRUE(OneNewCopy({old, fresh}));
}

// A process whose live parent would see it exit is refused: a shell loop
// would start a second copy.
TEST_F(Stop, SupervisedProcessIsRefused)
{
    FixtureOptions options = Options();
    options.executable = "/bin/sh";
    options.args = {"-c", "while :; do '" + app + "' " + marker + "; done", marker};
    Start(options);
    ASSERT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 2; }));
    std::vector<pid_t> before = FindByMarker(marker);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("(Error 351)"), std::string::npos) << run.out;
    EXPECT_EQ(FindByMarker(marker), before);
}

// What the stop itself brings about is stopped too, and not relaunched on
// its own: a child forked on SIGTERM, and workers forked after the scan.
TEST_F(Stop, ForksDuringTheStopAreNotLeftBehind)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {
        {"fork on SIGTERM", {"--fork-on-term"}},
        {"forks every 5 ms", {"--fork-every", "5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t old = Start(Options(c.options));
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_FALSE(IsRunning(old));
        std::vector<pid_t> now = FindByMarker(marker);
        ASSERT_FALSE(now.empty());
        // The root is the one whose parent is none of them: after the PIDs
        // wrap around, a child may have the lowest number.
        std::vector<ProcStat> stats(now.size());
        std::vector<pid_t> roots;
        for (size_t i = 0; i < now.size(); i++) {
            ASSERT_TRUE(ReadProcStat(now[i], &stats[i]));
            if (std::find(now.begin(), now.end(), stats[i].ppid) == now.end())
                roots.push_back(now[i]);
        }
        ASSERT_EQ(roots.size(), 1u) << "more than one copy runs, or none leads";
        pid_t parent = roots[0];
        for (size_t i = 0; i < now.size(); i++)
            EXPECT_TRUE(now[i] == parent || stats[i].ppid == parent)
                << now[i] << " is left from before the restart";
        ProcStat parent_stat;
        ASSERT_TRUE(ReadProcStat(parent, &parent_stat));
        EXPECT_EQ(parent_stat.ppid, 1) << "the relaunched copy is the only root";
        KillMarker(marker);
    }
}

// With stdout a pipe nobody reads any more, the tool neither dies of
// SIGPIPE nor reports anything but the restart's own result.
TEST_F(Stop, ClosedStdoutChangesNothing)
{
    pid_t old = Start(Options());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    pid_t tool = fork();
    if (tool == 0) {
        dup2(out[1], 1);
        execl(CYCLEWRIGHT_BINARY, CYCLEWRIGHT_BINARY, std::to_string(old).c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    EXPECT_EQ(WaitBinary(tool), 0);
    EXPECT_TRUE(OneNewCopy({old}));
}

// More affected processes than the soft descriptor limit: the tool raises
// it, and where the hard limit is too low it refuses before touching any.
TEST_F(Stop, ManyProcessesAndTheDescriptorLimit)
{
    const int count = 1100;
    std::vector<pid_t> old;
    for (int i = 0; i < count; i++)
        old.push_back(Start(Options()));
    std::sort(old.begin(), old.end()); // PIDs may have wrapped
    ASSERT_EQ(FindByMarker(marker).size(), static_cast<size_t>(count));
    BinaryRun refused =
        RunBinary("/usr/bin/prlimit", {"--nofile=1024:1024", CYCLEWRIGHT_BINARY, app});
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.out.find("(Error 351)"), std::string::npos) << refused.out;
    EXPECT_EQ(FindByMarker(marker), old) << "nothing touched";
    BinaryRun run = RunBinary("/usr/bin/prlimit", {"--nofile=1024:", CYCLEWRIGHT_BINARY, app});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<pid_t> now = FindByMarker(marker);
    EXPECT_EQ(now.size(), static_cast<size_t>(count));
    for (pid_t pid : old)
        EXPECT_FALSE(IsRunning(pid));
}

} // namespace
