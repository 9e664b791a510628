// Whether a file the relaunch will run or make the process read could have
// been placed by anyone but root or the recorded user. Paths are walked one
// component at a time through descriptors, links followed by hand, so what
// is checked is what is held, and what is executed is the descriptor.
#include "trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log.h"
#include "paths.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "refusal.h"

namespace {

// A folder the walk is in, held open.
struct Held {
    int fd;
    struct stat info;
};

} // namespace

bool
TrustedOwner(uid_t owner, uid_t user)
{
    return owner == 0 || (user != 0 && owner == user);
}

// Only root may change a directory that is not the user's own; for a root
// process only root at all. The owner of a sticky directory and of each
// entry may rename or remove the entry, others only add new ones, so a
// missing name there is anyone's to take.
static bool
EntryGuarded(const struct stat &dir, const struct stat *entry, uid_t user)
{
    if (!TrustedOwner(dir.st_uid, user))
        return false;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return entry != nullptr && (dir.st_mode & S_ISVTX) != 0 && TrustedOwner(entry->st_uid, user);
}

static void
Release(std::vector<Held> *stack, size_t keep)
{
    while (stack->size() > keep) {
        close(stack->back().fd);
        stack->pop_back();
    }
}

static void
Push(std::vector<std::string> *pending, const std::string &path)
{
    std::vector<std::string> parts = Split(path, '/');
    pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// The link's text through its O_PATH descriptor.
static std::string
LinkText(int fd)
{
    char text[4096];
    ssize_t length = readlinkat(fd, "", text, sizeof text);
    return length > 0 && static_cast<size_t>(length) < sizeof text
               ? std::string(text, static_cast<size_t>(length))
               : std::string();
}

// The walk ends on an entry of the folder on top of the stack: the file,
// or where it would be.
static void
Finish(std::vector<Held> *stack, int fd, const struct stat *info, const std::string &name,
       uid_t user, Walk *walk)
{
    walk->fd = fd;
    if (info != nullptr)
        walk->info = *info;
    walk->missing = fd < 0;
    walk->name = name;
    walk->dir_guarded = EntryGuarded(stack->back().info, info, user);
    walk->guarded = walk->guarded && walk->dir_guarded;
    walk->dir = stack->back().fd;
    stack->pop_back();
}

int
WalkPath(const std::string &path, uid_t user, Walk *walk, int root)
{
    *walk = Walk();
    if (path.empty() || path[0] != '/')
        return EINVAL;
    std::vector<Held> stack(1);
    stack[0].fd =
        root >= 0 ? fcntl(root, F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (stack[0].fd < 0 || fstat(stack[0].fd, &stack[0].info) != 0)
        return errno;
    const struct stat &start = stack[0].info;
    walk->guarded = start.st_uid == 0 && (start.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    std::vector<std::string> pending;
    Push(&pending, path.substr(1));
    for (int links = 0; !pending.empty();) {
        std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            Release(&stack, std::max<size_t>(1, stack.size() - 1));
            continue;
        }
        int fd = openat(stack.back().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (fd < 0 && errno == ENOENT) {
            Finish(&stack, -1, nullptr, name, user, walk);
            Release(&stack, 0);
            return 0;
        }
        if (fd < 0 || fstat(fd, &info) != 0) {
            int error = errno;
            if (fd >= 0)
                close(fd);
            Release(&stack, 0);
            return error;
        }
        if (S_ISLNK(info.st_mode)) {
            walk->guarded = walk->guarded && EntryGuarded(stack.back().info, &info, user);
            std::string target = LinkText(fd);
            close(fd);
            if (target.empty() || ++links > 40) {
                Release(&stack, 0);
                return ELOOP;
            }
            if (target[0] == '/')
                Release(&stack, 1);
            Push(&pending, target);
            continue;
        }
        if (pending.empty()) {
            Finish(&stack, fd, &info, name, user, walk);
            Release(&stack, 0);
            return 0;
        }
        walk->guarded = walk->guarded && EntryGuarded(stack.back().info, &info, user);
        if (!S_ISDIR(info.st_mode)) {
            close(fd);
            Release(&stack, 0);
            return ENOTDIR;
        }
        stack.push_back(Held{fd, info});
    }
    // The path ends in a folder reached by "..", or is "/" itself.
    Held top = stack.back();
    stack.pop_back();
    walk->fd = top.fd;
    walk->info = top.info;
    walk->dir = -1;
    walk->dir_guarded = false;
    Release(&stack, 0);
    return 0;
}

void
CloseWalk(Walk *walk)
{
    for (int *fd : {&walk->fd, &walk->dir}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool
OnlyTheirs(const Walk &walk, uid_t user)
{
    if (!walk.guarded)
        return false;
    return walk.missing ||
           (TrustedOwner(walk.info.st_uid, user) && (walk.info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

bool
RootOnlyTheirs(int root_fd, uid_t user)
{
    struct stat info;
    return fstat(root_fd, &info) == 0 && TrustedOwner(info.st_uid, user) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Refusal
HoldWorkingDirectory(Recipe *recipe, const char **step, int *error)
{
    recipe->cwd_fd = openat(recipe->proc_dir, "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (recipe->cwd_fd < 0 || fstat(recipe->cwd_fd, &info) != 0) {
        *error = errno;
        return PidfdAlive(recipe->pidfd) ? Refusal::Inaccessible : Refusal::Gone;
    }
    if (info.st_nlink == 0) {
        *step = "its working directory was removed";
        *error = ENOENT;
        return Refusal::Preflight;
    }
    return Refusal::None;
}

Refusal
HoldExecutable(Recipe *recipe, const char **step, int *error)
{
    Walk walk;
    *error = WalkPath(recipe->executable, recipe->uid, &walk, recipe->root_fd);
    if (*error == 0 && walk.missing)
        *error = ENOENT;
    if (*error != 0) {
        CloseWalk(&walk);
        *step = "executable";
        return Refusal::Preflight;
    }
    // The very file that ran too: its owner could rewrite it in place once
    // it is no longer busy, and the held descriptor would run that.
    if (!S_ISREG(walk.info.st_mode) || !OnlyTheirs(walk, recipe->uid)) {
        CloseWalk(&walk);
        return Refusal::Untrusted;
    }
    recipe->exe_fd = walk.fd;
    walk.fd = -1;
    // By name only where no one else can swap the entry: the kernel then
    // names the process after the file, as any exec does.
    if (walk.dir_guarded) {
        recipe->exe_dir = walk.dir;
        recipe->exe_name = walk.name;
        walk.dir = -1;
    }
    CloseWalk(&walk);
    return Refusal::None;
}

// Where an interpreter finds its script: argv[1], or argv[2] after one
// option; 0 for none.
static size_t
ScriptIndex(const std::vector<std::string> &argv)
{
    size_t at = argv.size() > 2 && !argv[1].empty() && argv[1][0] == '-' ? 2 : 1;
    return at < argv.size() && !argv[at].empty() && argv[at][0] != '-' ? at : 0;
}

// Whether the process holds a copy of path that has since been deleted or
// replaced.
static bool
HoldsReplaced(int proc_dir, const std::string &path)
{
    return AnyDescriptor(proc_dir, [&](int fds, const char *name) {
        struct stat info;
        bool deleted = false;
        return StatCachedAt(fds, name, &info) && info.st_nlink == 0 &&
               StripDeleted(ReadLink(name, fds), 0, &deleted) == path && deleted;
    });
}

// In a root of its own the script comes back with the interpreter that ran it.
void
FollowNewInterpreter(Recipe *recipe)
{
    size_t at = ScriptIndex(recipe->argv);
    if (recipe->root_fd >= 0 || at == 0 || recipe->argv[at][0] != '/' ||
        !HoldsReplaced(recipe->proc_dir, recipe->argv[at]))
        return;
    std::string interpreter, option;
    if (!ParseInterpreterLine(ReadHead(recipe->argv[at]), &interpreter, &option))
        return;
    struct stat info;
    if (stat(interpreter.c_str(), &info) != 0 ||
        (info.st_dev == recipe->exe_dev && info.st_ino == recipe->exe_ino))
        return;
    LogInfo("PID %d: its script %s now names %s: it comes back through that", recipe->pid,
            recipe->argv[at].c_str(), interpreter.c_str());
    recipe->executable = recipe->argv[at];
    recipe->interpreter = interpreter;
    recipe->argv.erase(recipe->argv.begin(), recipe->argv.begin() + static_cast<long>(at));
    recipe->exec_by_path = true;
}
