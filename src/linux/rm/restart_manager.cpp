// The Restart Manager's five calls over sessions that live in the caller's
// process. The work itself is in the files beside this one.
#include "restart_manager.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>

#include "batch.h"
#include "bring_back.h"
#include "clock.h"
#include "find.h"
#include "keeper.h"
#include "lock.h"
#include "log.h"
#include "outcome.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "record.h"
#include "refusal.h"
#include "relaunch.h"
#include "rm_limits.h"
#include "stop.h"
#include "supervisors.h"
#include "text.h"
#include "units.h"

namespace {

// A call that stops more than a few rounds of newcomers is being kept busy
// on purpose (something respawns as it is stopped): it gives up and brings
// back what it stopped.
const int max_rounds = 4;

struct Session {
    RmTargets targets;
    FILETIME call_start = {0, 0}; // of the last shutdown, as a process start time reads
    pid_t call_last_pid = 0;      // the last PID given out before it
    Batch batch;                  // recorded and stopped by the last shutdown
    bool shut_down = false;
    bool holding = false; // interrupting signals held from the first signal on
    sigset_t old_mask;
};

struct SessionTable {
    std::mutex lock;
    std::map<DWORD, Session> sessions;
    DWORD next_handle = 0;
};

const size_t max_sessions = 64;

SessionTable &
Table()
{
    static SessionTable table;
    return table;
}

} // namespace

// The open session with that handle, or null; the table's lock must be held.
static Session *
FindSession(SessionTable &table, DWORD handle)
{
    auto found = table.sessions.find(handle);
    return found == table.sessions.end() ? nullptr : &found->second;
}

static void
WriteSessionKey(WCHAR key[])
{
    unsigned char random[CCH_RM_SESSION_KEY / 2] = {0};
    ssize_t got = getrandom(random, sizeof random, 0);
    (void)got; // a short read leaves zeros: the key names, it does not protect
    const wchar_t *hex = L"0123456789abcdef";
    for (size_t i = 0; i < sizeof random; i++) {
        key[2 * i] = hex[random[i] >> 4];
        key[2 * i + 1] = hex[random[i] & 0xF];
    }
    key[CCH_RM_SESSION_KEY] = L'\0';
}

DWORD
RmStartSession(DWORD *pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[])
{
    if (pSessionHandle == nullptr || strSessionKey == nullptr || dwSessionFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (table.sessions.size() >= max_sessions)
        return ERROR_MAX_SESSIONS_REACHED;
    do {
        table.next_handle++;
    } while (table.next_handle == 0 || table.sessions.count(table.next_handle) != 0);
    table.sessions[table.next_handle] = Session();
    *pSessionHandle = table.next_handle;
    WriteSessionKey(strSessionKey);
    return ERROR_SUCCESS;
}

DWORD
RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                    RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[])
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if ((nFiles > 0 && rgsFileNames == nullptr) ||
        (nApplications > 0 && rgApplications == nullptr) ||
        (nServices > 0 && rgsServiceNames == nullptr))
        return ERROR_BAD_ARGUMENTS;
    if (nServices > 0)
        return ERROR_CALL_NOT_IMPLEMENTED;
    for (UINT i = 0; i < nFiles; i++) {
        if (rgsFileNames[i] == nullptr)
            return ERROR_BAD_ARGUMENTS;
    }
    RmTargets &targets = session->targets;
    for (UINT i = 0; i < nFiles; i++)
        targets.files.push_back(EncodeWide(rgsFileNames[i], std::wcslen(rgsFileNames[i])));
    for (UINT i = 0; i < nApplications; i++)
        targets.processes.push_back(rgApplications[i]);
    return ERROR_SUCCESS;
}

RmLimits &
LayerLimits()
{
    static RmLimits limits;
    return limits;
}

// Between the first signal and the last relaunch an interrupted tool would
// lose what it stopped: SIGINT, SIGTERM, SIGHUP and SIGQUIT wait.
static void
HoldSignals(Session *session)
{
    if (session->holding)
        return;
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &session->old_mask);
    session->holding = true;
}

