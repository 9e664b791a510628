// One lock per process, shared by root's runs and its owner's: a user's
// run and root's meet on it, a folder or a name another user planted
// neither turns the owner away nor blocks root, and nothing planted is
// ever written through. Each test has uids of its own, so the per-uid
// folders in /tmp and /var/tmp are its alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "fixture_process.h"
#include "lock.h"
#include "nobody.h"
#include "refusal.h"

namespace {

std::string
UserFolder(const std::string &parent, uid_t uid)
{
    return parent + "/cyclewright-" + std::to_string(uid);
}

void
RemoveUserFolders(uid_t uid)
{
    std::error_code ignored;
    for (const char *parent : {"/tmp", "/var/tmp"})
        std::filesystem::remove_all(UserFolder(parent, uid), ignored);
}

bool
Exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class Locks : public ProcessTest {
protected:
    std::string tool;
    std::string out;
    std::vector<uid_t> uids;
    std::string printed; // by the run Finish last waited for
    int log = -1;        // the runs' system log, once CaptureLog was called
    std::string logged;  // what came to it by the time Finish last returned

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run as other users";
        ProcessTest::SetUp();
        tool = dir + "/cyclewright";
        std::ifstream in(CYCLEWRIGHT_BINARY, std::ios::binary);
        std::ofstream(tool, std::ios::binary) << in.rdbuf();
        chmod(tool.c_str(), 0755);
        out = dir + "/out.log";
    }

    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        if (log >= 0)
            close(log);
        ProcessTest::TearDown();
        for (uid_t uid : uids)
            RemoveUserFolders(uid);
    }

    // These uids' folders are cleared now and after the test.
    void Own(std::vector<uid_t> owned)
    {
        uids = std::move(owned);
        for (uid_t uid : uids)
            RemoveUserFolders(uid);
    }

    // A process of uid's, exiting a while after SIGTERM, that says when it
    // got it in a log that uid may reopen.
    pid_t StartAs(uid_t uid, int exit_delay_ms)
    {
        FixtureOptions options = Options({"--exit-delay", std::to_string(exit_delay_ms)});
        std::remove(out.c_str());
        close(open(out.c_str(), O_WRONLY | O_CREAT, 0644));
        chown(out.c_str(), uid, uid);
        options.stdout_path = out;
        options.as_user = true;
        options.uid = uid;
        options.gid = uid;
        options.groups = {};
        return Start(options);
    }

    bool Terminating() { return FileHasLine(out, "terminating"); }

    // A /dev of the test's own for the runs, the devices they use and a
    // log socket of its own: the system log is the only place that tells
    // why a run was refused.
    void CaptureLog()
    {
        std::string devices = dir + "/dev";
        ASSERT_EQ(mkdir(devices.c_str(), 0755), 0);
        for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"})
            close(open((devices + "/" + node).c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(symlink("/proc/self/fd", (devices + "/fd").c_str()), 0);
        log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = devices + "/log";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(log, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }

    // In the forked run, before it becomes another user.
    bool EnterLogNamespace()
    {
        std::string devices = dir + "/dev";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return false;
        for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"})
            if (mount(("/dev/" + std::string(node)).c_str(), (devices + "/" + node).c_str(),
                      nullptr, MS_BIND, nullptr) != 0)
                return false;
        return mount(devices.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }

    // The tool as uid (0: as root) with its output in a file of its own.
    pid_t RunAs(uid_t uid, const std::string &target, const std::string &name)
    {
        std::string output = dir + "/" + name + ".out";
        pid_t pid = fork();
        if (pid == 0) {
            int to = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(to, 1);
            dup2(to, 2);
            closefrom(3);
            if (log >= 0 && !EnterLogNamespace())
                _exit(125);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(126);
            char *envp[] = {const_cast<char *>("LANG=C.UTF-8"),
                            const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            execle(tool.c_str(), tool.c_str(), target.c_str(), static_cast<char *>(nullptr), envp);
            _exit(127);
        }
        return pid;
    }

    // Its exit status, waited for up to a bound; -1 (and killed) past it.
    // What it printed is kept in printed.
    int Finish(pid_t pid, const std::string &name)
    {
        int status = 0;
        bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << name << " did not end";
            return -1;
        }
        std::ifstream text(dir + "/" + name + ".out");
        printed.assign(std::istreambuf_iterator<char>(text), {});
        char line[2048];
        ssize_t got;
        while (log >= 0 && (got = recv(log, line, sizeof line, MSG_DONTWAIT)) > 0)
            logged.append(line, static_cast<size_t>(got)).append("\n");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<pid_t> NewCopies(pid_t old)
    {
        std::vector<pid_t> now = FindByMarker(marker);
        now.erase(std::remove(now.begin(), now.end(), old), now.end());
        return now;
    }
};

// Root by path and the owner by PID, one starting while the other is in
// its stop: the later waits for the earlier, and one copy comes back.
TEST_F(Locks, RootAndTheOwnerRestartOneProcessOnce)
{
    const uid_t user = 4242;
    Own({user});
    for (bool root_first : {true, false}) {
        SCOPED_TRACE(root_first ? "root first" : "the owner first");
        pid_t old = StartAs(user, 1500);
        std::string by_pid = std::to_string(old);
        auto run = [&](bool root) {
            return root ? RunAs(0, app, "root") : RunAs(user, by_pid, "owner");
        };
        pid_t first = run(root_first);
        ASSERT_TRUE(WaitUntil([&] { return Terminating(); }));
        pid_t second = run(!root_first);
        EXPECT_EQ(Finish(first, root_first ? "root" : "owner"), 0) << printed;
        int later = Finish(second, root_first ? "owner" : "root");
        EXPECT_TRUE(later == 0 || later == 255) << later << ": " << printed;
        EXPECT_EQ(NewCopies(old).size(), 1u);
        EXPECT_FALSE(IsRunning(old));
        KillMarker(marker);
    }
}

// A user's /tmp folder made first by another user, as a folder or a link:
// the owner's runs and root's both go on to the same folder in /var/tmp,
// whichever makes it, and it is the owner's alone.
TEST_F(Locks, SquattedFolderTurnsNoOneAway)
{
    const uid_t user = 4243, squatter = 4244;
    Own({user, squatter});
    const std::string squatted = UserFolder("/tmp", user);
    const std::string fallback = UserFolder("/var/tmp", user);
    const std::string elsewhere = dir + "/elsewhere";
    for (bool link : {false, true})
        for (bool root_first : {true, false}) {
            SCOPED_TRACE(std::string(link ? "a link" : "a folder") + ", " +
                         (root_first ? "root first" : "the owner first"));
            RemoveUserFolders(user);
            std::filesystem::remove_all(elsewhere);
            if (link) {
                ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
                ASSERT_EQ(chown(elsewhere.c_str(), user, user), 0);
                ASSERT_EQ(symlink(elsewhere.c_str(), squatted.c_str()), 0);
            } else {
                ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
            }
            ASSERT_EQ(lchown(squatted.c_str(), squatter, squatter), 0);
            for (uid_t runner : {root_first ? 0 : user, root_first ? user : 0}) {
                SCOPED_TRACE(runner);
                pid_t old = StartAs(user, 1000);
                std::string lock = fallback + "/" + LockName(old);
                pid_t run = RunAs(runner, std::to_string(old), "run");
                ASSERT_TRUE(WaitUntil([&] { return Terminating(); }))
                    << Finish(run, "run") << ": " << printed;
                EXPECT_TRUE(Exists(lock)) << lock;
                EXPECT_EQ(Finish(run, "run"), 0) << printed;
                EXPECT_EQ(NewCopies(old).size(), 1u);
                struct stat info;
                ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
                EXPECT_TRUE(S_ISDIR(info.st_mode));
                EXPECT_EQ(info.st_uid, user);
                EXPECT_EQ(info.st_mode & 07777, 0700u);
                std::string left = link ? elsewhere : squatted;
                EXPECT_TRUE(std::filesystem::is_empty(left)) << left;
                KillMarker(marker);
            }
        }
    std::filesystem::remove(squatted);
}

// With both folders squatted and no runtime folder, the owner's run has
// nowhere to meet root's and is refused with nothing touched; root's run
// still goes on, with its own lock.
TEST_F(Locks, EveryFolderSquattedRefusesOnlyTheOwner)
{
    const uid_t user = 4247, squatter = nobody;
    Own({user});
    for (const char *parent : {"/tmp", "/var/tmp"}) {
        std::string squatted = UserFolder(parent, user);
        ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
        ASSERT_EQ(chown(squatted.c_str(), squatter, squatter), 0);
    }
    CaptureLog();
    pid_t old = StartAs(user, 0);
    EXPECT_EQ(Finish(RunAs(user, std::to_string(old), "owner"), "owner"), 255) << printed;
    for (const char *parent : {"/tmp", "/var/tmp"})
        EXPECT_NE(logged.find(UserFolder(parent, user) + " belongs to uid 65534 (nobody)"),
                  std::string::npos)
            << logged;
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    EXPECT_FALSE(Terminating());
    EXPECT_EQ(Finish(RunAs(0, std::to_string(old), "root"), "root"), 0) << printed;
    EXPECT_EQ(NewCopies(old).size(), 1u);
}

// The test user with a home, or a reason to skip.
bool
Tester(uid_t *uid, std::string *home, std::string *why)
{
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r("cw-tester", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        *why = "no user cw-tester: scripts/install-deps makes it";
        return false;
    }
    *uid = entry.pw_uid;
    *home = entry.pw_dir;
    if (Exists("/run/user/" + std::to_string(*uid))) {
        *why = "cw-tester has a runtime folder, which would hold the lock";
        return false;
    }
    return true;
}

void
Squat(const std::string &folder)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
}

void
ExpectOwned(const std::string &path, uid_t uid, mode_t mode)
{
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    EXPECT_EQ(info.st_uid, uid) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
}

// Both names in /tmp and /var/tmp taken by nobody and no runtime folder:
// the owner's lock goes to her home, made as her, by her run or root's;
// a run that then finds /tmp's name free still meets the other in the
// home, and makes nothing in /tmp. Her .cache as a link is never followed.
TEST_F(Locks, HomeHoldsTheLockWhereTheSharedNamesAreTaken)
{
    uid_t user = 0;
    std::string home, why;
    if (!Tester(&user, &home, &why))
        GTEST_SKIP() << why;
    Own({user});
    const std::string cache = home + "/.cache", folder = cache + "/cyclewright";
    const std::string tmp = UserFolder("/tmp", user), var_tmp = UserFolder("/var/tmp", user);
    std::filesystem::remove_all(cache);
    Squat(tmp);
    Squat(var_tmp);
    {
        SCOPED_TRACE("her own run, .cache missing");
        pid_t old = StartAs(user, 0);
        EXPECT_EQ(Finish(RunAs(user, std::to_string(old), "owner"), "owner"), 0)
            << printed << logged;
        EXPECT_EQ(NewCopies(old).size(), 1u);
        ExpectOwned(cache, user, 0700);
        ExpectOwned(folder, user, 0700);
        KillMarker(marker);
    }
    {
        SCOPED_TRACE("root first, then hers once /tmp's name is free");
        std::filesystem::remove_all(cache);
        pid_t old = StartAs(user, 1500);
        pid_t root = RunAs(0, std::to_string(old), "root");
        ASSERT_TRUE(WaitUntil([&] { return Terminating(); }))
            << Finish(root, "root") << printed << logged;
        ExpectOwned(cache, user, 0700);
        ExpectOwned(folder, user, 0700);
        EXPECT_TRUE(Exists(folder + "/" + LockName(old)));
        ASSERT_EQ(rmdir(tmp.c_str()), 0);
        pid_t owner = RunAs(user, std::to_string(old), "owner");
        EXPECT_EQ(Finish(root, "root"), 0) << printed << logged;
        int later = Finish(owner, "owner");
        EXPECT_TRUE(later == 0 || later == 255) << later << ": " << printed << logged;
        EXPECT_EQ(NewCopies(old).size(), 1u);
        EXPECT_FALSE(Exists(tmp)) << "made where the other run did not look";
        KillMarker(marker);
        Squat(tmp);
    }
    {
        SCOPED_TRACE("her .cache a link to a folder of root's");
        std::filesystem::remove_all(cache);
        const std::string roots = dir + "/roots";
        ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
        ASSERT_EQ(symlink(roots.c_str(), cache.c_str()), 0);
        ASSERT_EQ(lchown(cache.c_str(), user, user), 0);
        CaptureLog();
        pid_t old = StartAs(user, 0);
        EXPECT_EQ(Finish(RunAs(user, std::to_string(old), "owner"), "owner"), 255)
            << printed << logged;
        EXPECT_NE(logged.find(tmp + " belongs to uid 65534 (nobody)"), std::string::npos) << logged;
        EXPECT_NE(logged.find(cache + " is a link of uid " + std::to_string(user) + " (cw-tester)"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(Finish(RunAs(0, std::to_string(old), "root"), "root"), 0) << printed << logged;
        EXPECT_EQ(NewCopies(old).size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(roots));
        KillMarker(marker);
    }
    std::filesystem::remove_all(cache);
    rmdir(tmp.c_str());
    rmdir(var_tmp.c_str());
}

// What the owner planted under the lock's name in their folder: root's run
// opens nothing through it, waits for nothing, changes nothing, and still
// meets the owner's run in the next folder.
TEST_F(Locks, PlantedLockFileIsNeitherWaitedForNorWrittenThrough)
{
    const uid_t user = 4245, third = 4246;
    Own({user});
    const std::string folder = UserFolder("/tmp", user);
    const std::string fallback = UserFolder("/var/tmp", user);
    const std::string root_file = dir + "/root-file";
    struct Case {
        const char *name;
        std::function<int(const std::string &)> plant;
    };
    auto owned = [](const std::string &path, uid_t uid) { return lchown(path.c_str(), uid, uid); };
    const Case cases[] = {
        {"a FIFO",
         [&](const std::string &path) { return mkfifo(path.c_str(), 0600) | owned(path, user); }},
        {"a link to a file of root's",
         [&](const std::string &path) {
             return symlink(root_file.c_str(), path.c_str()) | owned(path, user);
         }},
        {"a second name of a file of root's",
         [&](const std::string &path) { return link(root_file.c_str(), path.c_str()); }},
        {"a file of a third user's",
         [&](const std::string &path) {
             std::ofstream(path) << "third\n";
             return chmod(path.c_str(), 0600) | owned(path, third);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveUserFolders(user);
        std::ofstream(root_file, std::ios::trunc) << "root's\n";
        ASSERT_EQ(chmod(root_file.c_str(), 0600), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), user, user), 0);
        pid_t old = StartAs(user, 1500);
        std::string planted = folder + "/" + LockName(old);
        ASSERT_EQ(c.plant(planted), 0);
        struct stat before, after;
        ASSERT_EQ(lstat(planted.c_str(), &before), 0);
        pid_t root = RunAs(0, std::to_string(old), "root");
        ASSERT_TRUE(WaitUntil([&] { return Terminating(); }));
        EXPECT_TRUE(Exists(fallback + "/" + LockName(old)));
        pid_t owner = RunAs(user, std::to_string(old), "owner");
        EXPECT_EQ(Finish(root, "root"), 0) << printed;
        int later = Finish(owner, "owner");
        EXPECT_TRUE(later == 0 || later == 255) << later << ": " << printed;
        EXPECT_EQ(NewCopies(old).size(), 1u);
        ASSERT_EQ(lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        std::ifstream text(root_file);
        std::string content((std::istreambuf_iterator<char>(text)), {});
        EXPECT_EQ(content, "root's\n");
        KillMarker(marker);
    }
}

} // namespace

namespace {

// A run that meets a process it has locked itself (a unit's process seen
// again by a rescan, a second round) goes on: a second flock of its own
// would wait on the first until the limit and give 351.
class OwnLocks : public ProcessTest {};

TEST_F(OwnLocks, RunTakesItsOwnLockAgainWithoutWaiting)
{
    pid_t pid = Start(Options());
    ASSERT_GT(pid, 0);
    FILETIME start;
    ASSERT_TRUE(StartTimeOf(pid, &start));
    std::vector<Lock> locks;
    bool waited = true;
    ASSERT_EQ(LockProcess(pid, start, 2000, &waited, &locks), Refusal::None);
    size_t held = locks.size();
    ASSERT_GT(held, 0u);
    waited = true;
    EXPECT_EQ(LockProcess(pid, start, 2000, &waited, &locks), Refusal::None);
    EXPECT_FALSE(waited);
    EXPECT_EQ(locks.size(), held);
    for (Lock &lock : locks)
        Unlock(&lock, false);
}

} // namespace
