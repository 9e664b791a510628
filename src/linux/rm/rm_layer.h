// The pieces of the Linux Restart Manager: finding the processes that use a
// resource (find), pinning and checking them (check), recording how to
// start each again (recipe), stopping them (stop), starting them again
// (relaunch), service units (units), the keeper that finishes the job if
// the tool dies (keeper), one restart at a time per process (lock) and the
// system log (log). The Rm* calls in restart_manager string these together;
// tests call them one by one, with short limits.
#ifndef CYCLEWRIGHT_LINUX_RM_LAYER_H
#define CYCLEWRIGHT_LINUX_RM_LAYER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attributes.h"
#include "listeners.h"
#include "platform.h"

struct RmTargets {
    std::vector<std::string> files; // as typed, in the locale's bytes
    std::vector<RM_UNIQUE_PROCESS> processes;
};

// The long limits, shortened by tests.
struct RmLimits {
    int shutdown_ms = 30000;   // for every process and unit to stop
    int settle_ms = 500;       // a relaunched process must survive this long
    int late_exit_ms = 600000; // the keeper relaunches a late exit up to this long
    int lock_wait_ms = 30000;  // for another run that restarts the same process
    int setup_ms = 5000;       // for a relaunch to be prepared, and to reach its exec once told
    int job_ms = 600000;       // for a unit's restart job, which has its manager's own limits
    int ready_ms = 30000;      // for a relaunch or a unit to listen again, or be ready otherwise
};
// The limits the Rm* calls use; tests that link the layer shorten them.
RmLimits &LayerLimits();

// clock
long MonotonicMs();
// 1 once fd is readable, 0 when timeout_ms passed first, -1 on an error.
int WaitReadable(int fd, int timeout_ms);
int WaitWritable(int fd, int timeout_ms);

// A process the scan found, with the start time it saw.
struct Found {
    pid_t pid;
    FILETIME start;
};

// A relaunch under way: its prepared child, the intermediate process that
// is that child's parent until it is ready, and what became of it.
struct Launch {
    pid_t intermediate = -1;
    int channel = -1; // the intermediate's reports; closed, it lets the relaunch go
    int go = -1;      // write end of the pipe the prepared child waits on
    int pidfd = -1;   // the prepared child, once it waits for its word to go
    pid_t new_pid = -1;
    long deadline = 0;         // for the child to be prepared, monotonic
    long go_ms = 0;            // when it was told to go, monotonic
    FILETIME go_time = {0, 0}; // the same, as a process start time reads
    int error = 0;             // errno of the step that failed
    const char *step = "";     // which step, for the log
    char step_text[40] = {0};
    bool execd = false;       // it reached its exec
    bool exited = false;      // before it was ready
    int status = 0;           // its wait status then
    bool handed_over = false; // the keeper holds it now
    pid_t ready_pid = -1;     // the process that serves: the new one, or what it started
    std::string why;          // what was missing, when it is not ready
};

// One of the old process's standard descriptors.
struct StdStream {
    int fd = -1;      // its very open file (pidfd_getfd); -1 when the kernel refused
    std::string path; // fallback: a regular file reopened by path; empty for /dev/null
    dev_t dev = 0;    // the fallback reopens only this very file
    ino_t ino = 0;
    int flags = 0; // O_ACCMODE and O_APPEND as /proc/PID/fdinfo shows them
};

// A pidfile that held exactly the old PID when the process was checked,
// and was written after that process started.
struct Pidfile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool newline = false;  // the PID was followed by one
    time_t not_before = 0; // the earliest mtime, in seconds since 1970, it may have
};

