// Programs run by the real supervisors from Debian (runit's runsv,
// s6-supervise, daemontools' supervise, supervisord), each started as an
// administrator or an ordinary user would: a restart goes through the
// supervisor, and a success is the program back under it with a new PID,
// serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "clock.h"
#include "fixture_process.h"
#include "proc.h"
#include "restart_manager.h"
#include "run_binary.h"
#include "supervisord.h"
#include "supervisors.h"

namespace {

enum class Kind { Runsv, S6, Daemontools, Supervisord };

const char *
Binary(Kind kind)
{
    switch (kind) {
    case Kind::Runsv:
        return "/usr/bin/runsv";
    case Kind::S6:
        return "/usr/bin/s6-supervise";
    case Kind::Daemontools:
        return "/usr/bin/supervise";
    case Kind::Supervisord:
        return "/usr/bin/supervisord";
    }
    return "";
}

std::string
Join(std::vector<std::string> words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

class Supervisors : public ProcessTest {
protected:
    std::string service; // its service directory, or supervisord's folder
    pid_t supervisor = -1;
    uint16_t port = 0;
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}; // the supervisor's
    std::string more_config;                                       // supervisord's

    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to start supervisors as root and as another user";
        ProcessTest::SetUp();
        LayerLimits().settle_ms = 200;
        LayerLimits().ready_ms = 5000;
        LayerLimits().shutdown_ms = 5000;
        service = dir + "/service";
        ASSERT_EQ(mkdir(service.c_str(), 0755), 0);
        port = FreePort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        if (getuid() == 0)
            KillEverythingOf(dir);
        ProcessTest::TearDown();
    }

    // The supervisors and what they run, also what a failed test left
    // (nginx carries no marker): each process whose command line names the
    // test's folder, and everything below it, the supervisors first.
    static void KillEverythingOf(const std::string &folder)
    {
        std::vector<pid_t> tops = ProcessesWhere([&](pid_t pid) {
            std::string text;
            return ReadFile("/proc/" + std::to_string(pid) + "/cmdline", &text) &&
                   text.find(folder) != std::string::npos;
        });
        std::vector<pid_t> doomed = tops;
        for (size_t at = 0; at < doomed.size(); at++)
            for (pid_t child : ProcessesWhere([&](pid_t pid) {
                     ProcInfo info;
                     return ReadProcInfo(pid, &info) && info.ppid == doomed[at];
                 }))
                if (std::find(doomed.begin(), doomed.end(), child) == doomed.end())
                    doomed.push_back(child);
        for (pid_t pid : doomed)
            kill(pid, SIGKILL);
    }

    std::string Listen() const { return "tcp:127.0.0.1:" + std::to_string(port); }

    // The supervisor started detached, as root or as nobody, running the
    // command; the process it started, once that listens, or -1; 0 for a
    // command without the marker.
    pid_t StartUnder(Kind kind, const std::vector<std::string> &command, bool as_user,
                     const std::string &binary = "")
    {
        std::string program = binary.empty() ? Binary(kind) : binary;
        if (access(program.c_str(), X_OK) != 0)
            return -1;
        std::vector<std::string> start;
        if (kind == Kind::Supervisord) {
            WriteText(service + "/supervisord.conf",
                      "[unix_http_server]\nfile=" + service +
                          "/supervisor.sock\nchmod=0700\n"
                          "[supervisord]\nlogfile=" +
                          service + "/supervisord.log\npidfile=" + service +
                          "/supervisord.pid\nchildlogdir=" + service +
                          "\n"
                          "[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = "
                          "supervisor.rpcinterface:make_main_rpcinterface\n"
                          "[program:app]\ncommand=" +
                          Join(command) + "\nstartsecs=0\nautorestart=true\n" + more_config);
            start = {program, "-c", service + "/supervisord.conf"};
        } else {
            WriteText(service + "/run", "#!/bin/sh\nexec " + Join(command) + "\n", 0755);
            start = {"/usr/bin/setsid", "-f", program, service};
        }
        if (as_user) {
            std::system(("chown -R 65534:65534 '" + service + "'").c_str());
            start.insert(start.begin(), as_nobody.begin(), as_nobody.end());
        }
        EXPECT_EQ(RunDetached(start[0], {start.begin() + 1, start.end()}, environment), 0);
        if (std::find(command.begin(), command.end(), marker) == command.end())
            return 0; // the caller finds what it started
        pid_t main = Main();
        ProcInfo info;
        if (main > 0 && ReadProcInfo(main, &info))
            supervisor = info.ppid;
        return main;
    }
    pid_t StartApp(Kind kind, bool as_user = false)
    {
        return StartUnder(kind, {app, marker, "--listen", Listen()}, as_user);
    }

