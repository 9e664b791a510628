// What a relaunched process runs with besides its command line: each
// attribute set on a real process, compared before and after a restart,
// and a caller that could not give one back refusing before it stops
// anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "attributes.h"
#include "fixture_process.h"
#include "proc.h"
#include "restart_manager.h"
#include "run_binary.h"

namespace {

using Snapshot = std::map<std::string, std::string>;

std::string
Hex(uint64_t value)
{
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(value));
    return text.data();
}

// The facts of the process as /proc and the system calls show them.
Snapshot
TakeSnapshot(pid_t pid)
{
    Snapshot snapshot;
    std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::string text;
    if (ReadFile(dir + "status", &text)) {
        for (const std::string &line : Split(text, '\n')) {
            size_t colon = line.find(':');
            static const char *const keys[] = {"Uid",    "NoNewPrivs",       "Seccomp", "CapInh",
                                               "CapPrm", "CapEff",           "CapBnd",  "CapAmb",
                                               "SigIgn", "Cpus_allowed_list"};
            for (const char *key : keys)
                if (colon != std::string::npos && line.substr(0, colon) == key)
                    snapshot[key] = line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    std::array<struct rlimit, RLIM_NLIMITS> limits{};
    if (ReadFile(dir + "limits", &text) && ParseLimits(text, &limits)) {
        snapshot["limits"] = text;
        snapshot["nofile"] = std::to_string(limits[RLIMIT_NOFILE].rlim_cur) + " " +
                             std::to_string(limits[RLIMIT_NOFILE].rlim_max);
    }
    pid_t tid = 0;
    int nice = 0;
    if (ReadFile(dir + "stat", &text) && ParseStatNice(text, &tid, &nice))
        snapshot["nice"] = std::to_string(nice);
    struct sched_param param = {};
    if (sched_getparam(pid, &param) == 0)
        snapshot["scheduling"] =
            std::to_string(sched_getscheduler(pid)) + " " + std::to_string(param.sched_priority);
    snapshot["ioprio"] = std::to_string(syscall(SYS_ioprio_get, 1, pid));
    if (ReadFile(dir + "personality", &text))
        snapshot["personality"] = text;
    if (ReadFile(dir + "oom_score_adj", &text))
        snapshot["oom_score_adj"] = text;
    if (ReadFile(dir + "cgroup", &text))
        snapshot["cgroup"] = text;
    return snapshot;
}

// Why a case cannot run with the test's own rights, or null.
const char *
Lacks(std::initializer_list<int> capabilities)
{
    std::string status;
    StatusFacts facts;
    if (!ReadFile("/proc/self/status", &status) || !ParseStatusFacts(status, &facts))
        return "cannot read its own capabilities";
    for (int capability : capabilities)
        if ((facts.cap_effective >> capability & 1) == 0)
            return "the test lacks a capability it needs";
    return nullptr;
}

std::vector<std::string>
Join(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::string>
WithPid(std::vector<std::string> args, pid_t pid)
{
    for (std::string &arg : args)
        if (arg == "PID")
            arg = std::to_string(pid);
    return args;
}

// The cgroup2 mount, and the v1 pids hierarchy when the system is hybrid:
// one that takes any process without settings of its own.
std::vector<MountLine>
CgroupMounts()
{
    std::string text;
    std::vector<MountLine> found;
    if (!ReadFile("/proc/self/mountinfo", &text))
        return found;
    for (const std::string &line : Split(text, '\n')) {
        MountLine mount;
        if (ParseMountLine(line, &mount) && mount.root == "/" &&
            (mount.type == "cgroup2" ||
             (mount.type == "cgroup" &&
              ("," + mount.options + ",").find(",pids,") != std::string::npos)))
            found.push_back(mount);
    }
    return found;
}

// Where memory limits are set: v1's own hierarchy when the system is
// hybrid, else cgroup2 where its root hands the controller down.
struct MemoryHierarchy {
    std::string mount_point;
    const char *limit_file = "";
};

bool
FindMemoryHierarchy(MemoryHierarchy *memory)
{
    std::string text, controllers;
    if (!ReadFile("/proc/self/mountinfo", &text))
        return false;
    for (const std::string &line : Split(text, '\n')) {
        MountLine mount;
        if (!ParseMountLine(line, &mount) || mount.root != "/")
            continue;
        if (mount.type == "cgroup" &&
            ("," + mount.options + ",").find(",memory,") != std::string::npos) {
            *memory = {mount.mount_point, "memory.limit_in_bytes"};
            return true;
        }
        if (mount.type == "cgroup2" &&
            ReadFile(mount.mount_point + "/cgroup.subtree_control", &controllers) &&
            (" " + controllers).find(" memory") != std::string::npos)
            *memory = {mount.mount_point, "memory.max"};
    }
    return !memory->mount_point.empty();
}

bool
WriteTo(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// A cgroup given to a user, as a delegation does: its directory and the
// file that moves processes into it.
bool
Delegate(const std::string &cgroup, uid_t user)
{
    return chown(cgroup.c_str(), user, user) == 0 &&
           chown((cgroup + "/cgroup.procs").c_str(), user, user) == 0;
}

TEST(AttributeText, StatusFacts)
{
    const std::string full = "Name:\tapp\nSigIgn:\t0000000000001001\nCapInh:\t0000000000000400\n"
                             "CapPrm:\t0000000000000400\nCapEff:\t0000000000000000\n"
                             "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000400\n"
                             "NoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t1\n";
    StatusFacts facts;
    ASSERT_TRUE(ParseStatusFacts(full, &facts));
    EXPECT_EQ(facts.ignored_signals, 0x1001u);
    EXPECT_EQ(facts.cap_inheritable, 0x400u);
    EXPECT_EQ(facts.cap_permitted, 0x400u);
    EXPECT_EQ(facts.cap_effective, 0u);
    EXPECT_EQ(facts.cap_bounding, 0x1ffffffffffu);
    EXPECT_EQ(facts.cap_ambient, 0x400u);
    EXPECT_TRUE(facts.no_new_privs);
    EXPECT_EQ(facts.seccomp, 2);
    // A kernel without one of the lines, or a line that is not hex.
    for (const std::string &broken :
         {full.substr(0, full.find("CapAmb")) + "NoNewPrivs:\t0\nSeccomp:\t0\n",
          "SigIgn:\tzz\n" + full.substr(full.find("CapInh"))}) {
        StatusFacts none;
        EXPECT_FALSE(ParseStatusFacts(broken, &none)) << broken;
    }
}

TEST(AttributeText, Limits)
{
    std::string text;
    ASSERT_TRUE(ReadFile("/proc/self/limits", &text));
    std::array<struct rlimit, RLIM_NLIMITS> parsed{};
    ASSERT_TRUE(ParseLimits(text, &parsed));
    for (size_t r = 0; r < parsed.size(); r++) {
        struct rlimit own;
        ASSERT_EQ(getrlimit(static_cast<int>(r), &own), 0);
        EXPECT_EQ(parsed[r].rlim_cur, own.rlim_cur) << r;
        EXPECT_EQ(parsed[r].rlim_max, own.rlim_max) << r;
    }
    std::string cut = text.substr(0, text.find("Max realtime timeout"));
    EXPECT_FALSE(ParseLimits(cut, &parsed)) << "every limit must be there";
}

TEST(AttributeText, CgroupLinesFindTheirDirectories)
{
    std::vector<MountLine> mounts;
    for (const char *line :
         {"32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755",
          "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct",
          "41 32 0:38 / /sys/fs/cgroup/systemd rw shared:9 - cgroup cgroup rw,name=systemd",
          "42 32 0:39 /ns /sys/fs/cgroup/un\\040ified rw - cgroup2 cgroup2 rw"}) {
        MountLine mount;
        ASSERT_TRUE(ParseMountLine(line, &mount)) << line;
        mounts.push_back(mount);
    }
    EXPECT_EQ(mounts[3].mount_point, "/sys/fs/cgroup/un ified");
    EXPECT_EQ(mounts[2].options, "rw,name=systemd");
    struct Case {
        const char *line;
        bool parses;
        const char *directory;
    };
    const Case cases[] = {
        {"0::/ns/app.slice/a:b", true, "/sys/fs/cgroup/un ified/app.slice/a:b"},
        {"0::/ns", true, "/sys/fs/cgroup/un ified"},
        {"0::/nsx/app", true, ""}, // outside the mount's root
        {"0::/other", true, ""},
        {"2:cpuacct,cpu:/batch", true, "/sys/fs/cgroup/cpu,cpuacct/batch"},
        {"1:name=systemd:/user.slice", true, "/sys/fs/cgroup/systemd/user.slice"},
        {"4:memory:/x", true, ""}, // not mounted
        {"5::/x", true, ""},       // a v1 line without controllers
        {"x:cpu:/a", false, ""},
        {"0::relative", false, ""},
        {"0::/../sibling", false, ""},
        {"0::/ns/..", false, ""},
        {"0::/ns/..x", true, "/sys/fs/cgroup/un ified/..x"},
        {"0:/", false, ""},
    };
    for (const Case &c : cases) {
        CgroupLine cgroup;
        ASSERT_EQ(ParseCgroupLine(c.line, &cgroup), c.parses) << c.line;
        if (c.parses) {
            EXPECT_EQ(CgroupDirectory(cgroup, mounts), c.directory) << c.line;
        }
    }
}

TEST(AttributeText, StatNice)
{
    struct Case {
        const char *line;
        bool parses;
        pid_t tid;
        int nice;
    };
    const Case cases[] = {
        {"42 (a) b) c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 30 10 1 0 99 0", true, 42, 10},
        {"7 (app) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 39 -19 1 0 5 0", true, 7, -19},
        {"7 (app) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 39", false, 0, 0},
        {"x (app) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 39 -19 1", false, 0, 0},
        {"7 (app)", false, 0, 0},
    };
    for (const Case &c : cases) {
        pid_t tid = 0;
        int nice = 0;
        ASSERT_EQ(ParseStatNice(c.line, &tid, &nice), c.parses) << c.line;
        if (c.parses) {
            EXPECT_EQ(tid, c.tid);
            EXPECT_EQ(nice, c.nice);
        }
    }
}

class Attributes_ : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        LayerLimits().shutdown_ms = 10000;
        LayerLimits().settle_ms = 100;
    }

    // The fixture, with every signal at its default whatever the test runs
    // with, started through a wrapper that execs it, then changed by a
    // command given its PID.
    pid_t Start(const std::vector<std::string> &wrapper, const std::vector<std::string> &setup)
    {
        FixtureOptions options;
        options.executable = "/usr/bin/env";
        options.args = Join({"--default-signal"}, wrapper);
        options.args.push_back(app);
        options.args.push_back(marker);
        options.cwd = dir;
        pid_t pid = StartFixture(options).pid;
        EXPECT_GT(pid, 0);
        if (pid > 0 && !setup.empty()) {
            std::vector<std::string> args = WithPid(setup, pid);
            BinaryRun run = RunBinary(args[0], {args.begin() + 1, args.end()});
            EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
        }
        return pid;
    }

    // The one process with the marker other than the old one.
    pid_t Successor(pid_t old)
    {
        std::vector<pid_t> now;
        EXPECT_TRUE(WaitUntil([&] {
            now = FindByMarker(marker);
            return now.size() == 1 && now[0] != old;
        }));
        return now.size() == 1 && now[0] != old ? now[0] : -1;
    }
};

// Each attribute is set on its own, and every attribute must come back,
// not only the one that was set.
TEST_F(Attributes_, EachComesBackAsItWas)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    const std::vector<std::string> ambient = {"--inh-caps", "+net_bind_service", "--ambient-caps",
                                              "+net_bind_service"};
    struct Case {
        const char *name;
        std::vector<std::string> wrapper;
        std::vector<std::string> setup;
        const char *key;
        std::string expected;
        const char *skip; // why it cannot run here, or null
    };
    const char *need_nice = Lacks({CAP_SYS_NICE});
    const char *need_setpcap = Lacks({CAP_SETPCAP});
    const char *need_nobody = Lacks({CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_NET_BIND_SERVICE});
    const Case cases[] = {
        {"limits",
         {},
         {"/usr/bin/prlimit", "--pid", "PID", "--nofile=1000:2000"},
         "nofile",
         "1000 2000",
         nullptr},
        // Too low to place the streams: applied last.
        {"few descriptors",
         {},
         {"/usr/bin/prlimit", "--pid", "PID", "--nofile=4:2000"},
         "nofile",
         "4 2000",
         nullptr},
        {"nice", {}, {"/usr/bin/renice", "-n", "7", "-p", "PID"}, "nice", "7", nullptr},
        {"batch", {}, {"/usr/bin/chrt", "--batch", "-p", "0", "PID"}, "scheduling", "3 0", nullptr},
        {"reset on fork",
         {},
         {"/usr/bin/chrt", "--reset-on-fork", "--batch", "-p", "0", "PID"},
         "scheduling",
         std::to_string(SCHED_RESET_ON_FORK | SCHED_BATCH) + " 0",
         nullptr},
        {"real time",
         {},
         {"/usr/bin/chrt", "--rr", "-p", "5", "PID"},
         "scheduling",
         "2 5",
         need_nice},
        {"affinity",
         {},
         {"/usr/bin/taskset", "-p", "-c", "1", "PID"},
         "Cpus_allowed_list",
         "1",
         CPU_ISSET(1, &own) ? nullptr : "needs CPU 1"},
        {"ioprio",
         {},
         {"/usr/bin/ionice", "-c", "2", "-n", "6", "-p", "PID"},
         "ioprio",
         std::to_string(2 << 13 | 6),
         nullptr},
        {"idle io",
         {},
         {"/usr/bin/ionice", "-c", "3", "-p", "PID"},
         "ioprio",
         std::to_string(3 << 13 | 7),
         nullptr},
        {"oom_score_adj",
         {},
         {"/usr/bin/choom", "-n", "300", "-p", "PID"},
         "oom_score_adj",
         "300\n",
         nullptr},
        {"no_new_privs", {"/usr/bin/setpriv", "--no-new-privs"}, {}, "NoNewPrivs", "1", nullptr},
        {"bounding set",
         {"/usr/bin/setpriv", "--bounding-set", "-all"},
         {},
         "CapBnd",
         Hex(0),
         need_setpcap},
        {"nohup", {"/usr/bin/nohup"}, {}, "SigIgn", Hex(1u << (SIGHUP - 1)), nullptr},
        {"no address randomization",
         {"/usr/bin/setarch", "-R"},
         {},
         "personality",
         "00040000\n",
         nullptr},
        {"ambient",
         Join(as_nobody, ambient),
         {},
         "CapAmb",
         Hex(1u << CAP_NET_BIND_SERVICE),
         need_nobody},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.skip != nullptr) {
            std::printf("  %s: skipped, %s\n", c.name, c.skip);
            continue;
        }
        pid_t old = Start(c.wrapper, c.setup);
        ASSERT_GT(old, 0);
        Snapshot before = TakeSnapshot(old);
        EXPECT_EQ(before[c.key], c.expected) << "the set-up took";
        EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_SUCCESS));
        pid_t fresh = Successor(old);
        ASSERT_GT(fresh, 0);
        EXPECT_EQ(TakeSnapshot(fresh), before);
        KillMarker(marker);
    }
}

