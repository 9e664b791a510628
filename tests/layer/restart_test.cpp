// The Linux Restart Manager against real processes: what comes back, what
// is refused, and that a failed shutdown loses nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "batch.h"
#include "find.h"
#include "fixture_process.h"
#include "proc.h"
#include "recipe.h"
#include "record.h"
#include "refusal.h"
#include "relaunch.h"
#include "restart_manager.h"
#include "rm_limits.h"
#include "run_binary.h"
#include "supervisors.h"
#include "units.h"

namespace {

// What the checks say of one process, as a shutdown would record it.
Refusal
Checked(pid_t pid)
{
    // A process is named by its PID together with its start time. The zeros are a placeholder that
    // StartTimeOf fills in, and when it cannot, the process counts as gone and nothing is
    // recorded.
    Found found = {pid, {0, 0}};
    if (!StartTimeOf(pid, &found.start))
        return Refusal::Gone;
    std::vector<Recipe> recipes;
    std::vector<Unit> units;
    std::vector<Supervised> supervised;
    Refusal refusal = RecordAffected({found}, {}, LayerLimits(), &recipes, &units, &supervised);
    // The recipes are closed before the verdict is returned, on refusal as well as on success, so
    // a test may check one process after another without piling up descriptors. The process itself
    // goes on running, and callers run the tool on the same PID afterwards.
    CloseRecipes(&recipes);
    return refusal;
}

// These tests tell processes apart by the marker in their arguments. A relaunched copy has the
// same arguments and so the same marker, which is why FindByMarker finds old and new ones alike
// and a test must remember the PIDs it started.
class Restart : public ProcessTest {
protected:
    // The one process with the marker other than those given.
    pid_t OnlyNew(const std::vector<pid_t> &old)
    {
        // The PIDs given may be of processes that have ended or that still run: both are left out.
        // With 10 and 11 given and 11 and 12 found, the answer is 12.
        std::vector<pid_t> now = FindByMarker(marker);
        std::vector<pid_t> fresh;
        for (pid_t pid : now)
            if (std::find(old.begin(), old.end(), pid) == old.end())
                fresh.push_back(pid);
        // EXPECT and not ASSERT, because an ASSERT can leave only a function that returns void.
        // The test goes on with -1 if there is no new process, or with the first one if there are
        // several, and is marked failed either way.
        EXPECT_EQ(fresh.size(), 1u);
        return fresh.empty() ? -1 : fresh[0];
    }
};

TEST_F(Restart, ByPathAndByPidComesBackAsItWas)
{
    FixtureOptions options = Options();
    // The last value holds a space and a second equals sign, so an environment split at blanks, or
    // at the wrong sign, would not compare equal after the restart.
    options.environment = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin", "FIXTURE_SETTING=a b=c"};
    options.umask = 027;
    options.stdout_path = dir + "/out.log";
    pid_t first = Start(options);
    ProcInfo before;
    ASSERT_TRUE(ReadProcInfo(first, &before));

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.out, SucceededLine(app));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsRunning(first));
    pid_t second = OnlyNew({first});
    ProcInfo after;
    ASSERT_TRUE(ReadProcInfo(second, &after));
    EXPECT_EQ(after.argv, before.argv);
    EXPECT_EQ(after.environment, before.environment);
    EXPECT_EQ(after.cwd, dir);
    EXPECT_EQ(after.exe, app);
    EXPECT_EQ(after.umask, 027u);
    EXPECT_EQ(after.stdin_link, "/dev/null");
    EXPECT_EQ(after.stdout_link, dir + "/out.log");
    EXPECT_EQ(after.stderr_link, dir + "/out.log");
    EXPECT_EQ(after.descriptors, (std::vector<std::string>{"0", "1", "2"}))
        << "no descriptor of the tool's is inherited";
    // Two sessions are ruled out: the one the test runs in, which a process started plainly by the
    // tool would inherit, and the one the old process had.
    EXPECT_NE(after.sid, getsid(0)) << "a session of its own";
    EXPECT_NE(after.sid, before.sid);
    EXPECT_EQ(after.tty, 0);

    std::string pid_text = std::to_string(second);
    // The second round names the process by PID, with the word for silence in capitals and ahead
    // of the target. The next test gives it in lower case and after the target.
    run = RunBinary(CYCLEWRIGHT_BINARY, {"QUIET", pid_text});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsRunning(second));
    pid_t third = OnlyNew({first, second});
    ProcInfo last;
    ASSERT_TRUE(ReadProcInfo(third, &last));
    // Compared with the first process and not the second, so that anything lost over two restarts
    // in a row would show.
    EXPECT_EQ(last.argv, before.argv);

    // Each start appends its line to the same log; the last one's may come
    // after the tool has returned.
    auto lines = [&] {
        std::ifstream log(dir + "/out.log");
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count++;
        return count;
    };
    // Three processes have started, so three lines are due. The wait ends at three or more, and
    // the exact comparison after it catches a start too many.
    EXPECT_TRUE(WaitUntil([&] { return lines() >= 3; }));
    EXPECT_EQ(lines(), 3);
}

