// The keeper: a detached copy of the tool, forked before the first signal,
// that finishes the job if the tool cannot. It relaunches what stopped and
// was not relaunched when the tool dies, and what exits after the limit.
#include "keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "clock.h"
#include "descriptors.h"
#include "lock.h"
#include "log.h"
#include "pidfiles.h"
#include "platform.h"
#include "proc.h"
#include "ready.h"
#include "recipe.h"
#include "relaunch.h"
#include "rm_limits.h"

namespace {

struct Message {
    Note note;
    uint32_t index;
    pid_t pid; // a handed launch's prepared child
};

// At most a launch's word to go and its channel come along.
const int max_fds = 2;

// How long the tool waits for the keeper to take in Done: at once, but for
// a keeper still busy with a relaunch.
const int done_answer_ms = 500;

// Where a recipe stands with the keeper. Only a late one is watched, and
// a relaunched one is never touched again.
enum class State {
    NotSignalled, // not by this run: nothing of it is the keeper's
    Signalled,    // watched should the tool die before it is relaunched
    Late,         // relaunched when it exits, until its late limit
    Relaunched,   // by the tool or by this keeper
    Cancelled,    // by SIGTERM
    GaveUp,       // it still ran at its late limit
};

// What the keeper knows of one recipe.
struct Watched {
    const Recipe *recipe = nullptr;
    State state = State::NotSignalled;
    long late_until = 0;
    int go = -1;   // a relaunch's word to go, held until the tool is done
    Launch handed; // a late one's prepared relaunch, told to go at its exit
};

// The records, and the poll list kept in step with their states: first
// the socket, or the SIGTERM signalfd once the tool is done, then each
// record's pidfd while it is late, else -1, which poll skips.
struct Watchlist {
    std::vector<Watched> watched;
    std::vector<struct pollfd> polled; // polled[1 + i] is watched[i]'s
    bool listening = true;             // to the tool
};

} // namespace

// A late one's launch as the tool prepared it: its word to go, its
// channel and its child.
static void
TakeHanded(const Message &message, int fds[max_fds], Launch *launch)
{
    *launch = Launch();
    launch->go = fds[0];
    launch->channel = fds[1];
    launch->new_pid = message.pid;
    launch->pidfd = message.pid > 0 ? PidfdOpen(message.pid) : -1;
    launch->handed_over = true; // the tool's child: not this keeper's to reap
    fds[0] = fds[1] = -1;
}

// Every change of state comes through here, so that poll watches the
// late ones and no other.
static void
Enter(Watchlist *list, size_t i, State state)
{
    Watched &watched = list->watched[i];
    watched.state = state;
    list->polled[1 + i].fd = state == State::Late ? watched.recipe->pidfd : -1;
}

// Signalled by this run and not relaunched, watched or not.
static bool
Outstanding(State state)
{
    return state != State::NotSignalled && state != State::Relaunched;
}

static void
ApplyTo(Watchlist *list, size_t i, const Message &message, int fds[max_fds], long late_exit_ms)
{
    Watched &watched = list->watched[i];
    switch (message.note) {
    case Note::Signalled:
        // What came after the signal stands; only the limit moves.
        if (watched.state == State::NotSignalled)
            Enter(list, i, State::Signalled);
        watched.late_until = MonotonicMs() + late_exit_ms;
        break;
    case Note::Relaunched:
        Enter(list, i, State::Relaunched);
        watched.go = fds[0];
        fds[0] = -1;
        break;
    case Note::StillRunning:
        if (watched.state != State::Relaunched)
            Enter(list, i, State::Late);
        if (fds[0] >= 0 && fds[1] >= 0)
            TakeHanded(message, fds, &watched.handed);
        break;
    case Note::Superseded:
    case Note::Done:
        break;
    }
}

// What came along and was not taken is closed.
static void
Apply(const Message &message, int fds[max_fds], long late_exit_ms, Watchlist *list)
{
    if (message.index < list->watched.size())
        ApplyTo(list, message.index, message, fds, late_exit_ms);
    for (int k = 0; k < max_fds; k++)
        if (fds[k] >= 0)
            close(fds[k]);
}

// Once the tool is done its relaunches have their word; dropping ours
// changes nothing then.
static void
DropGo(Watchlist *list)
{
    for (Watched &watched : list->watched) {
        if (watched.go >= 0)
            close(watched.go);
        watched.go = -1;
    }
}

