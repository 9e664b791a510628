// Starting fixture processes for the restart tests, finding what came back,
// and cleaning up.
#ifndef CYCLEWRIGHT_FIXTURE_PROCESS_H
#define CYCLEWRIGHT_FIXTURE_PROCESS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "batch.h"
#include "bring_back.h"
#include "clock.h"
#include "find.h"
#include "keeper.h"
#include "nobody.h"
#include "platform.h"
#include "record.h"
#include "refusal.h"
#include "restart_manager.h"
#include "rm_limits.h"
#include "stop.h"
#include "temp_dir.h"

struct FixtureOptions {
    std::string executable;
    std::vector<std::string> args; // after argv[0], which is the executable path
    std::vector<std::string> environment = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    std::string cwd = "/";
    mode_t umask = 022;
    std::string stdout_path; // empty: /dev/null
    int stdout_flags = O_WRONLY | O_APPEND | O_CREAT;
    int stdout_fd = -1; // when set, fd 1 and 2 instead of stdout_path
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool with_terminal = false; // a pseudo-terminal as controlling terminal
    std::string loginuid;       // written to its /proc/self/loginuid when set
};

struct Fixture {
    pid_t pid = -1;
    int pty_master = -1;
};

// Starts it in a session of its own and waits until it is ready.
Fixture StartFixture(const FixtureOptions &options);

struct ProcInfo {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string cwd;
    std::string exe;
    ino_t exe_ino = 0;
    std::string stdin_link;
    std::string stdout_link;
    std::string stderr_link;
    std::vector<std::string> descriptors; // the names in /proc/PID/fd
    mode_t umask = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    pid_t sid = 0;
    pid_t ppid = 0;
    int tty = 0;
};

bool ReadProcInfo(pid_t pid, ProcInfo *info);
// Every PID in /proc for which wanted holds, ascending.
std::vector<pid_t> ProcessesWhere(const std::function<bool(pid_t)> &wanted);
// Live processes that carry the marker as an argument, ascending.
std::vector<pid_t> FindByMarker(const std::string &marker);
bool IsRunning(pid_t pid);
// Its start time as the layer reads it, for a Found or an
// RM_UNIQUE_PROCESS; false once it has gone.
bool StartTimeOf(pid_t pid, FILETIME *start);
// The name of its lock file (PID-START.lock); empty once it has gone.
std::string LockName(pid_t pid);
// Kills every process with the marker and reaps what is ours to reap.
void KillMarker(const std::string &marker);
// Polls until the condition holds, up to timeout_ms; the condition's last answer.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms = 10000);
bool FileHasLine(const std::string &path, const std::string &line);
std::string ReadText(const std::string &path);
// Replaces the file's content; mode, when given, is set afterwards.
void WriteText(const std::string &path, const std::string &text, mode_t mode = 0);
// The strings as an argv or envp array, for execve.
std::vector<char *> Pointers(const std::vector<std::string> &strings);
// The tool started in the background with its output to a file; its PID.
pid_t StartBinary(const std::vector<std::string> &args, const std::string &out_path);
// Its exit status, or 128 + signal.
int WaitBinary(pid_t pid);
std::string CopyFixture(const std::string &dir, const std::string &name);
std::string UniqueMarker();
// As the tool does it, through the Rm* calls by PID and start time (a pid
// above 0) or else by path, with the layer's limits as the test set them;
// between runs after the shutdown, before the restart.
DWORD RestartInProcess(pid_t pid, const std::string &path,
                       const std::function<void()> &between = nullptr);
DWORD RestartByPid(pid_t pid, const std::function<void()> &between = nullptr);
// What each step of a shutdown answered, for the test to check.
struct ShutdownSteps {
    Refusal recorded = Refusal::None;
    int keeper = -1;                  // StartKeeper's: 0 once it runs
    DWORD stopped = ERROR_SUCCESS;    // StopBatch's
    DWORD relaunched = ERROR_SUCCESS; // RelaunchBatch's, once all stopped
};

// One shutdown of what was found, as the Rm* calls take a batch through
// it: recorded, a keeper started, all stopped within stop_ms, then rolled
// back when that failed or else relaunched, and the batch closed. between
// runs after the record. No step follows one that failed, or a fatal
// failure of the test's.
inline ShutdownSteps
RunShutdown(Batch *batch, const std::vector<Found> &found, int stop_ms,
            const RmLimits &limits = LayerLimits(), const std::function<void()> &between = nullptr)
{
    ShutdownSteps steps;
    steps.recorded =
        RecordAffected(found, nullptr, limits, &batch->recipes, &batch->units, &batch->supervised);
    if (steps.recorded == Refusal::None && between)
        between();
    if (steps.recorded == Refusal::None && !testing::Test::HasFatalFailure())
        steps.keeper = StartKeeper(*batch, limits, &batch->keeper);
    if (steps.keeper == 0) {
        long deadline = MonotonicMs() + stop_ms;
        steps.stopped = StopBatch(batch, &deadline, deadline + stop_ms, stop_ms);
        if (steps.stopped == ERROR_SUCCESS)
            steps.relaunched = RelaunchBatch(batch, limits);
        else
            RollBack(batch, limits);
    }
    CloseBatch(batch);
    return steps;
}

// The sockets that listen on an address as the fixture's --listen names it
// (tcp:ADDR:PORT, udp:ADDR:PORT, unix:PATH, seqpacket:PATH, abstract:NAME),
// from /proc/net: their inodes, each once, in order.
std::vector<ino_t> ListeningInodes(const std::string &spec);
// The process holds one of those sockets.
bool ListensOn(pid_t pid, const std::string &spec);
// Calls off a keeper this test started (SIGTERM) and reaps it, so that
// what it waited for can be killed without a late relaunch.
void CallOffKeeper(pid_t keeper);
// A port below the ephemeral range that nothing uses on loopback, for TCP
// and UDP alike; 0 when none was found.
uint16_t FreePort();
// The same below 1024, where only CAP_NET_BIND_SERVICE may bind (root).
uint16_t FreePrivilegedPort();

// A test of real processes: a folder of its own with a copy of the fixture,
// a marker for the processes it starts, and the layer's limits as they
// were, all put back after it.
class ProcessTest : public testing::Test {
protected:
    std::string dir;
    std::string marker;
    std::string app;
    RmLimits saved_limits;

    void SetUp() override;
    void TearDown() override;
    // The copy, with the marker and then the extra arguments, in the folder.
    FixtureOptions Options(std::vector<std::string> extra = {}) const;
    pid_t Start(const FixtureOptions &options);
};

#endif
