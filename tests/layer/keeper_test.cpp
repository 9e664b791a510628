// What a failed shutdown's line says of the keeper: it is told to be
// killed only while it still waits, never once it has ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "batch.h"
#include "bring_back.h"
#include "clock.h"
#include "find.h"
#include "fixture_process.h"
#include "keeper.h"
#include "outcome.h"
#include "record.h"
#include "refusal.h"
#include "rm_limits.h"
#include "stop.h"

namespace {

// Exited and not yet reaped, as the tool leaves its keeper.
bool
Exited(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

class KeeperLine : public ProcessTest {};

// A process that takes SIGTERM as a reload runs on at the limit, so the
// shutdown fails with the keeper waiting for its exit; the line is read as
// the tool writes it, after the roll back, while the keeper waits and
// again once it has been killed.
TEST_F(KeeperLine, NamesTheKeeperToKillOnlyWhileItWaits)
{
    LayerLimits().late_exit_ms = 20000;
    pid_t old = Start(Options({"--reexec-on-term"}));
    ASSERT_GT(old, 0);
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ASSERT_EQ(RecordAffected(FindAffected(targets), nullptr, LayerLimits(), &batch.recipes,
                             &batch.units, &batch.supervised),
              Refusal::None);
    ASSERT_EQ(StartKeeper(batch, LayerLimits(), &batch.keeper), 0);
    pid_t keeper = batch.keeper.pid;
    long deadline = MonotonicMs() + 300;
    EXPECT_EQ(StopBatch(&batch, &deadline, deadline + 300, 300), ERROR_FAIL_SHUTDOWN);
    RollBack(&batch, LayerLimits());
    std::string kill_it = "kill " + std::to_string(keeper) + " to cancel";

    std::string waiting = DescribeShutdownOutcome(batch, LayerLimits());
    EXPECT_NE(waiting.find("keeper PID " + std::to_string(keeper) + " relaunches it"),
              std::string::npos)
        << waiting;
    EXPECT_NE(waiting.find(kill_it), std::string::npos) << waiting;

    kill(keeper, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return Exited(keeper); }));
    std::string ended = DescribeShutdownOutcome(batch, LayerLimits());
    EXPECT_EQ(ended.find(kill_it), std::string::npos) << ended;
    EXPECT_NE(ended.find("keeper PID " + std::to_string(keeper) + " has ended"), std::string::npos)
        << ended;

    CloseBatch(&batch);
    waitpid(keeper, nullptr, 0);
    KillMarker(marker);
}

// A keeper left nothing to wait for ends as it takes in Done, before the
// tool goes on to write its line: alive then, it would be named as one
// that waits.
TEST_F(KeeperLine, KeeperWithNothingToWaitForHasEndedWhenReleased)
{
    pid_t old = Start(Options());
    ASSERT_GT(old, 0);
    RmTargets targets;
    targets.files = {app};
    Batch batch;
    ASSERT_EQ(RecordAffected(FindAffected(targets), nullptr, LayerLimits(), &batch.recipes,
                             &batch.units, &batch.supervised),
              Refusal::None);
    ASSERT_EQ(StartKeeper(batch, LayerLimits(), &batch.keeper), 0);
    pid_t keeper = batch.keeper.pid;
    ReleaseKeeper(&batch.keeper);
    EXPECT_TRUE(Exited(keeper));
    std::string line = DescribeKeeperWait(keeper, "it", "12:00");
    EXPECT_EQ(line, "keeper PID " + std::to_string(keeper) +
                        " has ended; nothing relaunches it when it exits");
    CloseBatch(&batch);
    waitpid(keeper, nullptr, 0);
    KillMarker(marker);
}

} // namespace
