// What a unit listened on before its restart, and whether it listens there
// again.
#ifndef CYCLEWRIGHT_LINUX_RM_UNIT_READY_H
#define CYCLEWRIGHT_LINUX_RM_UNIT_READY_H

#include <sys/types.h>

#include <vector>

#include "units.h"

// The stable addresses each unit's found processes listen on, but its
// workers'.
void RecordUnitListeners(std::vector<Unit> *units);
// The processes in a unit's cgroup and below it, as its cgroup.procs files
// read; empty where they cannot be read.
std::vector<pid_t> UnitProcesses(const Unit &unit);
// Every recorded address is listened on again by a process in the unit's
// cgroup, or on the very socket it had; *missing, those that are not.
bool UnitListening(const Unit &unit, std::vector<size_t> *missing);

#endif