// The caller's ignored SIGTERM and the tool's own ignored SIGPIPE stay
// with the tool; the process's own ignored SIGHUP comes back.
TEST_F(Attributes_, IgnoredSignalsAreTheProcesssOwn)
{
    pid_t old = Start({"/usr/bin/nohup"}, {});
    ASSERT_GT(old, 0);
    Snapshot before = TakeSnapshot(old);
    ASSERT_EQ(before["SigIgn"], Hex(uint64_t{1} << (SIGHUP - 1)));

    std::string pid_text = std::to_string(old);
    BinaryRun run = RunBinary("/bin/bash", {"-c", "trap '' TERM; exec \"$0\" QUIET \"$1\"",
                                            CYCLEWRIGHT_BINARY, pid_text});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    pid_t second = Successor(old);
    ASSERT_GT(second, 0);
    EXPECT_EQ(TakeSnapshot(second)["SigIgn"], before["SigIgn"]);

    // With SIGTERM ignored this would wait out the whole shutdown limit and
    // fail.
    EXPECT_EQ(RestartByPid(second), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t third = Successor(second);
    ASSERT_GT(third, 0);
    EXPECT_EQ(TakeSnapshot(third)["SigIgn"], before["SigIgn"]);
    // As nohup meant: a later hang-up leaves it running.
    ASSERT_EQ(kill(third, SIGHUP), 0);
    EXPECT_FALSE(WaitUntil([&] { return !IsRunning(third); }, 500));
}

// A caller that could not give back what the process had refuses before
// it stops anything; one with nothing to change restarts it.
TEST_F(Attributes_, UnprivilegedCallerNeverHalfApplies)
{
    if (const char *lacks = Lacks({CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_NET_BIND_SERVICE}))
        GTEST_SKIP() << lacks;
    std::string tool = ToolForNobody(dir);
    const std::vector<std::string> ambient = {"--inh-caps", "+net_bind_service", "--ambient-caps",
                                              "+net_bind_service"};
    struct Case {
        const char *name;
        std::vector<std::string> fixture; // wrapper, run as root
        std::vector<std::string> caller;  // before the tool, ending in one that makes it nobody
        bool restarts;
    };
    const Case cases[] = {
        {"nothing to change", as_nobody, as_nobody, true},
        // Its own, which nobody could not give a process of its own.
        {"the caller's ambient capabilities", as_nobody, Join(as_nobody, ambient), true},
        {"a limit above the caller's", as_nobody,
         Join({"/usr/bin/prlimit", "--nofile=64:64", "--"}, as_nobody), false},
        {"a lower nice", as_nobody, Join({"/usr/bin/nice", "-n", "5"}, as_nobody), false},
        {"leaving SCHED_IDLE", as_nobody, Join({"/usr/bin/chrt", "--idle", "0"}, as_nobody), false},
        {"a lower oom_score_adj", as_nobody, Join({"/usr/bin/choom", "-n", "500", "--"}, as_nobody),
         false},
        {"a bounding set to drop", Join(as_nobody, {"--bounding-set", "-all"}), as_nobody, false},
        {"ambient capabilities", Join(as_nobody, ambient), as_nobody, false},
        {"no_new_privs it did not have", as_nobody,
         Join({"/usr/bin/setpriv", "--no-new-privs"}, as_nobody), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t old = Start(c.fixture, {});
        ASSERT_GT(old, 0);
        Snapshot before = TakeSnapshot(old);
        ASSERT_EQ(before["Uid"].substr(0, 5), "65534");
        std::string pid_text = std::to_string(old);
        std::vector<std::string> command = Join(c.caller, {tool, pid_text});
        BinaryRun run = RunBinary(command[0], {command.begin() + 1, command.end()});
        if (c.restarts) {
            EXPECT_EQ(run.status, 0) << run.out;
            pid_t fresh = Successor(old);
            ASSERT_GT(fresh, 0);
            EXPECT_EQ(TakeSnapshot(fresh), before);
        } else {
            EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
            EXPECT_EQ(run.status, 255);
            EXPECT_TRUE(IsRunning(old));
            EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
            EXPECT_EQ(TakeSnapshot(old), before);
        }
        KillMarker(marker);
    }
}

// An allow-all filter: its presence alone is what cannot be copied.
void
InstallSeccompFilter()
{
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog program = {1, &allow};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
        _exit(1);
}

// What no caller can give back is refused, with nothing touched: a seccomp
// filter (it cannot be read back) and SCHED_DEADLINE (a child may not
// inherit it).
TEST_F(Attributes_, WhatCannotBeCopiedIsRefused)
{
    std::string online;
    ASSERT_TRUE(ReadFile("/sys/devices/system/cpu/online", &online));
    online.erase(online.find_last_not_of('\n') + 1);
    std::vector<std::string> deadline = {
        "/bin/sh", "-c",
        "taskset -p -c " + online +
            " $0 >/dev/null && chrt --deadline --sched-runtime 1000000 "
            "--sched-deadline 10000000 --sched-period 10000000 -p 0 $0",
        "PID"};
    struct Case {
        const char *name;
        bool filtered; // started from a child that installed a filter
        std::vector<std::string> setup;
    };
    const Case cases[] = {
        {"seccomp filter", true, {}},
        {"SCHED_DEADLINE", false, deadline},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::array<int, 2> report{};
        ASSERT_EQ(pipe(report.data()), 0);
        pid_t starter = fork();
        if (starter == 0) {
            close(report[0]);
            if (c.filtered)
                InstallSeccompFilter();
            pid_t pid = Start({}, {});
            _exit(write(report[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
        }
        close(report[1]);
        pid_t pid = -1;
        ASSERT_EQ(read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        close(report[0]);
        ASSERT_EQ(WaitBinary(starter), 0);
        ASSERT_GT(pid, 0);
        std::vector<std::string> args = WithPid(c.setup, pid);
        if (!args.empty() && RunBinary(args[0], {args.begin() + 1, args.end()}).status != 0) {
            std::printf("  %s: skipped, cannot be set here\n", c.name);
            KillMarker(marker);
            continue;
        }
        Snapshot before = TakeSnapshot(pid);
        std::string pid_text = std::to_string(pid);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
        EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
        EXPECT_EQ(TakeSnapshot(pid), before);
        KillMarker(marker);
    }
}

// Each cgroup the process was moved to comes back; nobody cannot move one
// into a cgroup only root may write, so that is refused.
TEST_F(Attributes_, CgroupsAreJoinedAgain)
{
    if (const char *lacks = Lacks({CAP_SETUID, CAP_SETGID, CAP_SYS_ADMIN}))
        GTEST_SKIP() << lacks;
    std::vector<std::string> made;
    for (const MountLine &mount : CgroupMounts()) {
        std::string path = mount.mount_point + "/" + marker;
        if (mkdir(path.c_str(), 0755) == 0)
            made.push_back(path);
    }
    if (made.empty())
        GTEST_SKIP() << "no cgroup hierarchy is writable here";
    std::string moves;
    for (const std::string &path : made)
        moves += "echo $0 > '" + path + "/cgroup.procs' && ";
    std::vector<std::string> move = {"/bin/sh", "-c", moves + "true", "PID"};

    pid_t old = Start({}, move);
    ASSERT_GT(old, 0);
    Snapshot before = TakeSnapshot(old);
    for (const std::string &path : made)
        EXPECT_NE(before["cgroup"].find(":/" + marker + "\n"), std::string::npos) << path;
    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t fresh = Successor(old);
    ASSERT_GT(fresh, 0);
    EXPECT_EQ(TakeSnapshot(fresh), before);
    KillMarker(marker);

    pid_t nobodys = Start(as_nobody, move);
    ASSERT_GT(nobodys, 0);
    std::string pid_text = std::to_string(nobodys);
    BinaryRun run = RunBinary(as_nobody[0], Join({as_nobody.begin() + 1, as_nobody.end()},
                                                 {ToolForNobody(dir), pid_text}));
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{nobodys});
    KillMarker(marker);
    for (const std::string &path : made)
        EXPECT_TRUE(WaitUntil([&] { return rmdir(path.c_str()) == 0; })) << path;
}

// A cgroup that its manager removes the moment it is empty (the scope of a
// login or of a command) is held through the stop, so the relaunch comes
// back in it rather than in the caller's, where it would end with the
// caller.
TEST_F(Attributes_, CgroupEmptiedByTheStopIsStillThereForTheRelaunch)
{
    if (const char *lacks = Lacks({CAP_SYS_ADMIN}))
        GTEST_SKIP() << lacks;
    MemoryHierarchy memory;
    if (!FindMemoryHierarchy(&memory))
        GTEST_SKIP() << "no memory controller here";
    std::string scope = memory.mount_point + "/" + marker;
    ASSERT_EQ(mkdir(scope.c_str(), 0755), 0) << scope;
    std::atomic<bool> done(false), removed(false);
    [&] {
        pid_t old = Start({}, {"/bin/sh", "-c", "echo $0 > '" + scope + "/cgroup.procs'", "PID"});
        ASSERT_GT(old, 0);
        ASSERT_NE(TakeSnapshot(old)["cgroup"].find(":/" + marker + "\n"), std::string::npos);
        std::thread manager([&] {
            while (!done && !removed) {
                removed = rmdir(scope.c_str()) == 0;
                usleep(200);
            }
        });
        DWORD result = RestartByPid(old);
        pid_t fresh = Successor(old);
        done = true;
        manager.join();
        EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_FALSE(removed);
        ASSERT_GT(fresh, 0);
        EXPECT_NE(TakeSnapshot(fresh)["cgroup"].find(":/" + marker + "\n"), std::string::npos);
    }();
    KillMarker(marker);
    EXPECT_TRUE(WaitUntil([&] { return rmdir(scope.c_str()) == 0 || errno == ENOENT; }));
}

// A cgroup its user may remove once the stop has emptied it (her own, or
// one delegated to her) is not empty: the relaunch, prepared before the
// signal, already sits in it, so it cannot be removed, and the process
// comes back in it, under the limit above it that its user could not lift.
TEST_F(Attributes_, CgroupItsUserWouldRemoveIsHeldByThePreparedRelaunch)
{
    if (const char *lacks = Lacks({CAP_SETUID, CAP_SETGID, CAP_SYS_ADMIN, CAP_CHOWN}))
        GTEST_SKIP() << lacks;
    MemoryHierarchy memory;
    if (!FindMemoryHierarchy(&memory))
        GTEST_SKIP() << "no memory controller here";
    struct Case {
        const char *name;
        uid_t limited_owner; // of the cgroup with the limit: 0, or delegated to a user
        uid_t leaf_owner;    // of the one below it, where the process (nobody's) runs
    };
    const uid_t other = 4242;
    const Case cases[] = {
        {"delegated to its user", nobody, nobody},
        {"root's own", 0, 0},
        {"delegated to another user", other, other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string limited = memory.mount_point + "/" + marker;
        std::string leaf = limited + "/leaf";
        int removal = 0;
        // Whoever may remove it: a non-empty cgroup is refused to anyone.
        auto remove = [&] { removal = rmdir(leaf.c_str()) == 0 ? 0 : errno; };
        [&] {
            ASSERT_EQ(mkdir(limited.c_str(), 0755), 0) << limited;
            ASSERT_TRUE(WriteTo(limited + "/" + memory.limit_file, "52428800"));
            ASSERT_EQ(mkdir(leaf.c_str(), 0755), 0);
            ASSERT_TRUE(Delegate(limited, c.limited_owner) && Delegate(leaf, c.leaf_owner));
            pid_t old =
                Start(as_nobody, {"/bin/sh", "-c", "echo $0 > '" + leaf + "/cgroup.procs'", "PID"});
            ASSERT_GT(old, 0);
            EXPECT_EQ(RestartByPid(old, remove), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(removal, EBUSY);
            pid_t fresh = Successor(old);
            ASSERT_GT(fresh, 0);
            EXPECT_NE(TakeSnapshot(fresh)["cgroup"].find(":/" + marker + "/leaf\n"),
                      std::string::npos);
        }();
        KillMarker(marker);
        for (const std::string &cgroup : {leaf, limited})
            EXPECT_TRUE(WaitUntil([&] { return rmdir(cgroup.c_str()) == 0 || errno == ENOENT; }))
                << cgroup;
    }
}

} // namespace
