// The Restart Manager's readers of /proc text, on samples, and its
// readers of paths, on files made for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include "find.h"
#include "fixture_process.h"
#include "interpreters.h"
#include "paths.h"
#include "proc.h"
#include "recipe.h"
#include "units.h"

namespace {

// Only the quick first test: the manager decides which unit it is.
TEST(CgroupClassifier, AnyServiceComponent)
{
    struct Case {
        const char *text;
        bool service;
    } cases[] = {
        {"0::/system.slice/nginx.service\n", true},
        {"0::/system.slice/nginx.service/worker\n", true}, // Delegate=yes
        {"0::/user.slice/user-1000.slice/session-3.scope\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-foo-42.scope\n",
         true},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/pipewire.service\n", true},
        {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/\n", true},
        {"4:memory:/process_api/d439bf7b\n0::/\n", false},
        {"0::/\n", false},
        {"0::/.service\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InServiceCgroup(c.text), c.service) << c.text;
}

TEST(StatusIds, RealIdsGroupsAndUmask)
{
    const std::string status = "Name:\tapp\nUmask:\t0027\nState:\tS (sleeping)\n"
                               "Uid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\n"
                               "FDSize:\t64\nGroups:\t4 24 100 \n";
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    mode_t umask = 0;
    ASSERT_TRUE(ParseStatusIds(status, &uid, &gid, &groups, &umask));
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(gid, 100u);
    EXPECT_EQ(groups, (std::vector<gid_t>{4, 24, 100}));
    EXPECT_EQ(umask, 027u);

    ASSERT_TRUE(ParseStatusIds("Umask:\t0022\nUid:\t0 0 0 0\nGid:\t0 0 0 0\nGroups:\t\n", &uid,
                               &gid, &groups, &umask));
    EXPECT_TRUE(groups.empty());
    EXPECT_FALSE(
        ParseStatusIds("Uid:\t0 0 0 0\nGid:\t0 0 0 0\nGroups:\t\n", &uid, &gid, &groups, &umask))
        << "no umask: an old kernel, the recipe would be incomplete";
}

TEST(NulList, SplitsArgvAndEnvironment)
{
    EXPECT_EQ(SplitNulList(std::string("a\0b c\0\0d\0", 9)),
              (std::vector<std::string>{"a", "b c", "", "d"}));
    EXPECT_EQ(SplitNulList(std::string("no-terminator")),
              std::vector<std::string>{"no-terminator"});
    EXPECT_TRUE(SplitNulList("").empty());
}

TEST(Maps, DeviceInodeAndPath)
{
    dev_t dev = 0;
    ino_t ino = 0;
    std::string_view path;
    ASSERT_TRUE(ParseMapsLine("7f3c1a000000-7f3c1a022000 r--p 00000000 fd:01 1234567    "
                              "/usr/lib/x86_64-linux-gnu/libc.so.6",
                              &dev, &ino, &path));
    EXPECT_EQ(dev, makedev(0xfd, 0x01));
    EXPECT_EQ(ino, 1234567u);
    EXPECT_EQ(path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    ASSERT_TRUE(
        ParseMapsLine("55d0c8a00000-55d0c8a02000 r-xp 00002000 103:02 42 /opt/my app (deleted)",
                      &dev, &ino, &path));
    EXPECT_EQ(dev, makedev(0x103, 0x02));
    EXPECT_EQ(path, "/opt/my app (deleted)");
    ASSERT_TRUE(
        ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 00:00 0 ", &dev, &ino, &path));
    EXPECT_EQ(ino, 0u);
    EXPECT_EQ(path, "");
    EXPECT_FALSE(ParseMapsLine("garbage", &dev, &ino, &path));
    EXPECT_FALSE(ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 00:00", &dev, &ino, &path));
    EXPECT_FALSE(
        ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 zz:00 5", &dev, &ino, &path));
}

// The kernel's mark counts only for a file with no links left: a real file
// may carry the same words in its name.
TEST(Links, DeletedSuffix)
{
    struct Case {
        const char *link;
        unsigned long nlink;
        const char *path;
        bool deleted;
    } cases[] = {
        {"/opt/app (deleted)", 0, "/opt/app", true},
        {"/opt/app (deleted)", 1, "/opt/app (deleted)", false},
        {"/opt/app", 0, "/opt/app", false},
        {"/opt/app", 1, "/opt/app", false},
        {" (deleted)", 0, " (deleted)", false},
    };
    for (const Case &c : cases) {
        bool deleted = !c.deleted;
        EXPECT_EQ(StripDeleted(c.link, c.nlink, &deleted), c.path) << c.link << " " << c.nlink;
        EXPECT_EQ(deleted, c.deleted) << c.link << " " << c.nlink;
    }
}

} // namespace

namespace {

// As execve(2) splits a "#!" line: one interpreter, at most one option.
TEST(InterpreterLine, SplitAsTheKernelDoes)
{
    const std::string name_to_the_end = "#!/" + std::string(260, 'p');
    const std::string option_to_the_end = "#!/bin/sh -" + std::string(300, 'o');
    const std::string blanks_to_the_end = "#!/" + std::string(200, 'p') + std::string(60, ' ');
    struct Case {
        std::string head;
        bool script;
        std::string interpreter;
        std::string option;
    } cases[] = {
        {"#!/bin/sh\necho hi\n", true, "/bin/sh", ""},
        {"#! \t /bin/sh \t \nrest", true, "/bin/sh", ""},
        {"#!/usr/bin/env python3\n", true, "/usr/bin/env", "python3"},
        {"#!/usr/bin/env -S a  b \t\n", true, "/usr/bin/env", "-S a  b"},
        {"#!/bin/sh -e", true, "/bin/sh", "-e"}, // no newline: the file ends
        {std::string("#!/bin/sh\0-e\n", 13), true, "/bin/sh", ""},
        {std::string("#!/bin/sh -e\0x\n", 15), true, "/bin/sh", "-e"},
        {std::string("#!/bin/sh -e \0x\n", 16), true, "/bin/sh", "-e "}, // trimmed at the end only
        {std::string("#!\0/bin/sh\n", 11), false, "", ""},
        {"#!\n/bin/sh\n", false, "", ""},
        {"#! \t \n", false, "", ""},
        {"#!", false, "", ""},
        {"#/bin/sh\n", false, "", ""},
        {"\x7f"
         "ELF",
         false, "", ""},
        {"", false, "", ""},
        {name_to_the_end, false, "", ""}, // the name may have been cut: refused
        // The kernel keeps 255 bytes: "#!/bin/sh -" and 244 more.
        {option_to_the_end, true, "/bin/sh", "-" + std::string(244, 'o')},
        {blanks_to_the_end, true, "/" + std::string(200, 'p'), ""},
        {"#!/bin/sh\r\n", true, "/bin/sh\r", ""},
        {"#!/bin/sh" + std::string(250, ' ') + "\n-e", true, "/bin/sh", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head.substr(0, 40)));
        std::string interpreter = "unset", option = "unset";
        EXPECT_EQ(ParseInterpreterLine(c.head, &interpreter, &option), c.script);
        if (c.script) {
            EXPECT_EQ(interpreter, c.interpreter);
            EXPECT_EQ(option, c.option);
        }
    }
}

TEST(Paths, NormalizeLexically)
{
    struct Case {
        const char *path;
        const char *normal;
    } cases[] = {
        {"/usr/bin/app", "/usr/bin/app"},
        {"//usr///bin//app", "/usr/bin/app"},
        {"/usr/./bin/./app", "/usr/bin/app"},
        {"/usr/lib/../bin/app", "/usr/bin/app"},
        {"/../../app", "/app"},
        {"/usr/bin/", "/usr/bin"},
        {"/", "/"},
        {"", "/"},
        {"/a/b/../../..", "/"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NormalizePath(c.path), c.normal) << c.path;
}

class PathFiles : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        dir = MakeTempDir("/tmp/cyclewright-restart");
        ASSERT_FALSE(dir.empty());
        for (const char *sub : {"/bin", "/releases", "/releases/1", "/releases/2", "/data"})
            ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
        MakeFile("/bin/app", 0755);
        MakeFile("/bin/plain", 0644);
        MakeFile("/releases/1/app", 0755);
        MakeFile("/releases/2/app", 0755);
        MakeFile("/data/app", 0644);
        MakeFile("/bin/python3.11", 0755);
        ASSERT_EQ(symlink("python3.11", (dir + "/bin/python3").c_str()), 0);
        ASSERT_EQ(symlink("releases/2", (dir + "/current").c_str()), 0);
        ASSERT_EQ(symlink("app", (dir + "/bin/link").c_str()), 0);
    }
    void TearDown() override { RemoveTempDir(dir); }

    void MakeFile(const std::string &name, mode_t mode)
    {
        std::string path = dir + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0) << path;
        close(fd);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    struct stat Stat(const std::string &name)
    {
        struct stat info = {};
        EXPECT_EQ(stat((dir + name).c_str(), &info), 0) << name;
        return info;
    }
};

// The title check: the path argv[0] resolves to names the executable, is
// the very file, or is now an executable of the same name (a deploy).
TEST_F(PathFiles, NamesExecutable)
{
    struct stat app = Stat("/bin/app"), release = Stat("/releases/1/app");
    struct Case {
        std::string candidate;
        std::string executable;
        struct stat exe;
        bool names;
    } cases[] = {
        {dir + "/bin/app", dir + "/bin/app", app, true},
        {dir + "/bin/./x/../app", dir + "/bin/app", app, true},
        {dir + "/bin/link", dir + "/bin/app", app, true},               // the same file
        {dir + "/current/app", dir + "/releases/1/app", release, true}, // switched
        {dir + "/data/app", dir + "/releases/1/app", release, false},   // not executable
        // The interpreter a script names through a symlink, upgraded.
        {dir + "/bin/python3", dir + "/bin/python3.11", release, true},
        {dir + "/bin/python3", dir + "/bin/python3.12", release, false},
        {dir + "/bin/plain", dir + "/bin/app", app, false},
        {dir + "/bin/missing", dir + "/bin/app", app, false},
        {dir + "/bin", dir + "/bin/app", app, false},
        {"xxxxxxxx", dir + "/bin/app", app, false},
        {"nginx: master process " + dir + "/bin/app", dir + "/bin/app", app, false},
        {"", dir + "/bin/app", app, false},
        {dir + "/bin/app", "", app, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NamesExecutable(c.candidate, c.executable, c.exe.st_dev, c.exe.st_ino), c.names)
            << c.candidate << " for " << c.executable;
}

// A path another process chose is looked up in the file system only: not
// through /proc's magic links, which lead into other processes' files.
TEST_F(PathFiles, ChosenPathsNeverFollowMagicLinks)
{
    struct stat app = Stat("/bin/app");
    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {dir + "/bin/app", true},
        {dir + "/bin/link", true},
        {dir + "/bin/../bin/app", true},
        {"/proc/self/exe", false},
        {"/proc/self/root" + dir + "/bin/app", false},
        {"/proc/self/cwd/app", false},
        {"bin/app", false}, // relative: to whose directory?
        {dir + "/bin/missing", false},
    };
    char ours[4096];
    ASSERT_NE(getcwd(ours, sizeof ours), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const Case &c : cases) {
        for (bool cached_only : {false, true}) {
            SCOPED_TRACE(c.path + (cached_only ? " in the cache" : ""));
            struct stat info = {};
            bool found = StatChosenPath(c.path, cached_only, &info);
            if (cached_only && !found && errno == EAGAIN)
                continue; // not all of it was cached: a fail-safe answer
            EXPECT_EQ(found, c.found);
            EXPECT_EQ(info.st_ino, c.found ? app.st_ino : 0);
        }
    }
    ASSERT_EQ(chdir(ours), 0);
}

// What the relaunch executes: argv[0] as it was started, as it resolves
// now and not with its links resolved; else the exe link's path. A
// relative one with a slash only while it leads to the very file that ran:
// from a folder the process has left it may lead to another program.
TEST_F(PathFiles, RelaunchPath)
{
    std::string old = dir + "/releases/1/app";
    struct stat ran = Stat("/releases/1/app");
    std::string path = "PATH=/nowhere:" + dir + "/data:" + dir + "/bin";
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
        std::vector<std::string> environment;
        std::string executable;
        bool elsewhere;
    } cases[] = {
        {{dir + "/current/app", "-x"}, "/", {}, dir + "/current/app", false},
        {{"releases/1/app"}, dir, {}, dir + "/releases/1/app", false},
        {{"./bin/../releases/1/app"}, dir, {}, dir + "/./bin/../releases/1/app", false},
        {{"current/app"}, dir, {}, old, true}, // release 2 now: another file
        {{"bin/app"}, dir, {}, old, true},     // the daemon moved on: another program
        {{"../1/app"}, dir + "/bin", {}, old, true},
        {{"bin/app"}, "", {}, old, true}, // no working directory
        {{dir.substr(1) + "/releases/1/app"}, "/", {}, dir + "/releases/1/app", false},
        {{"missing/app"}, dir, {}, old, true},
        {{"app"}, "/", {path}, dir + "/bin/app", false}, // the first executable one
        {{"link"}, "/", {path}, dir + "/bin/link", false},
        {{"app"}, dir + "/bin", {"PATH=:/nowhere"}, dir + "/bin/app", false},
        {{"app"}, "/", {"PATH=/nowhere"}, old, false},
        {{dir + "/data/app"}, "/", {}, old, false},    // not executable
        {{dir + "/bin"}, "/", {}, old, false},         // a directory
        {{dir + "/missing/app"}, "/", {}, old, false}, // gone
        {{""}, "/", {}, old, false},
        {{}, "/", {}, old, false},
    };
    for (const Case &c : cases) {
        Recipe recipe;
        recipe.argv = c.argv;
        recipe.working_directory = c.cwd;
        recipe.environment = c.environment;
        recipe.exe_path = old;
        recipe.exe_dev = ran.st_dev;
        recipe.exe_ino = ran.st_ino;
        bool elsewhere = !c.elsewhere;
        EXPECT_EQ(RelaunchPath(recipe, &elsewhere), c.executable)
            << testing::PrintToString(c.argv) << " in " << c.cwd;
        EXPECT_EQ(elsewhere, c.elsewhere) << testing::PrintToString(c.argv) << " in " << c.cwd;
    }
}

// A daemon started as "bin/x" that moved to "/" still names its file; a
// title that merely ends in a path does not, nor does ".." hide what it
// climbed out of.
TEST(Paths, PathEndsWith)
{
    struct Case {
        const char *path;
        const char *relative;
        bool ends;
    } cases[] = {
        {"/srv/bin/rsyslogd", "bin/rsyslogd", true},
        {"/srv/bin/rsyslogd", "./bin//rsyslogd", true},
        {"/srv/bin/rsyslogd", "../srv/bin/rsyslogd", true},
        {"/srv/bin/rsyslogd", "../bin/rsyslogd", true},
        {"/srv/bin/rsyslogd", "sbin/rsyslogd", false},
        {"/srv/bin/rsyslogd", "in/rsyslogd", false},
        {"/usr/sbin/nginx", "nginx: master process /usr/sbin/nginx", false},
        {"/srv/bin/x", "bin/x/..", false},
        {"/srv/bin/x", "./", false},
        {"/x", "x", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PathEndsWith(c.path, c.relative), c.ends) << c.path << " " << c.relative;
}

// An interpreter is known by its real name, with a version where one is
// usual, and busybox by the applet it runs; a compiled daemon whose name
// starts like one is not.
TEST(Interpreters, KnownByTheirRealName)
{
    struct Case {
        const char *exe;
        const char *argv0;
        bool interpreter;
        Language language;
    } cases[] = {
        {"/usr/bin/dash", "sh", true, Language::Shell},
        {"/usr/bin/python3.11", "python3", true, Language::Python},
        {"/usr/bin/pypy3", "pypy3", true, Language::Python},
        {"/usr/bin/perl5.36.0", "perl", true, Language::Other},
        {"/usr/bin/php8.2", "php", true, Language::Other},
        {"/usr/sbin/php-fpm8.2", "php-fpm: master process", false, Language::Other},
        {"/usr/bin/python3-config", "python3-config", false, Language::Other},
        {"/usr/bin/node", "node", true, Language::Other},
        {"/usr/bin/busybox", "sh", true, Language::Shell},
        {"/usr/bin/busybox", "/bin/ash", true, Language::Shell},
        {"/usr/bin/busybox", "httpd", false, Language::Other},
        {"/usr/sbin/nginx", "nginx", false, Language::Other},
        {"/usr/sbin/sshd", "sh", false, Language::Other},
        {"/usr/bin/shellcheck", "shellcheck", false, Language::Other},
    };
    for (const Case &c : cases) {
        Language language = Language::Other;
        EXPECT_EQ(InterpreterNamed(c.exe, c.argv0, &language), c.interpreter) << c.exe;
        EXPECT_EQ(language, c.language) << c.exe;
    }
}

// A code-loading variable is matched by its name, or with a version after
// it as Lua reads them, and never by a longer name.
TEST(Interpreters, CodeVariablesByName)
{
    auto value_of = [](const std::string &entry, const char *name) {
        for (const CodeVariable &variable : CodeVariables()) {
            std::string value;
            if (std::string(variable.name) == name && NamesVariable(entry, variable, &value))
                return value;
        }
        return std::string("-");
    };
    EXPECT_EQ(value_of("PYTHONPATH=/srv/lib", "PYTHONPATH"), "/srv/lib");
    EXPECT_EQ(value_of("LUA_PATH_5_4=/x/?.lua", "LUA_PATH"), "/x/?.lua");
    EXPECT_EQ(value_of("PYTHONPATHS=/srv/lib", "PYTHONPATH"), "-");
    EXPECT_EQ(value_of("LUA_PATH_X=/x", "LUA_PATH"), "-");
    EXPECT_EQ(value_of("BASH_ENV", "BASH_ENV"), "-");
}

} // namespace
