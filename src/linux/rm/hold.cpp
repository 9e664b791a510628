// Holding a relaunch's cgroups: a forked copy of the tool joins them and
// waits, so that the stop does not leave them empty for their manager to
// remove. It ends when the tool closes its socket or dies, or at the late
// limit.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "batch.h"
#include "proc.h"

namespace {

const int release_wait_ms = 1000;

} // namespace

static void
RunHold(const Recipe &recipe, int socket, pid_t tool, int bound_ms)
{
    CloseAllBut({socket});
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != tool)
        _exit(0);
    JoinOwnCgroups(recipe.attributes);
    if (write(socket, "h", 1) != 1)
        _exit(0);
    struct pollfd entry = {socket, POLLIN, 0};
    while (poll(&entry, 1, bound_ms) < 0 && errno == EINTR)
        continue;
    _exit(0);
}

int
HoldCgroups(const Recipe &recipe, const RmLimits &limits, Hold *hold)
{
    *hold = Hold();
    if (recipe.attributes.cgroups.empty())
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t tool = getpid();
    pid_t pid = fork();
    if (pid == 0)
        RunHold(recipe, pair[1], tool, limits.late_exit_ms);
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return -1;
    }
    *hold = Hold{pid, pair[0], PidfdOpen(pid)};
    // Joined once it says so; a cgroup frozen by its owner keeps it from
    // saying, and then it holds nothing this run can count on.
    char joined = 0;
    if (WaitReadable(hold->socket, limits.setup_ms) != 1 || read(hold->socket, &joined, 1) != 1) {
        ReleaseHold(hold);
        return -1;
    }
    return 0;
}

// Killed, and reaped within a bound: one frozen with its cgroup dies only
// once it thaws, and is then init's to reap.
void
ReleaseHold(Hold *hold)
{
    if (hold->pid <= 0)
        return;
    close(hold->socket);
    kill(hold->pid, SIGKILL);
    if (hold->pidfd >= 0) {
        WaitReadable(hold->pidfd, release_wait_ms);
        close(hold->pidfd);
    }
    waitpid(hold->pid, nullptr, WNOHANG);
    *hold = Hold();
}
