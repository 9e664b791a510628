// What a relaunch brings back and what it refuses to run, against real
// processes: the very open streams (and the fallback by path when the kernel
// will not hand them over), the checks made as the recorded user before
// anything stops, the executable's ownership, and pidfiles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "clock.h"
#include "find.h"
#include "fixture_process.h"
#include "pidfiles.h"
#include "proc.h"
#include "ready.h"
#include "recipe.h"
#include "record.h"
#include "refusal.h"
#include "relaunch.h"
#include "restart_manager.h"
#include "run_binary.h"
#include "supervisors.h"
#include "units.h"

namespace {

// O_ACCMODE and O_APPEND of a descriptor, as /proc shows them; -1 if unread.
int
OpenFlags(pid_t pid, int fd)
{
    std::string text;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd), &text))
        return -1;
    size_t at = text.find("flags:\t");
    if (at == std::string::npos)
        return -1;
    return static_cast<int>(std::strtol(text.c_str() + at + 7, nullptr, 8)) &
           (O_ACCMODE | O_APPEND);
}

// Runs fn in a child with those real and effective ids; its int result.
int
InChildAs(uid_t real, uid_t effective, const std::function<int()> &fn)
{
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(effective, effective, effective) != 0 ||
            setresuid(real, effective, effective) != 0)
            _exit(200);
        _exit(fn());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
}

// Sets a file's access and modification times, without following a link.
bool
SetFileTime(const std::string &path, time_t when)
{
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// An hour before the process started, in seconds since 1970: the time of a
// file left by a process that had the PID long before.
time_t
LongBefore(pid_t pid)
{
    ProcStat stat;
    if (!ReadProcStat(pid, &stat))
        return 0;
    uint64_t ticks_per_second = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    return static_cast<time_t>(BootTime() + stat.start_time / ticks_per_second) - 3600;
}

// Processes whose leader thread has exited show their arguments only in
// their threads' entries, where FindByMarker does not look.
void
KillThreadsWithMarker(const std::string &marker)
{
    DIR *proc = opendir("/proc");
    for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        pid_t pid = std::atoi(entry->d_name);
        std::string tasks = std::string("/proc/") + entry->d_name + "/task";
        DIR *listing = pid > 0 ? opendir(tasks.c_str()) : nullptr;
        for (struct dirent *task; listing != nullptr && (task = readdir(listing)) != nullptr;) {
            std::string text;
            if (task->d_name[0] != '.' &&
                ReadFile(tasks + "/" + task->d_name + "/cmdline", &text) &&
                text.find(marker + '\0') != std::string::npos)
                kill(pid, SIGKILL);
        }
        if (listing != nullptr)
            closedir(listing);
    }
    if (proc != nullptr)
        closedir(proc);
}

class Relaunch : public ProcessTest {
protected:
    std::vector<Recipe> recipes;

    void SetUp() override
    {
        ProcessTest::SetUp();
        LayerLimits().settle_ms = 100;
    }
    void TearDown() override
    {
        CloseRecipes(&recipes);
        KillThreadsWithMarker(marker);
        ProcessTest::TearDown();
    }

    // The checks and the recipe, as a shutdown records them.
    Refusal Record(pid_t pid)
    {
        CloseRecipes(&recipes);
        Found found = {pid, {0, 0}};
        if (!StartTimeOf(pid, &found.start))
            return Refusal::Gone;
        std::vector<Unit> units;
        std::vector<Supervised> supervised;
        return RecordAffected({found}, {}, LayerLimits(), &recipes, &units, &supervised);
    }

    // Its standard output and error as the fallback would reopen them.
    void ForceByPath(Recipe *recipe)
    {
        for (int fd = 1; fd <= 2; fd++) {
            if (recipe->streams[fd].fd >= 0)
                close(recipe->streams[fd].fd);
            ReadStreamPath(recipe->proc_dir, fd, &recipe->streams[fd]);
        }
    }

    // A copy started from the recipe, beside the old one; true if it is
    // ready.
    bool LaunchCopy(const Recipe &recipe, Launch *launch)
    {
        if (PrepareRelaunch(recipe, LayerLimits(), launch) != 0)
            return false;
        GoRelaunch(launch);
        bool ready = AwaitReady(recipe, LayerLimits(), launch);
        AbandonLaunch(launch);
        return ready;
    }

