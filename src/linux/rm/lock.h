// One restart at a time per process, by PID and start time, shared by
// root's runs and its owner's.
#ifndef CYCLEWRIGHT_LINUX_RM_LOCK_H
#define CYCLEWRIGHT_LINUX_RM_LOCK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform.h"
#include "refusal.h"

struct Lock {
    int fd = -1;
    int dir = -1;     // the folder it is in, to unlink it when done
    std::string name; // in it
};

// Adds the locks it took (none for a process that has gone); waits for
// another run up to wait_ms, and *waited says whether it had to.
Refusal LockProcess(pid_t pid, const FILETIME &start, int wait_ms, bool *waited,
                    std::vector<Lock> *locks);
// Unlinks the lock file only when no keeper shares the lock; closes both.
void Unlock(Lock *lock, bool keeper_holds_it);

#endif