// The tool died: every process it froze is continued, what exited comes
// back now and what still runs is watched. A unit's restart job, once
// queued, is its manager's to finish; one never queued was never stopped.
static void
TakeOver(Watchlist *list)
{
    LogInfo("keeper PID %d: the tool ended before it was done; finishing the restart",
            static_cast<int>(getpid()));
    for (const Watched &watched : list->watched)
        syscall(SYS_pidfd_send_signal, watched.recipe->pidfd, SIGCONT, nullptr, 0);
    // A relaunch the tool started waits for its word; one that already had
    // it has gone on, and the byte is never read.
    for (const Watched &watched : list->watched) {
        if (watched.go >= 0 && write(watched.go, "g", 1) == 1)
            LogInfo("keeper: told a relaunch the tool had started to go on");
    }
    DropGo(list);
    for (size_t i = 0; i < list->watched.size(); i++) {
        const Watched &watched = list->watched[i];
        if (!watched.recipe->relaunch || !Outstanding(watched.state))
            continue;
        Enter(list, i, State::Late);
        if (PidfdAlive(watched.recipe->pidfd))
            LogKeeperWaits(getpid(), *watched.recipe, WallClockAt(watched.late_until));
    }
}

// The relaunch the tool prepared, still in the process's cgroups, else one
// prepared now; checked like any other.
static void
RelaunchLate(const Recipe &recipe, const RmLimits &limits, Launch *launch)
{
    if (launch->go < 0 && PrepareRelaunch(recipe, limits, launch) != 0) {
        LogWarning("relaunch failed: by keeper PID %d once PID %d (%s) exited: %s: %s",
                   static_cast<int>(getpid()), recipe.pid, recipe.exe_path.c_str(), launch->step,
                   std::strerror(launch->error));
        return;
    }
    GoRelaunch(launch);
    std::vector<Recipe> one = {recipe}; // a copy of its facts, for its pidfiles
    FindPidfiles(&one);
    if (AwaitServing(one[0], limits, launch)) {
        LogInfo("keeper: PID %d (%s) exited; relaunched as PID %d, ready", recipe.pid,
                recipe.exe_path.c_str(), launch->ready_pid);
    } else {
        LogWarning("relaunch failed: by keeper PID %d once PID %d (%s) exited, as PID %d: %s; %s",
                   static_cast<int>(getpid()), recipe.pid, recipe.exe_path.c_str(), launch->new_pid,
                   launch->why.c_str(), DescribeRelaunch(recipe).c_str());
    }
    AbandonLaunch(launch);
}

