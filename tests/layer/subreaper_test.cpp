// Below a child subreaper (a CI runner, a service manager) the tool is run
// from a forked child of the test that is one; what it restarts comes back
// as that subreaper's child, and can be restarted again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "fixture_process.h"
#include "proc.h"
#include "run_binary.h"

namespace {

// How a fixture comes to have the subreaper for its parent.
struct Shape {
    bool orphan;         // the process that forked it exits
    bool forker_session; // which first founded a session, as a daemon detaches
    bool own_session;    // the fixture founds one itself, as setsid -f starts it
    bool other_adopter;  // the orphan goes to another subreaper, below ours
};

// What the subreaper saw of one fixture and one run of the tool.
struct Seen {
    pid_t before = -1;         // the copy the tool was run against
    pid_t started_parent = -1; // its parent then
    int status = -1;           // the tool's exit status
    bool before_runs = false;  // afterwards
    pid_t after = -1;          // the one copy running afterwards
    pid_t parent = -1;         // its parent
    int tty = -1;              // the first copy's terminal
    char out[240] = {0};       // what the tool printed
};

[[noreturn]] void
ExecShaped(const FixtureOptions &options, bool own_session, int ready)
{
    if (own_session)
        setsid();
    int null_fd = open("/dev/null", O_RDWR);
    if (chdir(options.cwd.c_str()) != 0 || null_fd < 0)
        _exit(126);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    dup2(ready, 3);
    closefrom(4);
    std::vector<std::string> args = {options.executable};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv = Pointers(args);
    std::vector<char *> envp = Pointers(options.environment);
    execve(options.executable.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Closes every descriptor but these, so that nothing of the test's is held
// by a process that outlives a step.
void
KeepOnly(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0u);
}

// In the would-be parent: the fixture's PID, once it is forked.
pid_t
ForkShaped(const FixtureOptions &options, const Shape &shape, int ready, int hold)
{
    if (!shape.orphan) {
        pid_t fixture = fork();
        if (fixture == 0)
            ExecShaped(options, shape.own_session, ready);
        return fixture;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t forker = fork();
    if (forker == 0) {
        if (shape.other_adopter) {
            // The other subreaper stays until the test lets go of it.
            KeepOnly({ready, report[1], hold});
            if (setsid() < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
                _exit(1);
            Shape daemon = {true, true, false, false};
            pid_t fixture = ForkShaped(options, daemon, ready, -1);
            char byte;
            if (write(report[1], &fixture, sizeof fixture) == sizeof fixture)
                while (read(hold, &byte, 1) < 0 && errno == EINTR) {
                }
            _exit(0);
        }
        if (shape.forker_session)
            setsid();
        pid_t fixture = fork();
        if (fixture == 0)
            ExecShaped(options, shape.own_session, ready);
        _exit(write(report[1], &fixture, sizeof fixture) == sizeof fixture ? 0 : 1);
    }
    close(report[1]);
    pid_t fixture = -1;
    if (forker < 0 || read(report[0], &fixture, sizeof fixture) != sizeof fixture)
        fixture = -1;
    if (forker > 0 && !shape.other_adopter)
        waitpid(forker, nullptr, 0);
    close(report[0]);
    return fixture;
}

// Run in the subreaper: the fixture as the shape says, once it is ready.
pid_t
StartShaped(const FixtureOptions &options, const Shape &shape, int hold)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ForkShaped(options, shape, ready[1], hold);
    close(ready[1]);
    struct pollfd entry = {ready[0], POLLIN, 0};
    char byte;
    if (pid > 0 && (poll(&entry, 1, 10000) != 1 || read(ready[0], &byte, 1) != 1))
        pid = -1;
    close(ready[0]);
    return pid;
}

void
ReapOrphans()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

pid_t
ParentOf(pid_t pid)
{
    ProcStat stat;
    return ReadProcStat(pid, &stat) ? stat.ppid : -1;
}

// Run in the subreaper: the tool against target, and what runs afterwards.
Seen
RunTool(const std::string &marker, const std::string &target, pid_t before)
{
    Seen seen;
    seen.before = before;
    seen.started_parent = ParentOf(before);
    ProcStat stat;
    if (ReadProcStat(before, &stat))
        seen.tty = stat.tty_nr;
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {target});
    ReapOrphans();
    seen.status = run.status;
    std::strncpy(seen.out, run.out.c_str(), sizeof seen.out - 1);
    seen.before_runs = IsRunning(before);
    std::vector<pid_t> now = FindByMarker(marker);
    if (now.size() == 1) {
        seen.after = now[0];
        seen.parent = ParentOf(now[0]);
    }
    return seen;
}

// The script runs in a forked child of the test that is a child subreaper
// and then founds a session of its own (no terminal), after early has run;
// what it saw comes back, and *subreaper is its PID. Every wait is bounded;
// the child is reaped.
std::vector<Seen>
UnderSubreaper(
    const std::function<std::vector<Seen>()> &script, pid_t *subreaper,
    const std::function<void()> &early = [] {})
{
    int results[2];
    if (pipe2(results, O_CLOEXEC) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            _exit(1);
        early();
        if (setsid() < 0)
            _exit(1);
        std::vector<Seen> seen = script();
        ReapOrphans();
        for (const Seen &one : seen)
            if (write(results[1], &one, sizeof one) != sizeof one)
                _exit(1);
        _exit(0);
    }
    close(results[1]);
    *subreaper = child;
    std::vector<Seen> seen;
    struct pollfd entry = {results[0], POLLIN, 0};
    Seen one;
    while (child > 0 && poll(&entry, 1, 120000) == 1 &&
           read(results[0], &one, sizeof one) == sizeof one)
        seen.push_back(one);
    close(results[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return seen;
}

class Subreaper : public ProcessTest {};

// The relaunched copy's parent is the subreaper, which only adopted it: a
// second restart, by PID and by path, must not take it for a supervisor.
// The first copy was init's child, or an orphan the subreaper adopted.
TEST_F(Subreaper, RelaunchedCopyIsRestartedAgainByPidAndByPath)
{
    for (bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted by the subreaper" : "init's child");
        FixtureOptions options = Options();
        pid_t first = adopted ? 0 : Start(options);
        const std::string marker_copy = marker, app_copy = app;
        pid_t subreaper = -1;
        std::vector<Seen> seen = UnderSubreaper(
            [&] {
                std::vector<Seen> runs;
                pid_t pid = adopted ? StartShaped(options, {true, true, false, false}, -1) : first;
                if (pid <= 0)
                    return runs;
                runs.push_back(RunTool(marker_copy, app_copy, pid));
                for (int run = 0; run < 2 && runs.back().after > 0; run++) {
                    pid_t last = runs.back().after;
                    runs.push_back(
                        RunTool(marker_copy, run == 0 ? std::to_string(last) : app_copy, last));
                }
                KillMarker(marker_copy);
                return runs;
            },
            &subreaper);
        const char *names[] = {"first restart, by path", "second, by PID", "third, by path"};
        ASSERT_EQ(seen.size(), 3u);
        for (size_t i = 0; i < seen.size(); i++) {
            SCOPED_TRACE(names[i]);
            const Seen &one = seen[i];
            EXPECT_EQ(one.started_parent, i == 0 && !adopted ? 1 : subreaper);
            EXPECT_EQ(one.status, 0) << one.out;
            EXPECT_EQ(one.out, SucceededLine(i == 1 ? std::to_string(one.before) : app));
            EXPECT_FALSE(one.before_runs);
            EXPECT_NE(one.after, one.before);
            EXPECT_GT(one.after, 0);
            EXPECT_EQ(one.parent, subreaper) << "the relaunch ends below the subreaper";
        }
        KillMarker(marker);
    }
}

// What only looks like an orphan the caller's own subreaper adopted is
// still refused: a child it started (waited for in its session, or given a
// session of its own, as a service manager does; a session leader that some
// process left behind cannot be told from that), an orphan in its session,
// and one that another subreaper adopted.
TEST_F(Subreaper, OnlyAnOrphanOfTheCallersSubreaperIsTakenForInitsChild)
{
    struct Case {
        const char *name;
        Shape shape;
        int status;
    } cases[] = {
        {"daemon: its session's founder has exited", {true, true, false, false}, 0},
        {"direct child, in the subreaper's session", {false, false, false, false}, 255},
        {"direct child with a session of its own", {false, false, true, false}, 255},
        {"orphan leading its own session (setsid -f)", {true, false, true, false}, 255},
        {"orphan in the subreaper's session", {true, false, false, false}, 255},
        {"orphan of another subreaper", {true, true, false, true}, 255},
    };
    FixtureOptions options = Options();
    const std::string marker_copy = marker, app_copy = app;
    pid_t subreaper = -1;
    std::vector<Seen> seen = UnderSubreaper(
        [&] {
            std::vector<Seen> runs;
            for (const Case &c : cases) {
                int hold[2];
                if (pipe2(hold, O_CLOEXEC) != 0)
                    break;
                pid_t pid = StartShaped(options, c.shape, hold[0]);
                runs.push_back(pid > 0 ? RunTool(marker_copy, app_copy, pid) : Seen());
                KillMarker(marker_copy);
                close(hold[0]);
                close(hold[1]);
                ReapOrphans();
            }
            return runs;
        },
        &subreaper);
    ASSERT_EQ(seen.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < seen.size(); i++) {
        const Case &c = cases[i];
        const Seen &one = seen[i];
        SCOPED_TRACE(c.name);
        ASSERT_GT(one.before, 0);
        if (c.shape.other_adopter)
            EXPECT_TRUE(one.started_parent > 1 && one.started_parent != subreaper);
        else
            EXPECT_EQ(one.started_parent, subreaper);
        EXPECT_EQ(one.status, c.status) << one.out;
        if (c.status == 0) {
            EXPECT_FALSE(one.before_runs);
            EXPECT_EQ(one.parent, subreaper);
        } else {
            EXPECT_EQ(one.out, ShutdownFailedLine(app));
            EXPECT_TRUE(one.before_runs);
            EXPECT_EQ(one.after, one.before) << "nothing was touched";
        }
    }
}

// A child the subreaper forked before it founded a session of its own
// keeps the session the subreaper was born in, which the test's own process
// is still in: it is not taken for an orphan.
TEST_F(Subreaper, ChildForkedBeforeTheSubreaperLeftItsSessionIsRefused)
{
    FixtureOptions options = Options();
    const std::string marker_copy = marker, app_copy = app;
    pid_t subreaper = -1, child = -1;
    std::vector<Seen> seen = UnderSubreaper(
        [&] {
            std::vector<Seen> runs;
            if (child > 0)
                runs.push_back(RunTool(marker_copy, app_copy, child));
            KillMarker(marker_copy);
            return runs;
        },
        &subreaper,
        [&] {
            child = StartShaped(options, {false, false, false, false}, -1);
        });
    ASSERT_EQ(seen.size(), 1u);
    const Seen &one = seen[0];
    if (one.tty != 0)
        GTEST_SKIP() << "the test's session has a terminal, which would refuse it first";
    EXPECT_EQ(one.started_parent, subreaper);
    EXPECT_EQ(one.status, 255) << one.out;
    EXPECT_EQ(one.out, ShutdownFailedLine(app));
    EXPECT_EQ(one.after, one.before) << "nothing was touched";
}

} // namespace
