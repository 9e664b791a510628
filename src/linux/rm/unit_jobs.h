// Restarting units through their managers: one restart job each, as
// `systemctl restart` queues, and each then ready.
#ifndef CYCLEWRIGHT_LINUX_RM_UNIT_JOBS_H
#define CYCLEWRIGHT_LINUX_RM_UNIT_JOBS_H

#include <vector>

#include "platform.h"
#include "rm_limits.h"
#include "units.h"

// One RestartUnit job per unit, all queued at once, each then ready: 0 or
// 352. A unit restarted by another hand since its check is left as it runs
// (what was checked is gone, as a process that exited); one stopped
// meanwhile is left stopped, a 352. A start refused by the start rate
// limit is a failure, never reset.
DWORD RestartUnits(std::vector<Unit> *units, const RmLimits &limits);

#endif
