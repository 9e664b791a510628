// Services restarted through a real systemd in a container: each case runs
// the tool inside, then checks that the unit is active with a new
// invocation and a new main process, and that it serves again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <utility>

#include "rig.h"

namespace {

Rig rig; // one container for every case, booted in main

const char tool[] = "/usr/local/bin/cyclewright";
const char short_limit_tool[] = "/usr/local/bin/short-limit-cyclewright";
const char unit_calls[] = "/usr/local/bin/unit-calls";
const char libsystemd[] = "/usr/lib/x86_64-linux-gnu/libsystemd.so.0";

// Every unit the cases use, written once before the first case. Only the
// start-limit case keeps the default start rate limit: the others restart
// their unit more often than it allows.
struct UnitFile {
    const char *path;
    const char *text;
};
const UnitFile unit_files[] = {
    {"/etc/systemd/system/simple.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-simple serve 8001\n"},
    {"/etc/systemd/system/always.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nRestart=always\n"
     "ExecStart=/usr/local/bin/h-always serve 8002 /run/always.count\n"},
    {"/etc/systemd/system/forking.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nType=forking\nPIDFile=/run/forking.pid\n"
     "ExecStart=/usr/local/bin/h-forking fork /run/forking.pid 8003\n"},
    {"/etc/systemd/system/echo.socket", "[Socket]\nListenStream=127.0.0.1:8004\n"},
    {"/etc/systemd/system/echo.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-socket socket\n"},
    {"/etc/systemd/system/tpl@.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-template serve %i\n"},
    {"/etc/systemd/system/mixed.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-mixed serve 8006\n"},
    {"/etc/systemd/system/two-a.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-two serve 8008\n"},
    {"/etc/systemd/system/two-b.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-two serve 8009\n"},
    {"/etc/systemd/system/refuse.service",
     "[Unit]\nStartLimitIntervalSec=0\nRefuseManualStop=yes\n"
     "[Service]\nExecStart=/usr/local/bin/h-refuse serve 8010\n"},
    // The tool inside the very unit it is asked to restart.
    {"/etc/systemd/system/holder.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\n"
     "ExecStart=/bin/sh -c 'echo invocation $$INVOCATION_ID >/run/holder.out; "
     "/usr/local/bin/h-holder serve 8011 & /usr/local/bin/cyclewright $$! >>/run/holder.out "
     "2>&1; echo status $$? >>/run/holder.out; wait'\n"},
    {"/etc/systemd/system/fails.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\n"
     "ExecStart=/bin/sh -c 'test ! -e /run/fails.flag && exec /usr/local/bin/h-fails serve "
     "8012'\n"},
    // Enabled: a unit nothing refers to is unloaded once stopped, and its
    // start count with it.
    {"/etc/systemd/system/limit.service", "[Unit]\nStartLimitIntervalSec=1h\nStartLimitBurst=1\n"
                                          "[Service]\nExecStart=/usr/local/bin/h-limit serve 8013\n"
                                          "[Install]\nWantedBy=multi-user.target\n"},
    {"/etc/systemd/system/roll-a.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-roll serve 8014\n"},
    {"/etc/systemd/system/roll-b.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nTimeoutStopSec=4s\n"
     "ExecStart=/usr/local/bin/h-roll stubborn 8015\n"},
    {"/etc/systemd/system/slow.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nTimeoutStopSec=3s\n"
     "ExecStart=/usr/local/bin/h-slow stubborn 8021\n"},
    {"/etc/systemd/system/dep-a.service",
     "[Unit]\nStartLimitIntervalSec=0\nRequires=dep-b.service\nAfter=dep-b.service\n"
     "[Service]\nExecStart=/usr/local/bin/h-dep serve 8019\n"},
    {"/etc/systemd/system/dep-b.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-dep serve 8020\n"},
    {"/etc/systemd/system/acc.socket", "[Socket]\nListenStream=127.0.0.1:8022\nAccept=yes\n"},
    {"/etc/systemd/system/acc@.service",
     "[Service]\nStandardInput=socket\nExecStart=/usr/local/bin/h-acc idle\n"},
    // Its process moves itself into a cgroup of its own below the unit's.
    {"/etc/systemd/system/deleg.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nDelegate=yes\n"
     "ExecStart=/bin/sh -c 'for t in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified "
     "/sys/fs/cgroup; do d=$$t/system.slice/deleg.service; [ -d $$d ] || continue; "
     "mkdir -p $$d/sub && echo $$$$ >$$d/sub/cgroup.procs; done; "
     "exec /usr/local/bin/h-deleg serve 8023'\n"},
    {"/etc/systemd/system/notify.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nType=notify\n"
     "ExecStart=/usr/local/bin/h-notify notify 8024\n"},
    // 300 ms of start-up work before it listens, and only while the flag is
    // there.
    {"/etc/systemd/system/late.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\n"
     "ExecStart=/usr/local/bin/h-late late 300 8036 /run/late.flag\n"},
    // Once the flag is there, each copy crashes soon after its start and its
    // manager starts another: a loop that is active for most of the time.
    {"/etc/systemd/system/loop.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nRestart=always\nRestartSec=100ms\n"
     "ExecStart=/bin/sh -c 'test -e /run/loop.flag && { sleep 0.3; exit 1; }; "
     "exec /usr/local/bin/h-loop serve 8025'\n"},
    {"/etc/systemd/system/nginx.service.d/rate.conf", "[Unit]\nStartLimitIntervalSec=0\n"},
    {"/etc/systemd/system/ssh.service.d/rate.conf", "[Unit]\nStartLimitIntervalSec=0\n"},
    {"/etc/systemd/system/cron.service.d/rate.conf", "[Unit]\nStartLimitIntervalSec=0\n"},
    // Read by cron when it starts: a job that runs on.
    {"/etc/cron.d/sleeper", "* * * * * root /bin/sleep 100000\n"},
    // A line a second into its log stream, which journald keeps in its file
    // descriptor store.
    {"/etc/systemd/system/ticker.service",
     "[Service]\nExecStart=/bin/sh -c 'i=0; while :; do i=$$((i+1)); echo tick $$i; sleep 1; "
     "done'\n"},
    // Its child outlives each stop, by the unit's own design.
    {"/etc/systemd/system/keep.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nKillMode=process\n"
     "ExecStart=/bin/sh -c '/usr/local/bin/h-left idle </dev/null & "
     "exec /usr/local/bin/h-keep serve 8030'\n"},
    {"/etc/systemd/system/dx.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-dx serve 8031\n"},
    {"/etc/systemd/system/bound.service",
     "[Unit]\nStartLimitIntervalSec=0\nBindsTo=dx.service\nAfter=dx.service\n"
     "[Service]\nExecStart=/usr/local/bin/h-bound serve 8032\n"},
    {"/etc/systemd/system/part.service",
     "[Unit]\nStartLimitIntervalSec=0\nPartOf=dx.service\nAfter=dx.service\n"
     "[Service]\nExecStart=/usr/local/bin/h-part serve 8033\n"},
    // Each in a mount namespace of its own, as their options make it.
    {"/etc/systemd/system/ptmp.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nPrivateTmp=yes\n"
     "ExecStart=/usr/local/bin/h-ptmp serve 8037\n"},
    {"/etc/systemd/system/strict.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nProtectSystem=strict\n"
     "ExecStart=/usr/local/bin/h-strict serve 8038\n"},
    // Two instances of one unit; only the second has a /tmp of its own.
    {"/etc/systemd/system/pair@.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-pair serve %i\n"},
    {"/etc/systemd/system/pair@8040.service.d/private.conf", "[Service]\nPrivateTmp=yes\n"},
    {"/home/alice/.config/systemd/user/own.service",
     "[Unit]\nStartLimitIntervalSec=0\n[Service]\nExecStart=/usr/local/bin/h-user serve 8016\n"},
};

// One copy of the helper per case, so that a path names one case's
// processes only.
const char *const helper_names[] = {
    "h-simple", "h-always", "h-forking",   "h-socket", "h-template", "h-mixed",  "h-two",
    "h-refuse", "h-holder", "h-fails",     "h-limit",  "h-roll",     "h-user",   "h-plain",
    "h-slow",   "h-dep",    "h-transient", "h-acc",    "h-deleg",    "h-notify", "h-loop",
    "h-keep",   "h-left",   "h-dx",        "h-bound",  "h-part",     "h-daemon", "h-filtered",
    "h-late",   "h-ptmp",   "h-strict",    "h-pair"};

bool
Install(std::string *why)
{
    if (!CopyIntoRig(rig, CYCLEWRIGHT_BINARY, tool) ||
        !CopyIntoRig(rig, CYCLEWRIGHT_SHORT_LIMIT_TOOL, short_limit_tool) ||
        !CopyIntoRig(rig, CYCLEWRIGHT_UNIT_CALLS, unit_calls)) {
        *why = "cannot copy the tool in";
        return false;
    }
    for (const char *name : helper_names) {
        if (!CopyIntoRig(rig, CYCLEWRIGHT_UNIT_HELPER, std::string("/usr/local/bin/") + name)) {
            *why = std::string("cannot copy ") + name + " in";
            return false;
        }
    }
    InRig(rig, "mkdir -p /etc/systemd/system/nginx.service.d /etc/systemd/system/ssh.service.d "
               "/etc/systemd/system/cron.service.d /etc/systemd/system/pair@8040.service.d "
               "/home/alice/.config/systemd/user");
    for (const UnitFile &file : unit_files) {
        if (!WriteInRig(rig, file.path, file.text)) {
            *why = std::string("cannot write ") + file.path;
            return false;
        }
    }
    InRig(rig, "chown -R alice:alice /home/alice/.config && chmod 644 /etc/cron.d/sleeper");
    if (!Systemctl(rig, "daemon-reload") || !Systemctl(rig, "daemon-reload", true) ||
        !Systemctl(rig, "enable --quiet limit.service")) {
        *why = "daemon-reload failed";
        return false;
    }
    return true;
}

// The tool as a transient service, as root or as that user.
BinaryRun
RunTool(const std::vector<std::string> &args, const std::string &user = "",
        std::vector<std::string> options = {})
{
    if (!user.empty()) {
        std::string uid = user == "alice" ? "1000" : "1001";
        options.insert(options.end(),
                       {"-p", "User=" + user, "-E", "XDG_RUNTIME_DIR=/run/user/" + uid});
    }
    std::vector<std::string> command = {tool};
    command.insert(command.end(), args.begin(), args.end());
    return AsService(rig, options, command);
}

struct Snapshot {
    std::string active;
    std::string invocation;
    long main_pid = 0;
    std::string result;
    std::string restarts;
};

Snapshot
Snap(const Rig &in, const std::string &unit, bool user = false)
{
    std::map<std::string, std::string> properties = UnitProperties(in, unit, user);
    Snapshot snapshot;
    snapshot.active = properties["ActiveState"];
    snapshot.invocation = properties["InvocationID"];
    snapshot.main_pid = atol(properties["MainPID"].c_str());
    snapshot.result = properties["Result"];
    snapshot.restarts = properties["NRestarts"];
    return snapshot;
}

Snapshot
Snap(const std::string &unit, bool user = false)
{
    return Snap(rig, unit, user);
}

// Until the service on the port answers with that PID.
bool
ServedBy(int port, long pid)
{
    return WaitFor([&] { return Ask(rig, port) == std::to_string(pid); });
}

// Restarted: active, a new invocation, a new main process that serves.
void
ExpectRestarted(const std::string &unit, const Snapshot &before, int port, bool user = false)
{
    SCOPED_TRACE(unit);
    Snapshot after = Snap(unit, user);
    EXPECT_EQ(after.active, "active");
    EXPECT_FALSE(after.invocation.empty());
    EXPECT_NE(after.invocation, before.invocation);
    EXPECT_NE(after.main_pid, 0);
    EXPECT_NE(after.main_pid, before.main_pid);
    if (port > 0) {
        EXPECT_TRUE(ServedBy(port, after.main_pid));
    }
}

void
ExpectUntouched(const std::string &unit, const Snapshot &before, bool user = false)
{
    SCOPED_TRACE(unit);
    Snapshot after = Snap(unit, user);
    EXPECT_EQ(after.active, "active");
    EXPECT_EQ(after.invocation, before.invocation);
    EXPECT_EQ(after.main_pid, before.main_pid);
}

std::string
InRigOut(const Rig &in, const std::string &command)
{
    std::string out = InRig(in, command).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string
InRigOut(const std::string &command)
{
    return InRigOut(rig, command);
}

// A line in the system log before a run, through the same socket as the
// tool's, so that what the run logs comes after it. At LOG_ERR, so that it
// shows at every priority a case asks for.
std::string
LogMark()
{
    static int count = 0;
    std::string mark = "mark-" + std::to_string(++count);
    InRig(rig, "logger -p daemon.err -t cyclewright " + mark);
    return mark;
}

// Until the tool's log after the mark holds the text (the journal takes its
// lines a moment after they are sent); that part of the log.
std::string
LogHas(const std::string &mark, const std::string &text)
{
    std::string log;
    WaitFor([&] {
        log = InRigOut("journalctl -q -o cat -t cyclewright | sed -n '/^" + mark + "$/,$p'");
        return log.find(text) != std::string::npos;
    });
    return log;
}

// What the tool logged between two marks at that priority or above
// ("debug" for everything), once the journal has the second mark.
std::string
LogBetween(const std::string &from, const std::string &to, const std::string &priority)
{
    std::string log;
    WaitFor([&] {
        log = InRigOut("journalctl -q -o cat -t cyclewright -p " + priority + " | sed -n '/^" +
                       from + "$/,/^" + to + "$/p'");
        return log.find("\n" + to) != std::string::npos;
    });
    size_t first = log.find('\n'), last = log.rfind('\n');
    return first < last ? log.substr(first + 1, last - first) : "";
}

// The tool as a transient service, and how long the whole call took.
BinaryRun
TimedTool(const std::vector<std::string> &command, long *took_ms)
{
    auto start = std::chrono::steady_clock::now();
    BinaryRun run = AsService(rig, {}, command);
    *took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    return run;
}

// A login as root over ssh to the container's own loopback, with a
// terminal as an administrator has one, running that command line there;
// its output without the terminal's carriage returns.
BinaryRun
Ssh(const std::string &command_line)
{
    BinaryRun run = InRigArgs(rig, {"timeout", "60", "ssh", "-tt", "-o", "BatchMode=yes", "-o",
                                    "ConnectTimeout=5", "root@127.0.0.1", command_line});
    run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
    return run;
}

bool
Alive(const std::string &pid)
{
    return !pid.empty() && InRig(rig, "kill -0 " + pid).status == 0;
}

// Whether the process holds that file descriptor target ("socket:[N]").
bool
Holds(long pid, const std::string &target)
{
    return InRig(rig, "for f in /proc/" + std::to_string(pid) +
                          "/fd/*; do [ \"$(readlink $f)\" = '" + target +
                          "' ] && exit 0; done; exit 1")
               .status == 0;
}

// Whether the process holds a TCP socket that listens on the loopback port.
bool
ListensOn(long pid, int port)
{
    char local[16];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string inodes =
        "awk '$2 == \"" + std::string(local) + "\" && $4 == \"0A\" {print $10}' /proc/net/tcp";
    std::istringstream lines(InRigOut(inodes));
    for (std::string inode; lines >> inode;)
        if (Holds(pid, "socket:[" + inode + "]"))
            return true;
    return false;
}

class Units : public testing::Test {
protected:
    std::vector<std::pair<std::string, bool>> started; // unit, of alice's manager
    std::vector<std::string> binaries;                 // whose processes are killed after

    void Start(const std::string &unit, bool user = false)
    {
        started.emplace_back(unit, user);
        ASSERT_TRUE(Systemctl(rig, "start " + unit, user)) << unit;
    }

    // A plain process in a scope of its own, as a login session holds one;
    // its PID once it serves.
    long StartPlain(const std::string &binary, int port)
    {
        binaries.push_back(binary);
        InRig(rig, "setsid -f systemd-run --quiet --scope -- " + binary + " serve " +
                       std::to_string(port) + " </dev/null >/dev/null 2>&1");
        std::string pid;
        WaitFor([&] { return !(pid = Ask(rig, port)).empty(); });
        return atol(pid.c_str());
    }

    // A daemon started by hand inside the container, under the filters
    // every process there has: from a service, into a scope of its own,
    // its parent PID 1. Its PID once it serves.
    long StartDaemon(const std::string &binary, const std::string &mode, int port)
    {
        binaries.push_back(binary);
        std::string address = "/dev/tcp/127.0.0.1/" + std::to_string(port);
        AsService(rig, {},
                  {"/bin/bash", "-c",
                   "setsid -f systemd-run --quiet --scope -- " + binary + " " + mode + " " +
                       std::to_string(port) +
                       " </dev/null >/dev/null 2>&1; for i in $(seq 500); "
                       "do (exec 3<>" +
                       address + ") 2>/dev/null && exit 0; sleep 0.01; done; exit 1"});
        return atol(Ask(rig, port).c_str());
    }

    void TearDown() override
    {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            Systemctl(rig, "stop " + it->first, it->second);
            Systemctl(rig, "reset-failed " + it->first, it->second);
        }
        for (const std::string &binary : binaries)
            for (long pid : ProcessesRunning(rig, binary))
                InRig(rig, "kill -KILL " + std::to_string(pid));
    }
};

TEST_F(Units, SimpleUnitByPathByMainPidAndAfterItsBinaryWasReplaced)
{
    const std::string path = "/usr/local/bin/h-simple";
    struct Case {
        const char *name;
        bool by_pid;
        bool replace;
    };
    const Case cases[] = {{"by path", false, false},
                          {"by MainPID", true, false},
                          {"replaced binary, by path", false, true}};
    Start("simple.service");
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        Snapshot before = Snap("simple.service");
        ASSERT_TRUE(ServedBy(8001, before.main_pid));
        std::string inode;
        if (one.replace) {
            // A new file at the path, as an upgrade leaves it: new bytes, new inode.
            InRig(rig, "cp " + path + " " + path + ".new && printf x >>" + path + ".new && mv " +
                           path + ".new " + path);
            inode = InRigOut("stat -c %i " + path);
        }
        std::string target = one.by_pid ? std::to_string(before.main_pid) : path;
        BinaryRun run = RunTool({target});
        EXPECT_EQ(run.out, SucceededLine(target)) << run.err;
        EXPECT_EQ(run.status, 0);
        ExpectRestarted("simple.service", before, 8001);
        if (one.replace) {
            EXPECT_EQ(InRigOut("stat -L -c %i /proc/" +
                               std::to_string(Snap("simple.service").main_pid) + "/exe"),
                      inode);
        }
    }
}