    // The relaunch's own steps, as its prepared child takes them: 0 or the
    // errno, with the step that failed.
    static int Preflight(const Recipe &recipe, std::string *step)
    {
        Launch launch;
        int error = PrepareRelaunch(recipe, LayerLimits(), &launch);
        *step = error != 0 ? launch.step : "";
        AbandonLaunch(&launch);
        return error;
    }

    // The tool by PID, run by the caller's words if any; the target must
    // still run, alone, afterwards.
    void ExpectRefusedUntouched(pid_t pid, std::vector<std::string> caller = {})
    {
        std::string pid_text = std::to_string(pid);
        caller.insert(caller.end(), {ToolForNobody(dir), pid_text});
        BinaryRun run = RunBinary(caller[0], {caller.begin() + 1, caller.end()});
        EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(IsRunning(pid));
        EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
    }
};

// Where fd 1 of any live thread of the process leads.
std::string
StdoutOfAThread(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string link;
    if (DIR *listing = opendir(tasks.c_str())) {
        for (struct dirent *entry; link.empty() && (entry = readdir(listing)) != nullptr;)
            if (entry->d_name[0] != '.')
                link = ReadLink(tasks + "/" + entry->d_name + "/fd/1");
        closedir(listing);
    }
    return link;
}

// A line from the pipe, waiting at most timeout_ms for it.
bool
ReadLine(int fd, std::string *buffer, std::string *line, int timeout_ms)
{
    long deadline = MonotonicMs() + timeout_ms;
    for (;;) {
        size_t end = buffer->find('\n');
        if (end != std::string::npos) {
            *line = buffer->substr(0, end);
            buffer->erase(0, end + 1);
            return true;
        }
        struct pollfd entry = {fd, POLLIN, 0};
        long left = deadline - MonotonicMs();
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[256];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
}

// The copy's line arrives through the very pipe the old process wrote to,
// also when the old one's leader thread had exited (its descriptors are
// then reached through another thread).
TEST_F(Relaunch, PipelineKeepsReceivingLinesAfterTheRestart)
{
    for (bool leader_exits : {false, true}) {
        SCOPED_TRACE(leader_exits ? "leader exited" : "plain");
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        FixtureOptions options = Options();
        if (leader_exits)
            options.args.push_back("--leader-exits");
        options.stdout_fd = pipe_fds[1];
        pid_t old = Start(options);
        close(pipe_fds[1]);
        std::string pipe_link = ReadLink("/proc/self/fd/" + std::to_string(pipe_fds[0]));
        std::string buffer, line;
        ASSERT_TRUE(ReadLine(pipe_fds[0], &buffer, &line, 10000));
        EXPECT_EQ(line, "started " + std::to_string(old));

        std::string pid_text = std::to_string(old);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, SucceededLine(pid_text));
        ASSERT_TRUE(ReadLine(pipe_fds[0], &buffer, &line, 10000));
        ASSERT_EQ(line.compare(0, 8, "started "), 0) << line;
        pid_t fresh = std::atoi(line.c_str() + 8);
        EXPECT_NE(fresh, old);
        EXPECT_EQ(StdoutOfAThread(fresh), pipe_link);
        close(pipe_fds[0]);
        KillThreadsWithMarker(marker);
        KillMarker(marker);
    }
}

TEST_F(Relaunch, ReadOnlyStdoutStaysReadOnlyAndTheFileUnchanged)
{
    std::string config = dir + "/app.conf";
    WriteText(config, "setting = 1\n");
    FixtureOptions options = Options();
    options.stdout_path = config;
    options.stdout_flags = O_RDONLY;
    pid_t old = Start(options);
    ASSERT_EQ(OpenFlags(old, 1), O_RDONLY);

    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, SucceededLine(pid_text));
    std::vector<pid_t> now = FindByMarker(marker);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old);
    EXPECT_EQ(OpenFlags(now[0], 1), O_RDONLY);
    EXPECT_EQ(ReadText(config), "setting = 1\n");
}

