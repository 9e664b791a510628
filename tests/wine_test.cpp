// Cyclewright.exe run under Wine. Wine's own Restart Manager answers success
// to every call and restarts nothing, so the first runs show the Windows
// build's wiring and exact messages, not a restart. The others run a copy of
// the executable beside a scripted rstrtmgr.dll of ours, which logs every
// call with its arguments and fails the call a test chooses, so that each
// failure line and exit status is seen as the real executable prints it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expected_usage.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

const std::string prefix = CYCLEWRIGHT_WINE_PREFIX;

// How long a Windows process of ours may take to start or to end. Wine's
// first start in a fresh prefix is the slow one.
const int wine_process_timeout_ms = 60000;

std::vector<std::string>
WineEnvironment()
{
    return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "LANG=C.UTF-8", "HOME=" + prefix + "-home",
            "PATH=/usr/bin:/bin"};
}

// One prefix for the whole run; its wineserver is stopped at the end.
class WinePrefix : public testing::Environment {
public:
    void SetUp() override
    {
        mkdir((prefix + "-home").c_str(), 0700);
        mkdir(prefix.c_str(), 0700); // the server starts in it
        // The server runs on between runs, with no pipe of ours open, so a
        // run ends when the program does.
        ASSERT_EQ(RunDetached("/usr/bin/wineserver", {"--persistent"}, WineEnvironment()), 0);
        ASSERT_EQ(RunDetached("/usr/bin/wine", {"wineboot", "--init"}, WineEnvironment()), 0);
    }
    void TearDown() override { RunDetached("/usr/bin/wineserver", {"--kill"}, WineEnvironment()); }
};

const testing::Environment *const wine_prefix = testing::AddGlobalTestEnvironment(new WinePrefix);

// A folder of the test's own, and its name as Windows sees it.
struct Folder {
    std::string unix_path;
    std::string windows_path;
};

bool
MakeFolder(Folder *folder)
{
    folder->unix_path = MakeTempDir("/tmp/cyclewright-wine");
    if (folder->unix_path.empty())
        return false;
    folder->windows_path = "Z:" + folder->unix_path;
    for (char &c : folder->windows_path)
        if (c == '/')
            c = '\\';
    return true;
}

// The C runtime's text mode makes every "\n" a "\r\n", so the lines that end
// in "\r\n" reach a file or pipe as "\r\r\n".
const std::string usage_text = ExpectedUsageBytes("\r\n");

struct Row {
    std::vector<std::string> args; // "$DIR" is the test folder as Windows names it
    std::string out;
    int status;
};