// Whether the keeper still runs: the tool's own child that has not exited
// (the tool never reaps it, so its PID stays its own), or this very
// process when the keeper tells of its own wait.
static bool
KeeperRuns(pid_t keeper)
{
    if (keeper <= 0)
        return false;
    if (keeper == getpid())
        return true;
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Read as the line is written: a keeper that has ended is never one to kill.
std::string
DescribeKeeperWait(pid_t keeper, const std::string &what, const std::string &until)
{
    std::string pid = std::to_string(keeper);
    if (!KeeperRuns(keeper))
        return "keeper PID " + pid + " has ended; nothing relaunches " + what + " when it exits";
    return "keeper PID " + pid + " relaunches " + what + " when it exits, until " + until +
           "; kill " + pid + " to cancel";
}

// One that exited meanwhile is the keeper's to relaunch now, and its own
// line tells how that went.
void
LogKeeperWaits(pid_t keeper, const Recipe &recipe, const std::string &until)
{
    if (!PidfdAlive(recipe.pidfd))
        return;
    std::string what = "PID " + std::to_string(recipe.pid) + " (" + recipe.exe_path + ")";
    LogInfo("%s", DescribeKeeperWait(keeper, what, until).c_str());
}

// SIGTERM calls off every relaunch not yet made; one under way finishes.
static void
Cancel(Watchlist *list)
{
    for (size_t i = 0; i < list->watched.size(); i++) {
        Watched &watched = list->watched[i];
        if (watched.state != State::Late)
            continue;
        LogInfo("keeper PID %d: cancelled by SIGTERM: PID %d (%s) is not relaunched when it exits",
                static_cast<int>(getpid()), watched.recipe->pid, watched.recipe->exe_path.c_str());
        Enter(list, i, State::Cancelled);
        AbandonLaunch(&watched.handed);
    }
}

// One message, and the descriptors that came with it, if any.
static ssize_t
Receive(int socket, Message *message, int fds[max_fds])
{
    struct iovec data = {message, sizeof *message};
    alignas(struct cmsghdr) char control[CMSG_SPACE(max_fds * sizeof(int))];
    struct msghdr header = {};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got =
        RetryOnEintr([&] { return recvmsg(socket, &header, MSG_WAITALL | MSG_CMSG_CLOEXEC); });
    struct cmsghdr *item = CMSG_FIRSTHDR(&header);
    if (got > 0 && item != nullptr && item->cmsg_level == SOL_SOCKET &&
        item->cmsg_type == SCM_RIGHTS) {
        size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        std::memcpy(fds, CMSG_DATA(item), std::min<size_t>(count, max_fds) * sizeof(int));
    }
    return got;
}

// What the tool had done when it forked this keeper, which a keeper before
// this one was told as it happened.
static Watchlist
WatchlistFrom(const Batch &batch, int socket, long late_exit_ms)
{
    Watchlist list;
    list.polled.push_back({socket, POLLIN, 0});
    for (const Recipe &recipe : batch.recipes) {
        list.watched.emplace_back();
        Watched &watched = list.watched.back();
        watched.recipe = &recipe;
        if (recipe.relaunched)
            watched.state = State::Relaunched;
        else if (recipe.signalled)
            watched.state = State::Signalled;
        watched.late_until = recipe.signalled_ms + late_exit_ms;
        list.polled.push_back({-1, POLLIN, 0}); // none is late yet
    }
    return list;
}

// Gives up on each late one past its limit; the nearest limit of the ones
// still watched, or -1 when none is.
static long
NextLimit(Watchlist *list, long now)
{
    long next = -1;
    for (size_t i = 0; i < list->watched.size(); i++) {
        Watched &watched = list->watched[i];
        if (watched.state != State::Late)
            continue;
        if (now >= watched.late_until) {
            LogInfo("keeper: PID %d (%s) still runs after the late limit; not relaunched",
                    watched.recipe->pid, watched.recipe->exe_path.c_str());
            Enter(list, i, State::GaveUp);
            AbandonLaunch(&watched.handed);
            continue;
        }
        next = next < 0 ? watched.late_until : std::min(next, watched.late_until);
    }
    return next;
}

// Each late one that exited by this poll comes back, even when its limit
// passes while another's relaunch gets ready.
static void
RelaunchExited(Watchlist *list, const RmLimits &limits)
{
    for (size_t i = 0; i < list->watched.size(); i++) {
        Watched &watched = list->watched[i];
        if (watched.state != State::Late || list->polled[1 + i].revents == 0)
            continue;
        Enter(list, i, State::Relaunched);
        RelaunchLate(*watched.recipe, limits, &watched.handed);
    }
}

static bool
AnyLate(const Watchlist &list)
{
    return std::any_of(list.watched.begin(), list.watched.end(),
                       [](const Watched &watched) { return watched.state == State::Late; });
}

// One message from the tool; false when a newer keeper took over. Once
// the tool is done, or has died, SIGTERM is heard instead.
static bool
Hear(int socket, int cancel, long late_exit_ms, Watchlist *list)
{
    Message message = {};
    int passed[max_fds] = {-1, -1};
    ssize_t got = Receive(socket, &message, passed);
    bool whole = got == static_cast<ssize_t>(sizeof message);
    if (whole && message.note == Note::Superseded) {
        DropGo(list);
        return false;
    }
    if (whole && message.note != Note::Done) {
        Apply(message, passed, late_exit_ms, list);
        return true;
    }
    if (!whole)
        TakeOver(list);
    else if (AnyLate(*list))
        send(socket, "w", 1, MSG_NOSIGNAL); // one with nothing left ends instead
    DropGo(list);
    list->listening = false;
    list->polled[0].fd = cancel;
    return true;
}

// Polls the socket and the pidfds of every watched process; returns when
// the tool is done and nothing is left to watch, false when a newer keeper
// took over: it alone acts from then on.
// A SIGTERM is read only once the tool is done: until then the keeper is
// what brings back a tool that dies, and the call is not over.
static bool
KeeperLoop(Batch *batch, int socket, int cancel, const RmLimits &limits)
{
    Watchlist list = WatchlistFrom(*batch, socket, limits.late_exit_ms);
    for (;;) {
        long now = MonotonicMs();
        long next = NextLimit(&list, now);
        if (!list.listening && next < 0)
            return true;
        int timeout = next < 0 ? -1 : static_cast<int>(std::max(0L, next - now));
        if (poll(list.polled.data(), list.polled.size(), timeout) < 0) {
            if (errno != EINTR)
                return true;
            continue; // nothing was ready
        }
        RelaunchExited(&list, limits);
        if (list.polled[0].revents == 0)
            continue;
        if (list.listening) {
            if (!Hear(socket, cancel, limits.late_exit_ms, &list))
                return false;
        } else {
            struct signalfd_siginfo info;
            ssize_t ignored = read(cancel, &info, sizeof info);
            (void)ignored;
            Cancel(&list);
        }
    }
}

// Closes every descriptor but the ones the batch holds and the socket:
// another batch's keeper socket left open here would hide that tool's death.
static void
CloseAllOf(const Batch &batch, int socket, int cancel)
{
    std::vector<int> keep = {socket, cancel};
    for (const Recipe &recipe : batch.recipes) {
        for (int fd : {recipe.pidfd, recipe.proc_dir, recipe.exe_fd, recipe.exe_dir, recipe.cwd_fd,
                       recipe.root_fd, recipe.mounts_fd})
            keep.push_back(fd);
        for (const StdStream &stream : recipe.streams)
            keep.push_back(stream.fd);
    }
    for (const Lock &lock : batch.locks) {
        keep.push_back(lock.fd);
        keep.push_back(lock.dir); // to unlink the lock files when done
    }
    CloseAllBut(keep);
}

[[noreturn]] static void
RunKeeper(Batch batch, int socket, const RmLimits &limits)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int cancel = signalfd(-1, &term, SFD_CLOEXEC);
    CloseLog(); // its descriptor is about to be closed under it
    CloseAllOf(batch, socket, cancel);
    for (Recipe &recipe : batch.recipes)
        recipe.launch = Launch(); // the tool's: closed here, and told of as it goes
    DetachStandardStreams();      // a closed terminal or pipe must not end the keeper
    if (KeeperLoop(&batch, socket, cancel, limits))
        for (Lock &lock : batch.locks)
            Unlock(&lock, false);
    _exit(0);
}

