// Every wait has a bound, also where another user makes one last: a relaunch
// frozen before its exec, a process that respawns as it is stopped. And a
// rollback that cannot bring back what it stopped says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "clock.h"
#include "fixture_process.h"
#include "proc.h"
#include "restart_manager.h"
#include "run_binary.h"

namespace {

// The restart in a child of its own, so that one that never ends cannot
// hold the test: its result, or -1 when it had not ended in bound_ms.
long
RestartBounded(pid_t pid, const std::string &path, int bound_ms, long *took_ms,
               const std::function<void()> &between = nullptr)
{
    int report[2];
    if (pipe(report) != 0)
        return -1;
    long started = MonotonicMs();
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        DWORD result = RestartInProcess(pid, path, between);
        ssize_t ignored = write(report[1], &result, sizeof result);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    DWORD result = 0;
    long got = -1;
    if (WaitReadable(report[0], bound_ms) == 1 && read(report[0], &result, sizeof result) > 0)
        got = result;
    *took_ms = MonotonicMs() - started;
    if (got < 0)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
    return got;
}

class Bounded : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        if (getuid() != 0)
            GTEST_SKIP() << "needs root, a second user and cgroups";
        chmod(dir.c_str(), 0755); // her processes run the copies in it
    }
};

// The relaunch prepared in a cgroup and waiting for its word to go: its
// first number in /proc/PID/syscall is its poll.
bool
WaitsForItsWord(pid_t pid)
{
    std::string text;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/syscall", &text))
        return false;
    long number = std::strtol(text.c_str(), nullptr, 10);
    return number == SYS_poll || number == SYS_ppoll;
}

// Her own relaunch, frozen with the cgroup it joined once it is prepared,
// while her old process, moved out of it, takes its time to exit: the
// call ends within its bound with 352, instead of waiting for her.
TEST_F(Bounded, RelaunchFrozenBeforeItsExecEndsTheCall)
{
    std::string cgroup = "/sys/fs/cgroup/unified/" + marker;
    std::string aside = cgroup + "-aside";
    if (mkdir(cgroup.c_str(), 0755) != 0)
        GTEST_SKIP() << "no cgroup2 hierarchy to freeze in";
    ASSERT_EQ(mkdir(aside.c_str(), 0755), 0);
    LayerLimits().setup_ms = 300;
    LayerLimits().settle_ms = 100;
    FixtureOptions options = Options({"--exit-delay", "1000"});
    options.as_user = true;
    options.uid = nobody;
    options.gid = nobody;
    pid_t old = Start(options);
    WriteText(cgroup + "/cgroup.procs", std::to_string(old));

    std::thread freezer([&] {
        bool prepared = WaitUntil([&] {
            std::ifstream procs(cgroup + "/cgroup.procs");
            for (pid_t pid; procs >> pid;)
                if (pid != old && WaitsForItsWord(pid))
                    return true;
            return false;
        });
        EXPECT_TRUE(prepared) << "no prepared relaunch joined the cgroup";
        WriteText(aside + "/cgroup.procs", std::to_string(old));
        WriteText(cgroup + "/cgroup.freeze", "1");
    });
    long took = 0;
    long result = RestartBounded(old, "", 10000, &took);
    freezer.join();
    EXPECT_EQ(result, static_cast<long>(ERROR_FAIL_RESTART));
    EXPECT_LT(took, 5000) << "the frozen relaunch held the call";

    WriteText(cgroup + "/cgroup.freeze", "0");
    for (const std::string &group : {cgroup, aside}) {
        WriteText(group + "/cgroup.kill", "1");
        EXPECT_TRUE(WaitUntil([&] { return rmdir(group.c_str()) == 0; }));
    }
}

// A process of hers that maps root's program and, on SIGTERM, leaves a
// copy in a new session in its place: each rescan finds another. The call
// ends by itself, within its limit, with root's daemon back.
TEST_F(Bounded, RespawningHolderCannotKeepTheCallGoing)
{
    LayerLimits().settle_ms = 50;
    pid_t daemon = Start(Options());
    std::string hers_marker = marker + "-hers";
    FixtureOptions hers = Options();
    hers.args = {hers_marker, "--respawn-on-term"}; // root's very program, run as her
    hers.as_user = true;
    hers.uid = nobody;
    hers.gid = nobody;
    ASSERT_GT(Start(hers), 0);

    long took = 0;
    long result = RestartBounded(0, app, 20000, &took);
    EXPECT_NE(result, -1) << "the call did not end";
    EXPECT_TRUE(result == ERROR_FAIL_SHUTDOWN || result == ERROR_SUCCESS) << result;
    EXPECT_FALSE(IsRunning(daemon));
    std::vector<pid_t> back;
    EXPECT_TRUE(WaitUntil([&] {
        back = FindByMarker(marker);
        return back.size() == 1;
    })) << back.size();
    EXPECT_LE(FindByMarker(hers_marker).size(), 2u) << "her process was started again and again";
    KillMarker(hers_marker);
}