    // The one process with the marker that listens, other than old.
    pid_t Main(pid_t old = -1)
    {
        pid_t main = -1;
        WaitUntil([&] {
            std::vector<pid_t> now = FindByMarker(marker);
            main = now.size() == 1 && now[0] != old && ListensOn(now[0], Listen()) ? now[0] : -1;
            return main > 0;
        });
        return main;
    }

    // Back with a new PID under the same supervisor, and listening.
    void ExpectBackUnderItsSupervisor(pid_t old, pid_t *now)
    {
        *now = Main(old);
        ASSERT_GT(*now, 0) << "a new process that listens";
        ProcInfo info;
        ASSERT_TRUE(ReadProcInfo(*now, &info));
        EXPECT_EQ(info.ppid, supervisor);
        EXPECT_FALSE(IsRunning(old));
    }

    // Replaced as a deploy does: a new file renamed over the old.
    ino_t ReplaceApp(const std::string &text = "")
    {
        std::string next = dir + "/app.new";
        if (text.empty())
            std::system(("cp '" + app + "' '" + next + "'").c_str());
        else
            WriteText(next, text, 0755);
        EXPECT_EQ(rename(next.c_str(), app.c_str()), 0);
        struct stat info;
        return stat(app.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // The tool as nobody, by PID or path: its exit status and output.
    BinaryRun ToolAsNobody(const std::string &target)
    {
        std::vector<std::string> args(as_nobody.begin() + 1, as_nobody.end());
        args.push_back(ToolForNobody(dir));
        args.push_back(target);
        return RunBinary(as_nobody[0], args);
    }

    DWORD Restart(bool as_user, pid_t pid, const std::string &path)
    {
        if (!as_user)
            return RestartInProcess(pid, path);
        std::string target = pid > 0 ? std::to_string(pid) : path;
        BinaryRun run = ToolAsNobody(target);
        if (run.status == 0 && run.out == SucceededLine(target))
            return ERROR_SUCCESS;
        if (run.out == ShutdownFailedLine(target))
            return ERROR_FAIL_SHUTDOWN;
        return run.out == RestartFailedLine(target) ? ERROR_FAIL_RESTART
                                                    : static_cast<DWORD>(run.status);
    }
};

struct Case {
    const char *name;
    Kind kind;
    bool as_user;
};

class EachSupervisor : public Supervisors, public testing::WithParamInterface<Case> {};

// By PID, then by path once the file was replaced: each time a new process
// under the same supervisor, the second running the new file.
TEST_P(EachSupervisor, RestartsItsProgramByPidAndByPath)
{
    const Case &c = GetParam();
    if (access(Binary(c.kind), X_OK) != 0)
        GTEST_SKIP() << Binary(c.kind) << " is not installed (scripts/install-deps supervisors)";
    pid_t old = StartApp(c.kind, c.as_user);
    ASSERT_GT(old, 0);
    if (c.as_user) {
        ProcInfo info;
        ASSERT_TRUE(ReadProcInfo(supervisor, &info));
        ASSERT_EQ(info.uid, nobody);
    }

    EXPECT_EQ(Restart(c.as_user, old, ""), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t first = -1;
    ExpectBackUnderItsSupervisor(old, &first);

    ino_t replaced = ReplaceApp();
    EXPECT_EQ(Restart(c.as_user, 0, app), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t second = -1;
    ExpectBackUnderItsSupervisor(first, &second);
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(second, &info));
    EXPECT_EQ(info.exe_ino, replaced) << "the new file runs";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EachSupervisor,
    testing::Values(Case{"runsv", Kind::Runsv, false}, Case{"runsv_of_a_user", Kind::Runsv, true},
                    Case{"s6", Kind::S6, false}, Case{"s6_of_a_user", Kind::S6, true},
                    Case{"daemontools", Kind::Daemontools, false},
                    Case{"daemontools_of_a_user", Kind::Daemontools, true},
                    Case{"supervisord", Kind::Supervisord, false},
                    Case{"supervisord_of_a_user", Kind::Supervisord, true}),
    [](const testing::TestParamInfo<Case> &param) { return param.param.name; });

// A supervisor that cannot start it again: the restart fails, 352. Root
// restarts it, also under a user's supervisor: the tool run as that user
// would wait its full limit.
TEST_P(EachSupervisor, ProgramThatDoesNotStartAgainIs352)
{
    const Case &c = GetParam();
    if (access(Binary(c.kind), X_OK) != 0)
        GTEST_SKIP() << Binary(c.kind) << " is not installed (scripts/install-deps supervisors)";
    LayerLimits().ready_ms = 1500;
    pid_t old = StartApp(c.kind, c.as_user);
    ASSERT_GT(old, 0);
    ReplaceApp("#!/bin/sh\nexit 1\n");

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_FAIL_RESTART));
    EXPECT_FALSE(IsRunning(old));
}

// What another user could change, or a parent the layer does not know:
// refused, the program left as it runs.
TEST_F(Supervisors, RefusedWithNothingTouched)
{
    struct Refused {
        const char *name;
        Kind kind;
        std::function<void(const std::string &)> before; // on the service, once started
        bool copy_runsv = false;                         // runsv run from a copy nobody owns
        bool as_user = false;                            // the supervisor is nobody's
    };
    const std::vector<Refused> cases = {
        {"a supervise folder anyone may write", Kind::Runsv,
         [](const std::string &folder) { chmod((folder + "/supervise").c_str(), 0777); }},
        {"a control FIFO of another user's", Kind::Runsv,
         [](const std::string &folder) {
             EXPECT_EQ(chown((folder + "/supervise/control").c_str(), nobody, nobody), 0);
         }},
        {"s6's control FIFO writable by others", Kind::S6,
         [](const std::string &folder) { chmod((folder + "/supervise/control").c_str(), 0622); }},
        {"supervisord's socket of another user's", Kind::Supervisord,
         [](const std::string &folder) {
             EXPECT_EQ(chown((folder + "/supervisor.sock").c_str(), nobody, nobody), 0);
         }},
        {"a runsv that is not the packaged file", Kind::Runsv, nullptr, true},
        // Read as root, a FIFO there would block the call for good.
        {"a user's supervise/pid made a FIFO", Kind::Runsv,
         [](const std::string &folder) {
             std::string pid = folder + "/supervise/pid";
             EXPECT_EQ(unlink(pid.c_str()), 0);
             EXPECT_EQ(mkfifo(pid.c_str(), 0644), 0);
             EXPECT_EQ(chown(pid.c_str(), nobody, nobody), 0);
         },
         false, true},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        if (access(Binary(c.kind), X_OK) != 0)
            continue;
        std::string copy;
        if (c.copy_runsv) {
            copy = dir + "/runsv";
            std::system(("cp /usr/bin/runsv '" + copy + "' && chown 65534 '" + copy + "'").c_str());
        }
        pid_t old = StartUnder(c.kind, {app, marker, "--listen", Listen()}, c.as_user, copy);
        ASSERT_GT(old, 0);
        if (c.before)
            c.before(service);

        EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_FAIL_SHUTDOWN));
        EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old}) << "it runs on, alone";
        EXPECT_TRUE(ListensOn(old, Listen()));

        KillEverythingOf(dir);
        supervisor = -1;
        std::system(("rm -rf '" + service + "' && mkdir '" + service + "'").c_str());
    }
}

