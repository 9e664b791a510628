// A batch: the processes and units that one scan found and checked
// together, the locks that keep other runs off them, and the keeper that
// brings them back should the tool die. A shutdown is one batch, and one
// more for each rescan that finds something new.
#ifndef CYCLEWRIGHT_LINUX_RM_BATCH_H
#define CYCLEWRIGHT_LINUX_RM_BATCH_H

#include <cstdint>
#include <vector>

#include "rm_layer.h"
#include "supervisors.h"
#include "units.h"

// A detached process that holds a copy of the batch and hears, over a
// socket, how far the tool got.
struct Keeper {
    pid_t pid = -1;
    int socket = -1;
};

enum class Note : uint32_t {
    Signalled,  // recipe i got SIGTERM
    Superseded, // from the next keeper: it holds everything now
    Relaunched, // recipe i is being started again; its word to go comes along
    LateWatch,  // recipe i still runs at the limit: its prepared relaunch comes along
    Done,       // nothing more will come
};

struct Lock {
    int fd = -1;
    int dir = -1;     // the folder it is in, to unlink it when done
    std::string name; // in it
};

struct Batch {
    std::vector<Recipe> recipes; // each rescan's new ones appended
    std::vector<Unit> units;
    std::vector<Supervised> supervised;
    std::vector<Lock> locks;
    Keeper keeper;
    FILETIME first_signal = {0, 0}; // as a process start time reads; 0 before any
};

// keeper: one a call. A second start hands the whole batch, as far as it
// has got, to a new keeper, which tells the old one to go before anything
// else is signalled; the tool never tells the old one anything more.
int StartKeeper(const Batch &batch, const RmLimits &limits, Keeper *keeper);
// With a launch, what the keeper keeps of it: for Relaunched its word to
// go, for LateWatch also its channel, to tell it to go when the old process
// exits and see it get ready.
void TellKeeper(Keeper *keeper, Note note, size_t index, const Launch *launch = nullptr);
// Done, then the socket is closed; the keeper stays only for late exits.
void ReleaseKeeper(Keeper *keeper);
// What the keeper still waits for, and how to call it off, for the log:
// "keeper PID K relaunches WHAT when it exits, until 14:05; kill K to cancel".
std::string DescribeKeeperWait(pid_t keeper, const std::string &what, const std::string &until);
void LogKeeperWaits(pid_t keeper, const Recipe &recipe, const std::string &until);

// lock: one restart at a time per process, by PID and start time, shared
// by root's runs and its owner's. Adds the locks it took (none for a
// process that has gone); waits for another run up to wait_ms, and
// *waited says whether it had to.
Refusal LockProcess(pid_t pid, const FILETIME &start, int wait_ms, bool *waited,
                    std::vector<Lock> *locks);
// Unlinks the lock file only when no keeper shares the lock; closes both.
void Unlock(Lock *lock, bool keeper_holds_it);

// stop: freezes, checks and signals the batch's processes, waiting until
// deadline_ms (monotonic); its units are left running for RmRestart. 0, or
// 351 with what did stop marked in each recipe.
DWORD StopBatch(Batch *batch, long deadline_ms);
// Every process in the batch that stopped comes back; what still runs is
// left to the keeper for when it exits. False when something did not come
// back.
bool RollBack(Batch *batch, const RmLimits &limits);
// RmRestart: every recorded process relaunched, every unit restarted with
// one restart job, every supervised program through its supervisor. 0 or
// 352.
DWORD RelaunchBatch(Batch *batch, const RmLimits &limits);
// For the failing result's line in the log: what the call left, as it
// stands once the batch is done.
std::string DescribeShutdownOutcome(const Batch &batch, const RmLimits &limits);
std::string DescribeRestartOutcome(const Batch &batch);
// "14:05": when the keeper stops waiting for the process to exit.
std::string LateUntil(const Recipe &recipe, const RmLimits &limits);
// A monotonic time on the wall clock, as "14:05", rounded up.
std::string WallClockAt(long monotonic_ms);
void CloseBatch(Batch *batch);

#endif
