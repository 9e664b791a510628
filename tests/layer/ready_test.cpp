// When a relaunch counts as started: a server once it listens again on
// every address it had, from itself or a daemon it forked; one that
// listened on nothing once it has run for the settle time; a launcher that
// exits 0 only through a child that runs on. What is not ready within the
// limit, or dies first, is a failed restart. And the relaunch is prepared
// before anything stops: a step that fails there refuses the call, and a
// tool killed before its first signal leaves the process as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <utility>

#include "batch.h"
#include "clock.h"
#include "find.h"
#include "fixture_process.h"
#include "keeper.h"
#include "proc.h"
#include "record.h"
#include "refusal.h"
#include "restart_manager.h"
#include "run_binary.h"

namespace {

// What the test does to the port between the old process's exit and the
// restart.
enum class Gap { None, Listen, Bind };

struct Case {
    const char *name;
    std::vector<std::string> options; // $PORT, $DIR, $NAME and $RUN stand for the test's own
    DWORD result;
    Gap gap = Gap::None;
    bool copy_runs = true; // a new copy runs when the call returns
};

void
PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// Every new copy that succeeds must listen already when the call returns.
const Case cases[] = {
    {"tcp", {"--listen", "tcp:127.0.0.1:$PORT", "--listen", "tcp:[::1]:$PORT"}, ERROR_SUCCESS},
    {"udp", {"--listen", "udp:127.0.0.1:$PORT"}, ERROR_SUCCESS},
    {"unix path", {"--listen", "unix:$DIR/app.sock"}, ERROR_SUCCESS},
    {"unix seqpacket", {"--listen", "seqpacket:$DIR/app.seq"}, ERROR_SUCCESS},
    {"abstract", {"--listen", "abstract:$NAME"}, ERROR_SUCCESS},
    {"listens nowhere", {}, ERROR_SUCCESS},
    // Its socket is its standard input: carried over, and held meanwhile,
    // it would keep the port from the relaunch.
    {"listening socket as its standard input",
     {"--stdin-socket", "--listen", "tcp:127.0.0.1:$PORT"},
     ERROR_SUCCESS},
    {"listens after the settle time, within the limit",
     {"--listen", "tcp:127.0.0.1:$PORT", "--relaunch-listen-delay", "400"},
     ERROR_SUCCESS},
    // Still starting at the limit: left to go on.
    {"listens after the limit",
     {"--listen", "tcp:127.0.0.1:$PORT", "--relaunch-listen-delay", "10000"},
     ERROR_FAIL_RESTART},
    {"never listens again",
     {"--listen", "tcp:127.0.0.1:$PORT", "--relaunch-no-listen"},
     ERROR_FAIL_RESTART},
    // Someone else's listener on the address is not the relaunch's.
    {"another process took the port",
     {"--listen", "tcp:127.0.0.1:$PORT", "--relaunch-listen-delay", "400"},
     ERROR_FAIL_RESTART,
     Gap::Listen,
     false},
    // Alive past the settle time, then its bind fails.
    {"bind fails after the settle time",
     {"--listen", "tcp:127.0.0.1:$PORT", "--relaunch-listen-delay", "400"},
     ERROR_FAIL_RESTART,
     Gap::Bind,
     false},
    {"launcher exits 0, its child dies",
     {"--daemonize", "--listen", "tcp:127.0.0.1:$PORT", "--relaunch-child-dies", "100"},
     ERROR_FAIL_RESTART,
     Gap::None,
     false},
    {"exits 0 leaving nothing", {"--relaunch-exit-zero"}, ERROR_FAIL_RESTART, Gap::None, false},
    {"daemon forks away and listens",
     {"--daemonize", "--listen", "tcp:127.0.0.1:$PORT", "--pidfile", "$RUN/app.pid"},
     ERROR_SUCCESS},
    {"pidfile the copy does not write",
     {"--listen", "tcp:127.0.0.1:$PORT", "--pidfile", "$RUN/app.pid"},
     ERROR_SUCCESS},
};

// Letters only: an abstract name with digits might hold the old PID, which
// a restarted program would not bind again.
std::string
LettersOnly(const std::string &text)
{
    std::string letters;
    for (char c : text)
        letters += c >= '0' && c <= '9' ? static_cast<char>('a' + (c - '0')) : c;
    return letters;
}

// Age in milliseconds from its start time, to the clock tick.
long
AgeMs(pid_t pid)
{
    ProcStat stat;
    std::string uptime;
    if (!ReadProcStat(pid, &stat) || !ReadFile("/proc/uptime", &uptime))
        return -1;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return static_cast<long>(
        (std::strtod(uptime.c_str(), nullptr) - static_cast<double>(stat.start_time) / ticks) *
        1000);
}

class Ready : public ProcessTest, public testing::WithParamInterface<Case> {
protected:
    std::string run_dir;
    uint16_t port = 0;
    int gap_socket = -1;