TEST_F(Restart, InstancesComeBackOnceAndWorkersOnlyThroughTheirParent)
{
    pid_t one = Start(Options());
    pid_t two = Start(Options());
    pid_t parent = Start(Options({"--workers", "2"}));
    std::vector<pid_t> before = FindByMarker(marker);
    // Two plain instances, the parent and its two workers make five. The count after the restart
    // must be five again.
    ASSERT_EQ(before.size(), 5u);

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app, "quiet"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    for (pid_t pid : before)
        EXPECT_FALSE(IsRunning(pid)) << pid;
    (void)one;
    (void)two;
    (void)parent;

    // The relaunched parent starts its workers again after it is ready.
    std::vector<pid_t> after;
    // The list is assigned inside the condition, so the checks below work on the very list that
    // ended the wait and not on a later one.
    EXPECT_TRUE(WaitUntil([&] { return (after = FindByMarker(marker)).size() >= 5; }));
    ASSERT_EQ(after.size(), 5u);
    int parents = 0, workers = 0;
    for (pid_t pid : after) {
        ProcInfo info;
        ASSERT_TRUE(ReadProcInfo(pid, &info));
        // A worker is known by its parent being in the list too. The total alone would not do:
        // five processes each relaunched by the tool would also be five, but would count as five
        // parents and no workers.
        bool is_worker = std::find(after.begin(), after.end(), info.ppid) != after.end();
        if (is_worker) {
            workers++;
        } else {
            parents++;
        }
    }
    EXPECT_EQ(parents, 3);
    EXPECT_EQ(workers, 2);
}

TEST_F(Restart, ReplacedExecutableIsFoundByPathAndComesBackOnTheNewFile)
{
    pid_t old = Start(Options());
    std::string fresh = CopyFixture(dir, "app.new");
    // The rename puts a new file under the old name while the process keeps running from the old
    // inode, which has no name any more. The copy was made in the same directory, so the rename
    // stays within one file system.
    ASSERT_EQ(rename(fresh.c_str(), app.c_str()), 0);
    struct stat replaced;
    ASSERT_EQ(stat(app.c_str(), &replaced), 0);

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.out, SucceededLine(app));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsRunning(old));
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(OnlyNew({old}), &info));
    // The path is the same for both files, so the inode is what shows that the new one runs.
    EXPECT_EQ(info.exe_ino, replaced.st_ino);
    EXPECT_EQ(info.exe, app);
}

TEST_F(Restart, FailedShutdownRelaunchesWhatStoppedAndKeepsTheStubbornOne)
{
    pid_t stubborn = Start(Options({"--block-term"}));
    pid_t willing = Start(Options());
    RmTargets targets;
    targets.files = {app};
    std::vector<Found> affected = FindAffected(targets);
    ASSERT_EQ(affected.size(), 2u);
    // FindAffected is expected to list by ascending PID. The smaller PID need not belong to the
    // process started first, since PIDs wrap around, hence min and max.
    EXPECT_EQ(affected[0].pid, std::min(stubborn, willing));
    EXPECT_EQ(affected[1].pid, std::max(stubborn, willing));
    RmLimits limits;
    limits.late_exit_ms = 1000;
    Batch batch;
    // The shutdown is called directly and not through the binary, because the binary's output
    // would not show which step gave which result. Recording and the keeper must have worked
    // before the failure to stop says anything about the stubborn process.
    ShutdownSteps steps = RunShutdown(&batch, affected, 300, limits);
    ASSERT_EQ(steps.recorded, Refusal::None);
    ASSERT_EQ(steps.keeper, 0);
    EXPECT_EQ(steps.stopped, ERROR_FAIL_SHUTDOWN);
    CallOffKeeper(batch.keeper.pid);
    EXPECT_TRUE(IsRunning(stubborn));
    EXPECT_FALSE(IsRunning(willing));
    pid_t back = OnlyNew({stubborn, willing});
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(back, &info));
    // The new process has no --block-term among its arguments, so it is the willing one come back
    // and not a second copy of the stubborn one.
    EXPECT_EQ(info.argv, (std::vector<std::string>{app, marker}));
}

