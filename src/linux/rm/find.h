// Finding every process that uses a resource: the scan of /proc.
#ifndef CYCLEWRIGHT_LINUX_RM_FIND_H
#define CYCLEWRIGHT_LINUX_RM_FIND_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct RmTargets {
    std::vector<std::string> files; // as typed, in the locale's bytes
    std::vector<RM_UNIQUE_PROCESS> processes;
};

// A process the scan found, with the start time it saw.
struct Found {
    pid_t pid;
    FILETIME start;
};

// Every process other than the caller that uses a target, ascending. A
// file is used by a process that runs, maps or holds it open; runs or maps
// a file deleted or replaced at its path; runs it as a script through the
// interpreter its "#!" line names; or was started by that path. A process
// lives while any of its threads does.
std::vector<Found> FindAffected(const RmTargets &targets);
// One line of /proc/PID/maps: the device, inode and path it maps.
bool ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path);

#endif