// A real refusal: the caller's real uid is not the process's, so the kernel
// will not hand over a descriptor, while /proc still shows where it goes.
TEST_F(Relaunch, RefusedDescriptorsAreReopenedByPath)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    std::string log = dir + "/out.log";
    WriteText(log, "");
    ASSERT_EQ(chown(log.c_str(), nobody, nobody), 0);
    FixtureOptions options = Options();
    options.as_user = true;
    options.uid = nobody;
    options.gid = nobody;
    options.stdout_path = log;
    pid_t pid = Start(options);
    int pidfd = PidfdOpen(pid);
    int proc_dir = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(pidfd, 0);
    ASSERT_GE(proc_dir, 0);
    struct stat info;
    ASSERT_EQ(stat(log.c_str(), &info), 0);

    // 0: fallen back as expected; 1 and up: what was wrong.
    int verdict = InChildAs(1, nobody, [&] {
        Recipe recipe;
        if (TakeStreams(proc_dir, pidfd, &recipe) != 0)
            return 1;
        for (int fd = 0; fd < 3; fd++)
            if (recipe.streams[fd].fd >= 0)
                return 2; // the kernel handed it over after all
        if (!recipe.streams[0].path.empty())
            return 3; // /dev/null is no regular file
        for (int fd = 1; fd <= 2; fd++) {
            const StdStream &stream = recipe.streams[fd];
            if (stream.path != log || stream.dev != info.st_dev || stream.ino != info.st_ino)
                return 4;
            if (stream.flags != (O_WRONLY | O_APPEND))
                return 5;
        }
        return 0;
    });
    EXPECT_EQ(verdict, 0);

    Recipe as_root;
    ASSERT_EQ(TakeStreams(proc_dir, pidfd, &as_root), 0);
    for (int fd = 0; fd < 3; fd++)
        EXPECT_GE(as_root.streams[fd].fd, 0) << "root takes the very file of fd " << fd;
    CloseRecipe(&as_root);
    close(proc_dir);
    close(pidfd);
}