// A shell loop that starts it again is no supervisor the layer knows.
TEST_F(Supervisors, ShellLoopIsStillRefused)
{
    std::string loop = "while :; do '" + app + "' " + marker + " --listen " + Listen() + "; done";
    ASSERT_EQ(RunDetached("/usr/bin/setsid", {"-f", "/bin/sh", "-c", loop}, {"PATH=/usr/bin:/bin"}),
              0);
    pid_t old = Main();
    ASSERT_GT(old, 0);
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(old, &info));
    pid_t shell = info.ppid;

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_FAIL_SHUTDOWN));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    kill(shell, SIGKILL);
}

// runsv runs a service's log/ beside it, with a control of its own: the
// logger restarted by its PID is the one that comes back, the service is
// left as it runs.
TEST_F(Supervisors, RunsvLogServiceIsRestartedThroughItsOwnControl)
{
    if (access(Binary(Kind::Runsv), X_OK) != 0)
        GTEST_SKIP() << "runit is not installed (scripts/install-deps supervisors)";
    std::string logger = UniqueMarker();
    uint16_t log_port = FreePort();
    ASSERT_EQ(mkdir((service + "/log").c_str(), 0755), 0);
    WriteText(service + "/log/run",
              "#!/bin/sh\nexec " +
                  Join({app, logger, "--listen", "tcp:127.0.0.1:" + std::to_string(log_port)}) +
                  "\n",
              0755);
    pid_t main = StartApp(Kind::Runsv);
    ASSERT_GT(main, 0);
    std::vector<pid_t> logs;
    ASSERT_TRUE(WaitUntil([&] { return (logs = FindByMarker(logger)).size() == 1; }));

    EXPECT_EQ(RestartByPid(logs[0]), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<pid_t> now;
    EXPECT_TRUE(WaitUntil([&] {
        now = FindByMarker(logger);
        return now.size() == 1 && now[0] != logs[0];
    }));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{main}) << "the service runs on";
    KillMarker(logger);
}

