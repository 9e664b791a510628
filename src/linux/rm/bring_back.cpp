// Bringing back what a batch stopped: every relaunch told to go at once,
// then each awaited, with the units and supervised programs in RmRestart.
#include "bring_back.h"

#include "batch.h"
#include "keeper.h"
#include "listeners.h"
#include "log.h"
#include "outcome.h"
#include "pidfiles.h"
#include "platform.h"
#include "ready.h"
#include "recipe.h"
#include "relaunch.h"
#include "rm_limits.h"
#include "supervisors.h"
#include "unit_jobs.h"

static void
LogLaunch(const Recipe &recipe, const Launch &launch, bool ready)
{
    std::string listens = DescribeAddresses(recipe.listeners);
    if (ready && launch.ready_pid != launch.new_pid)
        LogInfo("relaunched: PID %d as PID %d (%s), which exited with status 0; PID %d runs on "
                "and is ready%s%s",
                recipe.pid, launch.new_pid, recipe.executable.c_str(), launch.ready_pid,
                listens.empty() ? "" : ", listening on ", listens.c_str());
    else if (ready)
        LogInfo("relaunched: PID %d as PID %d (%s), ready%s%s", recipe.pid, launch.new_pid,
                recipe.executable.c_str(), listens.empty() ? "" : ", listening on ",
                listens.c_str());
    else if (launch.new_pid < 0)
        LogWarning("relaunch failed: PID %d (%s): %s; %s", recipe.pid, recipe.executable.c_str(),
                   launch.why.c_str(), DescribeRelaunch(recipe).c_str());
    else
        LogWarning("relaunch failed: PID %d as PID %d (%s): %s%s; %s", recipe.pid, launch.new_pid,
                   recipe.executable.c_str(), launch.why.c_str(),
                   LaunchLeftRunning(launch) ? "; it is left running" : "",
                   DescribeRelaunch(recipe).c_str());
}

// Every stopped process not yet released is told to go at once. Each was
// prepared before its signal: nothing stops otherwise.
static void
GoStopped(Batch *batch)
{
    for (size_t i = 0; i < batch->recipes.size(); i++)
        ReleaseRelaunch(batch, i);
}

static bool
AwaitReadyAll(Batch *batch, const RmLimits &limits)
{
    bool all = true;
    for (Recipe &recipe : batch->recipes) {
        if (!recipe.relaunch || !recipe.signalled || !recipe.exited)
            continue;
        Launch &launch = recipe.launch;
        bool ready = recipe.relaunched && AwaitServing(recipe, limits, &launch);
        LogLaunch(recipe, launch, ready);
        AbandonLaunch(&launch); // lets the intermediate go; the relaunch runs on
        recipe.came_back = ready;
        all = all && ready;
    }
    return all;
}

// Every stopped process is relaunched; with the managed ones, the units'
// restart jobs and the supervisors' restarts run while the processes get
// ready.
static bool
BringBack(Batch *batch, const RmLimits &limits, bool with_managed)
{
    GoStopped(batch);
    // Off the path to the exec: a pidfile the new process rewrites itself
    // meanwhile no longer holds the old PID and is left alone.
    FindPidfiles(&batch->recipes);
    bool units = !with_managed || RestartUnits(&batch->units, limits) == ERROR_SUCCESS;
    bool supervised =
        !with_managed || RestartSupervised(&batch->supervised, limits) == ERROR_SUCCESS;
    bool processes = AwaitReadyAll(batch, limits);
    return processes && units && supervised;
}

// Units and supervised programs were never stopped by a shutdown, so
// nothing of theirs comes back.
bool
RollBack(Batch *batch, const RmLimits &limits)
{
    bool back = BringBack(batch, limits, false);
    for (size_t i = 0; i < batch->recipes.size(); i++) {
        Recipe &recipe = batch->recipes[i];
        if (recipe.relaunch && recipe.signalled && !recipe.exited) {
            TellKeeper(&batch->keeper, Note::StillRunning, i, &recipe.launch);
            recipe.launch.handed_over = true;
            LogKeeperWaits(batch->keeper.pid, recipe, LateUntil(recipe, limits));
        }
    }
    ReleaseKeeper(&batch->keeper);
    return back;
}

DWORD
RelaunchBatch(Batch *batch, const RmLimits &limits)
{
    bool all = BringBack(batch, limits, true);
    ReleaseKeeper(&batch->keeper);
    return all ? ERROR_SUCCESS : ERROR_FAIL_RESTART;
}