// Another user runs root's world-executable program herself, with SIGTERM
// blocked or ignored: her copy is stopped first, so root's own daemon is
// never taken down for it. One that ignores SIGTERM is refused before
// anything is signalled. Once her copy has exited, root's is stopped too.
TEST_F(Bounded, AnotherUsersCopyThatWillNotExitNeverTakesRootsDown)
{
    struct Case {
        const char *name;
        const char *flag; // "" for a copy that exits on SIGTERM
        int limit_ms;
    };
    const Case cases[] = {
        {"SIGTERM blocked", "--block-term", 500},
        {"SIGTERM ignored", "--ignore-term", 5000},
        {"exits on SIGTERM", "", 5000},
    };
    LayerLimits().settle_ms = 50;
    LayerLimits().late_exit_ms = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerLimits().shutdown_ms = c.limit_ms;
        bool exits = *c.flag == '\0';
        pid_t daemon = Start(Options());
        std::string hers_marker = marker + "-hers";
        FixtureOptions hers = Options();
        hers.args = {hers_marker};
        if (!exits)
            hers.args.emplace_back(c.flag);
        hers.as_user = true;
        hers.uid = nobody;
        hers.gid = nobody;
        pid_t her_copy = Start(hers);
        ASSERT_GT(her_copy, 0);

        long took = 0;
        EXPECT_EQ(RestartBounded(0, app, 20000, &took),
                  static_cast<long>(exits ? ERROR_SUCCESS : ERROR_FAIL_SHUTDOWN));
        std::vector<pid_t> ours = FindByMarker(marker), theirs = FindByMarker(hers_marker);
        if (exits) {
            ASSERT_EQ(ours.size(), 1u);
            ASSERT_EQ(theirs.size(), 1u);
            EXPECT_NE(ours[0], daemon);
            EXPECT_NE(theirs[0], her_copy);
            ProcInfo info;
            ASSERT_TRUE(ReadProcInfo(theirs[0], &info));
            EXPECT_EQ(info.uid, nobody);
        } else {
            EXPECT_EQ(ours, std::vector<pid_t>{daemon})
                << "root's daemon was taken down for her copy";
            EXPECT_EQ(theirs, std::vector<pid_t>{her_copy});
        }
        if (std::string(c.flag) == "--ignore-term") {
            EXPECT_LT(took, c.limit_ms) << "an ignored SIGTERM was waited for";
        }
        KillMarker(hers_marker);
        KillMarker(marker);
    }
}

// Anyone may read root's program: a reader's process, one that will not
// stop, is no user of it for root's restart. Root's own reader is.
TEST_F(Bounded, ReaderOfRootsProgramCannotHoldItsRestart)
{
    LayerLimits().shutdown_ms = 500;
    LayerLimits().settle_ms = 50;
    LayerLimits().late_exit_ms = 1;
    for (bool hers : {true, false}) {
        SCOPED_TRACE(hers ? "another user's reader" : "root's reader");
        pid_t daemon = Start(Options());
        std::string reader_marker = marker + "-reader";
        FixtureOptions reader = Options();
        reader.executable = CopyFixture(dir, "reader");
        reader.args = {reader_marker, "--map", app, "--block-term"};
        reader.as_user = hers;
        reader.uid = reader.gid = hers ? nobody : 0;
        pid_t held = Start(reader);
        ASSERT_GT(held, 0);

        long took = 0;
        long result = RestartBounded(0, app, 20000, &took);
        EXPECT_EQ(result, hers ? ERROR_SUCCESS : ERROR_FAIL_SHUTDOWN);
        EXPECT_EQ(FindByMarker(reader_marker), std::vector<pid_t>{held})
            << "the reader is untouched";
        std::vector<pid_t> now = FindByMarker(marker);
        EXPECT_EQ(now.size(), 1u);
        EXPECT_TRUE(now.empty() || now[0] != daemon) << "root's daemon was restarted";
        KillMarker(reader_marker);
        KillMarker(marker);
    }
}

// A holder that blocks SIGTERM keeps the shutdown from finishing; the
// rollback then finds that root's daemon's new file does not run. That is
// a failed restart, not a refused shutdown: the daemon is down.
TEST_F(Bounded, RollbackThatCannotBringItBackIs352)
{
    LayerLimits().shutdown_ms = 500;
    LayerLimits().settle_ms = 50;
    LayerLimits().late_exit_ms = 1; // the holder is never waited for afterwards
    pid_t daemon = Start(Options());
    std::string hers_marker = marker + "-hers";
    FixtureOptions hers = Options();
    hers.executable = CopyFixture(dir, "hers");
    hers.args = {hers_marker, "--map", app, "--block-term"};
    ASSERT_GT(Start(hers), 0);
    // A broken build deployed over the program.
    std::string broken = dir + "/broken";
    WriteText(broken, "not a program\n");
    ASSERT_EQ(chmod(broken.c_str(), 0755), 0);
    ASSERT_EQ(rename(broken.c_str(), app.c_str()), 0);

    long took = 0;
    EXPECT_EQ(RestartBounded(0, app, 20000, &took), static_cast<long>(ERROR_FAIL_RESTART));
    EXPECT_FALSE(IsRunning(daemon));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{});
    KillMarker(hers_marker);
}

} // namespace
