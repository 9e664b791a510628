// Path targets against real processes: what a deploy or an upgrade left
// running is found, restarted and comes back on the new files; what only
// looks like it is left alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

#include "find.h"
#include "fixture_process.h"
#include "proc.h"
#include "run_binary.h"

namespace {

std::vector<pid_t>
Pids(const std::vector<Found> &found)
{
    std::vector<pid_t> pids;
    for (const Found &one : found)
        pids.push_back(one.pid);
    return pids;
}

std::vector<pid_t>
FoundByPath(const std::string &path)
{
    RmTargets targets;
    targets.files = {path};
    return Pids(FindAffected(targets));
}

std::vector<pid_t>
FoundByPid(pid_t pid)
{
    RmTargets targets;
    targets.processes = {{static_cast<DWORD>(pid), {0, 0}}};
    if (!StartTimeOf(pid, &targets.processes[0].ProcessStartTime))
        return {};
    return Pids(FindAffected(targets));
}

// A thread of the process that still runs: the leader's own directory
// shows nothing once it has exited.
std::string
LiveTask(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string live;
    DIR *listing = opendir(tasks.c_str());
    for (struct dirent *entry; listing != nullptr && live.empty() && (entry = readdir(listing));) {
        ProcStat stat;
        std::string line, task = tasks + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && ReadFile(task + "/stat", &line) &&
            ParseStatLine(line, &stat) && stat.state != 'Z' && stat.state != 'X')
            live = task;
    }
    if (listing != nullptr)
        closedir(listing);
    return live;
}

std::vector<std::string>
ArgvOf(pid_t pid)
{
    std::string text;
    std::string task = LiveTask(pid);
    return !task.empty() && ReadFile(task + "/cmdline", &text) ? SplitNulList(text)
                                                               : std::vector<std::string>();
}

// Processes with a live thread that carry the marker as an argument.
std::vector<pid_t>
Live(const std::string &marker)
{
    return ProcessesWhere([&](pid_t pid) {
        std::vector<std::string> argv = ArgvOf(pid);
        return argv.size() > 1 && std::find(argv.begin() + 1, argv.end(), marker) != argv.end();
    });
}

bool
Runs(pid_t pid)
{
    return !LiveTask(pid).empty();
}

struct stat
ExeOf(pid_t pid)
{
    struct stat info = {};
    stat((LiveTask(pid) + "/exe").c_str(), &info);
    return info;
}

std::string
ExePathOf(pid_t pid)
{
    return ReadLink(LiveTask(pid) + "/exe");
}

// The inode of the mapping whose path is exactly this, 0 for none.
ino_t
MappedInode(pid_t pid, const std::string &path)
{
    std::ifstream maps(LiveTask(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        dev_t dev;
        ino_t ino;
        std::string_view mapped;
        if (ParseMapsLine(line, &dev, &ino, &mapped) && mapped == path)
            return ino;
    }
    return 0;
}

// Its address range, as map_files names it.
std::string
MappedRange(pid_t pid, const std::string &path)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            return line.substr(0, line.find(' '));
    return "";
}

ino_t
InodeOf(const std::string &path)
{
    struct stat info = {};
    stat(path.c_str(), &info);
    return info.st_ino;
}

// A new version put in place as package managers do: written beside it,
// then renamed over it.
void
Replace(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    WriteText(path + ".new", text, mode);
    rename((path + ".new").c_str(), path.c_str());
}

class Find : public ProcessTest {
protected:
    void TearDown() override
    {
        KillAll();
        ProcessTest::TearDown();
    }

    void KillAll()
    {
        for (pid_t pid : Live(marker))
            kill(pid, SIGKILL);
        WaitUntil([&] { return Live(marker).empty(); });
        KillMarker(marker);
    }

    FixtureOptions Options(const std::string &executable, std::vector<std::string> extra = {})
    {
        FixtureOptions options = ProcessTest::Options(std::move(extra));
        options.executable = executable;
        return options;
    }

    // A folder of its own for each case of a table; no blank in it, which
    // would end a "#!" line's interpreter.
    std::string Folder()
    {
        static int count = 0;
        std::string folder = dir + "/case-" + std::to_string(++count);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        return folder;
    }