// Found before the stop: nothing is touched.
TEST_F(Restart, ExecutableRemovedIsRefusedWith351)
{
    pid_t old = Start(Options());
    // The process keeps running from the removed file, but its path leads to nothing that could be
    // started again. In the test of the replaced executable above, the path still leads to a file.
    ASSERT_EQ(unlink(app.c_str()), 0);
    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(IsRunning(old));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
}

TEST_F(Restart, StartTimeThatNoLongerMatchesIsNotTouched)
{
    pid_t pid = Start(Options());
    RM_UNIQUE_PROCESS process = {static_cast<DWORD>(pid), {0, 0}};
    ASSERT_TRUE(StartTimeOf(pid, &process.ProcessStartTime));
    // One unit of a FILETIME is 100 nanoseconds, so the times must match exactly and not roughly.
    // If the low half were at its maximum it would wrap to 0, which still differs.
    process.ProcessStartTime.dwLowDateTime += 1;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    EXPECT_EQ(RmRegisterResources(session, 0, nullptr, 1, &process, 0, nullptr), ERROR_SUCCESS);
    // A process that does not match is no error: the session has nothing to stop and nothing to
    // restart, and each call reports success.
    EXPECT_EQ(RmShutdown(session, 0, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RmRestart(session, 0, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    EXPECT_TRUE(IsRunning(pid));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
}

// Each refusal leaves the process exactly where it was.
TEST_F(Restart, RefusalsTouchNothing)
{
    struct Case {
        const char *name;
        FixtureOptions options;
        Refusal refusal;
    };
    FixtureOptions with_terminal = Options();
    with_terminal.with_terminal = true;
    Case cases[] = {
        {"terminal", with_terminal, Refusal::Terminal},
        {"retitled", Options({"--retitle"}), Refusal::Title},
    };
    std::vector<int> terminals; // kept open: closing one hangs its process up
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture = StartFixture(c.options);
        ASSERT_GT(fixture.pid, 0);
        // The check gives the exact reason, while the tool prints the same line for both cases. It
        // comes first, so the reason is read before the tool has been run on the process.
        EXPECT_EQ(Checked(fixture.pid), c.refusal);
        std::string pid_text = std::to_string(fixture.pid);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(IsRunning(fixture.pid));
        terminals.push_back(fixture.pty_master);
    }
    // Nothing is killed between the cases, so both processes must still be there at the end.
    EXPECT_EQ(FindByMarker(marker).size(), 2u);
    for (int terminal : terminals)
        if (terminal >= 0)
            close(terminal);
}

TEST_F(Restart, AncestorOfTheCallerIsRefused)
{
    // The check runs inside the test, whose ancestor is its parent. The tool below is started by
    // the test, so there the test's own PID is the ancestor, and a tool that accepted it would
    // stop the test.
    EXPECT_EQ(Checked(getppid()), Refusal::Ancestor);
    std::string pid_text = std::to_string(getpid());
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(run.status, 255);
}

// Runs the tool as nobody, from a copy nobody may execute.
TEST_F(Restart, AnotherUsersProcessIsRefusedWhenUnprivileged)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    pid_t pid = Start(Options());
    std::string pid_text = std::to_string(pid);
    std::vector<std::string> command = as_nobody;
    command.insert(command.end(), {ToolForNobody(dir), pid_text});
    BinaryRun run = RunBinary(command[0], {command.begin() + 1, command.end()});
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(IsRunning(pid));
}

// Without root the relaunch cannot set groups: it inherits the caller's,
// so a caller with a group its process lacks is refused, with nothing
// touched, rather than bring it back with more rights.
TEST_F(Restart, UnprivilegedCallerNeverLendsItsGroups)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run processes as another user";
    std::string tool = ToolForNobody(dir);
    struct Case {
        const char *name;
        std::vector<std::string> caller; // setpriv's words for the tool
        bool restarted;
    };
    const Case cases[] = {
        {"the caller's groups are the process's", as_nobody, true},
        {"the caller has a group the process lacks", AsNobodyWith("--groups=100"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureOptions options = Options();
        options.stdout_path.clear();
        options.as_user = true;
        options.uid = nobody;
        options.gid = nobody;
        // The process has no supplementary groups, so the 100 of the second caller is one it
        // lacks. In the first case the copy must come back with an empty list again.
        options.groups = {};
        pid_t old = Start(options);
        std::string pid_text = std::to_string(old);
        std::vector<std::string> command = c.caller;
        command.insert(command.end(), {tool, pid_text});
        BinaryRun run = RunBinary(command[0], {command.begin() + 1, command.end()});
        EXPECT_EQ(run.out, c.restarted ? SucceededLine(pid_text) : ShutdownFailedLine(pid_text));
        if (c.restarted) {
            ProcInfo info;
            ASSERT_TRUE(ReadProcInfo(OnlyNew({old}), &info));
            EXPECT_EQ(info.uid, nobody);
            EXPECT_TRUE(info.groups.empty());
        } else {
            EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
        }
        KillMarker(marker);
    }
}

TEST_F(Restart, RootBringsAUsersProcessBackAsThatUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    FixtureOptions options = Options();
    options.as_user = true;
    options.uid = nobody;
    options.gid = nobody;
    options.groups = {nobody, 100};
    pid_t old = Start(options);
    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, SucceededLine(pid_text));
    EXPECT_EQ(run.status, 0);
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(OnlyNew({old}), &info));
    EXPECT_EQ(info.uid, nobody);
    EXPECT_EQ(info.gid, nobody);
    // The groups are expected in ascending order, whatever order they were set in: nobody and 100
    // read back as 100 and nobody.
    EXPECT_EQ(info.groups, (std::vector<gid_t>{100, nobody}));
}

} // namespace

