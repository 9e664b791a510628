// Bringing a batch back: after a failed shutdown, what stopped (RollBack);
// in RmRestart, everything (RelaunchBatch).
#ifndef CYCLEWRIGHT_LINUX_RM_BRING_BACK_H
#define CYCLEWRIGHT_LINUX_RM_BRING_BACK_H

#include "batch.h"
#include "platform.h"
#include "rm_limits.h"

// Every process in the batch that stopped comes back; what still runs is
// left to the keeper for when it exits. False when something did not come
// back.
bool RollBack(Batch *batch, const RmLimits &limits);
// Every recorded process relaunched, every unit restarted with one restart
// job, every supervised program through its supervisor. 0 or 352.
DWORD RelaunchBatch(Batch *batch, const RmLimits &limits);

#endif
