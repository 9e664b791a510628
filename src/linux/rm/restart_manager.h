// The Rm* calls (declared in platform.h) string the layer's parts together:
// a session's targets are found, locked, recorded and stopped in rounds by
// RmShutdown, and brought back by RmRestart.
#ifndef CYCLEWRIGHT_LINUX_RM_RESTART_MANAGER_H
#define CYCLEWRIGHT_LINUX_RM_RESTART_MANAGER_H

#include "rm_limits.h"

// The limits the Rm* calls use; tests that link the layer shorten them.
RmLimits &LayerLimits();

#endif