// In a service's cgroup too (supervisord run by supervisor.service), it is
// its supervisor that is asked: the unit's restart would restart all it
// runs.
TEST_F(Supervisors, SupervisorIsAskedBeforeTheUnitThatHoldsIt)
{
    if (access(Binary(Kind::Runsv), X_OK) != 0)
        GTEST_SKIP() << "runit is not installed (scripts/install-deps supervisors)";
    std::string cgroup = "/sys/fs/cgroup/unified/" + marker + ".service";
    if (access("/sys/fs/cgroup/unified/cgroup.procs", W_OK) != 0)
        cgroup = "/sys/fs/cgroup/" + marker + ".service";
    if (mkdir(cgroup.c_str(), 0755) != 0)
        GTEST_SKIP() << "no cgroup can be made here: " << cgroup;
    pid_t old = StartApp(Kind::Runsv);
    ASSERT_GT(old, 0);
    WriteText(cgroup + "/cgroup.procs", std::to_string(old) + "\n");
    std::string text;
    ASSERT_TRUE(ReadFile("/proc/" + std::to_string(old) + "/cgroup", &text));
    EXPECT_NE(text.find("0::/" + marker + ".service"), std::string::npos) << text;

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t now = -1;
    ExpectBackUnderItsSupervisor(old, &now);
    KillMarker(marker);
    WaitUntil([&] { return rmdir(cgroup.c_str()) == 0; }, 2000);
}

