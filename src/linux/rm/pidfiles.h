// Pidfiles that name a stopped process, rewritten to name its relaunch.
#ifndef CYCLEWRIGHT_LINUX_RM_PIDFILES_H
#define CYCLEWRIGHT_LINUX_RM_PIDFILES_H

#include <sys/types.h>

#include <vector>

#include "recipe.h"

// Each pidfile directly in /run, or in a directory below it that only root
// may write, owned by root or by the process's user, that holds exactly the
// PID of one of the recipes and was written since that process started (an
// older one named a process that had the PID before): one scan for all.
void FindPidfiles(std::vector<Recipe> *recipes);
// Rewrites the recipe's pidfiles that still hold the old PID and are still
// no older than the old process.
void RewritePidfiles(const Recipe &recipe, pid_t new_pid);
// Whether one of the recipe's pidfiles still holds the old PID: the new
// process has not written it (yet, or cannot).
bool PidfilesStillOld(const Recipe &recipe);

#endif
