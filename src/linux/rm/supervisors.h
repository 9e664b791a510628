// Programs that a supervisor the layer knows runs (runit's runsv,
// s6-supervise, daemontools' supervise, supervisord) are restarted through
// that supervisor, with its own restart semantics, never signalled by the
// tool: checked with the others in the shutdown, restarted in RmRestart, as
// units are. A supervisor the layer does not know stays a parent that would
// see its child exit.
#ifndef CYCLEWRIGHT_LINUX_RM_SUPERVISORS_H
#define CYCLEWRIGHT_LINUX_RM_SUPERVISORS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "listeners.h"
#include "platform.h"
#include "refusal.h"
#include "rm_limits.h"

enum class SupervisorKind { Runsv, S6, Daemontools, Supervisord };

struct Supervised {
    SupervisorKind kind = SupervisorKind::Runsv;
    pid_t supervisor = 0;
    int supervisor_pidfd = -1;
    int supervisor_dir = -1; // its /proc directory
    uid_t supervisor_uid = 0;
    std::string directory; // the service directory it runs in (not supervisord)
    std::string service;   // runsv's: "" for the directory's own, "log/" for its log service
    int control = -1;      // the very control FIFO it reads, open for writing
    std::string socket;    // supervisord's Unix socket
    int socket_file = -1;  // held, O_PATH
    std::string name;      // supervisord's group:name
    pid_t main = 0;        // the process the supervisor started
    int main_pidfd = -1;
    int main_dir = -1; // its /proc directory
    uid_t main_uid = 0;
    std::string exe_path; // without a " (deleted)" of the kernel's
    dev_t exe_dev = 0;    // the file it runs
    ino_t exe_ino = 0;
    std::vector<pid_t> pids;         // the affected processes found in it
    std::vector<Listener> listeners; // the stable addresses they listened on
    // What the restart did.
    pid_t new_main = -1;
    FILETIME asked_at = {}; // just before the restart was asked, or when pinned
    bool restart_requested = false;
    bool stopped = false;   // its old process has exited since it was asked
    bool restarted = false; // and it is ready again
};

// "runsv", "s6-supervise", "supervise", "supervisord".
const char *SupervisorName(SupervisorKind kind);
// "runsv PID 812 (/etc/sv/web)", "supervisord PID 90 (program web:web)".
std::string DescribeSupervisor(const Supervised &program);
// The supervisor a found process (its parent as pinned) runs under: its
// parent, or, for a worker, the parent of the nearest ancestor that runs the
// same file, when that parent is a program the layer knows. Sets kind,
// supervisor and main. False for none.
bool FindSupervisor(pid_t pid, pid_t ppid, Supervised *program);
// Pins the supervisor and the main process and checks what a unit's check
// does: the supervisor is the packaged, root-owned program in the caller's
// namespaces; its control files are its own, in folders only its user or
// root controls, and no root process is controlled from a folder of
// another user's; the caller may use them; the restart would not end the
// caller. SupervisorRefused, Namespace, Ancestor, Inaccessible or Gone,
// with *why.
Refusal CheckSupervised(Supervised *program, std::string *why);
// The stable addresses the program's main process and its other found
// processes listen on, but its workers'.
void RecordSupervisedListeners(std::vector<Supervised> *programs);
// Each program restarted by its supervisor, all asked at once, then each
// ready: the supervisor reports it up with a new PID and every recorded
// address is listened on again by that process or one it started. 0 or 352.
// A program stopped first (StopSupervised) is only awaited. Every stop
// shares one deadline, and every wait for a new process another.
DWORD RestartSupervised(std::vector<Supervised> *programs, const RmLimits &limits);
// Another user's programs, the first part of their restart done in the
// shutdown, before the caller's own processes are stopped: each
// supervisor asked at once, and each old process awaited until stop_by
// (monotonic). False when one had not exited by then; it is left to its
// supervisor.
bool StopOthersSupervised(std::vector<Supervised> *programs, uid_t caller, long stop_by);
// One of them is still to be stopped.
bool OthersToStop(const std::vector<Supervised> &programs, uid_t caller);
void CloseSupervised(Supervised *program);
void CloseAllSupervised(std::vector<Supervised> *programs);
// "anyone but root", "anyone but uid 33 (www-data) and root": who else
// could change a supervisor's control.
std::string AnyoneBut(uid_t user);
// Ready once the supervisor runs a new process (current(deadline) names
// it, -1 for none yet; asked only while none named is still the
// supervisor's child) that listens again where the old one did, or, with
// no address, has run for the settle time; bounded by the deadline
// (monotonic). A PID named counts only while it is the supervisor's child,
// runs the program's file (the one recorded, or the one now at its path),
// is none of those found before, and started since asked_at. Sets
// new_main.
bool AwaitNewMain(Supervised *program, const RmLimits &limits, long deadline,
                  const std::function<pid_t(long deadline)> &current, std::string *why);

#endif