// Each way a standard output can be open, reopened by path in a copy.
TEST_F(Relaunch, ByPathStreamsKeepTheirAccessModeAndWriteOnlyAtTheEnd)
{
    // The file holds "kept" at first; OLD and NEW stand for the lines the
    // old process and the copy write when they start.
    struct Case {
        const char *name;
        int flags;        // as the old process opened fd 1
        bool deleted;     // and then the file was removed
        int expected;     // in the copy; -1 for /dev/null
        std::string text; // the file's text at the end
    };
    const Case cases[] = {
        {"append", O_WRONLY | O_APPEND, false, O_WRONLY | O_APPEND, "kept\nOLD\nNEW\n"},
        {"read-only", O_RDONLY, false, O_RDONLY, "kept\n"},
        {"read-write", O_RDWR, false, O_RDWR, "OLD\nNEW\n"},
        {"write-only", O_WRONLY, false, O_WRONLY, "OLD\nNEW\n"},
        {"deleted", O_WRONLY | O_APPEND, true, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir + "/" + c.name + ".log";
        WriteText(file, "kept\n");
        FixtureOptions options = Options();
        options.stdout_path = file;
        options.stdout_flags = c.flags;
        pid_t old = Start(options);
        if (c.deleted) {
            ASSERT_EQ(unlink(file.c_str()), 0);
        }
        ASSERT_EQ(Record(old), Refusal::None);
        ASSERT_EQ(recipes.size(), 1u);
        ForceByPath(&recipes[0]);
        EXPECT_EQ(recipes[0].streams[1].path, c.deleted ? "" : file);

        Launch launch;
        ASSERT_TRUE(LaunchCopy(recipes[0], &launch))
            << launch.step << ": " << std::strerror(launch.error);
        std::string link = ReadLink("/proc/" + std::to_string(launch.new_pid) + "/fd/1");
        if (c.expected < 0) {
            EXPECT_EQ(link, "/dev/null");
        } else {
            EXPECT_EQ(OpenFlags(launch.new_pid, 1), c.expected);
            EXPECT_EQ(link, file);
            std::string expected = c.text;
            for (auto [name, pid] : {std::pair{"OLD", old}, std::pair{"NEW", launch.new_pid}})
                if (size_t at = expected.find(name); at != std::string::npos)
                    expected.replace(at, 3, "started " + std::to_string(pid));
            EXPECT_TRUE(WaitUntil([&] { return ReadText(file) == expected; }, 5000))
                << ReadText(file);
        }
        KillMarker(marker);
    }
}

// The stdout of a root process sits in a folder another user owns, who
// swaps the file, or the folder above it, for a link to a root-only file
// while the process exits. No byte may land there.
TEST_F(Relaunch, PlantedLinkInTheExitWindowIsNeverWrittenThrough)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root and a second user";
    std::string vault = dir + "/vault";
    ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
    std::string secret = vault + "/secret";
    WriteText(secret, "root only\n");
    struct Case {
        const char *name;
        const char *swapped; // below the other user's folder
        const char *target;  // what it becomes a link to
    };
    const Case cases[] = {
        {"file", "out.log", "/vault/secret"},
        {"folder", "logs", "/vault"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string theirs = dir + "/theirs-" + c.name;
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((theirs + "/logs").c_str(), 0755), 0);
        std::string owner = std::to_string(nobody) + ":" + std::to_string(nobody);
        ASSERT_EQ(std::system(("chown -R " + owner + " '" + theirs + "'").c_str()), 0);
        std::string log = theirs + "/logs/secret";
        if (std::string(c.swapped) == "out.log")
            log = theirs + "/out.log";
        FixtureOptions options = Options();
        options.stdout_path = log;
        pid_t old = Start(options);
        ASSERT_EQ(Record(old), Refusal::None);
        ForceByPath(&recipes[0]);
        ASSERT_EQ(recipes[0].streams[1].path, log);

        std::string swapped = theirs + "/" + c.swapped;
        std::string target = dir + c.target;
        EXPECT_EQ(InChildAs(nobody, nobody,
                            [&] {
                                return rename(swapped.c_str(), (swapped + ".old").c_str()) == 0 &&
                                               symlink(target.c_str(), swapped.c_str()) == 0
                                           ? 0
                                           : 1;
                            }),
                  0);
        std::string step;
        EXPECT_EQ(Preflight(recipes[0], &step), ESTALE);
        EXPECT_EQ(step, "stdout");
        Launch launch;
        EXPECT_FALSE(LaunchCopy(recipes[0], &launch));
        EXPECT_STREQ(launch.step, "stdout");
        EXPECT_EQ(launch.error, ESTALE);
        EXPECT_EQ(ReadText(secret), "root only\n");
        KillMarker(marker);
    }
}

// Each step the relaunch would take as the recorded user, tried first.
TEST_F(Relaunch, PreflightNamesTheStepThatWouldFail)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";
    std::string work = dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string private_log = dir + "/root.log";
    WriteText(private_log, "");
    chmod(private_log.c_str(), 0600);
    std::string own_log = dir + "/nobody.log";
    WriteText(own_log, "");
    ASSERT_EQ(chown(own_log.c_str(), nobody, nobody), 0);
    auto by_path = [](Recipe *recipe, const std::string &path) {
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        recipe->streams[1] = StdStream();
        recipe->streams[1].path = path;
        recipe->streams[1].dev = info.st_dev;
        recipe->streams[1].ino = info.st_ino;
        recipe->streams[1].flags = O_WRONLY | O_APPEND;
    };
    std::string unexecutable = CopyFixture(dir, "root-only");
    chmod(unexecutable.c_str(), 0700);
    FixtureOptions options = Options();
    options.as_user = true;
    options.uid = nobody;
    options.gid = nobody;
    options.cwd = work;
    pid_t pid = Start(options);
    ASSERT_EQ(Record(pid), Refusal::None);
    const Recipe recorded = recipes[0];

    struct Case {
        const char *name;
        std::function<void(Recipe *)> change;
        const char *step;
        int error;
    };
    std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    std::vector<int> held;
    auto hold = [&](const std::string &path) {
        held.push_back(open(path.c_str(), O_PATH | O_CLOEXEC));
        return held.back();
    };
    const Case cases[] = {
        {"as it is", [](Recipe *) {}, "", 0},
        {"directory the user cannot enter", [&](Recipe *r) { r->cwd_fd = hold(closed); }, "chdir",
         EACCES},
        {"not executable by the user", [&](Recipe *r) { r->exe_fd = hold(unexecutable); },
         "executable", EACCES},
        {"a directory", [&](Recipe *r) { r->exe_fd = hold(work); }, "executable", EACCES},
        {"stdout by path that the user may open", [&](Recipe *r) { by_path(r, own_log); }, "", 0},
        {"stdout the user cannot open", [&](Recipe *r) { by_path(r, private_log); }, "stdout",
         EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recipe recipe = recorded;
        c.change(&recipe);
        std::string step = "?";
        EXPECT_EQ(Preflight(recipe, &step), c.error);
        EXPECT_EQ(step, c.step);
    }
    for (int fd : held)
        close(fd);
}