TEST(Wine, ExactOutputAndExitStatus)
{
    Folder folder;
    ASSERT_TRUE(MakeFolder(&folder));
    const std::string &dir = folder.windows_path;
    std::ofstream(folder.unix_path + "/app.exe") << "MZ";
    mkdir((folder.unix_path + "/folder").c_str(), 0755);

    const Row rows[] = {
        {{}, usage_text, 255},
        {{"a", "b"}, usage_text, 255},
        {{"3608", "loud"}, usage_text, 255},
        {{"quiet", "3608", "quiet"}, usage_text, 255},
        {{"$DIR\\missing.exe"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"QUIET", "$DIR\\missing.exe"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"$DIR\\missing.exe", "quiet"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"$DIR\\folder"}, "Cyclewright: \"$DIR\\folder\" is a directory.\r\n", 255},
        {{"$DIR\\caf\xc3\xa9-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.exe"},
         "Cyclewright: \"$DIR\\caf\xc3\xa9-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.exe\" not "
         "found.\r\n",
         255},
        {{"99999999"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\r\n", 255},
        {{"0x5F5E0FF"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\r\n", 255},
        {{"$DIR\\app.exe"},
         "Cyclewright: Shutdown and restart requests succeeded for \"$DIR\\app.exe\".\r\n",
         0},
        {{"$DIR\\app.exe", "QUIET"}, "", 0},
        {{"Quiet", "$DIR\\app.exe"}, "", 0},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {CYCLEWRIGHT_WINDOWS_EXE};
        for (const std::string &arg : row.args)
            args.push_back(WithDir(arg, dir));
        SCOPED_TRACE(testing::Message() << "args: " << testing::PrintToString(args));
        BinaryRun run = RunBinary("/usr/bin/wine", args, WineEnvironment());
        EXPECT_EQ(run.out, WithDir(row.out, dir));
        EXPECT_EQ(run.status, row.status);
    }
    RemoveTempDir(folder.unix_path);
}

// A Windows process of our own that prints "<pid> <low> <high>\n", its ID
// and the creation time GetProcessTimes gives it, and stays until its
// standard input closes.
struct LiveProcess {
    pid_t child = -1;
    int input = -1;
    std::string line;
};

int
RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits, within the bound, for the line the process prints once it knows
// its own start time.
bool
ReadFirstLine(int fd, int timeout_ms, std::string *line)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct pollfd ready = {fd, POLLIN, 0};
    while (line->find('\n') == std::string::npos) {
        if (poll(&ready, 1, RemainingMs(deadline)) <= 0)
            return false;
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        line->append(buffer, static_cast<size_t>(got));
    }
    line->erase(line->find('\n'));
    return true;
}

// The pipes close on exec, so no Cyclewright run started later holds them.
bool
StartLiveProcess(const std::string &exe, int timeout_ms, LiveProcess *live)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    std::vector<std::string> environment = WineEnvironment();
    std::vector<char *> argv = {const_cast<char *>("/usr/bin/wine"),
                                const_cast<char *>(exe.c_str()), nullptr};
    std::vector<char *> envp;
    for (std::string &text : environment)
        envp.push_back(&text[0]);
    envp.push_back(nullptr);
    live->child = fork();
    if (live->child == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    live->input = to_child[1];
    bool started = live->child > 0 && ReadFirstLine(from_child[0], timeout_ms, &live->line);
    close(from_child[0]);
    return started;
}

// Closing its input ends it; one that does not end within the bound is
// killed, so no test leaves a process behind.
void
StopLiveProcess(LiveProcess *live, int timeout_ms)
{
    if (live->input >= 0)
        close(live->input);
    live->input = -1;
    if (live->child <= 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(live->child, &status, WNOHANG) == 0) {
        if (RemainingMs(deadline) == 0) {
            kill(live->child, SIGKILL);
            waitpid(live->child, &status, 0);
            break;
        }
        usleep(10000);
    }
    live->child = -1;
}

// The UTF-16 units of a UTF-8 text, four hex digits each, as the scripted
// Restart Manager logs a string.
std::string
Utf16Hex(const std::string &utf8)
{
    std::string hex;
    auto put = [&hex](uint32_t unit) {
        const char digits[] = "0123456789abcdef";
        for (int shift = 12; shift >= 0; shift -= 4)
            hex.push_back(digits[(unit >> shift) & 0xF]);
    };
    for (size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
        for (size_t k = 1; k <= extra; k++)
            code = code << 6 | (static_cast<unsigned char>(utf8.at(i + k)) & 0x3Fu);
        i += extra + 1;
        if (code < 0x10000) {
            put(code);
        } else {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return hex;
}

std::vector<std::string>
ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The call the scripted Restart Manager fails, and the code it answers.
struct Script {
    std::string fail;
    std::string code;
};

struct ScriptedRun {
    BinaryRun run;
    std::vector<std::string> calls; // the log, one line a call
};

// The session handle the scripted RmStartSession hands out.
const std::string session = "24301";

// What a registration of the target looks like in the log.
struct Route {
    const char *name;
    std::string target; // as typed and as printed
    std::string registered;
};

class Scripted : public testing::Test {
protected:
    Folder folder;
    LiveProcess live;

    void SetUp() override
    {
        ASSERT_TRUE(MakeFolder(&folder));
        const std::string from = CYCLEWRIGHT_WINE_TEST_DIR;
        for (const char *name : {"rstrtmgr.dll", "own_start_time.exe"})
            ASSERT_TRUE(
                std::filesystem::copy_file(from + "/" + name, folder.unix_path + "/" + name));
        ASSERT_TRUE(std::filesystem::copy_file(CYCLEWRIGHT_WINDOWS_EXE,
                                               folder.unix_path + "/Cyclewright.exe"));
        ASSERT_TRUE(StartLiveProcess(folder.unix_path + "/own_start_time.exe",
                                     wine_process_timeout_ms, &live))
            << "the live process printed \"" << live.line << "\"";
    }
    void TearDown() override
    {
        StopLiveProcess(&live, wine_process_timeout_ms);
        RemoveTempDir(folder.unix_path);
    }

    ScriptedRun Run(const std::vector<std::string> &args, const Script &script)
    {
        std::string log = folder.unix_path + "/rm.log";
        unlink(log.c_str());
        std::vector<std::string> environment = WineEnvironment();
        environment.push_back("WINEDLLOVERRIDES=rstrtmgr=n");
        environment.push_back("SCRIPTED_RM_LOG=" + folder.windows_path + "\\rm.log");
        if (!script.fail.empty()) {
            environment.push_back("SCRIPTED_RM_FAIL=" + script.fail);
            environment.push_back("SCRIPTED_RM_CODE=" + script.code);
        }
        std::vector<std::string> argv = {folder.unix_path + "/Cyclewright.exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        BinaryRun run = RunBinary("/usr/bin/wine", argv, environment);
        return {run, ReadLines(log)};
    }

    // The live process's PID and start time, as it printed them.
    std::string Pid() const { return live.line.substr(0, live.line.find(' ')); }
    std::string StartTime() const
    {
        std::string times = live.line.substr(live.line.find(' ') + 1);
        return Replaced(times, " ", ",");
    }

    // A file of an awkward name, registered by path, and the live process,
    // registered by PID and start time.
    std::vector<Route> Routes()
    {
        const std::string name = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.exe";
        std::ofstream(folder.unix_path + "/" + name) << "MZ";
        std::string path = folder.windows_path + "\\" + name;
        std::stringstream hex_pid;
        hex_pid << "0x" << std::hex << std::uppercase << std::stoul(Pid());
        return {
            {"path", path,
             "RmRegisterResources(" + session + ",1,[" + Utf16Hex(path) + "],0,null,0,null)"},
            {"PID", hex_pid.str(),
             "RmRegisterResources(" + session + ",0,null,1,[{" + Pid() + "," + StartTime() +
                 "}],0,null)"},
        };
    }
};

// The calls of a whole session, in order, with the registration between.
std::vector<std::string>
SessionCalls(const std::string &registered)
{
    return {"RmStartSession(0,0,zeroed)", registered, "RmShutdown(" + session + ",0,null)",
            "RmRestart(" + session + ",0,null)", "RmEndSession(" + session + ")"};
}

std::string
Succeeded(const std::string &target)
{
    return "Cyclewright: Shutdown and restart requests succeeded for \"" + target + "\".\r\n";
}

TEST_F(Scripted, SuccessfulRunPassesTheExactArguments)
{
    const std::vector<Route> routes = Routes();
    for (const Route &route : routes) {
        SCOPED_TRACE(route.name);
        ScriptedRun scripted = Run({route.target}, {});
        EXPECT_EQ(scripted.run.out, Succeeded(route.target));
        EXPECT_EQ(scripted.run.status, 0);
        EXPECT_EQ(scripted.calls, SessionCalls(route.registered));
    }
    // The same process by its decimal PID, quietly.
    ScriptedRun scripted = Run({"quiet", Pid()}, {});
    EXPECT_EQ(scripted.run.out, "");
    EXPECT_EQ(scripted.run.status, 0);
    EXPECT_EQ(scripted.calls, SessionCalls(routes[1].registered));
}

// Each step's failure, with "$T" for the target, "$C" for the code as
// printed and "<ok>" for the success line that precedes an end failure.
struct Step {
    const char *call;
    const char *small_code;
    std::string line;
    size_t calls_before_end; // session calls made before the session is ended
};

struct Code {
    std::string given;
    std::string printed; // "%ld" of the 32-bit value
};

struct Variant {
    Code code;
    bool quiet;
};

const Step steps[] = {
    {"RmStartSession", "353",
     "Cyclewright: Failed to start Restart Manager session. (Error $C)\r\n", 1},
    {"RmRegisterResources", "6",
     "Cyclewright: Failed to add \"$T\" to Restart Manager's resource list. (Error $C)\r\n", 2},
    {"RmShutdown", "351",
     "Cyclewright: Failed to shutdown \"$T\" via Restart Manager. (Error $C)\r\n", 3},
    {"RmRestart", "352",
     "Cyclewright: Failed to restart \"$T\" via Restart Manager. (Error $C)\r\n", 4},
    {"RmEndSession", "121",
     "<ok>Cyclewright: Failed to end Restart Manager session. (Error $C)\r\n", 4},
};

// The calls a run makes when one step fails: those up to the failing one,
// then the end of the session, unless there was no session to end.
std::vector<std::string>
CallsUpTo(const Step &step, const std::string &registered)
{
    std::vector<std::string> all = SessionCalls(registered);
    std::vector<std::string> calls(
        all.begin(), all.begin() + static_cast<std::ptrdiff_t>(step.calls_before_end));
    if (step.calls_before_end > 1)
        calls.push_back(all.back());
    return calls;
}

TEST_F(Scripted, FailedStepPrintsItsLineEndsTheSessionAndGoesNoFurther)
{
    for (const Route &route : Routes()) {
        for (const Step &step : steps) {
            // Small, large and HRESULT-style codes; QUIET silences nothing here
            // but the success line before an end failure.
            const Variant variants[] = {{{step.small_code, step.small_code}, false},
                                        {{"2147483647", "2147483647"}, false},
                                        {{"0x80070005", "-2147024891"}, false},
                                        {{"0xFFFFFFFF", "-1"}, false},
                                        {{step.small_code, step.small_code}, true}};
            for (const Variant &variant : variants) {
                const Code &code = variant.code;
                SCOPED_TRACE(testing::Message() << route.name << ", " << step.call << " answers "
                                                << code.given << (variant.quiet ? ", quiet" : ""));
                std::vector<std::string> args = {route.target};
                if (variant.quiet)
                    args.push_back("QUIET");
                ScriptedRun scripted = Run(args, {step.call, code.given});
                std::string out = Replaced(step.line, "$C", code.printed);
                out = Replaced(out, "$T", route.target);
                out = Replaced(out, "<ok>", variant.quiet ? "" : Succeeded(route.target));
                EXPECT_EQ(scripted.run.out, out);
                EXPECT_EQ(scripted.run.status, 255);
                EXPECT_EQ(scripted.calls, CallsUpTo(step, route.registered));
            }
        }
    }
}

} // namespace
