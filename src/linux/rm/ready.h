// Whether a relaunch serves again, bounded by limits.ready_ms from its word
// to go.
#ifndef CYCLEWRIGHT_LINUX_RM_READY_H
#define CYCLEWRIGHT_LINUX_RM_READY_H

#include <vector>

#include "recipe.h"
#include "rm_limits.h"

// Every address the old process listened on is listened on again by the
// new one or one it started, alive; with none, it has run the settle time;
// an exit with status 0 counts only if what it started runs on. Sets
// launch->ready_pid, or launch->why.
bool AwaitReady(const Recipe &recipe, const RmLimits &limits, Launch *launch);
// AwaitReady, and then the recipe's pidfiles name the process that serves.
bool AwaitServing(const Recipe &recipe, const RmLimits &limits, Launch *launch);
// Records the stable listening addresses of each recipe.
void RecordListeners(std::vector<Recipe> *recipes);

#endif
