// Talking to a program of another user's with that user's rights alone: a
// forked child that takes the user's identity and root, holds nothing of
// the caller's but its reply pipe, does the work and reports a small fixed
// result. The caller's bound never depends on the child's cooperation.
#ifndef CYCLEWRIGHT_LINUX_RM_AS_USER_H
#define CYCLEWRIGHT_LINUX_RM_AS_USER_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Who the child becomes: a process's user and groups, and its root.
struct UserRights {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int root = -1; // O_PATH, the process's root directory
};

// The rights of the process whose pinned /proc directory this is.
bool ReadRights(int proc_dir, UserRights *rights);
void CloseRights(UserRights *rights);
// Runs work in a child with those rights, its root the process's, and its
// address space capped; work fills the size bytes at reply, which the
// child sends back. False with *why when no whole reply came: the child
// failed, died, or had not answered by deadline_ms (monotonic), when it is
// killed. The child is reaped either way.
bool RunAsUser(const UserRights &rights, long deadline_ms, const std::function<void(void *)> &work,
               void *reply, size_t size, std::string *why);

#endif
