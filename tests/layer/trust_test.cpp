// What a relaunch runs, reads and inherits, against a second user who
// controls part of the file system: the file executed is the one checked,
// every file it makes the process read is one only root or its user could
// have placed, and nothing of the caller's goes along.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_process.h"
#include "proc.h"
#include "run_binary.h"

namespace {

// Runs a shell command line as nobody, as the second user would.
int
AsNobody(const std::string &command)
{
    std::string line;
    for (const std::string &word : as_nobody)
        line += word + " ";
    return std::system((line + "sh -c '" + command + "'").c_str());
}

class Trust : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        if (getuid() != 0)
            GTEST_SKIP() << "needs root and a second user";
        // A folder anyone may add to, as /tmp is.
        shared = dir + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    }

    // The tool by PID: refused, and the process still runs, alone.
    void ExpectRefusedUntouched(pid_t pid)
    {
        std::string pid_text = std::to_string(pid);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
        EXPECT_TRUE(IsRunning(pid));
        EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
    }

    // Refused and untouched, or restarted: one new copy, and the old gone.
    void ExpectRefusedOrRestarted(pid_t pid, bool refused)
    {
        if (refused) {
            ExpectRefusedUntouched(pid);
            return;
        }
        std::string pid_text = std::to_string(pid);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, SucceededLine(pid_text));
        EXPECT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 1; }));
    }

    std::string shared;
};

ino_t
Inode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A root daemon in a release tree: current/ is switched to another build,
// one another user owns, the moment the old process exits, after every
// check. The relaunch runs the file that was checked.
TEST_F(Trust, LinkSwitchedAsTheOldProcessExitsNeverRunsHerFile)
{
    std::string tree = dir + "/deploy";
    ASSERT_EQ(
        std::system(("mkdir -p '" + tree + "/releases/one' '" + tree + "/releases/hers'").c_str()),
        0);
    std::string ours = CopyFixture(tree + "/releases/one", "fx");
    std::string hers = CopyFixture(tree + "/releases/hers", "fx");
    ASSERT_EQ(symlink("releases/one", (tree + "/current").c_str()), 0);
    ASSERT_EQ(symlink("releases/hers", (tree + "/next").c_str()), 0);
    ASSERT_EQ(chown(hers.c_str(), 65534, 65534), 0);

    FixtureOptions options = Options({"--exit-delay", "200"});
    options.executable = tree + "/current/fx";
    pid_t old = Start(options);
    int pidfd = PidfdOpen(old);
    ASSERT_GE(pidfd, 0);
    std::thread switcher([&] {
        struct pollfd entry = {pidfd, POLLIN, 0};
        if (poll(&entry, 1, 10000) == 1)
            rename((tree + "/next").c_str(), (tree + "/current").c_str());
    });
    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    switcher.join();
    close(pidfd);

    EXPECT_EQ(run.out, SucceededLine(pid_text));
    EXPECT_EQ(ReadLink(tree + "/current"), "releases/hers") << "the switch came too late to tell";
    std::vector<pid_t> now = FindByMarker(marker);
    ASSERT_EQ(now.size(), 1u);
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(now[0], &info));
    EXPECT_EQ(info.exe_ino, Inode(ours));
    EXPECT_NE(info.exe_ino, Inode(hers)) << "another user's file ran as root";
    EXPECT_EQ(info.uid, 0u);
}

// A working directory that was removed is never entered by its path: a
// stranger may have made a folder of the name its link now reads.
TEST_F(Trust, RemovedWorkingDirectoryIsRefused)
{
    for (bool recreated : {false, true}) {
        SCOPED_TRACE(recreated ? "recreated by another user" : "gone");
        std::string work = shared + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        FixtureOptions options = Options();
        options.cwd = work;
        pid_t old = Start(options);
        ASSERT_EQ(rmdir(work.c_str()), 0);
        if (recreated) {
            ASSERT_EQ(AsNobody("mkdir -m 777 \"" + work + " (deleted)\""), 0);
        }
        ExpectRefusedUntouched(old);
        KillMarker(marker);
        std::system(("rm -rf '" + work + "' '" + work + " (deleted)'").c_str());
    }
}