TEST_F(Units, NginxByPathByMasterAndByWorker)
{
    const std::string nginx = "/usr/sbin/nginx";
    const std::string get = "GET / HTTP/1.0\\r\\n\\r\\n";
    Start("nginx.service");
    for (const char *how : {"path", "master", "worker"}) {
        SCOPED_TRACE(how);
        Snapshot before = Snap("nginx.service");
        std::vector<long> old_pids;
        ASSERT_TRUE(WaitFor([&] { return (old_pids = ProcessesRunning(rig, nginx)).size() > 1; }));
        long worker = old_pids[0] == before.main_pid ? old_pids[1] : old_pids[0];
        std::string target = how[0] == 'p'   ? nginx
                             : how[0] == 'm' ? std::to_string(before.main_pid)
                                             : std::to_string(worker);
        BinaryRun run = RunTool({target});
        EXPECT_EQ(run.out, SucceededLine(target)) << run.err;
        ExpectRestarted("nginx.service", before, 0);
        EXPECT_EQ(Ask(rig, 80, get).substr(0, 15), "HTTP/1.1 200 OK");
        std::vector<long> new_pids;
        EXPECT_TRUE(WaitFor([&] { return (new_pids = ProcessesRunning(rig, nginx)).size() > 1; }));
        for (long pid : new_pids)
            EXPECT_EQ(std::count(old_pids.begin(), old_pids.end(), pid), 0) << pid;
    }
}