// How to bring one stopped process back as it was.
struct Recipe { // NOLINT(bugprone-reserved-identifier): its implicit copy of streams[]
    pid_t pid = 0;
    pid_t ppid = 0;
    int pidfd = -1;
    int proc_dir = -1; // its /proc directory (a live thread's once the leader has exited)
    int exe_fd = -1;   // the file to execute, held since it was checked
    int exe_dir = -1;  // its folder, where no one else can change the entry
    int cwd_fd = -1;   // the very working directory, held
    FILETIME start = {0, 0};
    char state = 0;
    int tty = 0;
    pid_t session = 0;
    std::string cgroup_text;
    dev_t exe_dev = 0; // what it ran when it was checked
    ino_t exe_ino = 0;
    std::string exe_path;    // the exe link, without a " (deleted)" that really was one
    std::string executable;  // what the relaunch executes, as a path
    std::string interpreter; // a script's new "#!" interpreter, when it comes back through that
    std::string exe_name;    // the file's name in exe_dir
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string working_directory;
    std::string loginuid; // as /proc/PID/loginuid reads
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    mode_t umask = 022;
    Attributes attributes;
    StdStream streams[3];
    std::vector<Pidfile> pidfiles;
    std::vector<Listener> listeners; // the stable addresses it listened on
    Launch launch;                   // prepared while it is checked
    long signalled_ms = 0;           // when it got SIGTERM, monotonic
    bool exec_by_path = false;       // a script through its new "#!" line: by path
    bool argv0_elsewhere = false;    // a relative argv[0] that leads to another file today
    bool relaunch = true;            // false for a worker, which comes back through its parent
    bool signalled = false;          // got SIGTERM from this run
    bool exited = false;
    bool relaunched = false;
    bool came_back = false; // its relaunch got ready
};

