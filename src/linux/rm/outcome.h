// For the failing result's line in the log: what the call left, as it
// stands once the batch is done.
#ifndef CYCLEWRIGHT_LINUX_RM_OUTCOME_H
#define CYCLEWRIGHT_LINUX_RM_OUTCOME_H

#include <string>

#include "batch.h"
#include "rm_limits.h"

std::string DescribeShutdownOutcome(const Batch &batch, const RmLimits &limits);
std::string DescribeRestartOutcome(const Batch &batch);
// "14:05": when the keeper stops waiting for the process to exit.
std::string LateUntil(const Recipe &recipe, const RmLimits &limits);

#endif