static void
ReleaseSignals(Session *session)
{
    if (!session->holding)
        return;
    session->holding = false;
    pthread_sigmask(SIG_SETMASK, &session->old_mask, nullptr);
}

static void
CloseBatches(Session *session)
{
    CloseBatch(&session->batch);
    session->batch = Batch();
}

// One pidfd, /proc directory and stream for each affected process.
static void
RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static std::string
CgroupOf(pid_t pid)
{
    std::string text;
    ReadFile("/proc/" + std::to_string(pid) + "/cgroup", &text);
    return text;
}

// A process of the batch's units, also one the unit started since (a
// leftover of its stop, by the unit's design), is the unit's.
static bool
InBatchUnit(const Batch &batch, const Found &found)
{
    for (const Unit &unit : batch.units)
        if (std::find(unit.pids.begin(), unit.pids.end(), found.pid) != unit.pids.end())
            return true;
    if (batch.units.empty())
        return false;
    for (const std::string &cgroup : ManagedCgroups(CgroupOf(found.pid)))
        for (const Unit &unit : batch.units)
            if (InUnitCgroup(cgroup, unit))
                return true;
    return false;
}

static bool
Known(const Batch &batch, const Found &found)
{
    for (const Recipe &recipe : batch.recipes)
        if (recipe.pid == found.pid && SameStart(recipe.start, found.start))
            return true;
    for (const Supervised &program : batch.supervised)
        if (std::find(program.pids.begin(), program.pids.end(), found.pid) != program.pids.end())
            return true;
    return InBatchUnit(batch, found);
}

// Takes the lock of each process; *waited when one had to wait, because
// another run restarted something. The run's own locks are held already.
static Refusal
LockAll(const std::vector<std::pair<pid_t, FILETIME>> &processes, long deadline, Batch *batch,
        bool *waited)
{
    *waited = false;
    for (const auto &process : processes) {
        bool this_waited = false;
        long left = std::max(0L, deadline - MonotonicMs());
        Refusal refusal = LockProcess(process.first, process.second, static_cast<int>(left),
                                      &this_waited, &batch->locks);
        if (refusal != Refusal::None)
            return refusal;
        *waited = *waited || this_waited;
    }
    return Refusal::None;
}

// Finds what now uses the targets and is not yet known, and locks what
// may be plain: a unit's processes are its manager's to restart, one job at
// a time, and take no lock. A lock that had to wait means another run
// restarted something: look again.
static Refusal
FindAndLock(const Session &session, const ScanRules &rules, long deadline, Batch *batch,
            std::vector<Found> *found, ScanCounts *counts)
{
    for (bool waited = true; waited;) {
        found->clear();
        std::vector<std::pair<pid_t, FILETIME>> plain;
        for (const Found &one : FindAffected(session.targets, rules, counts)) {
            if (Known(*batch, one))
                continue;
            found->push_back(one);
            if (!InServiceCgroup(CgroupOf(one.pid)))
                plain.push_back({one.pid, one.start});
        }
        Refusal refusal = LockAll(plain, deadline, batch, &waited);
        if (refusal != Refusal::None)
            return refusal;
    }
    return Refusal::None;
}

// What one round recorded, before it joins the call's batch.
struct Round {
    std::vector<Recipe> recipes;
    std::vector<Unit> units;
    std::vector<Supervised> supervised;
};

static void
CloseRound(Round *round)
{
    CloseRecipes(&round->recipes);
    round->units.clear();
    CloseAllSupervised(&round->supervised);
}

static bool
Empty(const Round &round)
{
    return round.recipes.empty() && round.units.empty() && round.supervised.empty();
}

// Appends what one round recorded to the call's batch.
static void
Append(Batch *batch, Round *round)
{
    for (Recipe &recipe : round->recipes)
        batch->recipes.push_back(std::move(recipe));
    for (Unit &unit : round->units)
        batch->units.push_back(std::move(unit));
    for (Supervised &program : round->supervised)
        batch->supervised.push_back(std::move(program));
    *round = Round();
}