// Each case would have stopped the process and then failed to start it.
TEST_F(Relaunch, WhatWouldFailIsRefusedBeforeAnythingStops)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to change the caller's ids";
    const std::vector<std::string> real_uid_not = {"/usr/bin/setpriv",
                                                   "--ruid=" + std::to_string(nobody)};
    const std::vector<std::string> no_setuid = {"/usr/bin/setpriv",
                                                "--bounding-set=-setuid,-setgid"};
    std::vector<std::string> inspect_and_kill = as_nobody;
    inspect_and_kill.insert(inspect_and_kill.end(),
                            {"--inh-caps=+kill,+sys_ptrace,+dac_read_search",
                             "--ambient-caps=+kill,+sys_ptrace,+dac_read_search"});
    struct Case {
        const char *name;
        bool as_nobody;                  // the target's user
        bool remove_cwd;                 // its working directory is removed
        std::vector<std::string> caller; // setpriv's words for the tool, if any
    };
    const Case cases[] = {
        {"working directory deleted", false, true, {}},
        {"euid 0, real uid not", false, false, real_uid_not},
        {"root without setuid and setgid, root's process", false, false, no_setuid},
        {"root without setuid and setgid, another user's", true, false, no_setuid},
        {"another user with kill, ptrace and read access only", false, false, inspect_and_kill},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string work = dir + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        FixtureOptions options = Options();
        options.cwd = work;
        if (c.as_nobody) {
            options.as_user = true;
            options.uid = nobody;
            options.gid = nobody;
        }
        pid_t pid = Start(options);
        if (c.remove_cwd) {
            ASSERT_EQ(rmdir(work.c_str()), 0);
        }
        ExpectRefusedUntouched(pid, c.caller);
        KillMarker(marker);
        rmdir(work.c_str());
    }
}

// Started as root, it made itself nobody: it comes back as nobody, cannot
// do what it needs root for, and says so; that is no success.
TEST_F(Relaunch, DaemonThatChangedItsIdentityGives352)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    pid_t old = Start(Options({"--become-user", std::to_string(nobody)}));
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(old, &info));
    ASSERT_EQ(info.uid, nobody);
    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, "Cyclewright: Failed to restart \"" + pid_text +
                           "\" via Restart Manager. (Error 352)\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(IsRunning(old));
}

