// A batch: the processes and units that one scan found and checked
// together, the locks that keep other runs off them, and the keeper that
// brings them back should the tool die. A shutdown is one batch, and one
// more for each rescan that finds something new.
#ifndef CYCLEWRIGHT_LINUX_RM_BATCH_H
#define CYCLEWRIGHT_LINUX_RM_BATCH_H

#include <vector>

#include "keeper.h"
#include "lock.h"
#include "platform.h"
#include "recipe.h"
#include "supervisors.h"
#include "units.h"

struct Batch {
    std::vector<Recipe> recipes; // each rescan's new ones appended
    std::vector<Unit> units;
    std::vector<Supervised> supervised;
    std::vector<Lock> locks;
    Keeper keeper;
    FILETIME first_signal = {0, 0}; // as a process start time reads; 0 before any
};

// A process this run signalled that has exited, and whose relaunch has not
// gone yet: a job that ended by itself before its signal is not started
// twice.
bool Releasable(const Recipe &recipe);
// Tells a releasable process's prepared relaunch to go, the keeper first,
// so that a tool killed at any moment leaves exactly one relaunch.
void ReleaseRelaunch(Batch *batch, size_t i);

// The keeper released, the locks let go (their files kept while a keeper
// shares them), every descriptor closed.
void CloseBatch(Batch *batch);

#endif