// A unit of an upgrade case, and how its service answers.
struct UpgradedUnit {
    const char *unit;
    int port;
    const char *request; // "": the helper, which answers with its PID
    const char *answer;  // what a packaged daemon's reply starts with
    bool own_mounts;     // runs in a mount namespace of its own
};

struct Upgrade {
    const char *name;
    const char *path; // upgraded, then named to the tool
    // Debian's file, in the root's lower layer: once replaced, the old file
    // is still linked there.
    bool packaged;
    std::vector<UpgradedUnit> units;
};

void
PrintTo(const Upgrade &upgrade, std::ostream *out)
{
    *out << upgrade.name;
}

const Upgrade upgrades[] = {
    {"PrivateTmp", "/usr/local/bin/h-ptmp", false, {{"ptmp.service", 8037, "", "", true}}},
    {"ProtectSystemStrict",
     "/usr/local/bin/h-strict",
     false,
     {{"strict.service", 8038, "", "", true}}},
    {"PairThatDiffersByPrivateTmp",
     "/usr/local/bin/h-pair",
     false,
     {{"pair@8039.service", 8039, "", "", false}, {"pair@8040.service", 8040, "", "", true}}},
    // A link to redis-check-rdb. Its unit has PrivateTmp=, ProtectSystem=strict
    // and ExecPaths= on it.
    {"DebiansRedisServer",
     "/usr/bin/redis-server",
     true,
     {{"redis-server.service", 6379, "PING\\r\\n", "+PONG", true}}},
    {"DebiansNginx",
     "/usr/sbin/nginx",
     true,
     {{"nginx.service", 80, "GET / HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 200 OK", false}}},
};

// A process of a unit and the file it runs.
struct UnitProcess {
    long pid = 0;
    std::string id;    // device:inode
    std::string links; // that file's link count
    std::string exe;   // the link as the kernel gives it
};

// Every process in the unit's cgroup.
std::vector<UnitProcess>
UnitProcesses(const Rig &in, const std::string &unit)
{
    std::string listing = InRig(in, "cg=$(systemctl show -p ControlGroup --value " + unit +
                                        ") && [ -n \"$cg\" ] && for t in /sys/fs/cgroup/unified "
                                        "/sys/fs/cgroup; do [ -f $t$cg/cgroup.procs ] || "
                                        "continue; for p in $(cat $t$cg/cgroup.procs); do echo "
                                        "$p $(stat -L -c %d:%i:%h /proc/$p/exe) "
                                        "\"$(readlink /proc/$p/exe)\"; done; break; done")
                              .out;
    std::vector<UnitProcess> processes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        UnitProcess process;
        std::istringstream fields(line);
        std::string file;
        fields >> process.pid >> file;
        std::getline(fields >> std::ws, process.exe);
        size_t colon = file.rfind(':');
        if (colon != std::string::npos) {
            process.id = file.substr(0, colon);
            process.links = file.substr(colon + 1);
        }
        processes.push_back(process);
    }
    return processes;
}