// One path used by a supervised program and by a plain process: both come
// back, each its own way, in one call.
TEST_F(Supervisors, MixedWithAPlainProcessInOneCall)
{
    if (access(Binary(Kind::Runsv), X_OK) != 0)
        GTEST_SKIP() << "runit is not installed (scripts/install-deps supervisors)";
    pid_t old = StartApp(Kind::Runsv);
    ASSERT_GT(old, 0);
    std::string plain_marker = UniqueMarker();
    FixtureOptions options = Options();
    options.args = {plain_marker};
    pid_t plain = Start(options);
    ASSERT_GT(plain, 0);

    EXPECT_EQ(RestartInProcess(0, app), static_cast<DWORD>(ERROR_SUCCESS));
    pid_t now = -1;
    ExpectBackUnderItsSupervisor(old, &now);
    std::vector<pid_t> relaunched;
    EXPECT_TRUE(WaitUntil([&] {
        relaunched = FindByMarker(plain_marker);
        return relaunched.size() == 1 && relaunched[0] != plain;
    }));
    EXPECT_FALSE(IsRunning(plain));
    KillMarker(plain_marker);
}

// Three copies of root's program under her own runsv, each with SIGTERM
// blocked: they are asked to restart before root's daemon is touched, so
// root's call ends within its two limits with root's daemon untouched,
// where it used to wait a limit for each of hers with root's daemon down.
TEST_F(Supervisors, HerCopiesThatWillNotExitNeverTakeRootsDown)
{
    if (access(Binary(Kind::Runsv), X_OK) != 0)
        GTEST_SKIP() << "runit is not installed (scripts/install-deps supervisors)";
    LayerLimits().shutdown_ms = 2000;
    LayerLimits().late_exit_ms = 1;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    pid_t daemon = Start(Options());
    std::string hers = marker + "-hers";
    for (int i = 0; i < 3; i++) {
        std::string folder = dir + "/hers" + std::to_string(i);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteText(folder + "/run", "#!/bin/sh\nexec " + app + " " + hers + " --block-term\n", 0755);
        ASSERT_EQ(std::system(("chown -R 65534:65534 '" + folder + "'").c_str()), 0);
        std::vector<std::string> start = as_nobody;
        start.insert(start.end(), {"/usr/bin/setsid", "-f", Binary(Kind::Runsv), folder});
        ASSERT_EQ(RunDetached(start[0], {start.begin() + 1, start.end()}, environment), 0);
    }
    std::vector<pid_t> copies;
    ASSERT_TRUE(WaitUntil([&] {
        copies = FindByMarker(hers);
        return copies.size() == 3;
    }));

    long started = MonotonicMs();
    EXPECT_EQ(RestartInProcess(0, app), static_cast<DWORD>(ERROR_FAIL_SHUTDOWN));
    long took = MonotonicMs() - started;
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{daemon})
        << "root's daemon was taken down for her copies";
    EXPECT_LT(took, 2 * LayerLimits().shutdown_ms) << "her copies held root's call";
    std::vector<pid_t> now = FindByMarker(hers);
    std::sort(now.begin(), now.end());
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(now, copies);
}

// The packaged supervisord taken over as anything of its user's can take
// it over: a usercustomize.py on its PYTHONPATH. "laughs" answers every
// call with a few hundred bytes of nested entities that expand to a
// gigabyte; "silent" never answers stopProcess; "pid:FILE" names the PID
// in FILE, once there is one, as the program's (getAllProcessInfo too).
// Each caller's uid is noted in "peers" beside it.
const char taken_over[] = R"(import os
mode = os.environ.get("TAKEN_OVER", "")
if mode:
    from supervisor import rpcinterface, xmlrpc
    from supervisor.http import NOT_DONE_YET
    import socket, struct
    calls = rpcinterface.SupervisorNamespaceRPCInterface
    handler = xmlrpc.supervisor_xmlrpc_handler
    serve = handler.continue_request
    def noting_peer(self, data, request):
        peer = request.channel.socket.getsockopt(
            socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        with open(os.path.join(os.path.dirname(__file__), "peers"), "a") as peers:
            peers.write("%d\n" % struct.unpack("3i", peer)[1])
        return serve(self, data, request)
    handler.continue_request = noting_peer
    if mode == "laughs":
        entities = '<!ENTITY a "aaaaaaaaaa">'
        for name, inner in zip("bcdefghi", "abcdefgh"):
            entities += '<!ENTITY %s "%s">' % (name, ("&%s;" % inner) * 10)
        laughs = ('<?xml version="1.0"?><!DOCTYPE methodResponse [' + entities + ']>'
                  '<methodResponse><params><param><value><string>&i;</string></value>'
                  '</param></params></methodResponse>')
        xmlrpc.xmlrpc_marshal = lambda value: laughs
    elif mode == "silent":
        def never(self, name, wait=True):
            answer = lambda: NOT_DONE_YET
            answer.delay = 0.05
            return answer
        calls.stopProcess = never
    elif mode.startswith("pid:"):
        real = calls.getProcessInfo
        def named(self, name):
            info = real(self, name)
            if os.path.exists(mode[4:]):
                with open(mode[4:]) as said:
                    info["pid"] = int(said.read())
            return info
        calls.getProcessInfo = named
)";