    // "#!" + the line, run by a copy of the fixture as its interpreter.
    std::string Script(const std::string &folder, const std::string &line)
    {
        std::string script = folder + "/run";
        WriteText(script, "#!" + line + "\n# the fixture ignores the rest\n", 0755);
        return script;
    }
};

// Each deploy leaves a process on the old files; the tool, given the path
// an administrator would name (or the PID), restarts exactly that process,
// and the copy that comes back runs the new files.
TEST_F(Find, WhatADeployLeftRunningIsFoundAndComesBackNew)
{
    struct Case {
        const char *name;
        std::function<pid_t(const std::string &folder)> start;
        std::function<void(const std::string &folder)> deploy;
        std::string target; // below the folder; empty: by PID
        std::function<void(const std::string &folder, pid_t fresh)> check;
    };
    auto argv_is = [&](std::vector<std::string> argv) {
        return [argv](const std::string &folder, pid_t fresh) {
            std::vector<std::string> expected;
            for (const std::string &arg : argv)
                expected.push_back(WithDir(arg, folder));
            EXPECT_EQ(ArgvOf(fresh), expected);
        };
    };
    // The application's folder is "real", also reached through "linked".
    auto releases = [&](const std::string &folder) {
        std::string real = folder + "/real";
        for (const char *at :
             {"", "/releases", "/releases/1", "/releases/2", "/releases/1/bin", "/releases/2/bin"})
            mkdir((real + at).c_str(), 0755);
        CopyFixture(real, "releases/1/bin/server");
        CopyFixture(real, "releases/2/bin/server");
        symlink("releases/1", (real + "/current").c_str());
        symlink("real", (folder + "/linked").c_str());
    };
    auto release = [&](const std::string &folder) {
        releases(folder);
        return Start(Options(folder + "/real/current/bin/server"));
    };
    auto switch_release = [](const std::string &folder) {
        symlink("releases/2", (folder + "/real/current.new").c_str());
        rename((folder + "/real/current.new").c_str(), (folder + "/real/current").c_str());
    };
    auto on_release_2 = [](const std::string &folder, pid_t fresh) {
        EXPECT_EQ(ExePathOf(fresh), folder + "/real/releases/2/bin/server");
    };
    auto leader_exits = [&](const std::string &folder) {
        CopyFixture(folder, "app");
        return Start(Options(folder + "/app", {"--leader-exits"}));
    };
    auto replace_app = [](const std::string &folder) {
        CopyFixture(folder, "app.new");
        rename((folder + "/app.new").c_str(), (folder + "/app").c_str());
    };
    auto on_new_app = [](const std::string &folder, pid_t fresh) {
        EXPECT_EQ(ExeOf(fresh).st_ino, InodeOf(folder + "/app"));
        EXPECT_EQ(ExePathOf(fresh), folder + "/app");
    };
    const std::string interpreter = "cyclewright-interpreter-" + std::to_string(getpid());
    // A shell keeps its script open while it runs; a relaunched copy has no
    // fd 3 to say it is ready on.
    const std::string shell_body =
        "[ -e /proc/self/fd/3 ] && printf R >&3; exec 3>&-\nwhile :; do sleep 1; done\n";
    Case cases[] = {
        {"library",
         [&](const std::string &folder) {
             WriteText(folder + "/lib.so", "version 1", 0644);
             return Start(Options(app, {"--map", folder + "/lib.so"}));
         },
         [](const std::string &folder) { Replace(folder + "/lib.so", "version 2"); }, "/lib.so",
         [](const std::string &folder, pid_t fresh) {
             EXPECT_EQ(MappedInode(fresh, folder + "/lib.so"), InodeOf(folder + "/lib.so"));
         }},
        {"library, and a symlink planted beside it that leads to the old copy",
         [&](const std::string &folder) {
             WriteText(folder + "/lib.so", "version 1", 0644);
             return Start(Options(app, {"--map", folder + "/lib.so"}));
         },
         [&](const std::string &folder) {
             Replace(folder + "/lib.so", "version 2");
             pid_t pid = Live(marker).front();
             symlink(("/proc/" + std::to_string(pid) + "/map_files/" +
                      MappedRange(pid, folder + "/lib.so (deleted)"))
                         .c_str(),
                     (folder + "/lib.so (deleted)").c_str());
         },
         "/lib.so",
         [](const std::string &folder, pid_t fresh) {
             EXPECT_EQ(MappedInode(fresh, folder + "/lib.so"), InodeOf(folder + "/lib.so"));
         }},
        {"script",
         [&](const std::string &folder) {
             CopyFixture(folder, "interpreter");
             return Start(Options(Script(folder, folder + "/interpreter")));
         },
         [](const std::string &) {}, "/run", argv_is({"$DIR/interpreter", "$DIR/run", marker})},
        {"script whose interpreter was upgraded behind a symlink",
         [&](const std::string &folder) {
             CopyFixture(folder, "interpreter-1");
             symlink("interpreter-1", (folder + "/interpreter").c_str());
             return Start(Options(Script(folder, folder + "/interpreter")));
         },
         [](const std::string &folder) {
             CopyFixture(folder, "interpreter-1.new");
             rename((folder + "/interpreter-1.new").c_str(), (folder + "/interpreter-1").c_str());
         },
         "/run",
         [&](const std::string &folder, pid_t fresh) {
             EXPECT_EQ(ExeOf(fresh).st_ino, InodeOf(folder + "/interpreter-1"));
             argv_is({"$DIR/interpreter", "$DIR/run", marker})(folder, fresh);
         }},
        {"script with an option",
         [&](const std::string &folder) {
             CopyFixture(folder, "interpreter");
             return Start(Options(Script(folder, folder + "/interpreter  -o  ")));
         },
         [](const std::string &) {}, "/run",
         argv_is({"$DIR/interpreter", "-o", "$DIR/run", marker})},
        {"script through env",
         [&](const std::string &folder) {
             mkdir((folder + "/bin").c_str(), 0755);
             CopyFixture(folder, "bin/" + interpreter);
             FixtureOptions options = Options(Script(folder, "/usr/bin/env " + interpreter));
             options.environment = {"PATH=" + folder + "/bin:/usr/bin:/bin"};
             return Start(options);
         },
         [](const std::string &) {}, "/run", argv_is({interpreter, "$DIR/run", marker})},
        {"shell script replaced by one for another shell",
         [&](const std::string &folder) {
             WriteText(folder + "/worker", "#!/bin/sh\n" + shell_body, 0755);
             return Start(Options(folder + "/worker"));
         },
         [&](const std::string &folder) {
             WriteText(folder + "/worker.new", "#!/bin/bash\n" + shell_body, 0755);
             rename((folder + "/worker.new").c_str(), (folder + "/worker").c_str());
         },
         "/worker",
         [&](const std::string &folder, pid_t fresh) {
             EXPECT_EQ(ExeOf(fresh).st_ino, InodeOf("/bin/bash"));
             argv_is({"/bin/bash", "$DIR/worker", marker})(folder, fresh);
         }},
        {"release by path", release, switch_release, "/real/current/bin/server", on_release_2},
        {"release by PID", release, switch_release, "", on_release_2},
        {"leader exited, by path", leader_exits, replace_app, "/app", on_new_app},
        {"leader exited, by PID", leader_exits, replace_app, "", on_new_app},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = Folder();
        pid_t old = c.start(folder);
        ASSERT_GT(old, 0);
        c.deploy(folder);
        std::string target = c.target.empty() ? std::to_string(old) : folder + c.target;
        EXPECT_EQ(c.target.empty() ? FoundByPid(old) : FoundByPath(target),
                  std::vector<pid_t>{old});

        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {target});
        EXPECT_EQ(run.out, SucceededLine(target));
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(Runs(old)) << "no thread of the old process is left";
        std::vector<pid_t> now;
        EXPECT_TRUE(WaitUntil([&] { return (now = Live(marker)).size() == 1; }));
        if (now.size() == 1 && now[0] != old)
            c.check(folder, now[0]);
        else
            ADD_FAILURE() << now.size() << " processes with the marker";
        KillAll();
    }
}