// A failed shutdown brings back what it stopped; one that cannot is a
// failed restart, not merely a refused shutdown: something is down.
static DWORD
GiveUp(Session *session, const RmLimits &limits)
{
    return RollBack(&session->batch, limits) ? ERROR_FAIL_SHUTDOWN : ERROR_FAIL_RESTART;
}

// A process in a service's cgroup that its manager placed in no unit (a
// scope below a user's manager) is plain after all, and is locked now; one
// that had to wait for another run is read again.
static Refusal
LockLatePlain(const std::vector<Recipe> &recipes, long deadline, Batch *batch, bool *waited)
{
    std::vector<std::pair<pid_t, FILETIME>> plain;
    plain.reserve(recipes.size());
    for (const Recipe &recipe : recipes)
        plain.push_back({recipe.pid, recipe.start});
    return LockAll(plain, deadline, batch, waited);
}

// A rescan leaves alone what the call has brought up meanwhile (see
// ScanRules).
static ScanRules
RescanRules(const Session &session)
{
    ScanRules rules;
    if (session.batch.recipes.empty())
        return rules;
    rules.up_to_date_from = session.call_start;
    rules.call_last_pid = session.call_last_pid;
    for (const Recipe &recipe : session.batch.recipes) {
        rules.stopped_sessions.push_back(recipe.session);
        rules.stopped_executables.push_back({recipe.exe_dev, recipe.exe_ino});
        const Launch &launch = recipe.launch;
        uint64_t go = FileTimeValue(launch.go_time);
        if (go == 0)
            continue;
        rules.relaunched.push_back(launch.new_pid);
        if (FileTimeValue(rules.released_from) == 0 || go < FileTimeValue(rules.released_from)) {
            rules.released_from = launch.go_time;
            rules.released_last_pid = launch.go_last_pid;
        }
    }
    return rules;
}

// One round: what now uses the targets and is new, pinned, locked and
// checked. Nothing is touched when it refuses. counts, on the first.
static Refusal
RecordRound(Session *session, const RmLimits &limits, Round *round, ScanCounts *counts)
{
    Batch &batch = session->batch;
    long deadline = MonotonicMs() + limits.lock_wait_ms;
    const Batch *earlier =
        batch.recipes.empty() && batch.units.empty() && batch.supervised.empty() ? nullptr : &batch;
    ScanRules rules = RescanRules(*session);
    Refusal refusal = Refusal::None;
    for (bool waited = true; waited && refusal == Refusal::None;) {
        CloseRound(round);
        std::vector<Found> found;
        waited = false;
        refusal = FindAndLock(*session, rules, deadline, &batch, &found, counts);
        if (refusal == Refusal::None)
            refusal = CheckAffected(found, earlier, limits, &round->recipes, &round->units,
                                    &round->supervised);
        if (refusal == Refusal::None)
            refusal = LockLatePlain(round->recipes, deadline, &batch, &waited);
    }
    if (refusal != Refusal::None)
        CloseRound(round);
    return refusal;
}

// Nothing to do is said in the log, with how far the scan looked; the
// success line stays as it is.
static void
LogNothingUsed(const RmTargets &targets, const ScanCounts &counts)
{
    for (const std::string &file : targets.files)
        LogNotice("nothing used %s; %zu processes in %zu mount namespaces were looked at",
                  file.c_str(), counts.processes, counts.mount_namespaces);
    for (const RM_UNIQUE_PROCESS &process : targets.processes)
        LogNotice("nothing to restart: PID %lu has exited, or is another process now",
                  static_cast<unsigned long>(process.dwProcessId));
}

