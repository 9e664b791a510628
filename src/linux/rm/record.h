// Recording what one scan found: every process pinned and sorted (the
// tool's own, a unit's, a supervisor's), all checked before any is touched,
// and the relaunch of each plain one prepared.
#ifndef CYCLEWRIGHT_LINUX_RM_RECORD_H
#define CYCLEWRIGHT_LINUX_RM_RECORD_H

#include <vector>

#include "batch.h"
#include "find.h"
#include "refusal.h"
#include "rm_limits.h"

// Pins, sorts and checks all before any is touched, and completes the
// recipes of those that will be relaunched. On a refusal the caller closes
// what was recorded.
// earlier, on a rescan: what the call has already stopped. A process that
// one of those forked (its parent, or its session), or that started after
// the call's first signal, is treated as a worker: it came from a process
// being stopped, or into the middle of the restart, and comes back through
// whoever started it, never on its own.
// The children of the relaunches are started preparing, and
// AwaitRelaunchesPrepared waits for them (a failing step refuses, named);
// RecordAffected does both.
Refusal CheckAffected(const std::vector<Found> &found, const Batch *earlier, const RmLimits &limits,
                      std::vector<Recipe> *recipes, std::vector<Unit> *units,
                      std::vector<Supervised> *programs);
Refusal AwaitRelaunchesPrepared(std::vector<Recipe> *recipes);
Refusal RecordAffected(const std::vector<Found> &found, const Batch *earlier,
                       const RmLimits &limits, std::vector<Recipe> *recipes,
                       std::vector<Unit> *units, std::vector<Supervised> *programs);

#endif
