// What a process runs with besides its command line and identity: read
// from /proc while it lives, applied in the relaunched process before its
// exec.
#ifndef CYCLEWRIGHT_LINUX_RM_ATTRIBUTES_H
#define CYCLEWRIGHT_LINUX_RM_ATTRIBUTES_H

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "refusal.h"

// A cgroup the relaunch may join, as it was when the process was checked.
struct Cgroup {
    std::string directory;
    dev_t dev = 0;
    ino_t ino = 0;
    bool holds_caller = false; // the caller's own cgroup is in it: staying put is joining it
};

// What a process runs with besides its command line.
struct Attributes {
    std::array<struct rlimit, RLIM_NLIMITS> limits{};
    int nice = 0;
    int sched_policy = 0; // with SCHED_RESET_ON_FORK when it had that
    int sched_priority = 0;
    cpu_set_t affinity{};
    int ioprio = 0;
    std::array<char, 16> oom_score_adj{}; // as the file takes it
    bool no_new_privs = false;
    int seccomp = 0;
    int seccomp_filters = -1; // -1 where the kernel does not say
    uint64_t cap_bounding = 0;
    uint64_t cap_inheritable = 0;
    uint64_t cap_ambient = 0;
    int last_cap = 0;
    uint64_t ignored_signals = 0;  // bit n-1 for signal n, as SigIgn
    unsigned long personality = 0; // execution domain and flags (ADDR_NO_RANDOMIZE)
    // For each hierarchy where its cgroup differs from the caller's: that
    // cgroup, then the ancestors it may be joined at once it has gone (those
    // delegated to the owner of its cgroup.procs), nearest first.
    std::vector<std::vector<Cgroup>> cgroups;
};

// What /proc/PID/status says of a process's restrictions.
struct StatusFacts {
    bool no_new_privs = false;
    int seccomp = 0;
    int seccomp_filters = -1;
    uint64_t cap_inheritable = 0;
    uint64_t cap_permitted = 0;
    uint64_t cap_effective = 0;
    uint64_t cap_bounding = 0;
    uint64_t cap_ambient = 0;
    uint64_t ignored_signals = 0;
};
bool ParseStatusFacts(const std::string &status_text, StatusFacts *facts);

// One line of /proc/PID/cgroup: "0::/path" for cgroup2, "ID:CONTROLLERS:/path"
// for a v1 hierarchy.
struct CgroupLine {
    std::string hierarchy;
    std::string controllers;
    std::string path;
};
bool ParseCgroupLine(const std::string &line, CgroupLine *cgroup);

// One line of /proc/self/mountinfo, with the mount point unescaped.
struct MountLine {
    std::string root;
    std::string mount_point;
    std::string type;
    std::string options; // the super block's
};
bool ParseMountLine(const std::string &line, MountLine *mount);
// Where a cgroup's directory is in the mounts, or "" when its hierarchy is
// not mounted so that the path can be reached.
std::string CgroupDirectory(const CgroupLine &cgroup, const std::vector<MountLine> &mounts);
// Every soft and hard limit, as /proc/PID/limits shows them.
bool ParseLimits(const std::string &text, std::array<struct rlimit, RLIM_NLIMITS> *limits);
// The thread id and nice value of a stat line.
bool ParseStatNice(const std::string &line, pid_t *tid, int *nice);

// Restricted, with what no one can copy (a seccomp filter, SCHED_DEADLINE)
// or this caller could not give back in *step; Inaccessible, with the fact
// that could not be read in *step and its *error. Nothing is touched.
// uid: its real user, as its recipe read it.
Refusal ReadAttributes(int proc_dir, uid_t uid, Attributes *attributes, const char **step,
                       int *error);
// In the relaunched process before its exec, so async-signal-safe only.
// Restrictions come while the caller's rights are still held (signal
// dispositions, cgroups, limits, scheduling, oom_score_adj, bounding set,
// no_new_privs); the capabilities after the identity. 0 or -1 with errno
// set and *step naming what failed.
int ApplyRestrictions(const Attributes &attributes, const char **step);
int ApplyAttributes(const Attributes &attributes, const char **step);
// Last before the exec: the descriptor limit's soft value, which until then
// is its hard one so that the streams can be placed.
int ApplyDescriptorLimit(const Attributes &attributes, const char **step);

#endif
