// A batch: the processes and units that one scan found and checked
// together, the locks that keep other runs off them, and the keeper that
// brings them back should the tool die. A shutdown is one batch, and one
// more for each rescan that finds something new.
#ifndef CYCLEWRIGHT_LINUX_RM_BATCH_H
#define CYCLEWRIGHT_LINUX_RM_BATCH_H

#include <cstdint>
#include <vector>

#include "rm_layer.h"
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
    LateWatch,  // recipe i still runs at the limit: relaunch it when it exits
    Done,       // nothing more will come
};

struct Lock {
    int fd = -1;
    int dir = -1;     // the folder it is in, to unlink it when done
    std::string name; // in it
};

// A process of the tool's that sits in a relaunch's cgroups from before
// the first signal until the relaunch is in them.
struct Hold {
    pid_t pid = -1;
    int socket = -1;
    int pidfd = -1;
};

struct Batch {
    std::vector<Recipe> recipes; // each rescan's new ones appended
    std::vector<Unit> units;
    std::vector<Lock> locks;
    std::vector<Hold> holds; // one for each recipe, -1 where it holds nothing
    Keeper keeper;
    FILETIME first_signal = {0, 0}; // as a process start time reads; 0 before any
};

// keeper: one a call. A second start hands the whole batch, as far as it
// has got, to a new keeper, which tells the old one to go before anything
// else is signalled; the tool never tells the old one anything more.
int StartKeeper(const Batch &batch, const RmLimits &limits, Keeper *keeper);
// With fd, a descriptor the keeper keeps (a relaunch's word to go).
void TellKeeper(Keeper *keeper, Note note, size_t index, int fd = -1);
// Done, then the socket is closed; the keeper stays only for late exits.
void ReleaseKeeper(Keeper *keeper);

// hold: a cgroup that its manager removes once it is empty (the scope of a
// login or of a command) would be gone when the relaunch comes to join it,
// which would then stay in the caller's own and end with it. 0, or -1 where
// nothing holds them (the relaunch falls back as before). Released once
// the relaunch has reached its exec, and by CloseBatch.
int HoldCgroups(const Recipe &recipe, const RmLimits &limits, Hold *hold);
void ReleaseHold(Hold *hold);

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
DWORD StopBatch(Batch *batch, const RmLimits &limits, long deadline_ms);
// Every process in the batch that stopped comes back; what still runs is
// left to the keeper for when it exits. False when something did not come
// back.
bool RollBack(Batch *batch, const RmLimits &limits);
// RmRestart: every recorded process relaunched, every unit restarted with
// one restart job. 0 or 352.
DWORD RelaunchBatch(Batch *batch, const RmLimits &limits);
void CloseBatch(Batch *batch);

#endif
