// The keeper: a detached copy of the tool, forked before the first signal,
// that holds a copy of the batch and hears, over a socket, how far the
// tool got. One a call: a second start hands the whole batch, as far as it
// has got, to a new keeper, which tells the old one to go before anything
// else is signalled; the tool never tells the old one anything more.
#ifndef CYCLEWRIGHT_LINUX_RM_KEEPER_H
#define CYCLEWRIGHT_LINUX_RM_KEEPER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "recipe.h"
#include "rm_limits.h"

struct Keeper {
    pid_t pid = -1;
    int socket = -1;
};

enum class Note : uint32_t {
    Signalled,    // recipe i got SIGTERM
    Superseded,   // from the next keeper: it holds everything now
    Relaunched,   // recipe i is being started again; its word to go comes along
    StillRunning, // recipe i still runs at the limit: its prepared relaunch comes along
    Done,         // nothing more will come
};

struct Batch; // batch.h

int StartKeeper(const Batch &batch, const RmLimits &limits, Keeper *keeper);
// With a launch, what the keeper keeps of it: for Relaunched its word to
// go, for StillRunning also its channel, to tell it to go when the old process
// exits and see it get ready.
void TellKeeper(Keeper *keeper, Note note, size_t index, const Launch *launch = nullptr);
// Done, then the socket is closed once the keeper has taken it in (for a
// bounded while); the keeper stays only for late exits.
void ReleaseKeeper(Keeper *keeper);
// What the keeper still waits for, and how to call it off, for the log:
// "keeper PID K relaunches WHAT when it exits, until 14:05; kill K to cancel",
// or, once it has ended, "keeper PID K has ended; nothing relaunches WHAT
// when it exits". LogKeeperWaits says nothing of a process that has exited.
std::string DescribeKeeperWait(pid_t keeper, const std::string &what, const std::string &until);
void LogKeeperWaits(pid_t keeper, const Recipe &recipe, const std::string &until);

#endif
