// What a forked copy of the tool holds: nothing of the caller's but what
// it needs, so that no reader waits on it and no death is hidden.
#ifndef CYCLEWRIGHT_LINUX_RM_DESCRIPTORS_H
#define CYCLEWRIGHT_LINUX_RM_DESCRIPTORS_H

#include <vector>

// Closes every descriptor from 3 on but those kept.
void CloseAllBut(std::vector<int> keep);
// Standard input, output and error on /dev/null (closed where it cannot be
// opened): what outlives the tool holds none of the caller's, whose reader
// waits for the end of its output.
void DetachStandardStreams();

#endif
