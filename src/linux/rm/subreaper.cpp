// The caller's nearest child subreaper, found by making an orphan and
// asking it for its new parent, and the processes that subreaper adopted.
#include "subreaper.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"

namespace {

// A probe's answer, valid in the process that made it while the subreaper
// lives. pid 1 is init (no pidfd); 0 means the probe failed.
struct Subreaper {
    pid_t caller = 0;
    pid_t pid = 0;
    int pidfd = -1;
};

} // namespace

// Forking twice and reaping takes well under a millisecond; the bound is
// for a machine that cannot fork at all.
static const int probe_ms = 2000;

// Ancestors deeper than this are not followed: a walk that long is a race
// with exits and reused PIDs, and counts as unknown.
static const int deepest_line = 4096;

static void
CloseAllButOne(int keep)
{
    if (keep > 0)
        syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

// The orphan: each byte asked is answered with the parent it has now, and
// the caller's end closing ends it. It holds nothing else of the caller's.
[[noreturn]] static void
AnswerParent(int line)
{
    for (;;) {
        char byte;
        ssize_t got = RetryOnEintr([&] { return read(line, &byte, 1); });
        pid_t parent = getppid();
        if (got != 1 || send(line, &parent, sizeof parent, MSG_NOSIGNAL) != sizeof parent)
            _exit(0);
    }
}

[[noreturn]] static void
MakeOrphan(int line)
{
    CloseAllButOne(line);
    pid_t orphan = fork();
    if (orphan == 0)
        AnswerParent(line);
    _exit(orphan < 0 ? 1 : 0);
}

static int
Left(long deadline)
{
    return static_cast<int>(std::max(0L, deadline - MonotonicMs()));
}

// Once the child is reaped the kernel has given its child a new parent.
static bool
Reap(pid_t child, long deadline)
{
    int pidfd = PidfdOpen(child);
    int ready = pidfd < 0 ? -1 : WaitReadable(pidfd, Left(deadline));
    if (ready <= 0)
        kill(child, SIGKILL); // still our unreaped child: the PID is its own
    int status = 0;
    RetryOnEintr([&] { return waitpid(child, &status, 0); });
    if (pidfd >= 0)
        close(pidfd);
    return ready > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static bool
Ask(int line, long deadline, pid_t *parent)
{
    char byte = 0;
    if (send(line, &byte, 1, MSG_NOSIGNAL) != 1)
        return false;
    return WaitReadable(line, Left(deadline)) == 1 &&
           read(line, parent, sizeof *parent) == sizeof *parent && *parent > 0;
}

// The orphan is asked twice, with a pidfd opened in between: the same
// parent both times means the pidfd holds that very process, as an orphan
// is only ever handed to a process that already lived above it.
static void
Probe(Subreaper *found)
{
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0)
        return;
    long deadline = MonotonicMs() + probe_ms;
    pid_t child = fork();
    if (child == 0)
        MakeOrphan(line[1]);
    close(line[1]);
    pid_t first = 0, second = 0;
    if (child > 0 && Reap(child, deadline) && Ask(line[0], deadline, &first)) {
        int pidfd = first > 1 ? PidfdOpen(first) : -1;
        if ((first == 1 || pidfd >= 0) && Ask(line[0], deadline, &second) && second == first) {
            found->pid = first;
            found->pidfd = pidfd;
        } else if (pidfd >= 0) {
            close(pidfd);
        }
    }
    close(line[0]); // the orphan ends; its new parent reaps it
    if (found->pid == 0)
        LogInfo("the caller's nearest subreaper could not be found");
}

// Once per process: a forked copy, or a subreaper that has exited since,
// asks again. A copy leaves the inherited number alone, as it may have
// closed it and opened something else there.
static const Subreaper &
NearestSubreaper()
{
    static Subreaper known;
    bool ours = known.caller == getpid();
    if (!ours || (known.pid > 1 && !PidfdAlive(known.pidfd))) {
        if (ours && known.pidfd >= 0)
            close(known.pidfd);
        known = Subreaper();
        known.caller = getpid();
        Probe(&known);
    }
    return known;
}

// The session is that of the process or of one above it, or it cannot be
// told.
static bool
SessionInLine(pid_t pid, pid_t session)
{
    for (int depth = 0; depth < deepest_line && pid > 0; depth++) {
        ProcStat stat;
        if (!ReadProcStat(pid, &stat) || stat.session == session)
            return true;
        pid = stat.ppid;
    }
    return pid > 0;
}

bool
AdoptedBySubreaper(const Recipe &recipe)
{
    if (recipe.session == recipe.pid || recipe.session <= 0 || recipe.ppid <= 1 ||
        SessionInLine(recipe.ppid, recipe.session))
        return false;
    const Subreaper &nearest = NearestSubreaper();
    if (nearest.pid != recipe.ppid || !PidfdAlive(nearest.pidfd))
        return false;
    LogInfo("PID %d: its parent PID %d is the caller's subreaper, which adopted it", recipe.pid,
            recipe.ppid);
    return true;
}
