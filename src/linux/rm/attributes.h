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

// What a process runs with besides its command line.
struct Attributes {
    std::array<struct rlimit, RLIM_NLIMITS> limits{};
    int nice = 0;
    int sched_policy = 0;
    int sched_priority = 0;
    cpu_set_t affinity;
    int ioprio = 0;
    int oom_score_adj = 0;
    bool no_new_privs = false;
    uint64_t cap_bounding = 0;
    uint64_t cap_ambient = 0;
    uint64_t ignored_signals = 0; // bit n-1 for signal n, as SigIgn
    std::vector<std::string> cgroups; // lines of /proc/PID/cgroup to rejoin
};

// 0, or the errno that kept a fact from being read.
int ReadAttributes(int proc_dir, pid_t pid, Attributes *attributes);
// In the relaunched process before its exec, so async-signal-safe only:
// what must happen while the caller's rights are still held (signal
// dispositions, bounding set, no_new_privs), and what comes after the
// identity (limits, scheduling, cgroups, ambient capabilities). 0 or -1
// with errno set and *step naming what failed.
int ApplyRestrictions(const Attributes &attributes, const char **step);
int ApplyAttributes(const Attributes &attributes, const char **step);

#endif