int
StartKeeper(const Batch &batch, const RmLimits &limits, Keeper *keeper)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(pair[0]);
        close(pair[1]);
        return error;
    }
    // One fork, not two: a session of its own detaches it, and it outlives
    // the tool as init's child. The tool never waits for it.
    if (child == 0) {
        close(pair[0]);
        if (setsid() < 0)
            _exit(1);
        Keeper previous = {-1, keeper->socket};
        TellKeeper(&previous, Note::Superseded, 0);
        if (previous.socket >= 0)
            close(previous.socket);
        RunKeeper(batch, pair[1], limits);
    }
    close(pair[1]);
    if (keeper->socket >= 0)
        close(keeper->socket); // the new keeper told it, or holds it till it dies
    keeper->pid = child;
    keeper->socket = pair[0];
    return 0;
}

// A keeper that has gone cannot be told; the write fails and never raises
// SIGPIPE.
void
TellKeeper(Keeper *keeper, Note note, size_t index, const Launch *launch)
{
    if (keeper->socket < 0)
        return;
    Message message = {note, static_cast<uint32_t>(index), 0};
    int fds[max_fds] = {-1, -1};
    size_t count = 0;
    if (launch != nullptr && launch->go >= 0) {
        fds[count++] = launch->go;
        if (note == Note::StillRunning && launch->channel >= 0)
            fds[count++] = launch->channel;
        message.pid = launch->new_pid;
    }
    struct iovec data = {&message, sizeof message};
    alignas(struct cmsghdr) char control[CMSG_SPACE(max_fds * sizeof(int))] = {};
    struct msghdr header = {};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(item), fds, count * sizeof(int));
    }
    RetryOnEintr([&] { return sendmsg(keeper->socket, &header, MSG_NOSIGNAL); });
}

// The keeper answers Done when it still waits and otherwise ends, which
// closes its end: either way, what the tool then says of it holds.
void
ReleaseKeeper(Keeper *keeper)
{
    if (keeper->socket < 0)
        return;
    TellKeeper(keeper, Note::Done, 0);
    struct pollfd answer = {keeper->socket, POLLIN, 0};
    char byte;
    if (poll(&answer, 1, done_answer_ms) > 0)
        RetryOnEintr([&] { return recv(keeper->socket, &byte, 1, MSG_DONTWAIT); });
    close(keeper->socket);
    keeper->socket = -1;
}