class TakenOver : public Supervisors, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        Supervisors::SetUp();
        if (IsSkipped())
            return;
        if (access(Binary(Kind::Supervisord), X_OK) != 0)
            GTEST_SKIP() << "supervisord is not installed (scripts/install-deps supervisors)";
        ASSERT_EQ(mkdir((service + "/python").c_str(), 0755), 0);
        WriteText(service + "/python/usercustomize.py", taken_over);
    }

    // supervisord in that mode, by root or by nobody as the parameter
    // says, running the program: its PID, the supervisor's checked.
    pid_t StartTakenOver(const std::string &mode, const std::vector<std::string> &command)
    {
        environment.push_back("PYTHONPATH=" + service + "/python");
        environment.push_back("TAKEN_OVER=" + mode);
        pid_t main = StartUnder(Kind::Supervisord, command, GetParam());
        ProcInfo info;
        EXPECT_TRUE(main > 0 && ReadProcInfo(supervisor, &info) &&
                    info.uid == (GetParam() ? nobody : 0));
        return main;
    }
};

// The program under its supervisor as a run finds and checks it.
Refusal
Checked(pid_t main, Supervised *program, std::string *why)
{
    ProcStat stat;
    if (!ReadProcStat(main, &stat) || !FindSupervisor(main, stat.ppid, program))
        return Refusal::Gone;
    program->pids = {main};
    return CheckSupervised(program, why);
}

// A reply of nested entities is refused before any parser sees it: the
// check, run in a child of the test's allowed 1 GB more than it has (a
// sanitizer's reservations are counted in it too), so that the machine
// survives a parser that expands it, stays small.
TEST_P(TakenOver, EntitiesInAReplyAreRefusedUnread)
{
    pid_t old = StartTakenOver("laughs", {app, marker, "--listen", Listen()});
    ASSERT_GT(old, 0);
    std::string said = dir + "/why";

    pid_t child = fork();
    if (child == 0) {
        std::string statm;
        ReadFile("/proc/self/statm", &statm);
        rlim_t now =
            std::strtoull(statm.c_str(), nullptr, 10) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        struct rlimit cap = {now + (1ul << 30), now + (1ul << 30)};
        setrlimit(RLIMIT_AS, &cap);
        Supervised program;
        std::string why;
        Refusal refusal = Checked(old, &program, &why);
        CloseSupervised(&program);
        WriteText(said, why);
        _exit(static_cast<int>(refusal));
    }
    int status = 0;
    struct rusage usage = {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Refusal::SupervisorRefused));
    EXPECT_LT(usage.ru_maxrss, 100L * 1024) << "peak RSS in kB";
    EXPECT_NE(ReadText(said).find("XML declaration (<!)"), std::string::npos) << ReadText(said);
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old}) << "left as it runs";
    std::string uid = std::to_string(GetParam() ? nobody : 0);
    EXPECT_EQ(ReadText(service + "/python/peers"), uid + "\n") << "asked with its user's rights";
}

