// How to bring one stopped process back as it was, read from its /proc
// directory while it is pinned.
#ifndef CYCLEWRIGHT_LINUX_RM_RECIPE_H
#define CYCLEWRIGHT_LINUX_RM_RECIPE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "attributes.h"
#include "listeners.h"
#include "platform.h"

// A relaunch under way: its prepared child, the intermediate process that
// is that child's parent until it is ready, and what became of it. Started
// and read by relaunch.h.
struct Launch {
    pid_t intermediate = -1;
    int channel = -1; // the intermediate's reports; closed, it lets the relaunch go
    int go = -1;      // write end of the pipe the prepared child waits on
    int pidfd = -1;   // the prepared child, once it waits for its word to go
    pid_t new_pid = -1;
    long deadline = 0;         // for the child to be prepared, monotonic
    long go_ms = 0;            // when it was told to go, monotonic
    FILETIME go_time = {0, 0}; // the same, as a process start time reads
    pid_t go_last_pid = 0;     // the last PID given out just before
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

struct Recipe { // NOLINT(bugprone-reserved-identifier): its implicit copy of streams[]
    pid_t pid = 0;
    pid_t ppid = 0;
    int pidfd = -1;
    int proc_dir = -1; // its /proc directory (a live thread's once the leader has exited)
    int exe_fd = -1;   // the file to execute, held since it was checked
    int exe_dir = -1;  // its folder, where no one else can change the entry
    int cwd_fd = -1;   // the very working directory, held
    // Its own root directory and mount namespace, held where they are not
    // the caller's: the relaunch enters them, and the recipe's paths are
    // then as the process names them, inside its root.
    int root_fd = -1;
    int mounts_fd = -1;
    std::string root_path; // its root as the caller names it, "/" for the caller's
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
    bool callers_own = true;         // every uid of it the caller's: signalled after the others
    bool signalled = false;          // got SIGTERM from this run
    bool exited = false;
    bool relaunched = false;
    bool came_back = false; // its relaunch got ready
};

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
// The descriptors a recipe holds, closed. A recipe whose relaunch was
// started is closed with CloseRecipe (relaunch.h), which ends that too.
void CloseRecipeFiles(Recipe *recipe);
bool ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid,
                    std::vector<gid_t> *groups, mode_t *umask);
// The "Uid:" line: real, effective, saved and filesystem uid.
bool ParseStatusUids(const std::string &status_text, uid_t ids[4]);

#endif
