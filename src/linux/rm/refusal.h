// Why a process cannot be restarted: one reason refuses the whole call,
// before anything is touched.
#ifndef CYCLEWRIGHT_LINUX_RM_REFUSAL_H
#define CYCLEWRIGHT_LINUX_RM_REFUSAL_H

enum class Refusal {
    None,
    Ancestor,          // an ancestor of the caller, or a unit that holds it
    Terminal,          // has a controlling terminal
    Stopped,           // state T
    IgnoresTerm,       // SIGTERM is ignored: it would never exit
    ServiceUnit,       // a unit that cannot be restarted through its manager
    SupervisorRefused, // its supervisor cannot be asked to restart it
    Namespace,         // another namespace or root directory
    Supervised,        // a live parent other than PID 1 would see it exit
    Title,             // argv[0] no longer names its executable
    Identity,          // the caller cannot take its identity
    Restricted,        // its rights or restrictions could not be given back
    Untrusted,         // a file it would run or read is not the one that ran and not safely owned
    Preflight,         // as its user, the executable, directory or a file would fail
    Inaccessible,      // cannot be inspected or signalled with the caller's rights
    Busy,              // another run is restarting it
    Gone,              // exited or was replaced while being checked
};
const char *RefusalName(Refusal refusal);

#endif