// A relative argv[0] was resolved against a folder the process may have
// left since, so where it leads today proves nothing: after the deploy it
// leads to the new release, which is another program. The process is not
// found by that path, and by PID it comes back as the very file that ran.
TEST_F(Find, RelativeStartAfterADeployComesBackAsTheFileThatRan)
{
    std::string real = dir + "/real";
    for (const char *at :
         {"", "/releases", "/releases/1", "/releases/2", "/releases/1/bin", "/releases/2/bin"})
        ASSERT_EQ(mkdir((real + at).c_str(), 0755), 0);
    CopyFixture(real, "releases/1/bin/server");
    CopyFixture(real, "releases/2/bin/server");
    ASSERT_EQ(symlink("releases/1", (real + "/current").c_str()), 0);
    FixtureOptions options = Options("current/bin/server");
    options.cwd = real;
    pid_t old = Start(options);
    ASSERT_GT(old, 0);
    ASSERT_EQ(symlink("releases/2", (real + "/current.new").c_str()), 0);
    ASSERT_EQ(rename((real + "/current.new").c_str(), (real + "/current").c_str()), 0);

    EXPECT_EQ(FoundByPath(real + "/current/bin/server"), std::vector<pid_t>{});
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {std::to_string(old)});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<pid_t> now;
    EXPECT_TRUE(WaitUntil([&] { return (now = Live(marker)).size() == 1 && now[0] != old; }));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(ExePathOf(now[0]), real + "/releases/1/bin/server");
    EXPECT_EQ(ArgvOf(now[0])[0], "current/bin/server");
    KillAll();
}

