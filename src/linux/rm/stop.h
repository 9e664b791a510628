// Stopping a batch's processes: frozen, checked once more and signalled.
// Nothing is forced: a process gets SIGTERM once.
#ifndef CYCLEWRIGHT_LINUX_RM_STOP_H
#define CYCLEWRIGHT_LINUX_RM_STOP_H

#include "batch.h"
#include "platform.h"

// Other users' processes are signalled first and waited for until
// *deadline_ms (monotonic); the caller's own only once those have exited,
// each time with limit_ms of their own that must end by bound_ms, to which
// *deadline_ms then moves. The batch's units and supervised programs are
// left running for RmRestart. 0, or 351 with what did stop marked in each
// recipe.
DWORD StopBatch(Batch *batch, long *deadline_ms, long bound_ms, long limit_ms);

#endif
