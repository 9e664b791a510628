// One Restart Manager session: start, register, shut down, restart, end.
#ifndef CYCLEWRIGHT_RESTART_SESSION_H
#define CYCLEWRIGHT_RESTART_SESSION_H

#include <cstdint>

#include "platform.h"

// A null process registers the target as a file.
int RunRestartSession(bool quiet, const wchar_t *target, RM_UNIQUE_PROCESS *process);
int ShutdownAndRestart(bool quiet, const wchar_t *target, RM_UNIQUE_PROCESS *process,
                       DWORD session);

// Messages print PIDs and result codes as signed 32-bit values, whatever the
// width of long.
inline long
AsSigned32(DWORD value)
{
    return static_cast<long>(static_cast<int32_t>(value));
}

#endif
