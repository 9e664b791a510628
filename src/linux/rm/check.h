// Pinning one found process and checking it before anything is touched:
// what refuses any process, what refuses a plain one, and what refuses one
// that will be relaunched on its own.
#ifndef CYCLEWRIGHT_LINUX_RM_CHECK_H
#define CYCLEWRIGHT_LINUX_RM_CHECK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "recipe.h"
#include "refusal.h"
#include "rm_limits.h"
#include "supervisors.h"
#include "units.h"

// The pidfd first, then its start time is compared with expected_start
// (if given), then the facts every check needs: its parent, terminal,
// session, state and cgroups. Stopped for state T. Only ESRCH means gone;
// Inaccessible comes with the *step that could not be read and its *error.
Refusal PinProcess(pid_t pid, const FILETIME *expected_start, Recipe *recipe, const char **step,
                   int *error);
// Who restarts a pinned process: a supervisor the layer knows (*supervised
// found), else the service unit it is in (*unit named; one in the cgroups
// of a unit in known is in that unit), else the tool itself, for which its
// command is read. The caller closes the recipe of a managed one, and
// looks at its pidfd after: a process that exited meanwhile is gone.
Refusal ClassifyProcess(const std::vector<Unit> &known, Recipe *recipe, Unit *unit,
                        Supervised *supervised, const char **step, int *error);
// What refuses a plain process whatever its place in the set: an ancestor
// of the caller, a controlling terminal, an ignored SIGTERM, no right to
// signal it. Notes whether it is the caller's own.
Refusal CheckPlain(Recipe *recipe);
// What refuses a process that will be relaunched on its own. The cheap
// checks come first; the streams are taken, and the working directory and
// the executable held, for the relaunch to use those very ones.
// parents_until bounds the wait for relaunching parents (0 until one is
// met). *step, *error and *which say why it is refused.
Refusal CheckRelaunchable(Recipe *recipe, const RmLimits &limits, long *parents_until,
                          const char **step, int *error, std::string *which);
// "refused: PID N (EXE): REASON: STEP: ERROR", at LOG_WARNING.
void LogRefusal(const Recipe &recipe, Refusal refusal, const char *step, int error);

#endif