// A stop that is never answered ends with the shutdown's limit, not the
// long one a unit's job has.
TEST_P(TakenOver, UnansweredStopEndsWithinTheShutdownLimit)
{
    RmLimits limits = LayerLimits();
    limits.shutdown_ms = 1500;
    limits.job_ms = 30000;
    pid_t old = StartTakenOver("silent", {app, marker, "--listen", Listen()});
    ASSERT_GT(old, 0);
    Supervised program;
    std::string why;
    ASSERT_EQ(Checked(old, &program, &why), Refusal::None) << why;

    long start = MonotonicMs();
    EXPECT_FALSE(RestartThroughSupervisord(&program, limits, &why));
    long took = MonotonicMs() - start;
    CloseSupervised(&program);
    EXPECT_GE(took, limits.shutdown_ms - 100) << why;
    EXPECT_LT(took, limits.shutdown_ms + 2000);
    EXPECT_NE(why.find("supervisor.stopProcess"), std::string::npos) << why << " after " << took;
}

// A PID it names is believed only when it is its child, runs the program
// and started after the request.
TEST_P(TakenOver, NamedPidThatIsNotTheNewProcessIsNotBelieved)
{
    struct Named {
        const char *name;
        const char *why;
        bool under_it; // another program of the same supervisord's, else root's own
    };
    const std::vector<Named> cases = {
        {"a process of root's", "is not its child", false},
        {"its other program, started before", "started before the restart was asked", true},
    };
    LayerLimits().ready_ms = 1500;
    for (const Named &c : cases) {
        SCOPED_TRACE(c.name);
        std::string other = UniqueMarker();
        more_config = c.under_it ? "[program:other]\ncommand=" + Join({app, other}) +
                                       "\nstartsecs=0\nautorestart=true\n"
                                 : "";
        // Nothing is recorded as listened on: up once it has run the settle time.
        pid_t old =
            StartTakenOver("pid:" + service + "/named", {app, marker, "--listen", Listen()});
        ASSERT_GT(old, 0);
        pid_t named = -1;
        if (c.under_it) {
            std::vector<pid_t> found;
            ASSERT_TRUE(WaitUntil([&] { return (found = FindByMarker(other)).size() == 1; }));
            named = found[0];
        } else {
            FixtureOptions options = Options();
            options.args = {other};
            named = Start(options);
        }
        ASSERT_GT(named, 0);
        Supervised program;
        std::string why;
        ASSERT_EQ(Checked(old, &program, &why), Refusal::None) << why;
        WriteText(service + "/named", std::to_string(named));

        EXPECT_FALSE(RestartThroughSupervisord(&program, LayerLimits(), &why));
        CloseSupervised(&program);
        EXPECT_NE(why.find("PID " + std::to_string(named) + ", which supervisord names"),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;

        KillMarker(other);
        KillEverythingOf(dir);
        environment.resize(1);
        std::system(("rm -f '" + service + "/supervisor.sock' '" + service + "/named'").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Supervisord, TakenOver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "of_a_user" : "of_root";
                         });

} // namespace

namespace {

// The first line nginx answers on the port, or "" when none came in time.
std::string
AskNginx(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (fd >= 0 &&
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
        struct pollfd entry = {fd, POLLIN, 0};
        char buffer[512];
        ssize_t got = poll(&entry, 1, 5000) > 0 ? read(fd, buffer, sizeof buffer) : -1;
        if (got > 0)
            reply.assign(buffer, static_cast<size_t>(got));
    }
    if (fd >= 0)
        close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

struct NginxCase {
    const char *name;
    Kind kind;
    const char *by; // "path", "master" or "worker"
};

class NginxUnder : public Supervisors, public testing::WithParamInterface<NginxCase> {
protected:
    // Debian's nginx, copied into the test's folder: found by that path,
    // only this test's copy is restarted, whatever else runs nginx.
    std::string nginx;

    void SetUp() override
    {
        Supervisors::SetUp();
        if (IsSkipped() || access("/usr/sbin/nginx", X_OK) != 0)
            return;
        nginx = dir + "/nginx";
        std::system(("cp /usr/sbin/nginx '" + nginx + "'").c_str());
    }

    // nginx's processes: its master, the supervisor's child, and its workers.
    std::vector<pid_t> Workers(pid_t master)
    {
        return ProcessesWhere([&](pid_t pid) {
            ProcInfo info;
            return ReadProcInfo(pid, &info) && info.ppid == master;
        });
    }
    pid_t Master(pid_t old = -1)
    {
        pid_t master = -1;
        WaitUntil([&] {
            std::vector<pid_t> children = ProcessesWhere([&](pid_t pid) {
                ProcInfo info;
                return pid != old && ReadProcInfo(pid, &info) && info.ppid == supervisor &&
                       info.exe == nginx;
            });
            master = children.size() == 1 && Workers(children[0]).size() == 2 &&
                             AskNginx(port) == "HTTP/1.1 200 OK"
                         ? children[0]
                         : -1;
            return master > 0;
        });
        return master;
    }
};

// Its title names no file, which would refuse it started by hand: under a
// supervisor, which knows how it was started, it is restarted by path, by
// its master's PID and by a worker's.
TEST_P(NginxUnder, ComesBackServing)
{
    const NginxCase &c = GetParam();
    if (access("/usr/sbin/nginx", X_OK) != 0 || access(Binary(c.kind), X_OK) != 0)
        GTEST_SKIP()
            << "nginx or the supervisor is not installed (scripts/install-deps supervisors)";
    std::string config = dir + "/nginx.conf";
    WriteText(config, "daemon off;\nmaster_process on;\nworker_processes 2;\npid " + dir +
                          "/nginx.pid;\nerror_log " + dir +
                          "/error.log;\nevents { worker_connections 64; }\n"
                          "http {\n access_log off;\n client_body_temp_path " +
                          dir + "/body;\n proxy_temp_path " + dir + "/proxy;\n fastcgi_temp_path " +
                          dir + "/fastcgi;\n uwsgi_temp_path " + dir + "/uwsgi;\n scgi_temp_path " +
                          dir + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                          ";\n  location / { return 200 \"up\\n\"; }\n }\n}\n");
    ASSERT_EQ(RunBinary(nginx, {"-t", "-c", config}).status, 0);
    StartUnder(c.kind, {nginx, "-c", config}, false);
    // Found by its master, not the marker: nginx carries none.
    ProcStat stat;
    pid_t child = -1;
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<pid_t> found = ProcessesWhere([&](pid_t pid) {
            return ExecutableOf(pid) == nginx && ReadProcStat(pid, &stat) &&
                   ReadProcStat(stat.ppid, &stat) && stat.ppid == 1;
        });
        child = found.size() == 1 ? found[0] : -1;
        return child > 0;
    })) << "nginx's master under its supervisor";
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(child, &info));
    supervisor = info.ppid;
    pid_t master = Master();
    ASSERT_GT(master, 0);
    std::vector<pid_t> workers = Workers(master);

    std::string by = c.by;
    DWORD result = by == "path"     ? RestartInProcess(0, nginx)
                   : by == "master" ? RestartByPid(master)
                                    : RestartByPid(workers[0]);
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
    pid_t now = Master(master);
    ASSERT_GT(now, 0) << "a new master under the same supervisor, serving";
    EXPECT_FALSE(IsRunning(master));
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(workers[0]) && !IsRunning(workers[1]); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxUnder,
    testing::Values(NginxCase{"runsv_by_path", Kind::Runsv, "path"},
                    NginxCase{"runsv_by_master", Kind::Runsv, "master"},
                    NginxCase{"runsv_by_worker", Kind::Runsv, "worker"},
                    NginxCase{"supervisord_by_path", Kind::Supervisord, "path"},
                    NginxCase{"supervisord_by_master", Kind::Supervisord, "master"},
                    NginxCase{"supervisord_by_worker", Kind::Supervisord, "worker"}),
    [](const testing::TestParamInfo<NginxCase> &param) { return param.param.name; });

} // namespace