// What the first scan could not look at, or left to another root.
static void
LogScanLimits(const RmTargets &targets, const ScanCounts &counts)
{
    if (targets.files.empty())
        return;
    if (counts.not_inspected > 0)
        LogNotice("%zu processes could not be inspected with the caller's rights; any of them "
                  "may still use the targets",
                  counts.not_inspected);
    if (counts.unnamed > 0)
        LogNotice("%zu processes run a deleted file that no path names any more (a mount of the "
                  "file that an upgrade detached); any of them may run an old copy",
                  counts.unnamed);
    if (counts.other_roots > 0)
        LogInfo("%zu processes run an old copy at the path in a root or mount namespace of "
                "their own, where the path now names another file: that root's own copy, not "
                "affected",
                counts.other_roots);
}

// The first round, then one for each rescan that finds something new,
// until a rescan finds nothing; all within one limit and a few rounds.
static DWORD
StopInRounds(Session *session, const RmLimits &limits)
{
    long deadline = MonotonicMs() + limits.shutdown_ms;
    const long bound = deadline + limits.shutdown_ms; // another user's copies add one limit
    Batch &batch = session->batch;
    for (int round = 0;; round++) {
        // A process named by PID and start time is that process alone:
        // once it has exited, nothing else can be it.
        if (round > 0 && session->targets.files.empty())
            return ERROR_SUCCESS;
        Round recorded;
        ScanCounts counts;
        if (RecordRound(session, limits, &recorded, round == 0 ? &counts : nullptr) !=
            Refusal::None)
            return GiveUp(session, limits);
        if (round == 0)
            LogScanLimits(session->targets, counts);
        if (Empty(recorded)) {
            if (round == 0)
                LogNothingUsed(session->targets, counts);
            return ERROR_SUCCESS;
        }
        if (round == max_rounds || MonotonicMs() >= deadline) {
            LogWarning("refused: %zu more processes or units use the targets after %d rounds; "
                       "something starts them as they stop",
                       recorded.recipes.size() + recorded.units.size() + recorded.supervised.size(),
                       round);
            CloseRound(&recorded);
            return GiveUp(session, limits);
        }
        bool stops = !recorded.recipes.empty();
        Append(&batch, &recorded);
        if (!stops)
            return ERROR_SUCCESS; // managed only: checked now, restarted in RmRestart
        HoldSignals(session);
        if (StartKeeper(batch, limits, &batch.keeper) != 0) {
            LogWarning("refused: the keeper could not be started");
            return GiveUp(session, limits);
        }
        // Forked while the relaunches prepare, each in its own time.
        if (AwaitRelaunchesPrepared(&batch.recipes) != Refusal::None)
            return GiveUp(session, limits);
        if (StopBatch(&batch, &deadline, bound, limits.shutdown_ms) != ERROR_SUCCESS)
            return GiveUp(session, limits);
    }
}

// Shutting down and restarting take the table lock for their whole length:
// a session is driven by one caller at a time.
DWORD
RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if (lActionFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    CloseBatches(session);
    session->shut_down = false;
    session->call_last_pid = LastPid();
    session->call_start = BootTimeNow();
    RaiseDescriptorLimit();
    DWORD result = StopInRounds(session, LayerLimits());
    session->shut_down = result == ERROR_SUCCESS;
    if (!session->shut_down) {
        LogError("shutdown failed (%lu): %s", static_cast<unsigned long>(result),
                 DescribeShutdownOutcome(session->batch, LayerLimits()).c_str());
        CloseBatches(session);
        ReleaseSignals(session);
    }
    return result;
}

DWORD
RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if (dwRestartFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    if (!session->shut_down)
        return ERROR_REQUEST_OUT_OF_SEQUENCE;
    DWORD result = RelaunchBatch(&session->batch, LayerLimits());
    if (result != ERROR_SUCCESS)
        LogError("restart failed (%lu): %s", static_cast<unsigned long>(result),
                 DescribeRestartOutcome(session->batch).c_str());
    CloseBatches(session);
    session->shut_down = false;
    ReleaseSignals(session);
    return result;
}

DWORD
RmEndSession(DWORD dwSessionHandle)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    CloseBatches(session);
    ReleaseSignals(session);
    table.sessions.erase(dwSessionHandle);
    return ERROR_SUCCESS;
}