namespace {

// A process in a namespace of its own other than the mount namespace is
// its container's to restart: refused by PID, nothing touched (one that
// differs only by its mount namespace or root comes back in them). A kind
// that takes effect in children only is entered with --fork, and its child
// is the target.
TEST_F(Restart, ProcessInAnotherNamespaceIsRefused)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to make namespaces";
    struct Case {
        const char *name;
        std::vector<std::string> wrapper;
        bool child; // the target is the wrapper's child
    };
    const Case cases[] = {
        {"network", {"/usr/bin/unshare", "--net"}, false},
        {"ipc", {"/usr/bin/unshare", "--ipc"}, false},
        {"uts", {"/usr/bin/unshare", "--uts"}, false},
        {"cgroup", {"/usr/bin/unshare", "--cgroup"}, false},
        {"user", {"/usr/bin/unshare", "--user", "--map-root-user"}, false},
        {"pid", {"/usr/bin/unshare", "--pid", "--fork"}, true},
        {"time", {"/usr/bin/unshare", "--time", "--fork"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureOptions options = Options();
        options.executable = c.wrapper[0];
        // What runs is, for example, unshare --net app marker. Assigning replaces the arguments
        // Options gave, since the wrapper's own words must come before the program it is to run.
        options.args.assign(c.wrapper.begin() + 1, c.wrapper.end());
        options.args.push_back(app);
        options.args.push_back(marker);
        pid_t wrapper = Start(options);
        ASSERT_GT(wrapper, 0);
        // Without --fork, unshare turns into the fixture by exec and the PID stays the same. With
        // it, the wrapper stays as the parent and its command line holds the marker too, so the
        // search finds both and the parent's PID picks out the child.
        pid_t pid = wrapper;
        for (pid_t one : FindByMarker(marker)) {
            ProcStat stat;
            if (c.child && ReadProcStat(one, &stat) && stat.ppid == wrapper)
                pid = one;
        }
        ASSERT_TRUE(!c.child || pid != wrapper);
        std::vector<pid_t> before = FindByMarker(marker);
        EXPECT_EQ(Checked(pid), Refusal::Namespace);
        std::string pid_text = std::to_string(pid);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
        EXPECT_EQ(run.status, 255);
        // With --fork the list holds the wrapper as well as its child, and neither may have gone
        // or been joined by another.
        EXPECT_EQ(FindByMarker(marker), before);
        KillMarker(marker);
    }
}

// A daemon started as root that bound a port below 1024 and then dropped
// its rights would come back as its user and fail to bind it again: that
// is refused before anything stops. Its user may bind it where the relaunch
// keeps CAP_NET_BIND_SERVICE, through the file's own capabilities.
TEST_F(Restart, PrivilegedPortItsUserCouldNotBindAgainIsRefusedUntouched)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to bind a port below 1024";
    uint16_t low = FreePrivilegedPort(), high = FreePort();
    ASSERT_NE(low, 0);
    ASSERT_NE(high, 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string capable = CopyFixture(dir, "capable");
    // Version 2, effective, CAP_NET_BIND_SERVICE permitted.
    const unsigned char grant[20] = {0x01, 0, 0, 0x02, 0x00, 0x04};
    // Set once the copy is complete, because Linux drops this attribute when a file is written to.
    // The cases that run app have no such grant.
    ASSERT_EQ(setxattr(capable.c_str(), "security.capability", grant, sizeof grant, 0), 0);
    // A refusal needs three things together: the rights were dropped, the port is the low one, and
    // the file grants nothing. Each case that restarts lacks one of them.
    struct Case {
        const char *name;
        std::string executable;
        std::vector<std::string> options;
        std::string listen;
        bool restarted;
    } cases[] = {
        {"as root", app, {}, "tcp:127.0.0.1:" + std::to_string(low), true},
        {"dropped, TCP",
         app,
         {"--drop-to", std::to_string(nobody)},
         "tcp:127.0.0.1:" + std::to_string(low),
         false},
        {"dropped, UDP",
         app,
         {"--drop-to", std::to_string(nobody)},
         "udp:127.0.0.1:" + std::to_string(low),
         false},
        {"dropped, a port anyone may bind",
         app,
         {"--drop-to", std::to_string(nobody)},
         "tcp:127.0.0.1:" + std::to_string(high),
         true},
        {"dropped, the file grants the capability",
         capable,
         {"--drop-to", std::to_string(nobody)},
         "tcp:127.0.0.1:" + std::to_string(low),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureOptions options = Options(c.options);
        options.executable = c.executable;
        options.args.push_back("--listen");
        options.args.push_back(c.listen);
        pid_t old = Start(options);
        ASSERT_GT(old, 0);
        std::string pid_text = std::to_string(old);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, c.restarted ? SucceededLine(pid_text) : ShutdownFailedLine(pid_text));
        if (c.restarted) {
            pid_t fresh = OnlyNew({old});
            // The tool's success line does not show that the port was bound again, so the new
            // process is asked for its listening socket.
            EXPECT_TRUE(ListensOn(fresh, c.listen));
        } else {
            EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old}) << "nothing touched";
            EXPECT_TRUE(ListensOn(old, c.listen));
        }
        // Several cases use the same low port, so the process holding it has to go before the next
        // case can bind it.
        KillMarker(marker);
    }
}

