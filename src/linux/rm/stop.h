// Stopping a batch's processes: frozen, checked once more and signalled.
// Nothing is forced: a process gets SIGTERM once.
#ifndef CYCLEWRIGHT_LINUX_RM_STOP_H
#define CYCLEWRIGHT_LINUX_RM_STOP_H

#include "batch.h"
#include "platform.h"

// Waits until deadline_ms (monotonic); the batch's units and supervised
// programs are left running for RmRestart. 0, or 351 with what did stop
// marked in each recipe.
DWORD StopBatch(Batch *batch, long deadline_ms);

#endif