// Until the service answers as it does once it is back: the helper with
// its main process's PID, a packaged daemon with its reply.
bool
Answers(const Rig &in, const UpgradedUnit &served, long main_pid)
{
    return WaitFor([&] {
        std::string answer = Ask(in, served.port, served.request);
        return served.request[0] == '\0' ? answer == std::to_string(main_pid)
                                         : answer.rfind(served.answer, 0) == 0;
    });
}

// By path after an upgrade done as dpkg does it (a copy beside the file,
// renamed over it), the tool must leave what `systemctl restart` leaves:
// every process of each unit on the new file, also where the unit sees its
// files through a mount namespace of its own, and where the old file is
// still linked in the overlay's lower layer.
class UpgradedByPath : public Units, public testing::WithParamInterface<Upgrade> {
protected:
    // Debian's files are upgraded in a container of their own: a file
    // leaves the lower layer at its first upgrade, once per container, and
    // the other cases keep the packaged files.
    static inline Rig fresh;

    static void TearDownTestSuite() { HaltRig(&fresh); }

    // The container the case runs in; null when a fresh one cannot be had.
    const Rig *Box(std::string *why)
    {
        if (!GetParam().packaged)
            return &rig;
        if (fresh.state.empty()) {
            if (!BootRig(&fresh, why))
                return nullptr;
            if (!CopyIntoRig(fresh, CYCLEWRIGHT_BINARY, tool)) {
                *why = "cannot copy the tool in";
                HaltRig(&fresh);
                return nullptr;
            }
        }
        return &fresh;
    }
};