// A worker is never relaunched, so namespaces and a root directory of its
// own do not keep its parent from a restart.
TEST_F(Restart, WorkerInNamespacesOfItsOwnDoesNotHoldUpItsParent)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to make namespaces and a chroot";
    pid_t parent = Start(Options({"--workers", "1", "--workers-unshare"}));
    ASSERT_GT(parent, 0);
    std::vector<pid_t> before;
    ASSERT_TRUE(WaitUntil([&] { return (before = FindByMarker(marker)).size() == 2; }));
    // The list may hold the two in either order, so the worker is whichever is not the parent.
    pid_t worker = before[0] == parent ? before[1] : before[0];
    // Makes sure the worker really has a root directory of its own. Otherwise the restart below
    // would succeed without testing anything.
    ASSERT_EQ(ReadLink("/proc/" + std::to_string(worker) + "/root"), "/tmp");

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.out, SucceededLine(app));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsRunning(parent));
    EXPECT_FALSE(IsRunning(worker));
    std::vector<pid_t> now;
    // The new parent shows up before its worker does, so the list may hold one process for a
    // while. The wait asks for two, with the old parent not among them.
    EXPECT_TRUE(WaitUntil([&] {
        now = FindByMarker(marker);
        return now.size() == 2 && std::find(now.begin(), now.end(), parent) == now.end();
    })) << "a new parent, with a worker of its own";
}

} // namespace