// Only the parent comes back: its workers, which have rewritten their
// titles as postgres's do, are stopped through it and exempt from the
// title check.
TEST_F(Find, ParentWhoseWorkersRetitledThemselvesComesBackByPath)
{
    std::string retitle = dir + "/retitle";
    // The kernel gives a script its own path for argv[0]: $1 is the marker.
    WriteText(retitle, "#!/bin/bash\nexec -a retitled '" + app + "' \"$1\"\n", 0755);
    pid_t parent = Start(Options(app, {"--workers", "2", "--exec-on-usr1", retitle}));
    ASSERT_GT(parent, 0);
    std::vector<pid_t> workers;
    ASSERT_TRUE(WaitUntil([&] { return (workers = Live(marker)).size() == 3; }));
    workers.erase(std::find(workers.begin(), workers.end(), parent));
    for (pid_t worker : workers)
        ASSERT_EQ(kill(worker, SIGUSR1), 0);
    for (pid_t worker : workers) {
        ASSERT_TRUE(WaitUntil([&] {
            std::vector<std::string> argv = ArgvOf(worker);
            return !argv.empty() && argv[0] == "retitled";
        }));
        EXPECT_EQ(ExePathOf(worker), app);
    }
    std::vector<pid_t> before = Live(marker);
    EXPECT_EQ(FoundByPath(app), before);

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.out, SucceededLine(app));
    EXPECT_EQ(run.status, 0);
    for (pid_t pid : before)
        EXPECT_FALSE(Runs(pid)) << pid;
    std::vector<pid_t> after;
    EXPECT_TRUE(WaitUntil([&] { return (after = Live(marker)).size() == 3; }));
    int parents = 0;
    for (pid_t pid : after) {
        ProcInfo info;
        ASSERT_TRUE(ReadProcInfo(pid, &info));
        EXPECT_EQ(info.argv[0], app) << "workers forked anew carry the parent's title";
        if (std::find(after.begin(), after.end(), info.ppid) == after.end()) {
            parents++;
            EXPECT_EQ(info.argv, (std::vector<std::string>{app, marker, "--workers", "2",
                                                           "--exec-on-usr1", retitle}));
        }
    }
    EXPECT_EQ(parents, 1);
}