// Root's file and root's folders, or the user's own for the user's
// process: anything else that is not the very file that ran is refused.
TEST_F(Relaunch, OnlyAFileNoOneElseCouldHavePlacedRuns)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root and a second user";
    struct Case {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner;
        const char *started_as; // the name the process runs from
        const char *planted;    // a new file of that name, or a name beside it
        uid_t planted_owner;
        bool succeeds;
    };
    const Case cases[] = {
        {"sticky folder, the real name ends in (deleted)", 01777, 0, "svc (deleted)", "svc", nobody,
         true},
        {"sticky folder, root replaced it", 01777, 0, "svc", "svc", 0, true},
        {"sticky folder, another user's file where root's was", 01777, 0, "svc", "svc", nobody,
         false},
        {"open folder, another user replaced it", 0777, 0, "svc", "svc", nobody, false},
        {"open folder, root's new file", 0777, 0, "svc", "svc", 0, false},
        {"another user's folder, root's new file", 0755, nobody, "svc", "svc", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = dir + "/x";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        std::string running = CopyFixture(folder, c.started_as);
        FixtureOptions options = Options();
        options.executable = running;
        pid_t old = Start(options);
        struct stat ran;
        ASSERT_EQ(stat(running.c_str(), &ran), 0);

        std::string planted = folder + "/" + c.planted;
        std::string fresh = CopyFixture(dir, "fresh");
        ASSERT_EQ(chown(fresh.c_str(), c.planted_owner, c.planted_owner), 0);
        ASSERT_EQ(rename(fresh.c_str(), planted.c_str()), 0);
        struct stat placed;
        ASSERT_EQ(stat(planted.c_str(), &placed), 0);

        std::string pid_text = std::to_string(old);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        if (c.succeeds) {
            EXPECT_EQ(run.out, SucceededLine(pid_text));
            std::vector<pid_t> now = FindByMarker(marker);
            ASSERT_EQ(now.size(), 1u);
            ProcInfo info;
            ASSERT_TRUE(ReadProcInfo(now[0], &info));
            EXPECT_EQ(info.uid, 0u);
            bool replaced = std::string(c.started_as) == c.planted;
            EXPECT_EQ(info.exe_ino, replaced ? placed.st_ino : ran.st_ino);
            if (c.planted_owner != 0) {
                EXPECT_NE(info.exe_ino, placed.st_ino) << "another user's file never runs as root";
            }
        } else {
            EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
            EXPECT_TRUE(IsRunning(old));
            EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
        }
        KillMarker(marker);
        std::system(("rm -rf '" + folder + "'").c_str());
    }
}

// A deploy switched the link the process was started through: the new
// release runs only from folders no one but root could have filled.
TEST_F(Relaunch, SwitchedLinkLeadsOnlyIntoFoldersOnlyRootControls)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root and a second user";
    struct Case {
        const char *name;
        const char *link;    // what current/ points to after the deploy
        uid_t release_owner; // of the new release's folder
        bool succeeds;
    };
    const Case cases[] = {
        {"root's release", "releases/two", 0, true},
        {"root's release, reached through ..", "../deploy/releases/two", 0, true},
        {"another user's release", "releases/two", nobody, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir + "/deploy";
        ASSERT_EQ(std::system(
                      ("mkdir -p '" + base + "/releases/one' '" + base + "/releases/two'").c_str()),
                  0);
        ASSERT_EQ(chown((base + "/releases/two").c_str(), c.release_owner, c.release_owner), 0);
        CopyFixture(base + "/releases/one", "svc");
        std::string fresh = CopyFixture(base + "/releases/two", "svc");
        ASSERT_EQ(symlink("releases/one", (base + "/current").c_str()), 0);
        FixtureOptions options = Options();
        options.executable = base + "/current/svc";
        pid_t old = Start(options);
        ASSERT_EQ(symlink(c.link, (base + "/next").c_str()), 0);
        ASSERT_EQ(rename((base + "/next").c_str(), (base + "/current").c_str()), 0);
        struct stat placed;
        ASSERT_EQ(stat(fresh.c_str(), &placed), 0);

        std::string pid_text = std::to_string(old);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        if (c.succeeds) {
            EXPECT_EQ(run.out, SucceededLine(pid_text));
            std::vector<pid_t> now = FindByMarker(marker);
            ASSERT_EQ(now.size(), 1u);
            ProcInfo info;
            ASSERT_TRUE(ReadProcInfo(now[0], &info));
            EXPECT_EQ(info.exe_ino, placed.st_ino);
        } else {
            EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
            EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
        }
        KillMarker(marker);
        std::system(("rm -rf '" + base + "'").c_str());
    }
}