enum class Refusal {
    None,
    Ancestor,          // an ancestor of the caller, or a unit that holds it
    Terminal,          // has a controlling terminal
    Stopped,           // state T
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

// find: every process other than the caller that uses a target, ascending.
// A file is used by a process that runs, maps or holds it open; runs or
// maps a file deleted or replaced at its path; runs it as a script through
// the interpreter its "#!" line names; or was started by that path. A
// process lives while any of its threads does.
std::vector<Found> FindAffected(const RmTargets &targets);

struct Unit;       // units.h
struct Supervised; // supervisors.h

// check: pins a found process (pidfd first, then its start time is
// compared), checks what refuses any process and reads its command. A
// process of a service unit comes back with *unit named and no recipe;
// one in the cgroups of a unit in known is in that unit. Only ESRCH means
// gone.
// A process run by a supervisor the layer knows comes back with
// *supervised found and no recipe.
Refusal ReadRecipe(pid_t pid, const FILETIME *expected_start, const std::vector<Unit> &known,
                   Recipe *recipe, Unit *unit, Supervised *supervised);
// Pins, sorts and checks all before any is touched, and completes the
// recipes of those that will be relaunched. On a refusal the caller closes
// what was recorded.
// earlier, on a rescan: what the call has already stopped. A process that
// one of those forked (its parent, or its session), or that started after
// the call's first signal, is treated as a worker: it came from a process
// being stopped, or into the middle of the restart, and comes back through
// whoever started it, never on its own.
// The children of the relaunches are started preparing, and
// AwaitRelaunchesPrepared waits for them (a failing step refuses, named);
// RecordAffected does both.
struct Batch;
Refusal CheckAffected(const std::vector<Found> &found, const Batch *earlier,
                      std::vector<Recipe> *recipes, std::vector<Unit> *units,
                      std::vector<Supervised> *programs);
Refusal AwaitRelaunchesPrepared(std::vector<Recipe> *recipes);
Refusal RecordAffected(const std::vector<Found> &found, const Batch *earlier,
                       std::vector<Recipe> *recipes, std::vector<Unit> *units,
                       std::vector<Supervised> *programs);
void CloseRecipe(Recipe *recipe);
// The process is the caller's parent, or one of its ancestors.
bool IsAncestorOfCaller(pid_t pid);
// The process behind a /proc directory shares every namespace and the root
// directory of the caller's; a kind this kernel lacks counts as shared.
bool SameNamespaces(int proc_dir);
void CloseRecipes(std::vector<Recipe> *recipes);

// recipe: reads the facts of a pinned process from its /proc directory.
// 0, or the errno that kept a fact from being read.
int ReadCommand(int proc_dir, Recipe *recipe);
// Takes fd 0, 1 and 2 of the pinned process: the very open files, else
// (the kernel refused) a regular file by path, else /dev/null. ESRCH when
// it has gone.
int TakeStreams(int proc_dir, int pidfd, Recipe *recipe);
// The by-path fallback for one descriptor: a regular file not deleted,
// with the access mode and append flag it was opened with.
void ReadStreamPath(int proc_dir, int fd, StdStream *stream);
// Opens a by-path stream as the calling user, only if it still is that
// file; -1 with errno (ESTALE: another file is there now).
int OpenStreamPath(const StdStream &stream);
// Each pidfile directly in /run, or in a directory below it that only root
// may write, owned by root or by the process's user, that holds exactly the
// PID of one of the recipes and was written since that process started (an
// older one named a process that had the PID before): one scan for all.
void FindPidfiles(std::vector<Recipe> *recipes);
// trust: a path walked from "/" through descriptors, each link followed
// by hand. guarded: no folder on the way, nor the entry itself, lets
// anyone but root or the user change it. A missing component ends the
// walk with fd -1 and dir the folder it would be in.
struct Walk {
    int fd = -1; // O_PATH
    int dir = -1;
    std::string name; // of the last entry in dir
    struct stat info = {};
    bool missing = false;
    bool guarded = true;
    bool dir_guarded = false; // the last entry alone
};
int WalkPath(const std::string &path, uid_t user, Walk *walk);
void CloseWalk(Walk *walk);
// Holds the very directory the process works in: the relaunch enters it by
// descriptor, never by the path its link reads. One that was removed is
// refused: its path may by now lead into anyone's folder.
Refusal HoldWorkingDirectory(Recipe *recipe, const char **step, int *error);
// Holds the file to execute: the very file that ran, or one that only root
// or the recorded user could have put there, through folders only they
// control. Preflight with *step and *error when it cannot be reached.
Refusal HoldExecutable(Recipe *recipe, const char **step, int *error);
// A script replaced since it started by one whose "#!" line names another
// interpreter comes back through that line: the script is executed.
void FollowNewInterpreter(Recipe *recipe);
// Every file the relaunch would make the process read by path (a script
// named by argv, the dynamic loader's preloads and library folders) is one
// only root or the user could have placed, or could place. *which names
// the one that is not.
Refusal CheckReadFiles(const Recipe &recipe, std::string *which);
// The caller is that user with those groups, or may change identity; a
// caller whose real and effective ids differ never acts on the difference.
bool CanTakeIdentity(const Recipe &recipe);
// What the recorded identity could not bind again: its ports below
// net.ipv4.ip_unprivileged_port_start, described, when the relaunch will
// not hold CAP_NET_BIND_SERVICE (a daemon started as root that dropped its
// rights); "" when it can.
std::string PortsItCannotBind(const Recipe &recipe);
// "uid 33 (www-data)", or "uid 33" where no name is known.
std::string UserName(uid_t uid);

// relaunch: starts a recorded process again, detached. The child is
// prepared before the first signal (StartPrepare, then AwaitPrepared: that
// is the preflight) and execs on GoRelaunch; AwaitReady then says whether
// it serves again.
int StartPrepare(const Recipe &recipe, const RmLimits &limits, Launch *launch);
// 0 once the child has taken the whole recipe and waits for its word to
// go; else the errno, with launch->step naming the step that failed, and
// the launch abandoned.
int AwaitPrepared(Launch *launch);
// Both, for a relaunch that is not prepared ahead (the keeper's).
int PrepareRelaunch(const Recipe &recipe, const RmLimits &limits, Launch *launch);
void GoRelaunch(Launch *launch);
// What a failed relaunch was started with, for the log: "it ran as uid 33
// (www-data) in /srv with /usr/sbin/x -f 'a b'".
std::string DescribeRelaunch(const Recipe &recipe);
// argv from the index on, each argument quoted where a shell would need it,
// cut at a length that suits one line of the log; the value of an option
// named for a secret (--password=, --api-key x) shows as "***".
std::string DescribeCommand(const std::vector<std::string> &argv, size_t from = 0);
// Takes in one message from the launch, waiting up to timeout_us for it:
// a step that failed after the word to go, its exec, or its exit status.
void ReadLaunchNews(Launch *launch, long timeout_us);
// Closes the launch: a prepared child that had no word to go exits
// without exec; an intermediate is reaped (a stuck one killed) unless the
// keeper was handed the launch.
void AbandonLaunch(Launch *launch);
// Closes every descriptor from 3 on but those kept.
void CloseAllBut(std::vector<int> keep);
// Standard input, output and error on /dev/null (closed where it cannot be
// opened): what outlives the tool holds none of the caller's, whose reader
// waits for the end of its output.
void DetachStandardStreams();
// The old process's audit login uid, written while the caller's rights
// still allow it. -1 with errno when it cannot be.
int RestoreLoginUid(const Recipe &recipe);
// Rewrites the recipe's pidfiles that still hold the old PID and are still
// no older than the old process.
void RewritePidfiles(const Recipe &recipe, pid_t new_pid);
// Whether one of the recipe's pidfiles still holds the old PID: the new
// process has not written it (yet, or cannot).
bool PidfilesStillOld(const Recipe &recipe);

// ready: waits, bounded by limits.ready_ms from its word to go, until the
// relaunch serves again: every address the old process listened on is
// listened on again by the new one or one it started, alive; with none, it
// has run settle_ms; an exit with status 0 counts only if what it started
// runs on. Sets launch->ready_pid, or launch->why.
bool AwaitReady(const Recipe &recipe, const RmLimits &limits, Launch *launch);
// How long to wait before looking again whether what listened listens
// again, waited_ms after the restart began, in microseconds: a quarter of a
// millisecond at first, then less often, so a server that listens after
// 9 ms is told after about 9 ms and one that takes seconds costs little.
long ReadyPollPauseUs(long waited_ms);
// Records the stable listening addresses of each recipe.
void RecordListeners(std::vector<Recipe> *recipes);
// "30 s", "300 ms": a limit as the log gives it.
std::string DescribeLimit(int ms);

// log: the system log, facility daemon, ident "cyclewright". A step at
// LOG_INFO; a refusal, or what made a restart fail, at LOG_WARNING; the
// failing result of a call at LOG_ERR.
void LogInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Control bytes and backslashes as \xNN: what a process chose stays on its line.
std::string EscapeForLog(const std::string &text);
// Before a forked copy closes descriptors; the next event opens it again.
void CloseLog();

// Parsers for /proc text.
std::vector<std::string> Split(const std::string &text, char separator);
bool ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid,
                    std::vector<gid_t> *groups, mode_t *umask);
