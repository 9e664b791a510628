// Nothing doubled: a job that ended by itself is not started again, a
// helper that a stopping daemon left is not relaunched beside the daemon,
// and a tool killed while it starts a relaunch leaves exactly one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "batch.h"
#include "clock.h"
#include "find.h"
#include "fixture_process.h"
#include "keeper.h"
#include "proc.h"
#include "record.h"
#include "refusal.h"
#include "restart_manager.h"
#include "stop.h"

namespace {

class Doubles : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        LayerLimits().settle_ms = 50;
    }
};

// Exited by itself between its check and its stop: it was not this run's
// to stop, so it is not this run's to start.
TEST_F(Doubles, JobThatEndedByItselfIsNotStartedAgain)
{
    pid_t job = Start(Options());
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ShutdownSteps steps = RunShutdown(&batch, FindAffected(targets), 2000, LayerLimits(), [&] {
        ASSERT_EQ(batch.recipes.size(), 1u);
        kill(job, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] { return !PidfdAlive(batch.recipes[0].pidfd); }));
    });
    ASSERT_EQ(steps.recorded, Refusal::None);
    ASSERT_EQ(steps.keeper, 0);
    EXPECT_EQ(steps.stopped, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(steps.relaunched, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{});
}

// The daemon leaves a helper in a session of its own that ignores SIGTERM:
// the shutdown fails and the rollback brings the daemon back. Once the
// administrator kills the helper, nothing starts it again beside the
// daemon's own.
TEST_F(Doubles, HelperLeftByAStoppingDaemonIsNotRelaunchedBesideIt)
{
    // Long enough for the daemon itself to go on a busy machine; the helper
    // never does.
    LayerLimits().shutdown_ms = 1500;
    LayerLimits().late_exit_ms = 5000;
    pid_t daemon = Start(Options({"--helper-on-term"}));
    RM_UNIQUE_PROCESS process = {static_cast<DWORD>(daemon), {0, 0}};
    ASSERT_TRUE(StartTimeOf(daemon, &process.ProcessStartTime));
    std::wstring path(app.begin(), app.end());
    LPCWSTR files[] = {path.c_str()};
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    ASSERT_EQ(RmStartSession(&session, 0, key), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(RmShutdown(session, 0, nullptr), static_cast<DWORD>(ERROR_FAIL_SHUTDOWN));
    RmEndSession(session);

    std::vector<pid_t> now = FindByMarker(marker);
    ASSERT_EQ(now.size(), 2u) << "the helper and the daemon brought back";
    // The helper is the one that ignores SIGTERM.
    auto ignores_term = [](pid_t pid) {
        std::string status;
        ReadFile("/proc/" + std::to_string(pid) + "/status", &status);
        size_t at = status.find("\nSigIgn:\t");
        return at != std::string::npos &&
               (std::strtoull(status.c_str() + at + 9, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    };
    pid_t helper = ignores_term(now[0]) ? now[0] : now[1];
    pid_t relaunched = helper == now[0] ? now[1] : now[0];
    ASSERT_TRUE(ignores_term(helper));
    kill(helper, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !IsRunning(helper); }));
    EXPECT_FALSE(WaitUntil([&] { return FindByMarker(marker).size() > 1; }, 1500))
        << "the helper was relaunched beside the daemon";
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{relaunched});
}

// The tool dies after its relaunch was prepared and before it told its
// keeper, or between telling it and the word to go: one copy comes back
// either way.
TEST_F(Doubles, ToolKilledWhileItStartsARelaunchLeavesOne)
{
    for (bool told : {false, true}) {
        SCOPED_TRACE(told ? "after telling the keeper" : "before telling the keeper");
        pid_t old = Start(Options());
        pid_t tool = fork();
        if (tool == 0) {
            Batch batch;
            RmTargets targets;
            targets.files = {app};
            long deadline = MonotonicMs() + 2000;
            if (RecordAffected(FindAffected(targets), {}, LayerLimits(), &batch.recipes,
                               &batch.units, &batch.supervised) != Refusal::None ||
                StartKeeper(batch, LayerLimits(), &batch.keeper) != 0 ||
                StopBatch(&batch, &deadline, deadline + 2000, 2000) != ERROR_SUCCESS)
                _exit(1);
            if (told)
                TellKeeper(&batch.keeper, Note::Relaunched, 0, &batch.recipes[0].launch);
            _exit(0); // as if killed
        }
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<pid_t> now;
        EXPECT_TRUE(WaitUntil([&] {
            now = FindByMarker(marker);
            return now.size() == 1 && now[0] != old;
        }));
        EXPECT_FALSE(WaitUntil([&] { return FindByMarker(marker).size() > 1; }, 1000))
            << "two copies came back";
        KillMarker(marker);
    }
}

} // namespace