    void SetUp() override
    {
        ProcessTest::SetUp();
        LayerLimits().settle_ms = 150;
        LayerLimits().ready_ms = 2000;
        LayerLimits().shutdown_ms = 3000;
        port = FreePort();
        ASSERT_NE(port, 0);
        // A pidfile counts only in a folder below /run that only root may write.
        if (getuid() == 0)
            run_dir = MakeTempDir("/run/cyclewright-ready");
    }
    void TearDown() override
    {
        if (gap_socket >= 0)
            close(gap_socket);
        ProcessTest::TearDown();
        RemoveTempDir(run_dir);
    }

    std::string Expand(std::string text) const
    {
        const std::pair<const char *, std::string> names[] = {
            {"$PORT", std::to_string(port)},
            {"$DIR", dir},
            {"$NAME", "cyclewright-ready-" + LettersOnly(marker)},
            {"$RUN", run_dir}};
        for (const auto &[name, value] : names)
            text = Replaced(text, name, value);
        return text;
    }

    // The port on 127.0.0.1, bound, and listened on when listening.
    void TakePort(bool listening)
    {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        gap_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (listening)
            setsockopt(gap_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(gap_socket, reinterpret_cast<struct sockaddr *>(&address), sizeof address),
                  0)
            << std::strerror(errno);
        if (listening) {
            EXPECT_EQ(listen(gap_socket, 4), 0);
        }
    }