std::vector<std::string> SplitNulList(const std::string &text);
// One line of /proc/PID/maps: the device, inode and path it maps.
bool ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path);
// The link's text without " (deleted)", which counts only when the file it
// names has no links left (nlink 0).
std::string StripDeleted(const std::string &link, unsigned long nlink, bool *deleted);
// Collapses "//", "/./" and "dir/.." without looking at the file system.
std::string NormalizePath(const std::string &path);
std::string BaseName(const std::string &path);
// argv[0] resolved as it was started: against cwd with a slash, else PATH.
std::string ResolveArgv0(const std::string &argv0, const std::string &cwd,
                         const std::vector<std::string> &environment);
// The resolved argv[0] names the executable: its path, the same file, or
// (after a deploy) an executable regular file of the same name.
bool NamesExecutable(const std::string &candidate, const std::string &executable, dev_t exe_dev,
                     ino_t exe_ino);
// "dir/x": resolved against a working directory the process may have left.
bool IsRelativeWithSlash(const std::string &argv0);
// The path ends with the relative one's components below its last "..".
bool PathEndsWith(const std::string &path, const std::string &relative);
// What a relaunch executes: the path it was started by (argv[0] resolved
// as it was started) as it resolves now, else the exe link's path; a
// relative path with a slash only while it leads to the very file that ran.
// *elsewhere: the relative path was passed over.
std::string RelaunchPath(const Recipe &recipe, bool *elsewhere = nullptr);
// A script's first bytes: the interpreter its "#!" line names and the one
// option after it ("" for none).
bool ParseInterpreterLine(const std::string &head, std::string *interpreter, std::string *option);

#endif