// A shell script's folder, or a preloaded library's, was cleaned up and
// made again by another user: what the relaunch would read is hers.
TEST_F(Trust, FilesItWouldReadMustBeOnlyTheirs)
{
    const std::string ready =
        "[ -e /proc/self/fd/3 ] && printf R >&3; exec 3>&-\nwhile :; do sleep 1; done\n";
    const std::string pwned = dir + "/pwned";
    struct Case {
        const char *name;
        bool script; // else a preloaded library
        bool hers;   // the folder is made again by nobody
        bool refused;
    };
    const Case cases[] = {
        {"root's script, as it was", true, false, false},
        {"the script's folder made again by another user", true, true, true},
        {"the preload's folder made again by another user", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = shared + "/run";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        FixtureOptions options = Options();
        std::string file = folder + (c.script ? "/d.sh" : "/libx.so");
        if (c.script) {
            WriteText(file, ready);
            options.executable = "/bin/sh";
            options.args = {file, marker};
        } else {
            ASSERT_EQ(std::system(("cp /lib/x86_64-linux-gnu/libm.so.6 '" + file + "'").c_str()),
                      0);
            options.environment.push_back("LD_PRELOAD=" + file);
        }
        pid_t old = Start(options);
        ASSERT_GT(old, 0);
        if (c.hers) {
            ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
            std::string copy =
                c.script ? "printf \"touch " + pwned + "\\n" + ready + "\" > \"" + file + "\""
                         : "cp /lib/x86_64-linux-gnu/libm.so.6 \"" + file + "\"";
            ASSERT_EQ(AsNobody("mkdir -m 755 \"" + folder + "\" && " + copy), 0);
        }
        ExpectRefusedOrRestarted(old, c.refused);
        EXPECT_NE(access(pwned.c_str(), F_OK), 0) << "her script ran as root";
        KillMarker(marker);
        std::system(("rm -rf '" + folder + "' '" + pwned + "'").c_str());
    }
}

// The file that ran belongs to the deploy user: once the old process has
// exited he could rewrite it in place, and the held descriptor would run
// his code as root. The same tree owned by root restarts.
TEST_F(Trust, FileThatRanMustBeOnlyTheirsToo)
{
    struct Case {
        const char *name;
        bool file_hers;
        bool folder_hers;
    };
    const Case cases[] = {
        {"root's file in root's folder", false, false},
        {"the deploy user's file in root's folder", true, false},
        {"root's file in the deploy user's folder", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = dir + "/app-" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        FixtureOptions options = Options();
        options.executable = CopyFixture(tree, "fx");
        if (c.file_hers) {
            ASSERT_EQ(chown(options.executable.c_str(), nobody, nobody), 0);
        }
        if (c.folder_hers) {
            ASSERT_EQ(chown(tree.c_str(), nobody, nobody), 0);
        }
        pid_t old = Start(options);
        // Her file, rewritten in place the moment it is no longer busy.
        std::string pwned = dir + "/pwned";
        int pidfd = PidfdOpen(old), done[2];
        ASSERT_GE(pidfd, 0);
        ASSERT_EQ(pipe(done), 0);
        std::thread rewriter([&] {
            struct pollfd waits[2] = {{pidfd, POLLIN, 0}, {done[0], POLLIN, 0}};
            if (c.file_hers && poll(waits, 2, 10000) > 0 && waits[0].revents != 0)
                AsNobody("printf \"#!/bin/sh\\ntouch " + pwned + "\\n\" > " + options.executable);
        });
        ExpectRefusedOrRestarted(old, c.file_hers || c.folder_hers);
        ASSERT_EQ(write(done[1], "x", 1), 1);
        rewriter.join();
        close(pidfd);
        close(done[0]);
        close(done[1]);
        EXPECT_NE(access(pwned.c_str(), F_OK), 0) << "his rewritten file ran as root";
        KillMarker(marker);
    }
}

// What an interpreter reads, and what the loader and code-loading
// variables name: root's files at first; then the folder they are in,
// which lies in a folder anyone may add to, is cleaned up and made again
// by another user with her own code in it.
struct LoadCase {
    const char *name;
    const char *executable;               // "" for the fixture
    std::vector<std::string> args;        // before the marker; X is the folder she takes
    std::vector<std::string> environment; // X as in args; O for the fixture's folder
    std::vector<std::pair<std::string, std::string>> files; // in X: root's, then hers
    bool refused;
};

// Its name alone in the test's name and output, the same in every run.
void
PrintTo(const LoadCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string
Fill(std::string text, const std::string &folder, const std::string &origin)
{
    for (size_t at; (at = text.find("@X")) != std::string::npos;)
        text.replace(at, 2, folder);
    for (size_t at; (at = text.find("@O")) != std::string::npos;)
        text.replace(at, 2, origin);
    return text;
}

class TrustLoads : public Trust, public testing::WithParamInterface<LoadCase> {};

// A shell script, a Python script and a Perl script that tell the fixture
// they are ready and then wait.
const std::string sh_ready = "[ -e /proc/self/fd/3 ] && printf R >&3; exec 3>&-\n"
                             "while :; do sleep 1; done\n";
const std::string py_ready = "import os, time\ntry:\n    os.write(3, b'R'); os.close(3)\n"
                             "except OSError:\n    pass\nwhile True:\n    time.sleep(1)\n";
const std::string pl_ready = "if (open(my $f, '>&=', 3)) { syswrite($f, 'R'); close($f); }\n"
                             "sleep 1 while 1;\n";

TEST_P(TrustLoads, HerCodeIsNeverLoaded)
{
    const LoadCase &c = GetParam();
    const std::string pwned = dir + "/pwned";
    const std::string folder = shared + "/x";
    std::string safe = dir + "/safe";
    ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteText(safe + "/d.sh", sh_ready);
    WriteText(safe + "/d.py", py_ready);
    WriteText(safe + "/d.pl", pl_ready);
    std::string hers_commands = "mkdir -m 755 " + folder;
    for (const auto &[name, text] : c.files) {
        WriteText(folder + "/" + name, Fill(text, folder, dir), 0755);
        std::string evil = name.find(".so") != std::string::npos
                               ? "cp /lib/x86_64-linux-gnu/libm.so.6 " + folder + "/" + name
                               : "printf \"%s\" \"touch " + pwned + "\\n" + "\" > " + folder + "/" +
                                     name + " && chmod 755 " + folder + "/" + name;
        hers_commands += " && " + evil;
        if (name.find(".so") != std::string::npos) {
            ASSERT_EQ(
                std::system(("cp /lib/x86_64-linux-gnu/libm.so.6 " + folder + "/" + name).c_str()),
                0);
        }
    }
    FixtureOptions options = Options();
    if (*c.executable != '\0')
        options.executable = c.executable;
    options.args.clear();
    for (const std::string &arg : c.args)
        options.args.push_back(Fill(arg, folder, dir));
    options.args.push_back(marker);
    for (const std::string &entry : c.environment)
        options.environment.push_back(Fill(entry, folder, dir));
    pid_t old = Start(options);
    ASSERT_GT(old, 0);
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    ASSERT_EQ(AsNobody(hers_commands), 0);

    ExpectRefusedOrRestarted(old, c.refused);
    EXPECT_NE(access(pwned.c_str(), F_OK), 0) << "her code ran as root";
}

const LoadCase load_cases[] = {
    {"ShAfterAnOptionWithAValue",
     "/bin/sh",
     {"-o", "errexit", "@X/d.sh"},
     {},
     {{"d.sh", sh_ready}},
     true},
    {"ShAfterTwoOptions", "/bin/sh", {"-e", "-u", "@X/d.sh"}, {}, {{"d.sh", sh_ready}}, true},
    {"PythonAfterAnOptionWithAValue",
     "/usr/bin/python3",
     {"-W", "ignore", "@X/d.py"},
     {},
     {{"d.py", py_ready}},
     true},
    {"PerlIncludeFolder",
     "/usr/bin/perl",
     {"-I", "@X", "@O/safe/d.pl"},
     {},
     {{"strict.pm", "1;\n"}},
     true},
    {"ShCodeNamingHerFolder",
     "/bin/sh",
     {"-c", "cd @X && . ./d.sh", "sh"},
     {},
     {{"d.sh", sh_ready}},
     true},
    {"BashEnv", "/bin/bash", {"@O/safe/d.sh"}, {"BASH_ENV=@X/env.sh"}, {{"env.sh", ":\n"}}, true},
    {"BashEnvWithAWordBashExpands",
     "/bin/bash",
     {"@O/safe/d.sh"},
     {"BASH_ENV=$PWD/env.sh"},
     {},
     true},
    {"PythonPathSitecustomize",
     "/usr/bin/python3",
     {"@O/safe/d.py"},
     {"PYTHONPATH=@X"},
     {{"sitecustomize.py", "\n"}},
     true},
    {"OriginInPreload", "", {}, {"LD_PRELOAD=$ORIGIN/shared/x/libx.so"}, {{"libx.so", ""}}, true},
    {"OriginInLibraryPath",
     "",
     {},
     {"LD_LIBRARY_PATH=${ORIGIN}/shared/x"},
     {{"libx.so", ""}},
     true},
    {"CompiledProgramsDataFile", "", {"@X/events.log"}, {}, {{"events.log", ""}}, false},
    {"RootsOwnInterpreterScript", "/bin/sh", {"-e", "@O/safe/d.sh"}, {}, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrustLoads, testing::ValuesIn(load_cases),
                         [](const testing::TestParamInfo<LoadCase> &param) {
                             return std::string(param.param.name);
                         });

// The loader looks in glibc-hwcaps and the legacy hwcap folders below a
// library folder before the folder itself: one of those that another user
// owns is as good as the folder being hers.
TEST_F(Trust, HwcapFoldersBelowALibraryFolderCount)
{
    struct Case {
        const char *below;
        bool hers;
    };
    const Case cases[] = {
        {"glibc-hwcaps/x86-64-v3", false},
        {"glibc-hwcaps/x86-64-v3", true},
        {"tls/x86_64", true},
        {"x86_64", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.below) + (c.hers ? ", hers" : ", root's"));
        std::string libs = dir + "/libs";
        ASSERT_EQ(std::system(("mkdir -p '" + libs + "/" + c.below + "'").c_str()), 0);
        if (c.hers) {
            ASSERT_EQ(chown((libs + "/" + c.below).c_str(), nobody, nobody), 0);
        }
        FixtureOptions options = Options();
        options.environment.push_back("LD_LIBRARY_PATH=" + libs);
        pid_t old = Start(options);
        ExpectRefusedOrRestarted(old, c.hers);
        KillMarker(marker);
        std::system(("rm -rf '" + libs + "'").c_str());
    }
}

// A script replaced by one whose "#!" line names an interpreter in another
// user's folder: the relaunch would run her interpreter as root.
TEST_F(Trust, NewInterpreterLineNamingHerInterpreterIsRefused)
{
    std::string folder = dir + "/bin";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string script = folder + "/d.sh";
    WriteText(script, sh_ready, 0755);
    std::string hers = shared + "/hers";
    ASSERT_EQ(AsNobody("mkdir -m 755 " + hers + " && cp /bin/dash " + hers + "/sh"), 0);
    FixtureOptions options = Options();
    options.executable = "/bin/sh";
    options.args = {script, marker};
    pid_t old = Start(options);
    ASSERT_GT(old, 0);
    std::string next = folder + "/d.sh.new";
    WriteText(next, "#!" + hers + "/sh\n" + sh_ready, 0755);
    ASSERT_EQ(rename(next.c_str(), script.c_str()), 0);

    ExpectRefusedUntouched(old);
    struct stat interpreter;
    ASSERT_EQ(stat((hers + "/sh").c_str(), &interpreter), 0);
    for (pid_t pid : FindByMarker(marker)) {
        ProcInfo info;
        ASSERT_TRUE(ReadProcInfo(pid, &info));
        EXPECT_NE(info.exe_ino, interpreter.st_ino) << "her interpreter ran as root";
    }
}

// keyctl(2) and add_key(2) by number: the test needs no library for them.
long
JoinNewSessionKeyring()
{
    const long keyctl_join_session_keyring = 1;
    return syscall(SYS_keyctl, keyctl_join_session_keyring, "cyclewright-test");
}

long
AddSessionKey(const std::string &name, const std::string &secret)
{
    const long session_keyring = -3;
    return syscall(SYS_add_key, "user", name.c_str(), secret.data(), secret.size(),
                   session_keyring);
}

// Root, in a session keyring that holds a secret and with a login uid of
// its own, restarts a user's process: the new process sees neither.
TEST_F(Trust, RelaunchTakesNeitherTheCallersKeysNorItsLoginUid)
{
    std::string key = "cyclewright-secret-" + std::to_string(getpid());
    std::string log = dir + "/out.log";
    FixtureOptions options = Options({"--tell-key", key});
    options.stdout_path = log;
    options.as_user = true;
    options.uid = nobody;
    options.gid = nobody;
    options.loginuid = "1001";
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    pid_t old = Start(options);
    ASSERT_GT(old, 0);

    std::string pid_text = std::to_string(old);
    pid_t tool = fork();
    if (tool == 0) {
        int fd = open("/proc/self/loginuid", O_WRONLY);
        bool ok = JoinNewSessionKeyring() >= 0 && AddSessionKey(key, "TOPSECRET") >= 0 && fd >= 0 &&
                  write(fd, "0", 1) == 1;
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (ok)
            execl(CYCLEWRIGHT_BINARY, CYCLEWRIGHT_BINARY, pid_text.c_str(), nullptr);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<pid_t> now;
    ASSERT_TRUE(WaitUntil([&] {
        now = FindByMarker(marker);
        return now.size() == 1 && now[0] != old && FileHasLine(log, "key " + key + " missing");
    })) << ReadText(log);
    EXPECT_FALSE(FileHasLine(log, "key " + key + " found"));
    std::string loginuid;
    ASSERT_TRUE(ReadFile("/proc/" + std::to_string(now[0]) + "/loginuid", &loginuid));
    EXPECT_EQ(loginuid, "1001");
}

} // namespace