    std::vector<pid_t> Others(pid_t old)
    {
        std::vector<pid_t> now = FindByMarker(marker);
        now.erase(std::remove(now.begin(), now.end(), old), now.end());
        return now;
    }
};

TEST_P(Ready, SuccessMeansServingAgain)
{
    const Case &c = GetParam();
    std::vector<std::string> options, listens;
    for (const std::string &option : c.options)
        options.push_back(Expand(option));
    for (size_t i = 0; i + 1 < options.size(); i++)
        if (options[i] == "--listen")
            listens.push_back(options[i + 1]);
    std::string pidfile = Expand("$RUN/app.pid");
    bool with_pidfile = std::find(options.begin(), options.end(), pidfile) != options.end();
    if (with_pidfile && run_dir.empty())
        GTEST_SKIP() << "needs root to write below /run";

    Start(Options(options));
    // A daemonizing start leaves its child, the server, alone.
    std::vector<pid_t> before = FindByMarker(marker);
    ASSERT_EQ(before.size(), 1u);
    pid_t old = before[0];
    for (const std::string &spec : listens)
        ASSERT_TRUE(ListensOn(old, spec)) << spec;
    if (with_pidfile) {
        ASSERT_EQ(ReadText(pidfile), std::to_string(old) + "\n");
    }

    DWORD result = RestartByPid(old, [&] {
        if (c.gap != Gap::None)
            TakePort(c.gap == Gap::Listen);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(IsRunning(old));
    std::vector<pid_t> now = Others(old);
    if (c.copy_runs) {
        ASSERT_EQ(now.size(), 1u) << "one copy runs, the daemon's child where it forked away";
        // At the moment the call returns, not some time after.
        for (const std::string &spec : listens)
            EXPECT_EQ(ListensOn(now[0], spec), c.result == ERROR_SUCCESS) << spec;
        if (c.result == ERROR_SUCCESS && listens.empty()) {
            EXPECT_GE(AgeMs(now[0]), LayerLimits().settle_ms - 20) << "ran for the settle time";
        }
        if (with_pidfile) {
            EXPECT_EQ(ReadText(pidfile), std::to_string(now[0]) + "\n")
                << "names the process that runs on";
        }
    } else {
        EXPECT_TRUE(WaitUntil([&] { return Others(old).empty(); }, 5000))
            << "nothing of it runs on";
    }
}

std::string
CaseName(const testing::TestParamInfo<Case> &param)
{
    std::string name;
    for (const char *c = param.param.name; *c != '\0'; c++)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Ready, testing::ValuesIn(cases), CaseName);

// keyctl(2) and add_key(2), which glibc does not wrap.
const long keyctl_join_session_keyring = 1;
const long key_spec_session_keyring = -3;

long
JoinNewSessionKeyring()
{
    return syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr);
}

class Prepared : public ProcessTest {
protected:
    pid_t quota_holder = -1;

    // The tool as it runs from a login or a service: with a session
    // keyring of its own, which its relaunches replace with fresh ones.
    BinaryRun RunToolWithSessionKeyring(const std::string &arg)
    {
        BinaryRun run = {"", "", -1};
        std::string out = dir + "/tool.out";
        pid_t tool = fork();
        if (tool == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || JoinNewSessionKeyring() < 0)
                _exit(126);
            execl(CYCLEWRIGHT_BINARY, CYCLEWRIGHT_BINARY, arg.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        run.status = WaitBinary(tool);
        run.out = ReadText(out);
        return run;
    }

    void TearDown() override
    {
        if (quota_holder > 0) {
            kill(quota_holder, SIGKILL);
            waitpid(quota_holder, nullptr, 0);
        }
        ProcessTest::TearDown();
    }

    // A process of the user's that holds keys up to the user's quota, so
    // that no process of that user can get a keyring of its own: as root
    // the preflight never notices, only the relaunch as that user does.
    bool ExhaustKeyQuota(uid_t user)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        quota_holder = fork();
        if (quota_holder == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                setresuid(user, user, user) != 0 || JoinNewSessionKeyring() < 0)
                _exit(1);
            for (int i = 0; i < 100000; i++) {
                std::string description = "fill-" + std::to_string(i);
                if (syscall(SYS_add_key, "user", description.c_str(), "x", 1,
                            key_spec_session_keyring) < 0)
                    break;
            }
            bool full = errno == EDQUOT;
            // Another process of the user tries what the relaunch will.
            pid_t probe = fork();
            if (probe == 0)
                _exit(JoinNewSessionKeyring() < 0 && errno == EDQUOT ? 0 : 1);
            int status = 0;
            waitpid(probe, &status, 0);
            full = full && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ssize_t ignored = write(ready[1], full ? "y" : "n", 1);
            (void)ignored;
            for (int waited = 0; waited < 600; waited++)
                sleep(1);
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        bool full = quota_holder > 0 && WaitReadable(ready[0], 10000) == 1 &&
                    read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        return full;
    }
};

// The relaunch's session keyring fails only as the recorded user, which
// the preflight never is: prepared before the first signal, its failure
// refuses the restart with the process untouched.
TEST_F(Prepared, StepThatFailsOnlyInTheRelaunchRefusesBeforeAnythingStops)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    // A user of this test's own: no other test's relaunch runs out of keys.
    const uid_t user = 64123;
    ASSERT_TRUE(ExhaustKeyQuota(user)) << "could not fill the key quota of uid " << user;
    FixtureOptions options = Options();
    options.as_user = true;
    options.uid = user;
    options.gid = user;
    pid_t old = Start(options);
    ASSERT_GT(old, 0);

    std::string pid_text = std::to_string(old);
    BinaryRun run = RunToolWithSessionKeyring(pid_text);
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(IsRunning(old));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
}

// Killed after its children were prepared and before its first signal,
// with and without its keeper: the process runs on as it was, no copy of
// it ever starts, and every process the tool forked ends by itself.
TEST_F(Prepared, ToolKilledBeforeItsFirstSignalLeavesTheProcessAlone)
{
    for (bool keeper : {false, true}) {
        SCOPED_TRACE(keeper ? "with its keeper" : "before its keeper");
        pid_t old = Start(Options());
        ASSERT_GT(old, 0);
        // A subreaper of the test's adopts whatever the tool leaves behind.
        pid_t reaper = fork();
        if (reaper == 0) {
            if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
                _exit(2);
            int ready[2];
            if (pipe(ready) != 0)
                _exit(2);
            pid_t tool = fork();
            if (tool == 0) {
                close(ready[0]);
                Batch batch;
                Found found = {old, {0, 0}};
                if (!StartTimeOf(old, &found.start) ||
                    RecordAffected({found}, nullptr, LayerLimits(), &batch.recipes, &batch.units,
                                   &batch.supervised) != Refusal::None ||
                    (keeper && StartKeeper(batch, LayerLimits(), &batch.keeper) != 0))
                    _exit(1);
                ssize_t ignored = write(ready[1], "r", 1);
                (void)ignored;
                for (int waited = 0; waited < 30; waited++)
                    sleep(1);
                _exit(1);
            }
            close(ready[1]);
            char byte = 0;
            bool prepared = WaitReadable(ready[0], 10000) == 1 && read(ready[0], &byte, 1) == 1;
            kill(tool, SIGKILL);
            waitpid(tool, nullptr, 0);
            if (!prepared)
                _exit(3);
            // Every orphan of the tool's must end within the bound.
            long deadline = MonotonicMs() + 10000;
            for (;;) {
                pid_t ended = waitpid(-1, nullptr, WNOHANG);
                if (ended < 0 && errno == ECHILD)
                    _exit(0);
                if (MonotonicMs() >= deadline)
                    _exit(4);
                if (ended == 0)
                    usleep(10000);
            }
        }
        ASSERT_GT(reaper, 0);
        EXPECT_EQ(WaitBinary(reaper), 0)
            << "2, 3: the tool did not get that far; 4: something it forked still runs";
        EXPECT_TRUE(IsRunning(old));
        EXPECT_FALSE(
            WaitUntil([&] { return FindByMarker(marker) != std::vector<pid_t>{old}; }, 1000))
            << "a copy started, or the process went";
        KillMarker(marker);
    }
}

} // namespace
