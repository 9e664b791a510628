// The layer's long limits, which tests shorten, and the one rule that
// turns the settle time into "up".
#ifndef CYCLEWRIGHT_LINUX_RM_RM_LIMITS_H
#define CYCLEWRIGHT_LINUX_RM_RM_LIMITS_H

struct RmLimits {
    int shutdown_ms = 30000;   // for every process and unit to stop
    int settle_ms = 500;       // a relaunched process must survive this long
    int late_exit_ms = 600000; // the keeper relaunches a late exit up to this long
    int lock_wait_ms = 30000;  // for another run that restarts the same process
    int setup_ms = 5000;       // for a relaunch to be prepared, and to reach its exec once told
    int job_ms = 600000;       // for a unit's restart job, which has its manager's own limits
    int ready_ms = 30000;      // for a relaunch or a unit to listen again, or be ready otherwise
};

// A program that listens on nothing counts as up once it has run the
// settle time from started_ms (monotonic): a relaunch, a unit whose type
// tells nothing, a supervisor's new process alike.
inline long
SettledAt(long started_ms, const RmLimits &limits)
{
    return started_ms + limits.settle_ms;
}

#endif
