// What a call left, for the line of its failing result.
#include "outcome.h"

#include "batch.h"
#include "clock.h"
#include "keeper.h"
#include "recipe.h"
#include "relaunch.h"
#include "rm_limits.h"
#include "supervisors.h"

std::string
LateUntil(const Recipe &recipe, const RmLimits &limits)
{
    return WallClockAt(recipe.signalled_ms + limits.late_exit_ms);
}

// What a failed shutdown leaves: what got SIGTERM and runs on, what the
// keeper will still do, and whether what stopped came back.
std::string
DescribeShutdownOutcome(const Batch &batch, const RmLimits &limits)
{
    std::string running, back;
    size_t stopped = 0, returned = 0;
    for (const Recipe &recipe : batch.recipes) {
        if (!recipe.signalled)
            continue;
        if (!recipe.exited) {
            // The keeper relaunches a worker's parent, never the worker.
            running += "; PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path +
                       ") got SIGTERM and still runs: " +
                       (recipe.relaunch
                            ? DescribeKeeperWait(batch.keeper.pid, "it", LateUntil(recipe, limits))
                            : std::string("a worker, it comes back through its parent"));
            continue;
        }
        stopped++;
        if (recipe.came_back)
            returned++;
        else
            back += " PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path + ")";
    }
    if (running.empty() && stopped == 0)
        return "nothing was stopped";
    std::string text = stopped == 0 ? "nothing else stopped"
                       : returned == stopped
                           ? "what stopped came back (" + std::to_string(stopped) + ")"
                           : "did not come back:" + back;
    return running.empty() ? text : running.substr(2) + "; " + text;
}

// The same for a failed restart: what did not come back, and what of it
// is left running.
std::string
DescribeRestartOutcome(const Batch &batch)
{
    std::string text;
    for (const Recipe &recipe : batch.recipes) {
        if (!recipe.relaunch || !recipe.signalled || !recipe.exited || recipe.came_back)
            continue;
        text += text.empty() ? "" : "; ";
        text += "PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path + ")";
        text += LaunchLeftRunning(recipe.launch)
                    ? " did not get ready; PID " + std::to_string(recipe.launch.new_pid) +
                          " is left running"
                    : " did not come back";
    }
    for (const Supervised &program : batch.supervised) {
        if (program.restarted)
            continue;
        text += text.empty() ? "" : "; ";
        text += "PID " + std::to_string(program.main) + " (" + program.exe_path + ") under " +
                DescribeSupervisor(program) + " did not come back";
    }
    return text.empty() ? "a unit did not come back" : text;
}
