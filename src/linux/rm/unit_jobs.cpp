// A unit's restart: one RestartUnit job, waited for by its JobRemoved, then
// the unit ready again. A stop job and a later start would not do the
// same: a stop empties the unit's file descriptor store (journald keeps
// every service's log stream there) and does not bring back the units
// bound to it.
#include "unit_jobs.h"

#include <algorithm>
#include <ctime>

#include "bus.h"
#include "clock.h"
#include "listeners.h"
#include "log.h"
#include "platform.h"
#include "rm_limits.h"
#include "unit_ready.h"
#include "units.h"

namespace {

// What became of a unit between its check and its restart, as two runs or
// an administrator may change it meanwhile.
enum class Since { Checked, Restarted, Changed };

// A unit being restarted, with what its readiness is measured against.
struct Restart {
    Unit *unit;
    Manager *manager;
    Job job;
    long done_ms = 0;      // when its job finished "done"
    uint32_t restarts = 0; // its manager's own restarts when the job finished
};

} // namespace

static std::string
NameOf(const Unit &unit)
{
    return unit.name + " of " + ManagerName(unit.manager_uid, unit.user_manager);
}

// Still active in the invocation that was checked; or restarted by another
// hand, its checked processes gone like a process that exited; or stopped,
// or unreadable.
static Since
SinceChecked(Manager *manager, const Unit &unit)
{
    std::string active, invocation;
    if (!StringProperty(manager, unit.object_path, unit_interface, "ActiveState", &active))
        return Since::Changed;
    // A job of another hand's under way: ours joins or follows it, as a
    // second `systemctl restart` would.
    if (active == "activating" || active == "deactivating" || active == "reloading")
        return Since::Checked;
    if (active == "active")
        invocation = InvocationId(manager, unit.object_path);
    if (!invocation.empty() && invocation == unit.invocation_id)
        return Since::Checked;
    if (!invocation.empty()) {
        LogInfo("%s was restarted by another hand since it was checked (invocation %s); left as "
                "it runs",
                NameOf(unit).c_str(), invocation.c_str());
        return Since::Restarted;
    }
    LogWarning("%s was stopped since it was checked (%s); left as it is", NameOf(unit).c_str(),
               active.c_str());
    return Since::Changed;
}

// Queues the unit's restart; false when it is not restarted and that is a
// failure.
static bool
QueueRestart(Unit *unit, std::vector<Restart> *restarts)
{
    Manager *manager = ManagerFor(unit->manager_uid, unit->user_manager);
    if (manager == nullptr || !Subscribe(manager))
        return false;
    Since since = SinceChecked(manager, *unit);
    if (since != Since::Checked)
        return since == Since::Restarted;
    std::string path, why;
    if (!RequestRestart(manager, unit->name, &path, &why)) {
        LogWarning("RestartUnit %s failed: %s", NameOf(*unit).c_str(), why.c_str());
        return false;
    }
    unit->restart_requested = true;
    LogInfo("RestartUnit %s: job %s", NameOf(*unit).c_str(), path.c_str());
    restarts->push_back({unit, manager, {manager, path}});
    return true;
}

// Its manager's own restarts (Restart=); 0 where they cannot be read, which
// only hides a crash loop the active state then shows.
static uint32_t
AutoRestarts(const Restart &restart)
{
    uint32_t count = 0;
    UintProperty(restart.manager, restart.unit->object_path, service_interface, "NRestarts",
                 &count);
    return count;
}

static bool
JobDone(Restart *restart)
{
    std::string result = JobResult(restart->job);
    if (result == "done") {
        restart->done_ms = MonotonicMs();
        restart->restarts = AutoRestarts(*restart);
        return true;
    }
    std::string service_result;
    StringProperty(restart->manager, restart->unit->object_path, service_interface, "Result",
                   &service_result);
    LogWarning("%s did not restart: job %s, result %s", NameOf(*restart->unit).c_str(),
               result.empty() ? "unfinished at the time limit" : result.c_str(),
               service_result.c_str());
    return false;
}

