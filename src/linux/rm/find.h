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

// A process the scan found, with the start time it saw. root_error: its
// root directory, which decides whether it runs an old copy, could not be
// opened (an LSM, hidepid): the call cannot say it is not affected.
struct Found {
    pid_t pid;
    FILETIME start;
    int root_error = 0;
};

// What a rescan leaves alone: a process that started during the call,
// outside the sessions of what the call stopped, and uses only the
// target's current file (not an old copy) is up to date where that file is
// new (no stopped process ran it), or where it started once a relaunch was
// released. Before that, on the very file that ran, it came from a
// process being stopped (a helper it left in a session of its own).
struct ScanRules {
    FILETIME up_to_date_from = {0, 0}; // the call's start; 0: every user counts
    pid_t call_last_pid = 0;           // the last PID given out before it
    FILETIME released_from = {0, 0};   // the first relaunch's word to go; 0: none yet
    pid_t released_last_pid = 0;       // the last PID given out before it
    std::vector<pid_t> relaunched;     // what the released relaunches exec'd
    std::vector<pid_t> stopped_sessions;
    std::vector<std::pair<dev_t, ino_t>> stopped_executables;
};

// What a scan looked at, for the log.
struct ScanCounts {
    size_t processes = 0;
    size_t mount_namespaces = 0;
    size_t not_inspected = 0; // the caller may not read them
    size_t other_roots = 0;   // an old copy at the path, where another file is there now
    size_t unnamed = 0;       // a deleted file no path names, outside any unit that runs a target
};

// Every process other than the caller that uses a target, ascending. A
// file is used by a process that runs, maps or holds it open; runs or maps
// an old copy of it: a file deleted or replaced at its path, as that
// process sees the path in its own root and mount namespace, where the
// path now names the caller's file; runs it as a script through the
// interpreter its "#!" line names; or was started by that path. A process
// lives while any of its threads does.
std::vector<Found> FindAffected(const RmTargets &targets, const ScanRules &rules = ScanRules(),
                                ScanCounts *counts = nullptr);
// One line of /proc/PID/maps: the device, inode and path it maps.
bool ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path);

#endif