// The target's mapping is listed after a thousand others, well past the
// first block the scan reads, and is found there as it is and once it has
// been replaced.
TEST_F(Find, MappingFarIntoALongMapsFileIsFound)
{
    std::string lib = dir + "/lib.so";
    WriteText(lib, "version 1", 0644);
    // Mapped first, so at the highest address of them all: listed last.
    std::vector<std::string> extra = {"--map", lib};
    ASSERT_EQ(mkdir((dir + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 1000; i++) {
        std::string other = dir + "/many/" + std::to_string(i);
        WriteText(other, "x", 0644);
        extra.insert(extra.end(), {"--map", other});
    }
    pid_t pid = Start(Options(app, extra));
    ASSERT_GT(pid, 0);
    std::string maps;
    ASSERT_TRUE(ReadFile("/proc/" + std::to_string(pid) + "/maps", &maps));
    ASSERT_GT(maps.find(" " + lib + "\n"), 65536u) << "the line comes after the first block";
    EXPECT_EQ(FoundByPath(lib), std::vector<pid_t>{pid});
    Replace(lib, "version 2");
    EXPECT_EQ(FoundByPath(lib), std::vector<pid_t>{pid});
}

// Each of these only resembles a user of the target: nothing is found,
// the tool succeeds with nothing to do and the process runs on untouched.
TEST_F(Find, LookAlikesAreLeftAlone)
{
    struct Case {
        const char *name;
        std::function<pid_t(const std::string &folder)> start;
        std::string target; // below the folder
    };
    auto script_run_by = [&](std::vector<std::string> args, const char *option) {
        return [this, args, option](const std::string &folder) {
            CopyFixture(folder, "interpreter");
            CopyFixture(folder, "other");
            Script(folder, folder + "/interpreter" + option);
            FixtureOptions options = Options(folder + "/" + args[0]);
            options.args.clear();
            for (size_t i = 1; i < args.size(); i++)
                options.args.push_back(args[i] == "MARKER" ? marker : WithDir(args[i], folder));
            return Start(options);
        };
    };
    Case cases[] = {
        {"a file literally named so",
         [&](const std::string &folder) {
             WriteText(folder + "/lib.so", "version 2", 0644);
             WriteText(folder + "/lib.so (deleted)", "a name like any other", 0644);
             return Start(Options(app, {"--map", folder + "/lib.so (deleted)"}));
         },
         "/lib.so"},
        {"the script as an argument to another program",
         script_run_by({"other", "$DIR/run", "MARKER"}, ""), "/run"},
        {"the script after an argument the line does not pass",
         script_run_by({"interpreter", "MARKER", "$DIR/run"}, ""), "/run"},
        {"the script after another option",
         script_run_by({"interpreter", "-x", "$DIR/run", "MARKER"}, " -o"), "/run"},
        {"the same name started by another path",
         [&](const std::string &folder) {
             mkdir((folder + "/bin").c_str(), 0755);
             CopyFixture(folder, "bin/server");
             WriteText(folder + "/server", "the file the target names", 0755);
             return Start(Options(folder + "/bin/server"));
         },
         "/server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = Folder();
        pid_t pid = c.start(folder);
        ASSERT_GT(pid, 0);
        std::string target = folder + c.target;
        EXPECT_EQ(FoundByPath(target), std::vector<pid_t>{});
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {target});
        EXPECT_EQ(run.out, SucceededLine(target));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Live(marker), std::vector<pid_t>{pid});
        KillAll();
    }
}

// A library deleted at the target's path, but in another mount namespace:
// that path names another file there, so the process is not the target's
// user (and would refuse the whole restart if it were taken for one).
TEST_F(Find, DeletedAtTheSamePathInAnotherMountNamespaceIsNotFound)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to make a mount namespace";
    std::string private_dir = dir + "/private";
    ASSERT_EQ(mkdir(private_dir.c_str(), 0755), 0);
    std::string lib = private_dir + "/lib.so";
    WriteText(dir + "/lib.so", "theirs", 0644);
    FixtureOptions options = Options("/usr/bin/unshare");
    options.args = {"--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    "mount -t tmpfs tmpfs '" + private_dir + "' && cp '" + dir + "/lib.so' '" +
                        lib + "' && exec '" + app + "' " + marker + " --map '" + lib + "'"};
    pid_t pid = Start(options);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(std::system(("nsenter -t " + std::to_string(pid) + " -m rm '" + lib + "'").c_str()),
              0);
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find(lib + " (deleted)") != std::string::npos)
                return true;
        return false;
    }));
    WriteText(lib, "ours, at the same path", 0644);
    // The same process is found by a file it really uses.
    EXPECT_EQ(FoundByPath(app), std::vector<pid_t>{pid});
    EXPECT_EQ(FoundByPath(lib), std::vector<pid_t>{});
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {lib});
    EXPECT_EQ(run.out, SucceededLine(lib));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Runs(pid));
}