TEST_P(UpgradedByPath, EveryProcessEndsOnTheNewFile)
{
    const Upgrade &upgrade = GetParam();
    std::string why;
    const Rig *box = Box(&why);
    ASSERT_NE(box, nullptr) << why;
    std::string mounts = InRigOut(*box, "readlink /proc/1/ns/mnt");
    std::vector<Snapshot> before;
    for (const UpgradedUnit &served : upgrade.units) {
        if (box == &rig)
            Start(served.unit);
        else
            ASSERT_TRUE(Systemctl(*box, std::string("start ") + served.unit)) << served.unit;
        before.push_back(Snap(*box, served.unit));
        ASSERT_TRUE(Answers(*box, served, before.back().main_pid)) << served.unit;
        std::string own =
            InRigOut(*box, "readlink /proc/" + std::to_string(before.back().main_pid) + "/ns/mnt");
        ASSERT_EQ(own != mounts, served.own_mounts) << served.unit << ": " << own;
    }

    // New bytes, a new inode; a link that leads to the file is renamed over
    // too, as the package ships it.
    const std::string path = upgrade.path;
    std::string upgraded = "f=$(readlink -f " + path +
                           ") && cp -p $f $f.new && printf x >>$f.new " +
                           "&& mv $f.new $f && if [ -L " + path + " ]; then ln -s $(readlink " +
                           path + ") " + path + ".new && mv -T " + path + ".new " + path + "; fi";
    ASSERT_EQ(InRig(*box, upgraded).status, 0);
    std::string file = InRigOut(*box, "readlink -f " + path);
    std::string id = InRigOut(*box, "stat -L -c %d:%i " + path);
    // Each old process runs the replaced file, as the kernel names it.
    for (const UpgradedUnit &served : upgrade.units) {
        std::vector<UnitProcess> running = UnitProcesses(*box, served.unit);
        ASSERT_FALSE(running.empty()) << served.unit;
        for (const UnitProcess &old : running) {
            SCOPED_TRACE(std::string(served.unit) + ", old " + std::to_string(old.pid));
            ASSERT_NE(old.id, id);
            ASSERT_NE(old.exe.find(" (deleted)"), std::string::npos) << old.exe;
            ASSERT_EQ(old.links, upgrade.packaged ? "1" : "0");
        }
    }

    BinaryRun run = AsService(*box, {}, {tool, path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    EXPECT_EQ(run.status, 0);
    for (size_t i = 0; i < upgrade.units.size(); i++) {
        const UpgradedUnit &served = upgrade.units[i];
        SCOPED_TRACE(served.unit);
        Snapshot after = Snap(*box, served.unit);
        EXPECT_EQ(after.active, "active");
        EXPECT_NE(after.invocation, before[i].invocation);
        EXPECT_NE(after.main_pid, 0);
        EXPECT_NE(after.main_pid, before[i].main_pid);
        std::vector<UnitProcess> now = UnitProcesses(*box, served.unit);
        EXPECT_FALSE(now.empty());
        EXPECT_TRUE(std::any_of(now.begin(), now.end(),
                                [&](const UnitProcess &one) { return one.pid == after.main_pid; }));
        for (const UnitProcess &one : now)
            EXPECT_EQ(one.exe + ", " + one.id, file + ", " + id) << "process " << one.pid;
        EXPECT_TRUE(Answers(*box, served, after.main_pid));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, UpgradedByPath, testing::ValuesIn(upgrades),
                         [](const testing::TestParamInfo<Upgrade> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(Units, RestartAlwaysIsStoppedForTheRestartNotRestartedTwice)
{
    InRig(rig, "rm -f /run/always.count");
    Start("always.service");
    Snapshot before = Snap("always.service");
    ASSERT_TRUE(ServedBy(8002, before.main_pid));
    BinaryRun run = RunTool({std::to_string(before.main_pid)});
    EXPECT_EQ(run.out, SucceededLine(std::to_string(before.main_pid))) << run.err;
    ExpectRestarted("always.service", before, 8002);
    // One start by the tool; none by the manager's own restart.
    EXPECT_EQ(Snap("always.service").restarts, "0");
    EXPECT_EQ(InRigOut("wc -l </run/always.count"), "2");
    EXPECT_EQ(ProcessesRunning(rig, "/usr/local/bin/h-always").size(), 1u);
}

TEST_F(Units, NotifyUnit)
{
    Start("notify.service");
    Snapshot before = Snap("notify.service");
    ASSERT_TRUE(ServedBy(8024, before.main_pid));
    BinaryRun run = RunTool({std::to_string(before.main_pid)});
    EXPECT_EQ(run.out, SucceededLine(std::to_string(before.main_pid))) << run.err;
    ExpectRestarted("notify.service", before, 8024);
}

TEST_F(Units, ForkingUnitWithPidFile)
{
    const std::string path = "/usr/local/bin/h-forking";
    Start("forking.service");
    Snapshot before = Snap("forking.service");
    ASSERT_TRUE(ServedBy(8003, before.main_pid));
    BinaryRun run = RunTool({path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    ExpectRestarted("forking.service", before, 8003);
    EXPECT_EQ(InRigOut("cat /run/forking.pid"), std::to_string(Snap("forking.service").main_pid));
}

TEST_F(Units, SocketActivatedServiceIsRestartedAndItsSocketKeepsListening)
{
    const std::string path = "/usr/local/bin/h-socket";
    Start("echo.socket");
    started.emplace_back("echo.service", false);
    std::string first = Ask(rig, 8004); // the first connection starts the service
    Snapshot before = Snap("echo.service");
    ASSERT_EQ(first, std::to_string(before.main_pid));
    Snapshot socket_before = Snap("echo.socket");
    std::string listening = InRigOut("readlink /proc/" + first + "/fd/3");
    ASSERT_EQ(listening.compare(0, 7, "socket:"), 0) << listening;
    ASSERT_TRUE(Holds(1, listening));

    BinaryRun run = RunTool({path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    EXPECT_EQ(run.status, 0);
    long main_pid = Snap("echo.service").main_pid;
    // A connection right after the call is queued on the held socket and
    // served by the new process.
    EXPECT_EQ(Ask(rig, 8004), std::to_string(main_pid));
    ExpectRestarted("echo.service", before, 8004);
    ExpectUntouched("echo.socket", socket_before);
    // The very socket the manager held throughout, handed to the new process.
    EXPECT_TRUE(Holds(1, listening));
    EXPECT_EQ(InRigOut("readlink /proc/" + std::to_string(main_pid) + "/fd/3"), listening);
}

// A Type=simple unit has no readiness of its own: it is ready once its new
// main process listens again where the old one did, which takes h-late its
// 300 ms of start-up work. One that does not listen again within the ready
// limit did not come back.
TEST_F(Units, SimpleUnitIsReadyOnceItListensAgain)
{
    const std::string path = "/usr/local/bin/h-late";
    struct Case {
        const char *name;
        bool listens_again; // the flag stays for the restart
        std::vector<std::string> command;
        std::string (*line)(const std::string &target);
        int status;
    };
    const Case cases[] = {{"listens again", true, {tool, path}, SucceededLine, 0},
                          {"does not listen again",
                           false,
                           {short_limit_tool, "ready_ms=2000", path},
                           RestartFailedLine,
                           255}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        ASSERT_EQ(InRig(rig, "touch /run/late.flag").status, 0);
        Start("late.service");
        Snapshot before = Snap("late.service");
        ASSERT_TRUE(ServedBy(8036, before.main_pid));
        ASSERT_TRUE(ListensOn(before.main_pid, 8036));
        if (!one.listens_again) {
            ASSERT_EQ(InRig(rig, "rm /run/late.flag").status, 0);
        }
        BinaryRun run = AsService(rig, {}, one.command);
        Snapshot after = Snap("late.service");
        EXPECT_EQ(run.out, one.line(path)) << run.err;
        EXPECT_EQ(run.status, one.status);
        EXPECT_NE(after.main_pid, before.main_pid);
        // At once, not after a wait: a success means that it listens.
        EXPECT_EQ(ListensOn(after.main_pid, 8036), one.listens_again);
        ASSERT_TRUE(Systemctl(rig, "stop late.service"));
    }
    InRig(rig, "rm -f /run/late.flag");
}

TEST_F(Units, TemplateInstance)
{
    Start("tpl@8005.service");
    Snapshot before = Snap("tpl@8005.service");
    ASSERT_TRUE(ServedBy(8005, before.main_pid));
    BinaryRun run = RunTool({std::to_string(before.main_pid)});
    EXPECT_EQ(run.out, SucceededLine(std::to_string(before.main_pid))) << run.err;
    ExpectRestarted("tpl@8005.service", before, 8005);
}

TEST_F(Units, DelegatedUnitWhoseProcessIsInACgroupBelowIt)
{
    Start("deleg.service");
    Snapshot before = Snap("deleg.service");
    ASSERT_TRUE(ServedBy(8023, before.main_pid));
    std::string cgroup = InRigOut("cat /proc/" + std::to_string(before.main_pid) + "/cgroup");
    ASSERT_NE(cgroup.find("/system.slice/deleg.service/sub"), std::string::npos) << cgroup;
    BinaryRun run = RunTool({std::to_string(before.main_pid)});
    EXPECT_EQ(run.out, SucceededLine(std::to_string(before.main_pid))) << run.err;
    ExpectRestarted("deleg.service", before, 8023);
}

TEST_F(Units, UserUnitByRootAndByItsOwnUser)
{
    struct Case {
        const char *name;
        const char *user;
        std::vector<std::string> options;
    };
    // Without a user bus her manager's private socket serves.
    const Case cases[] = {
        {"root", "", {}},
        {"alice", "alice", {}},
        {"alice without a user bus", "alice", {"-p", "InaccessiblePaths=/run/user/1000/bus"}}};
    Start("own.service", true);
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        Snapshot before = Snap("own.service", true);
        ASSERT_TRUE(ServedBy(8016, before.main_pid));
        BinaryRun run = RunTool({std::to_string(before.main_pid)}, one.user, one.options);
        EXPECT_EQ(run.out, SucceededLine(std::to_string(before.main_pid))) << run.err;
        ExpectRestarted("own.service", before, 8016, true);
    }
}

TEST_F(Units, OnePathUsedByAUnitAndByAPlainProcess)
{
    const std::string path = "/usr/local/bin/h-mixed";
    Start("mixed.service");
    binaries.push_back(path);
    Snapshot before = Snap("mixed.service");
    ASSERT_TRUE(ServedBy(8006, before.main_pid));
    long plain = StartPlain(path, 8007);
    ASSERT_GT(plain, 0);
    // The tool in a scope, as from a login shell: the plain process it
    // relaunches outlives it.
    BinaryRun run = InScope(rig, {tool, path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    ExpectRestarted("mixed.service", before, 8006);
    std::string now;
    EXPECT_TRUE(WaitFor([&] {
        now = Ask(rig, 8007);
        return !now.empty() && now != std::to_string(plain);
    }));
    EXPECT_EQ(InRigOut("tr '\\0' ' ' </proc/" + now + "/cmdline"), path + " serve 8007 ");
    std::vector<long> running = ProcessesRunning(rig, path);
    EXPECT_EQ(std::count(running.begin(), running.end(), plain), 0);
}

TEST_F(Units, OnePathUsedByTwoUnits)
{
    const std::string path = "/usr/local/bin/h-two";
    Start("two-a.service");
    Start("two-b.service");
    Snapshot a = Snap("two-a.service"), b = Snap("two-b.service");
    ASSERT_TRUE(ServedBy(8008, a.main_pid));
    ASSERT_TRUE(ServedBy(8009, b.main_pid));
    BinaryRun run = RunTool({path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    ExpectRestarted("two-a.service", a, 8008);
    ExpectRestarted("two-b.service", b, 8009);
}

// Each refusal is a 351 with the unit as it ran: the same invocation and
// the same main process.
TEST_F(Units, RefusedWithNothingTouched)
{
    const std::string as_alice = "runuser -u alice -- env XDG_RUNTIME_DIR=/run/user/1000 ";
    struct Case {
        const char *name;
        std::string unit;
        bool user;         // of alice's manager
        std::string start; // in the container, before the tool; "" for a unit that runs
        std::function<BinaryRun(const std::string &pid)> run;
        const char *reason; // in the system log
    };
    auto as_root = [](const std::string &pid) { return RunTool({pid}); };
    auto as_bob = [](const std::string &pid) { return RunTool({pid}, "bob"); };
    const Case cases[] = {
        {"RefuseManualStop", "refuse.service", false, "systemctl start refuse.service", as_root,
         "it may not be stopped by hand"},
        {"a user's manager itself", "user@1000.service", false, "", as_root,
         "the user manager of UID 1000, which is never restarted"},
        {"a caller the manager refuses", "simple.service", false, "systemctl start simple.service",
         as_bob, "would not let this caller change it"},
        {"another user's unit", "own.service", true,
         as_alice + "systemctl --user start own.service", as_bob,
         "cannot reach the user manager of UID 1000"},
        {"libsystemd missing", "simple.service", false, "systemctl start simple.service",
         [](const std::string &pid) {
             return RunTool({pid}, "", {"-p", std::string("InaccessiblePaths=") + libsystemd});
         },
         "libsystemd.so.0 cannot be used"},
        // Gone once stopped: nothing could start it again.
        {"a transient unit", "transient-x.service", false,
         "systemd-run --quiet --unit=transient-x /usr/local/bin/h-transient serve 8018", as_root,
         "it is transient"},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        if (!one.start.empty()) {
            started.emplace_back(one.unit, one.user);
            ASSERT_EQ(InRig(rig, one.start).status, 0);
        }
        Snapshot before = Snap(one.unit, one.user);
        ASSERT_EQ(before.active, "active");
        std::string pid = std::to_string(before.main_pid);
        std::string mark = LogMark();
        BinaryRun run = one.run(pid);
        EXPECT_EQ(run.out, ShutdownFailedLine(pid)) << run.err;
        EXPECT_EQ(run.status, 255);
        std::string log = LogHas(mark, one.reason);
        EXPECT_NE(log.find(one.reason), std::string::npos) << log;
        ExpectUntouched(one.unit, before, one.user);
    }
}

// Killed, keeper and all, once its restart job is queued: the job is the
// manager's to finish, and the unit comes back without them.
TEST_F(Units, RestartJobFinishesWhenTheToolIsKilled)
{
    Start("slow.service");
    Snapshot before = Snap("slow.service");
    ASSERT_TRUE(ServedBy(8021, before.main_pid));
    InRig(rig, std::string("setsid -f systemd-run --quiet --scope -- ") + tool + " " +
                   std::to_string(before.main_pid) + " </dev/null >/dev/null 2>&1");
    // The stubborn process holds the job in its stop half for 3 s.
    ASSERT_TRUE(WaitFor([&] {
        return InRigOut("systemctl list-jobs --no-legend --plain slow.service").find(" restart ") !=
               std::string::npos;
    }));
    InRig(rig, std::string("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = ") + tool +
                   " ] && kill -KILL ${p#/proc/}; done");
    EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(rig, tool).empty(); }));
    Snapshot after;
    EXPECT_TRUE(WaitFor(
        [&] {
            after = Snap("slow.service");
            return after.active == "active" && after.invocation != before.invocation;
        },
        20000));
    EXPECT_NE(after.main_pid, before.main_pid);
    EXPECT_TRUE(ServedBy(8021, after.main_pid));
    InRig(rig, "systemctl kill -s KILL slow.service"); // or its stop takes the timeout
}

// A service that an Accept=yes socket started for one connection: its stop
// would end the connection, and a start by hand would have none to serve.
TEST_F(Units, ServiceOfOneConnectionIsRefused)
{
    const std::string client = "/usr/local/bin/h-acc";
    Start("acc.socket");
    binaries.push_back(client);
    InRig(rig, "setsid -f bash -c 'exec 3<>/dev/tcp/127.0.0.1/8022 && exec " + client +
                   " idle' </dev/null >/dev/null 2>&1");
    std::string unit;
    ASSERT_TRUE(WaitFor([&] {
        unit = InRigOut("systemctl list-units --no-legend --plain --state=running 'acc@*' | "
                        "awk '{print $1}'");
        return !unit.empty();
    }));
    started.emplace_back(unit, false);
    Snapshot before = Snap(unit);
    std::string pid = std::to_string(before.main_pid);
    std::string mark = LogMark();
    BinaryRun run = RunTool({pid});
    EXPECT_EQ(run.out, ShutdownFailedLine(pid)) << run.err;
    std::string reason = "it serves one connection of acc.socket";
    std::string log = LogHas(mark, reason);
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    ExpectUntouched(unit, before);
}

TEST_F(Units, UnitThatHoldsTheCallerIsRefused)
{
    Start("holder.service");
    ASSERT_TRUE(
        WaitFor([] { return InRigOut("tail -n 1 /run/holder.out").rfind("status", 0) == 0; }));
    std::vector<long> served = ProcessesRunning(rig, "/usr/local/bin/h-holder");
    ASSERT_EQ(served.size(), 1u);
    std::string pid = std::to_string(served[0]);
    Snapshot after = Snap("holder.service");
    EXPECT_EQ(InRigOut("cat /run/holder.out"),
              "invocation " + after.invocation + "\n" + ShutdownFailedLine(pid) + "status 255");
    EXPECT_EQ(after.active, "active");
    EXPECT_TRUE(ServedBy(8011, served[0]));
}

TEST_F(Units, FailedStartIs352AndTheStartLimitIsKept)
{
    struct Case {
        const char *unit;
        const char *prepare; // after the start, before the tool
        const char *result;  // the unit's Result afterwards
        const char *logged;
    };
    // A start that fails at once still has its job "done"; the start limit
    // fails the job itself.
    const Case cases[] = {
        {"fails.service", "touch /run/fails.flag", "exit-code",
         "fails.service of the system manager did not come back: failed (failed), result "
         "exit-code"},
        {"limit.service", "true", "start-limit-hit",
         "limit.service of the system manager did not restart: job failed, result "
         "start-limit-hit"}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.unit);
        InRig(rig, "rm -f /run/fails.flag");
        Start(one.unit);
        ASSERT_EQ(InRig(rig, one.prepare).status, 0);
        Snapshot before = Snap(one.unit);
        ASSERT_EQ(before.active, "active");
        std::string pid = std::to_string(before.main_pid);
        std::string mark = LogMark();
        BinaryRun run = RunTool({pid});
        EXPECT_EQ(run.out, RestartFailedLine(pid)) << run.err;
        EXPECT_EQ(run.status, 255);
        std::string log = LogHas(mark, one.logged);
        EXPECT_NE(log.find(one.logged), std::string::npos) << log;
        // Still failed, with its result: nothing reset it.
        Snapshot after = Snap(one.unit);
        EXPECT_EQ(after.active, "failed");
        EXPECT_EQ(after.result, one.result);
    }
    InRig(rig, "rm -f /run/fails.flag");
}

// Restart= hides a crash behind a new invocation that is active again; the
// restarts its manager made within the settle time tell.
TEST_F(Units, UnitThatCrashLoopsAfterItsStartIs352)
{
    InRig(rig, "rm -f /run/loop.flag");
    Start("loop.service");
    Snapshot before = Snap("loop.service");
    ASSERT_TRUE(ServedBy(8025, before.main_pid));
    InRig(rig, "touch /run/loop.flag");
    std::string pid = std::to_string(before.main_pid);
    std::string mark = LogMark();
    BinaryRun run = RunTool({pid});
    InRig(rig, "rm -f /run/loop.flag");
    EXPECT_EQ(run.out, RestartFailedLine(pid)) << run.err;
    EXPECT_EQ(run.status, 255);
    const char logged[] =
        "loop.service of the system manager did not stay up: its manager restarted it";
    std::string log = LogHas(mark, logged);
    EXPECT_NE(log.find(logged), std::string::npos) << log;
}

// Another hand changes the unit between its check and its restart (another
// run, an administrator): a unit restarted meanwhile no longer runs what was
// checked and is left as it runs; one stopped meanwhile is left stopped, and
// the restart fails.
TEST_F(Units, UnitChangedBetweenCheckAndRestartIsNotTouched)
{
    struct Case {
        const char *change;
        const char *printed; // RestartUnits' result, whether it asked for a restart
        const char *active;  // afterwards
    };
    const Case cases[] = {{"restart", "0 no restart\n", "active"},
                          {"stop", "352 no restart\n", "inactive"}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.change);
        Start("simple.service");
        Snapshot before = Snap("simple.service");
        BinaryRun run =
            AsService(rig, {}, {unit_calls, std::to_string(before.main_pid), one.change});
        EXPECT_EQ(run.out, one.printed) << run.err;
        Snapshot after = Snap("simple.service");
        EXPECT_EQ(after.active, one.active);
        if (after.active == "active") {
            EXPECT_NE(after.invocation, before.invocation);
            EXPECT_TRUE(ServedBy(8001, after.main_pid));
        }
    }
}

// The shutdown limit is the tool's, for the plain processes it stops: a
// unit's stop inside its restart job takes the unit's own TimeoutStopSec,
// as with systemctl. The stubborn unit outlasts the shortened limit, is
// killed by its manager at its own timeout and comes back with the other.
TEST_F(Units, UnitWhoseStopOutlastsTheShutdownLimitIsStillRestarted)
{
    const std::string path = "/usr/local/bin/h-roll";
    Start("roll-a.service");
    Start("roll-b.service");
    Snapshot a = Snap("roll-a.service"), b = Snap("roll-b.service");
    ASSERT_TRUE(ServedBy(8014, a.main_pid));
    ASSERT_TRUE(ServedBy(8015, b.main_pid));
    long took = 0;
    BinaryRun run = TimedTool({short_limit_tool, "shutdown_ms=1500", path}, &took);
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(took, 4000); // roll-b's TimeoutStopSec, not the tool's limit
    ExpectRestarted("roll-a.service", a, 8014);
    ExpectRestarted("roll-b.service", b, 8015);
    InRig(rig, "systemctl kill -s KILL roll-b.service"); // or its stop takes the timeout
}

// libsystemd is loaded for a unit, and never for plain processes only.
TEST_F(Units, LibsystemdIsLoadedOnlyWhenAUnitIsInvolved)
{
    const std::string path = "/usr/local/bin/h-plain";
    long plain = StartPlain(path, 8017);
    ASSERT_GT(plain, 0);
    BinaryRun run = InScope(rig, {"env", "LD_DEBUG=libs", tool, path});
    EXPECT_EQ(run.out, SucceededLine(path));
    EXPECT_NE(run.err.find("libc.so.6"), std::string::npos) << "LD_DEBUG had no effect";
    EXPECT_EQ(run.err.find("libsystemd"), std::string::npos) << run.err;

    Start("simple.service");
    std::string pid = std::to_string(Snap("simple.service").main_pid);
    run = RunTool({pid}, "", {"-E", "LD_DEBUG=libs"});
    EXPECT_EQ(run.out, SucceededLine(pid));
    EXPECT_NE(run.err.find("libsystemd.so.0"), std::string::npos) << run.err;
}

long
LastTick()
{
    return atol(
        InRigOut("journalctl -q -o cat -u ticker.service | sed -n 's/^tick //p' | tail -n 1")
            .c_str());
}

// journald keeps every service's log stream in its file descriptor store;
// its restart job keeps the store, as `systemctl restart` does, so the
// services it was logging are still logged after.
TEST_F(Units, JournaldKeepsEveryServicesLogStream)
{
    const std::string journald = "systemd-journald.service";
    Start("ticker.service");
    for (bool by_pid : {false, true}) {
        SCOPED_TRACE(by_pid ? "by MainPID" : "by path");
        Snapshot before = Snap(journald);
        std::string stored = UnitProperties(rig, journald)["NFileDescriptorStore"];
        ASSERT_NE(stored, "0");
        long last = 0;
        ASSERT_TRUE(WaitFor([&] { return (last = LastTick()) > 0; }));
        std::string target =
            by_pid ? std::to_string(before.main_pid) : "/lib/systemd/systemd-journald";
        BinaryRun run = RunTool({target});
        EXPECT_EQ(run.out, SucceededLine(target)) << run.err;
        ExpectRestarted(journald, before, 0);
        EXPECT_EQ(UnitProperties(rig, journald)["NFileDescriptorStore"], stored);
        EXPECT_TRUE(WaitFor([&] { return LastTick() > last + 2; }))
            << "ticker.service is logged no further than tick " << LastTick();
    }
}

// An administrator logged in over ssh restarts the ssh server from that
// session: the session runs on in its own scope, and the next login is
// served by the new server, as after `systemctl restart ssh`. Debian's
// ssh.socket (Accept=no) starts the same ssh.service with the socket the
// manager holds throughout.
TEST_F(Units, SshRestartedFromOneOfItsLogins)
{
    struct Case {
        const char *name;
        const char *listener; // the unit that listens on port 22
        bool by_pid;
    };
    const Case cases[] = {{"ssh.service, by MainPID", "ssh.service", true},
                          {"ssh.service, by path", "ssh.service", false},
                          {"ssh.socket, by MainPID", "ssh.socket", true},
                          {"ssh.socket, by path", "ssh.socket", false}};
    started.emplace_back("ssh.socket", false);
    started.emplace_back("ssh.service", false);
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        ASSERT_TRUE(Systemctl(rig, "stop ssh.service ssh.socket"));
        ASSERT_TRUE(Systemctl(rig, std::string("start ") + one.listener));
        ASSERT_EQ(Ssh("true").status, 0); // a socket's first login starts the server
        Snapshot before = Snap("ssh.service"), socket = Snap("ssh.socket");
        ASSERT_EQ(before.active, "active");
        std::string target =
            one.by_pid ? "$(systemctl show -p MainPID --value ssh)" : "/usr/sbin/sshd";
        std::string named = one.by_pid ? std::to_string(before.main_pid) : "/usr/sbin/sshd";
        BinaryRun session = Ssh(std::string(tool) + " " + target +
                                "; echo status $?; systemctl show -p InvocationID --value ssh");
        Snapshot after = Snap("ssh.service");
        EXPECT_EQ(session.out, SucceededLine(named) + "status 0\n" + after.invocation + "\n")
            << session.err;
        EXPECT_EQ(session.status, 0);
        ExpectRestarted("ssh.service", before, 0);
        EXPECT_EQ(Ssh("echo again").out, "again\n");
        EXPECT_EQ(Ask(rig, 22).substr(0, 8), "SSH-2.0-");
        if (std::string(one.listener) == "ssh.socket")
            ExpectUntouched("ssh.socket", socket);
    }
}

// A unit's processes that outlive its stop by its own design (cron's job,
// a KillMode=process child) are the unit's: the restart neither waits for
// them nor ends them, as `systemctl restart` does not.
TEST_F(Units, CronWithARunningJob)
{
    Start("cron.service");
    // The job starts at the next full minute; waited for inside, so that
    // the minute costs no nsenter per poll.
    std::string job = InRigOut("timeout 70 sh -c 'until pgrep -o -x -f \"/bin/sleep 100000\"; "
                               "do sleep 0.2; done'");
    ASSERT_TRUE(Alive(job)) << "cron did not run its job within 70 s";
    Snapshot before = Snap("cron.service");
    long took = 0;
    BinaryRun run = TimedTool({tool, "/usr/sbin/cron"}, &took);
    EXPECT_EQ(run.out, SucceededLine("/usr/sbin/cron")) << run.err;
    EXPECT_LT(took, 5000);
    ExpectRestarted("cron.service", before, 0);
    EXPECT_TRUE(Alive(job));
    EXPECT_EQ(InRigOut("pgrep -c -x -f '/usr/sbin/cron -f'"), "1");
    InRig(rig, "systemctl kill -s KILL cron.service"); // the job with it
}

TEST_F(Units, KillModeProcessUnitWhoseChildOutlivesItsStop)
{
    struct Case {
        const char *name;
        std::string target; // empty: the child's PID
    };
    const Case cases[] = {{"by the unit's path", "/usr/local/bin/h-keep"},
                          {"by the child's path", "/usr/local/bin/h-left"},
                          {"by the child's PID", ""}};
    Start("keep.service");
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        Snapshot before = Snap("keep.service");
        ASSERT_TRUE(ServedBy(8030, before.main_pid));
        std::string child = InRigOut("pgrep -P " + std::to_string(before.main_pid));
        ASSERT_TRUE(Alive(child));
        std::string target = one.target.empty() ? child : one.target;
        long took = 0;
        BinaryRun run = TimedTool({tool, target}, &took);
        EXPECT_EQ(run.out, SucceededLine(target)) << run.err;
        EXPECT_LT(took, 5000);
        ExpectRestarted("keep.service", before, 8030);
        EXPECT_TRUE(Alive(child));
    }
    InRig(rig, "systemctl kill -s KILL keep.service"); // the children with it
}

// The restart job brings back what is bound to the unit, part of it or
// requires it, as `systemctl restart` does.
TEST_F(Units, DependentsAreRestartedWithTheUnit)
{
    struct Served {
        const char *unit;
        int port;
    };
    struct Case {
        const char *name;
        Served unit;
        std::vector<Served> dependents;
    };
    const Case cases[] = {{"BindsTo= and PartOf=",
                           {"dx.service", 8031},
                           {{"bound.service", 8032}, {"part.service", 8033}}},
                          {"Requires=", {"dep-b.service", 8020}, {{"dep-a.service", 8019}}}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        std::vector<Served> all = {one.unit};
        all.insert(all.end(), one.dependents.begin(), one.dependents.end());
        std::vector<Snapshot> before;
        for (const Served &served : all) {
            Start(served.unit);
            before.push_back(Snap(served.unit));
            ASSERT_TRUE(ServedBy(served.port, before.back().main_pid)) << served.unit;
        }
        std::string pid = std::to_string(before[0].main_pid);
        BinaryRun run = RunTool({pid});
        EXPECT_EQ(run.out, SucceededLine(pid)) << run.err;
        for (size_t i = 0; i < all.size(); i++)
            ExpectRestarted(all[i].unit, before[i], all[i].port);
    }
}

// A daemon started by hand inside the container runs under the container's
// seccomp filters, as the tool does, and comes back under the same ones, to
// run on after the tool, whether that ran from a login shell or as a
// service (a deploy job). One filter more of its own could not come back,
// and is refused.
TEST_F(Units, PlainDaemonUnderTheContainersFilters)
{
    struct Case {
        const char *name;
        const char *binary;
        const char *mode;
        int port;
        bool in_scope; // the tool from a login shell; else as a service
        bool restarted;
    };
    const Case cases[] = {
        {"the container's filters, from a login shell", "/usr/local/bin/h-daemon", "serve", 8034,
         true, true},
        {"the container's filters, from a service", "/usr/local/bin/h-daemon", "serve", 8034, false,
         true},
        {"a filter of its own too", "/usr/local/bin/h-filtered", "filtered", 8035, true, false}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        long pid = StartDaemon(one.binary, one.mode, one.port);
        ASSERT_GT(pid, 0);
        std::string status = "/proc/" + std::to_string(pid) + "/status";
        ASSERT_EQ(InRigOut("grep ^PPid: " + status), "PPid:\t1");
        std::string filters = InRigOut("grep ^Seccomp_filters: " + status);
        std::string mark = LogMark();
        BinaryRun run =
            one.in_scope
                ? AsService(rig, {}, {"systemd-run", "--quiet", "--scope", "--", tool, one.binary})
                : RunTool({one.binary});
        if (!one.restarted) {
            EXPECT_EQ(run.out, ShutdownFailedLine(one.binary)) << run.err;
            EXPECT_EQ(run.status, 255);
            std::string log = LogHas(mark, "seccomp");
            EXPECT_NE(log.find("seccomp"), std::string::npos) << log;
            EXPECT_EQ(Ask(rig, one.port), std::to_string(pid));
            continue;
        }
        EXPECT_EQ(run.out, SucceededLine(one.binary)) << run.err;
        std::string now;
        EXPECT_TRUE(WaitFor([&] {
            now = Ask(rig, one.port);
            return !now.empty() && now != std::to_string(pid);
        })) << "nothing serves after the tool: "
            << LogHas(mark, "relaunched");
        EXPECT_FALSE(Alive(std::to_string(pid)));
        if (!now.empty()) {
            EXPECT_EQ(InRigOut("grep ^Seccomp_filters: /proc/" + now + "/status"), filters);
        }
        for (long left : ProcessesRunning(rig, one.binary))
            InRig(rig, "kill -KILL " + std::to_string(left));
    }
}

// `journalctl -p warning` tells why a call failed and nothing else: each
// refusal at LOG_WARNING, the failing result at LOG_ERR, the steps at
// LOG_INFO. After a success it shows nothing.
TEST_F(Units, LogPrioritiesShowWhyACallFailedAndNothingElse)
{
    struct Case {
        const char *name;
        const char *unit;
        const char *prepare; // after the start, before the tool
        std::string (*line)(const std::string &target);
        const char *why; // at LOG_WARNING or above; "" for a success
        bool refusal;    // why is a refusal, at LOG_WARNING only
    };
    const Case cases[] = {{"351", "refuse.service", "true", ShutdownFailedLine,
                           "it may not be stopped by hand", true},
                          {"352", "fails.service", "touch /run/fails.flag", RestartFailedLine,
                           "fails.service of the system manager did not come back", false},
                          {"success", "simple.service", "true", SucceededLine, "", false}};
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        InRig(rig, "rm -f /run/fails.flag");
        Start(one.unit);
        ASSERT_EQ(InRig(rig, one.prepare).status, 0);
        std::string pid = std::to_string(Snap(one.unit).main_pid);
        std::string from = LogMark();
        BinaryRun run = RunTool({pid});
        std::string to = LogMark();
        EXPECT_EQ(run.out, one.line(pid)) << run.err;
        std::string all = LogBetween(from, to, "debug");
        std::string warnings = LogBetween(from, to, "warning");
        std::string errors = LogBetween(from, to, "err");
        EXPECT_NE(all.find("belongs to"), std::string::npos) << all; // a step
        EXPECT_EQ(warnings.find("belongs to"), std::string::npos) << warnings;
        if (one.why[0] == '\0') {
            EXPECT_EQ(warnings, "") << all;
            continue;
        }
        EXPECT_NE(warnings.find(one.why), std::string::npos) << warnings;
        EXPECT_NE(errors, "") << all;
        if (one.refusal) {
            EXPECT_EQ(errors.find(one.why), std::string::npos) << errors;
        }
    }
    InRig(rig, "rm -f /run/fails.flag");
}

// A path that no process uses keeps the success line, and the log says so.
TEST_F(Units, PathThatNothingUsesIsSaidInTheLog)
{
    const std::string path = "/run/nothing-uses-this";
    ASSERT_EQ(InRig(rig, "echo unused >" + path).status, 0);
    std::string mark = LogMark();
    BinaryRun run = RunTool({path});
    EXPECT_EQ(run.out, SucceededLine(path)) << run.err;
    EXPECT_EQ(run.status, 0);
    std::string log = LogHas(mark, "nothing used " + path);
    EXPECT_NE(log.find("nothing used " + path), std::string::npos) << log;
    InRig(rig, "rm -f " + path);
}

} // namespace

int
main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const char *ci = getenv("CI");
    std::string why = WhyNoRig();
    if (!why.empty()) {
        fprintf(stderr, "units: this machine cannot boot a container: %s\n", why.c_str());
        return ci != nullptr && strcmp(ci, "true") == 0 ? 1 : 77;
    }
    if (!BootRig(&rig, &why)) {
        fprintf(stderr, "units: the container did not boot:\n%s\n", why.c_str());
        return 1;
    }
    if (!Install(&why)) {
        fprintf(stderr, "units: cannot set the container up: %s\n", why.c_str());
        HaltRig(&rig);
        return 1;
    }
    int result = RUN_ALL_TESTS();
    HaltRig(&rig);
    return result;
}
