// The pieces of the Linux Restart Manager: finding the processes that use a
// resource, checking and recording them, stopping them and relaunching them.
// The Rm* calls string these together; tests call them one by one, with a
// short timeout or a sample of /proc text.
#ifndef CYCLEWRIGHT_LINUX_RM_LAYER_H
#define CYCLEWRIGHT_LINUX_RM_LAYER_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct RmTargets {
    std::vector<std::string> files; // as typed, in the locale's bytes
    std::vector<RM_UNIQUE_PROCESS> processes;
};

// How to bring one stopped process back as it was.
struct Recipe {
    pid_t pid;
    pid_t ppid;
    int pidfd;
    std::string executable;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string working_directory;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t umask;
    std::string stdout_path; // empty: /dev/null
    std::string stderr_path;
    bool relaunch; // false for a worker whose parent is stopped with it
};

enum class Refusal {
    None,
    Ancestor,     // an ancestor of the caller
    Terminal,     // has a controlling terminal
    ServiceUnit,  // belongs to a service manager's unit
    Namespace,    // another mount or PID namespace
    Title,        // argv[0] no longer names its executable
    Inaccessible, // cannot be inspected or signalled with the caller's rights
    Gone,         // exited or was replaced while being checked
};

const int shutdown_timeout_ms = 30000;

// Every process other than the caller that uses a target, ascending by PID.
std::vector<pid_t> FindAffected(const RmTargets &targets);

// Checks one process and reads its recipe, with a pidfd that pins it.
Refusal ReadRecipe(pid_t pid, Recipe *recipe);
// Checks all before any is touched; on a refusal closes every pidfd.
DWORD RecordAffected(const std::vector<pid_t> &pids, std::vector<Recipe> *recipes);
// SIGTERM to each and a wait on the pidfds. 0 when all exited; else the
// exited ones are relaunched and the result is 351.
DWORD StopAll(std::vector<Recipe> *recipes, int timeout_ms);
// 0, or 352 when any could not be relaunched.
DWORD RelaunchAll(const std::vector<Recipe> &recipes);
// 0 once the new process runs its executable, else the errno that stopped it.
int Relaunch(const Recipe &recipe);
void CloseRecipes(std::vector<Recipe> *recipes);

// Parsers for /proc text.
bool IsServiceUnitCgroup(const std::string &cgroup_text);
bool ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid,
                    std::vector<gid_t> *groups, mode_t *umask);
std::vector<std::string> SplitNulList(const std::string &text);
// One line of /proc/PID/maps: the device, inode and path it maps.
bool ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path);
std::string StripDeleted(const std::string &link, bool *deleted);

#endif