static void
SleepUntil(long deadline_ms)
{
    for (long left; (left = deadline_ms - MonotonicMs()) > 0;) {
        struct timespec pause = {left / 1000, (left % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Active or on its way, and not restarted by its manager since its job.
static bool
StillStarting(const Restart &restart)
{
    std::string active;
    StringProperty(restart.manager, restart.unit->object_path, unit_interface, "ActiveState",
                   &active);
    return (active == "active" || active == "activating" || active == "reloading") &&
           AutoRestarts(restart) == restart.restarts;
}

// What it listened on is listened on again, polled often at first. A unit
// that is no longer active or starting, or that its manager restarted, is
// not waited for: the checks after this one tell why it did not come back.
static bool
AwaitListening(const Restart &restart, const RmLimits &limits)
{
    const Unit &unit = *restart.unit;
    long deadline = restart.done_ms + limits.ready_ms;
    std::vector<size_t> missing;
    for (long checked = MonotonicMs();;) {
        if (UnitListening(unit, &missing))
            return true;
        long now = MonotonicMs();
        if (now >= deadline) {
            LogWarning("%s did not listen on %s again within %s", NameOf(unit).c_str(),
                       DescribeAddresses(unit.listeners, &missing).c_str(),
                       DescribeLimit(limits.ready_ms).c_str());
            return false;
        }
        if (now - checked >= 50) {
            checked = now;
            if (!StillStarting(restart))
                return true;
        }
        long pause_us = std::min(ReadyPollPauseUs(now - restart.done_ms), (deadline - now) * 1000);
        struct timespec pause = {pause_us / 1000000, (pause_us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Ready: active with a new invocation, and not restarted by its manager
// since its job (Restart= hides a crash loop behind an invocation that is
// active again); what it listened on is listened on again. A unit that
// listened on nothing and whose type has no readiness of its own must
// first have run for the settle time.
static bool
Ready(const Restart &restart, const RmLimits &limits)
{
    const Unit &unit = *restart.unit;
    if (!unit.listeners.empty() && !AwaitListening(restart, limits))
        return false;
    if (unit.listeners.empty() && !unit.ready_by_type)
        SleepUntil(SettledAt(restart.done_ms, limits));
    std::string active, sub, result;
    std::string invocation = InvocationId(restart.manager, unit.object_path);
    uint32_t restarts = AutoRestarts(restart);
    if (restarts > restart.restarts) {
        LogWarning("%s did not stay up: its manager restarted it %u times after its restart",
                   NameOf(unit).c_str(), restarts - restart.restarts);
        return false;
    }
    StringProperty(restart.manager, unit.object_path, unit_interface, "ActiveState", &active);
    if (active == "active" && !invocation.empty() && invocation != unit.invocation_id) {
        LogInfo("%s active again, invocation %s", NameOf(unit).c_str(), invocation.c_str());
        return true;
    }
    StringProperty(restart.manager, unit.object_path, unit_interface, "SubState", &sub);
    StringProperty(restart.manager, unit.object_path, service_interface, "Result", &result);
    LogWarning("%s did not come back: %s (%s), result %s", NameOf(unit).c_str(), active.c_str(),
               sub.c_str(), result.c_str());
    return false;
}

DWORD
RestartUnits(std::vector<Unit> *units, const RmLimits &limits)
{
    if (units->empty())
        return ERROR_SUCCESS; // and libsystemd stays unloaded
    bool all = true;
    std::vector<Restart> restarts;
    for (Unit &unit : *units) {
        unit.restart_requested = unit.restarted = false;
        all = QueueRestart(&unit, &restarts) && all;
    }
    std::vector<Job> jobs;
    jobs.reserve(restarts.size());
    for (const Restart &restart : restarts)
        jobs.push_back(restart.job);
    WaitForJobs(jobs, MonotonicMs() + limits.job_ms);
    for (Restart &restart : restarts)
        all = JobDone(&restart) && all;
    // Those that are ready by their type first, so that none waits for
    // another's settle time.
    for (bool by_type : {true, false}) {
        for (Restart &restart : restarts) {
            if (restart.done_ms == 0 || restart.unit->ready_by_type != by_type)
                continue;
            restart.unit->restarted = Ready(restart, limits);
            all = restart.unit->restarted && all;
        }
    }
    return all ? ERROR_SUCCESS : ERROR_FAIL_RESTART;
}