// A zombie has nothing left to restart and a kernel thread was never
// started from a file: neither is found, by PID or by path.
TEST_F(Find, ZombiesAndKernelThreadsAreNeverFound)
{
    pid_t live = Start(Options(app));
    pid_t zombie = fork();
    if (zombie == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(app.c_str(), app.c_str(), marker.c_str(), "--leader-exits", nullptr);
        _exit(127);
    }
    ASSERT_GT(zombie, 0);
    EXPECT_TRUE(WaitUntil([&] { return ExePathOf(zombie) == app; }));
    EXPECT_EQ(FoundByPath(app),
              (std::vector<pid_t>{std::min(live, zombie), std::max(live, zombie)}))
        << "both while both run";
    kill(zombie, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] {
        ProcStat stat;
        return ReadProcStat(zombie, &stat) && stat.state == 'Z' && !Runs(zombie);
    }));
    EXPECT_EQ(FoundByPath(app), std::vector<pid_t>{live});
    EXPECT_EQ(FoundByPid(zombie), std::vector<pid_t>{});
    EXPECT_EQ(FoundByPid(live), std::vector<pid_t>{live});
    waitpid(zombie, nullptr, 0);

    std::vector<pid_t> kernel_threads;
    DIR *proc = opendir("/proc");
    for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        ProcStat stat;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && ReadProcStat(pid, &stat) && (stat.flags & 0x00200000u) != 0)
            kernel_threads.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    if (kernel_threads.empty())
        GTEST_SKIP() << "no kernel thread is visible here";
    for (pid_t pid : kernel_threads)
        EXPECT_EQ(FoundByPid(pid), std::vector<pid_t>{}) << pid;
}

// A FIFO named as the target is never opened to read a "#!" line: the
// tool would wait for a writer that never comes.
TEST_F(Find, FifoTargetIsNeverOpened)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string out = dir + "/out";
    pid_t tool = StartBinary({fifo}, out);
    ASSERT_GT(tool, 0);
    int status = -1;
    bool ended = WaitUntil([&] { return waitpid(tool, &status, WNOHANG) == tool; });
    if (!ended) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(FileHasLine(out, SucceededLine(fifo).substr(0, SucceededLine(fifo).size() - 1)));
}

// A target another process holds a write lease on: reading its "#!" line
// would wait until the lease is broken (45 s by default); it is skipped.
// The holder here is the tool's own parent, which refuses the restart: what
// counts is that the answer comes at once.
TEST_F(Find, LeasedTargetDoesNotHoldTheTool)
{
    std::string script = dir + "/run";
    WriteText(script, "#!/bin/sh\n", 0755);
    int fd = open(script.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void (*previous)(int) = signal(SIGIO, SIG_IGN); // the holder is told of the break
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        signal(SIGIO, previous);
        close(fd);
        GTEST_SKIP() << "leases are not available here";
    }
    std::string out = dir + "/out";
    pid_t tool = StartBinary({script}, out);
    ASSERT_GT(tool, 0);
    int status = -1;
    bool ended = WaitUntil([&] { return waitpid(tool, &status, WNOHANG) == tool; });
    if (!ended) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    signal(SIGIO, previous);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(FileHasLine(out, "Cyclewright: Failed to shutdown \"" + script +
                                     "\" via Restart Manager. (Error 351)"));
}

// The kernel names shared anonymous memory "/dev/zero (deleted)": no
// deleted file ever was at /dev/zero, and every daemon with shared memory
// would be taken for a user of it.
TEST_F(Find, SharedMemoryIsNoDeletedFile)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        void *shared =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED && write(ready[1], "R", 1) == 1)
            pause();
        _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    bool shown = false;
    for (std::string line; std::getline(maps, line);)
        shown = shown || line.find(" /dev/zero (deleted)") != std::string::npos;
    EXPECT_TRUE(shown) << "the kernel shows it so";
    std::vector<pid_t> found = FoundByPath("/dev/zero");
    EXPECT_EQ(std::count(found.begin(), found.end(), child), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
