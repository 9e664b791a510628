// The child that speaks for the caller with another user's rights. It is
// forked while the tool is single-threaded (the scan's threads have been
// joined), so malloc and the rest are as safe in it as in the parent; it
// never execs.
#include "as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "descriptors.h"
#include "log.h"
#include "proc.h"
#include "recipe.h"

namespace {

// What the child may add to the address space it was forked with: room to
// read a normal reply, none for a parser led astray.
const unsigned long address_room = 256ul << 20;
// How long a killed child's exit is waited for; one that does not end by
// then is left to whoever adopts it once the tool exits.
const int reap_wait_ms = 1000;
// Where the child keeps its end of the reply pipe, the one descriptor it holds
// above the standard streams.
const int reply_fd = 3;

} // namespace

bool
ReadRights(int proc_dir, UserRights *rights)
{
    std::string status;
    mode_t umask = 0;
    if (!ReadFileAt(proc_dir, "status", &status) ||
        !ParseStatusIds(status, &rights->uid, &rights->gid, &rights->groups, &umask))
        return false;
    rights->root = openat(proc_dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return rights->root >= 0;
}

void
CloseRights(UserRights *rights)
{
    if (rights->root >= 0)
        close(rights->root);
    rights->root = -1;
}

// The address space the child was forked with, in bytes; 0 when unknown.
static unsigned long
AddressSpaceNow()
{
    std::string text;
    if (!ReadFile("/proc/self/statm", &text))
        return 0;
    return std::strtoul(text.c_str(), nullptr, 10) *
           static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
}

// The user's rights and nothing else of the caller's: its root entered
// while still root, every other descriptor closed, the cap set where the
// user cannot raise it. Any step that fails ends the child.
static void
TakeRights(const UserRights &rights, pid_t parent, int pipe)
{
    unsigned long space = AddressSpaceNow();
    struct rlimit cap = {space + address_room, space + address_room};
    CloseLog();
    if (space == 0 || fchdir(rights.root) != 0 || dup2(pipe, reply_fd) != reply_fd)
        _exit(127);
    DetachStandardStreams();
    if (syscall(SYS_close_range, reply_fd + 1, ~0u, 0u) != 0 || chroot(".") != 0 ||
        chdir("/") != 0 || setrlimit(RLIMIT_AS, &cap) != 0 ||
        setgroups(rights.groups.size(), rights.groups.data()) != 0 ||
        setresgid(rights.gid, rights.gid, rights.gid) != 0 ||
        setresuid(rights.uid, rights.uid, rights.uid) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        _exit(127);
    // Cleared by the change of user: set again, then the parent checked,
    // so that a tool that dies takes the child with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent)
        _exit(127);
    // The caller's session keyring is not the user's to use.
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS &&
        errno != EPERM)
        _exit(127);
}

// The reply, read until it is whole, the child closed its end, or the
// deadline; the bytes read.
static size_t
ReadReply(int fd, long deadline_ms, void *reply, size_t size)
{
    size_t got = 0;
    while (got < size) {
        long left = deadline_ms - MonotonicMs();
        if (left <= 0 || WaitReadable(fd, static_cast<int>(left)) != 1)
            break;
        ssize_t read_now =
            RetryOnEintr([&] { return read(fd, static_cast<char *>(reply) + got, size - got); });
        if (read_now <= 0)
            break;
        got += static_cast<size_t>(read_now);
    }
    return got;
}

// The child's wait status once it has gone, killed if it has not by the
// deadline; -1 when even the kill did not end it in time.
static int
Reap(pid_t child, long deadline_ms)
{
    int pidfd = PidfdOpen(child); // it is ours and unreaped: this very child
    long left = deadline_ms - MonotonicMs();
    if (pidfd < 0 || left <= 0 || WaitReadable(pidfd, static_cast<int>(left)) != 1) {
        kill(child, SIGKILL);
        if (pidfd >= 0)
            WaitReadable(pidfd, reap_wait_ms);
    }
    int status = 0;
    int options = pidfd < 0 ? 0 : WNOHANG;
    pid_t reaped = RetryOnEintr([&] { return waitpid(child, &status, options); });
    if (pidfd >= 0)
        close(pidfd);
    return reaped == child ? status : -1;
}

static std::string
DescribeEnd(int status)
{
    if (status == -1)
        return "did not end when killed";
    if (WIFSIGNALED(status))
        return std::string("was ended by ") + strsignal(WTERMSIG(status));
    return WEXITSTATUS(status) == 127 ? "could not take the user's rights" : "gave no answer";
}

bool
RunAsUser(const UserRights &rights, long deadline_ms, const std::function<void(void *)> &work,
          void *reply, size_t size, std::string *why)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *why = std::string("no pipe for its child: ") + strerror(errno);
        return false;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        TakeRights(rights, parent, ends[1]);
        work(reply);
        ssize_t wrote = RetryOnEintr([&] { return write(reply_fd, reply, size); });
        _exit(wrote == static_cast<ssize_t>(size) ? 0 : 1);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        *why = std::string("no child to ask as its user: ") + strerror(errno);
        return false;
    }
    size_t got = ReadReply(ends[0], deadline_ms, reply, size);
    close(ends[0]);
    bool timed_out = got < size && MonotonicMs() >= deadline_ms;
    int status = Reap(child, got == size ? deadline_ms : MonotonicMs());
    if (got == size)
        return true;
    *why = timed_out ? "its child that took the user's rights had no answer in time, and was killed"
                     : "its child that took the user's rights " + DescribeEnd(status);
    return false;
}
