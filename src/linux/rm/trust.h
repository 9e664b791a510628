// Which files a relaunch may use: the very ones that ran, or ones that only
// root or the process's user could have placed, reached through folders
// only they control.
#ifndef CYCLEWRIGHT_LINUX_RM_TRUST_H
#define CYCLEWRIGHT_LINUX_RM_TRUST_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "recipe.h"
#include "refusal.h"

// A path walked from "/" through descriptors, each link followed by hand.
// guarded: no folder on the way, nor the entry itself, lets anyone but
// root or the user change it. A missing component ends the walk with fd -1
// and dir the folder it would be in. root, where given, is the held root of
// a process in a root of its own: "/", absolute links and ".." stay in it.
struct Walk {
    int fd = -1; // O_PATH
    int dir = -1;
    std::string name; // of the last entry in dir
    struct stat info = {};
    bool missing = false;
    bool guarded = true;
    bool dir_guarded = false; // the last entry alone
};
int WalkPath(const std::string &path, uid_t user, Walk *walk, int root = -1);
void CloseWalk(Walk *walk);
// Root, or the user when that is not root.
bool TrustedOwner(uid_t owner, uid_t user);
// A file or folder only root or the user could have written, through
// folders only they control, or a missing one only they could create.
bool OnlyTheirs(const Walk &walk, uid_t user);
// A root directory of its own that only root or the user could have
// changed: the relaunch enters it with the user's rights, and whoever owns
// it decides what the program loads there.
bool RootOnlyTheirs(int root_fd, uid_t user);
// Holds the very directory the process works in: the relaunch enters it by
// descriptor, never by the path its link reads. One that was removed is
// refused: its path may by now lead into anyone's folder.
Refusal HoldWorkingDirectory(Recipe *recipe, const char **step, int *error);
// Holds the file to execute, the very file that ran or another, when only
// root or the recorded user could have put it there or could rewrite it,
// through folders only they control. Preflight with *step and *error when
// it cannot be reached.
Refusal HoldExecutable(Recipe *recipe, const char **step, int *error);
// A script replaced since it started by one whose "#!" line names another
// interpreter comes back through that line: the script is executed.
void FollowNewInterpreter(Recipe *recipe);
#endif
