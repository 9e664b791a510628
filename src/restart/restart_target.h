// Turns the target into the one resource a Restart Manager session can
// register: a PID into the process's unique identity, a path as typed once
// it names something that exists and is not a directory.
#ifndef CYCLEWRIGHT_RESTART_TARGET_H
#define CYCLEWRIGHT_RESTART_TARGET_H

#include "platform.h"

int RestartTarget(bool quiet, const wchar_t *target, DWORD pid);
bool GetProcessStartTime(DWORD pid, FILETIME *start_time);

#endif