// Pidfiles that held the old PID, under /run: only where no one but root
// could have put them, and only regular files, not followed through links.
TEST_F(Relaunch, PidfilesThatNamedTheOldProcessNameTheNewOne)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to write below /run";
    TempDir pidfiles("/run/cyclewright-test");
    ASSERT_FALSE(pidfiles.path.empty());
    const std::string &run_dir = pidfiles.path;
    ASSERT_EQ(mkdir((run_dir + "/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run_dir + "/open").c_str(), 0777), 0);
    chmod((run_dir + "/open").c_str(), 0777);
    // A folder crowded past what is read of it hides nothing beside it.
    ASSERT_EQ(mkdir((run_dir + "/crowded").c_str(), 0755), 0);
    for (int i = 0; i < 5000; i++)
        WriteText(run_dir + "/crowded/" + std::to_string(i) + ".lock", "");
    ASSERT_EQ(mkdir((run_dir + "/zz").c_str(), 0755), 0);
    pid_t old = Start(Options());
    std::string pid = std::to_string(old);
    struct Case {
        const char *name; // below run_dir
        std::string content;
        uid_t owner;
        bool rewritten;
        bool newline;
        bool stale = false; // written before the process started
    };
    const Case cases[] = {
        {"app.pid", pid + "\n", 0, true, true},
        {"bare.pid", pid, 0, true, false},
        {"deep/app.pid", pid + "\n", 0, true, true},
        {"zz/app.pid", pid + "\n", 0, true, true},
        {"open/app.pid", pid + "\n", 0, false, true},
        {"theirs.pid", pid + "\n", 12345, false, true},
        {"other.pid", "1\n", 0, false, true},
        {"padded.pid", " " + pid + "\n", 0, false, true},
        {"app.pid.old", pid + "\n", 0, false, true},
        // Another daemon's, which had this PID once and died.
        {"stale.pid", pid + "\n", 0, false, true, true},
        {"deep/stale.pid", pid + "\n", 0, false, true, true},
    };
    for (const Case &c : cases) {
        std::string path = run_dir + "/" + c.name;
        WriteText(path, c.content);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        if (c.stale) {
            ASSERT_TRUE(SetFileTime(path, LongBefore(old))) << c.name;
        }
    }
    std::string linked = dir + "/linked";
    WriteText(linked, pid + "\n");
    ASSERT_EQ(symlink(linked.c_str(), (run_dir + "/link.pid").c_str()), 0);

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid});
    EXPECT_EQ(run.out, SucceededLine(pid));
    std::vector<pid_t> now = FindByMarker(marker);
    ASSERT_EQ(now.size(), 1u);
    std::string fresh = std::to_string(now[0]);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.rewritten ? fresh + (c.newline ? "\n" : "") : c.content;
        EXPECT_EQ(ReadText(run_dir + "/" + c.name), expected);
    }
    EXPECT_EQ(ReadText(linked), pid + "\n");
}

// A pidfile must have been written since the process started, both when
// the process is checked and when the file is rewritten: one set back in
// time between the two is left as it is too.
TEST_F(Relaunch, PidfilesOlderThanTheProcessAreLeftAsTheyAre)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to write below /run";
    TempDir pidfiles("/run/cyclewright-test");
    ASSERT_FALSE(pidfiles.path.empty());
    const std::string &run_dir = pidfiles.path;
    pid_t old = Start(Options());
    std::string pid = std::to_string(old);
    struct Case {
        const char *name;
        bool old_at_check;   // set back before the check
        bool old_at_rewrite; // set back between the check and the rewrite
        bool rewritten;
    };
    const Case cases[] = {
        {"written.pid", false, false, true},
        {"stale.pid", true, false, false},
        {"set-back.pid", false, true, false},
    };
    for (const Case &c : cases) {
        std::string path = run_dir + "/" + c.name;
        WriteText(path, pid + "\n");
        if (c.old_at_check) {
            ASSERT_TRUE(SetFileTime(path, LongBefore(old))) << c.name;
        }
    }
    ASSERT_EQ(Record(old), Refusal::None);
    ASSERT_EQ(recipes.size(), 1u);
    FindPidfiles(&recipes);
    for (const Case &c : cases) {
        if (c.old_at_rewrite) {
            ASSERT_TRUE(SetFileTime(run_dir + "/" + c.name, LongBefore(old))) << c.name;
        }
    }
    const pid_t fresh = 4194301;
    RewritePidfiles(recipes[0], fresh);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadText(run_dir + "/" + c.name),
                  (c.rewritten ? std::to_string(fresh) : pid) + "\n");
    }
}

} // namespace
