// The restart sequence against the scripted fake: every step's failure, on a
// countdown over both routes, with and without QUIET.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "fake_platform.h"
#include "restart/restart_session.h"
#include "restart/restart_target.h"

namespace {

// Ends in \r\n, as do the messages about opening a PID and querying its start time. The other
// messages end in \n alone.
const std::wstring com_failed = L"Cyclewright: Failed to initialize COM.\r\n";

std::wstring
Succeeded(const std::wstring &target)
{
    return L"Cyclewright: Shutdown and restart requests succeeded for \"" + target + L"\".\n";
}

// Adding has a sentence of its own; the verbs shutdown and restart share the other one. The code
// is text, already in the signed decimal form the tool prints.
std::wstring
StepFailed(const std::wstring &verb, const std::wstring &target, const std::wstring &code)
{
    if (verb == L"add")
        return L"Cyclewright: Failed to add \"" + target +
               L"\" to Restart Manager's resource list. (Error " + code + L")\n";
    return L"Cyclewright: Failed to " + verb + L" \"" + target +
           L"\" via Restart Manager. (Error " + code + L")\n";
}

std::wstring
SessionFailed(const std::wstring &verb, const std::wstring &code)
{
    return L"Cyclewright: Failed to " + verb + L" Restart Manager session. (Error " + code + L")\n";
}

// Runs the tool's entry point in this process. The words are taken by value because argv needs
// writable strings, and the pointers are collected only after the insert, which moves the strings.
// For {"app"} argc is 2, with a null after the two pointers.
int
RunTool(std::vector<std::wstring> words)
{
    words.insert(words.begin(), L"Cyclewright.exe");
    std::vector<wchar_t *> argv;
    for (std::wstring &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return RunCommandLine(static_cast<int>(words.size()), argv.data());
}

// What holds after every run, whatever failed.
void
ExpectReleased(bool com_ready)
{
    EXPECT_EQ(Fake().open_handles, 0) << "process handle left open";
    EXPECT_EQ(Fake().open_sessions, 0) << "session left open";
    EXPECT_EQ(Fake().com_balance, 0);
    // CoUninitialize must pair with a CoInitialize that worked, so it is expected exactly when COM
    // was ready and must be absent otherwise.
    EXPECT_EQ(FakeCalled("CoUninitialize"), com_ready);
}

// One run with a single failing platform call. fail_call counts the calls from 1 in the order they
// are made, and 0 lets them all succeed.
struct CountdownCase {
    int fail_call;
    std::wstring output; // with the success line written as <ok>
    int result;
    std::vector<std::string> calls; // the calls in order, prints left out
};

// QUIET removes only the success line. Error text around the mark stays, so one expected output
// serves both the loud and the quiet run.
std::wstring
Expand(const std::wstring &output, const std::wstring &target, bool quiet)
{
    std::wstring text = output;
    size_t at = text.find(L"<ok>");
    if (at != std::wstring::npos)
        text.replace(at, 4, quiet ? L"" : Succeeded(target));
    return text;
}

// QUIET changes how many prints there are but must not change another call, so without them the
// same list fits both runs.
std::vector<std::string>
CallsWithoutPrints()
{
    std::vector<std::string> calls;
    for (const std::string &call : Fake().calls)
        if (call != "print")
            calls.push_back(call);
    return calls;
}

// Runs each case twice, without and with QUIET after the target, and compares result, output and
// call order. The words must select the route that the numbers in cases were counted on.
void
RunCountdown(const std::vector<std::wstring> &words, const std::wstring &target,
             const std::vector<CountdownCase> &cases)
{
    for (bool quiet : {false, true}) {
        for (const CountdownCase &c : cases) {
            SCOPED_TRACE(testing::Message() << "fail call " << c.fail_call << ", quiet " << quiet);
            FakeScript script;
            script.fail_call = c.fail_call;
            // The fake records calls and output, so it is reset before each run to keep the
            // previous case out of the comparison.
            FakeReset(script);
            std::vector<std::wstring> args = words;
            if (quiet)
                args.push_back(L"QUIET");
            EXPECT_EQ(RunTool(args), c.result);
            EXPECT_EQ(FakeOutput(), Expand(c.output, target, quiet));
            EXPECT_EQ(CallsWithoutPrints(), c.calls);
            // The first call is CoInitialize on both routes, so COM is ready in all cases but that
            // one.
            ExpectReleased(c.fail_call != 1);
        }
    }
}

const std::string co = "CoInitialize(null)";
const std::string unco = "CoUninitialize()";
// 1024 is PROCESS_QUERY_INFORMATION, and 3608 is the decimal form of the target 0xE18 used below.
const std::string open3608 = "OpenProcess(1024,0,3608)";
const std::string times = "GetProcessTimes(handle,zeroed)";
const std::string close_handle = "CloseHandle(handle)";
const std::string start = "RmStartSession(0,0,zeroed)";
// No files, one process and no services. The braces hold the PID and then the low and high half of
// its start time, which together identify the process even if its PID is used again. The 7 is the
// session handle, which the later Rm calls repeat.
const std::string add_pid = "RmRegisterResources(7,0,null,1,{3608,2309737967,30589876},0,null)";
const std::string shutdown = "RmShutdown(7,0,null)";
const std::string restart = "RmRestart(7,0,null)";
const std::string end = "RmEndSession(7)";

TEST(Countdown, PidRoute)
{
    const std::wstring t = L"0xE18";
    // Read the cases by what has to be undone. If GetProcessTimes fails (3), the handle is still
    // closed. If RmStartSession fails (5), there is no session to end, but from 6 on RmEndSession
    // always follows. A failed shutdown (7) skips the restart. The success line is printed before
    // the session ends, so a failure there (9) gives both lines and -1. Call 10 is CoUninitialize,
    // whose failure is not reported.
    RunCountdown(
        {t}, t,
        {
            {0,
             L"<ok>",
             0,
             {co, open3608, times, close_handle, start, add_pid, shutdown, restart, end, unco}},
            {1, com_failed, -1, {co}},
            {2, L"Cyclewright: Failed to open PID 3608, error 87.\r\n", -1, {co, open3608, unco}},
            {3,
             L"Cyclewright: Failed to query start time of PID 3608, error 5.\r\n",
             -1,
             {co, open3608, times, close_handle, unco}},
            // A failed close changes nothing the tool reports.
            {4,
             L"<ok>",
             0,
             {co, open3608, times, close_handle, start, add_pid, shutdown, restart, end, unco}},
            {5,
             SessionFailed(L"start", L"14"),
             -1,
             {co, open3608, times, close_handle, start, unco}},
            {6,
             StepFailed(L"add", t, L"29"),
             -1,
             {co, open3608, times, close_handle, start, add_pid, end, unco}},
            {7,
             StepFailed(L"shutdown", t, L"351"),
             -1,
             {co, open3608, times, close_handle, start, add_pid, shutdown, end, unco}},
            {8,
             StepFailed(L"restart", t, L"352"),
             -1,
             {co, open3608, times, close_handle, start, add_pid, shutdown, restart, end, unco}},
            {9,
             L"<ok>" + SessionFailed(L"end", L"121"),
             -1,
             {co, open3608, times, close_handle, start, add_pid, shutdown, restart, end, unco}},
            {10,
             L"<ok>",
             0,
             {co, open3608, times, close_handle, start, add_pid, shutdown, restart, end, unco}},
        });
}

TEST(Countdown, PathRoute)
{
    const std::wstring t = L"C:\\Program Files\\App\\app.exe";
    // This one call stands where the PID route has three, so the same steps have numbers lower by
    // two: RmStartSession is 3 here and 5 there.
    const std::string attributes = "GetFileAttributesW(C:\\Program Files\\App\\app.exe)";
    // One file, no processes and no services, the reverse of add_pid.
    const std::string add_file =
        "RmRegisterResources(7,1,[C:\\Program Files\\App\\app.exe],0,null,0,null)";
    // A missing file (2) ends the run before a session is started. From RmStartSession on, the
    // cases follow the PID route, with the path in the messages as it was typed.
    RunCountdown(
        {t}, t,
        {
            {0, L"<ok>", 0, {co, attributes, start, add_file, shutdown, restart, end, unco}},
            {1, com_failed, -1, {co}},
            {2, L"Cyclewright: \"" + t + L"\" not found.\n", -1, {co, attributes, unco}},
            {3, SessionFailed(L"start", L"14"), -1, {co, attributes, start, unco}},
            {4, StepFailed(L"add", t, L"29"), -1, {co, attributes, start, add_file, end, unco}},
            {5,
             StepFailed(L"shutdown", t, L"351"),
             -1,
             {co, attributes, start, add_file, shutdown, end, unco}},
            {6,
             StepFailed(L"restart", t, L"352"),
             -1,
             {co, attributes, start, add_file, shutdown, restart, end, unco}},
            {7,
             L"<ok>" + SessionFailed(L"end", L"121"),
             -1,
             {co, attributes, start, add_file, shutdown, restart, end, unco}},
            {8, L"<ok>", 0, {co, attributes, start, add_file, shutdown, restart, end, unco}},
        });
}

// A step failure and an end failure together: both lines, in step order.
TEST(Session, StepAndEndFailureBothPrintInOrder)
{
    const std::wstring t = L"app";
    FakeScript script;
    script.shutdown = ERROR_FAIL_SHUTDOWN;
    script.end = ERROR_INVALID_HANDLE;
    FakeReset(script);
    // The lower-case word is accepted as QUIET too, and it silences neither failure.
    EXPECT_EQ(RunTool({t, L"quiet"}), -1);
    std::vector<std::wstring> expected = {StepFailed(L"shutdown", t, L"351"),
                                          SessionFailed(L"end", L"6")};
    // Compares the separate prints, not the joined output, so each failure has to be one print of
    // its own.
    EXPECT_EQ(Fake().lines, expected);
    ExpectReleased(true);
}

TEST(Session, SuccessIsOnePrintCallEvenWhenQuietIsNot)
{
    FakeReset(FakeScript());
    EXPECT_EQ(RunTool({L"app"}), 0);
    // A success line put together from several prints would give the same output but more entries
    // here.
    std::vector<std::wstring> expected = {Succeeded(L"app")};
    EXPECT_EQ(Fake().lines, expected);
}

// A scripted failure, the words typed and the whole expected output. The result is not stored,
// since every case must return -1.
struct CodeCase {
    FakeScript script;
    std::vector<std::wstring> words;
    std::wstring output;
};

// Lets a table entry name just the field it changes. The parameter is a plain function pointer, so
// the lambdas passed in cannot capture.
FakeScript
With(void (*change)(FakeScript &))
{
    FakeScript script;
    change(script);
    return script;
}

// Codes and PIDs print as signed 32-bit decimals; texts go out as typed.
TEST(Messages, ExactText)
{
    // Values from 2147483648 up come out negative, less 4294967296: 0xFFFFFFFE prints as -2 and
    // 0x80070005, which is 2147942405, as -2147024891. Targets keep their spelling, so 0xe18 is
    // not turned into 3608 and a quote inside is not escaped. The word quiet may also come before
    // the target.
    const CodeCase cases[] = {
        {With([](FakeScript &s) { s.open_error = ERROR_ACCESS_DENIED; }),
         {L"2147483648"},
         L"Cyclewright: Failed to open PID -2147483648, error 5.\r\n"},
        {With([](FakeScript &s) { s.open_error = 0x80070005u; }),
         {L"0xFFFFFFFE"},
         L"Cyclewright: Failed to open PID -2, error -2147024891.\r\n"},
        {With([](FakeScript &s) { s.times_error = 0xFFFFFFFFu; }),
         {L"4294967294", L"QUIET"},
         L"Cyclewright: Failed to query start time of PID -2, error -1.\r\n"},
        {With([](FakeScript &s) { s.attributes = FILE_ATTRIBUTE_DIRECTORY | 0x1u; }),
         {L"C:\\dir"},
         L"Cyclewright: \"C:\\dir\" is a directory.\n"},
        {With([](FakeScript &s) {
             // Access denied is reported as not found as well, since the message carries no code.
             // The target is made of format directives, which have to come out unchanged.
             s.attributes = INVALID_FILE_ATTRIBUTES;
             s.attributes_error = ERROR_ACCESS_DENIED;
         }),
         {L"%s%n%ls"},
         L"Cyclewright: \"%s%n%ls\" not found.\n"},
        {With([](FakeScript &s) { s.start = ERROR_MAX_SESSIONS_REACHED; }),
         {L"x"},
         L"Cyclewright: Failed to start Restart Manager session. (Error 353)\n"},
        {With([](FakeScript &s) { s.register_resources = ERROR_CALL_NOT_IMPLEMENTED; }),
         {L"3608"},
         L"Cyclewright: Failed to add \"3608\" to Restart Manager's resource list. (Error 120)\n"},
        {With([](FakeScript &s) { s.shutdown = 1223; }),
         {L"quiet", L"a\"b"},
         L"Cyclewright: Failed to shutdown \"a\"b\" via Restart Manager. (Error 1223)\n"},
        {With([](FakeScript &s) { s.restart = 0x80004005u; }),
         {L"0xe18"},
         L"Cyclewright: Failed to restart \"0xe18\" via Restart Manager. (Error -2147467259)\n"},
        {With([](FakeScript &s) { s.end = 29; }),
         {L"\x00e9t\x00e9.exe"},
         L"Cyclewright: Shutdown and restart requests succeeded for \"\x00e9t\x00e9.exe\".\n"
         L"Cyclewright: Failed to end Restart Manager session. (Error 29)\n"},
    };
    for (const CodeCase &c : cases) {
        FakeReset(c.script);
        EXPECT_EQ(RunTool(c.words), -1);
        EXPECT_EQ(FakeOutput(), c.output);
        ExpectReleased(true);
    }
}

TEST(Routes, PidRouteNeverTouchesFilesAndPathRouteNeverOpensProcesses)
{
    FakeReset(FakeScript());
    EXPECT_EQ(RunTool({L"3608"}), 0);
    EXPECT_FALSE(FakeCalled("GetFileAttributesW"));

    FakeReset(FakeScript());
    EXPECT_EQ(RunTool({L"relative\\app.exe"}), 0);
    EXPECT_FALSE(FakeCalled("OpenProcess"));
    EXPECT_FALSE(FakeCalled("GetProcessTimes"));
    EXPECT_TRUE(FakeCalled("RmRegisterResources"));
    // Index 3 follows CoInitialize, GetFileAttributesW and RmStartSession. The relative path is
    // passed on as typed, not made absolute.
    EXPECT_EQ(Fake().calls[3], "RmRegisterResources(7,1,[relative\\app.exe],0,null,0,null)");
}

TEST(Routes, StartTimeComesFromCreationTimeAlone)
{
    FakeScript script;
    // The two halves differ, so swapping them would show.
    script.creation = {0xFFFFFFFFu, 0x7FFFFFFFu};
    FakeReset(script);
    // Starts with values that differ from the scripted time, so the checks prove that both halves
    // were written.
    FILETIME start_time = {1, 2};
    EXPECT_TRUE(GetProcessStartTime(42, &start_time));
    EXPECT_EQ(start_time.dwLowDateTime, 0xFFFFFFFFu);
    EXPECT_EQ(start_time.dwHighDateTime, 0x7FFFFFFFu);

    // The process still opens and only the query fails. The caller's value must then stay as it
    // was, and the handle must be closed all the same.
    script.times_error = ERROR_ACCESS_DENIED;
    FakeReset(script);
    FILETIME untouched = {1, 2};
    EXPECT_FALSE(GetProcessStartTime(42, &untouched));
    EXPECT_EQ(untouched.dwLowDateTime, 1u);
    EXPECT_EQ(untouched.dwHighDateTime, 2u);
    EXPECT_EQ(Fake().open_handles, 0);
}

TEST(Session, NoTargetAndNoProcessMakesNoPlatformCall)
{
    FakeReset(FakeScript());
    // With both pointers null there is nothing to register, so the function fails before its first
    // Restart Manager call. The null target is printed as (null), and 160 is ERROR_BAD_ARGUMENTS.
    EXPECT_EQ(ShutdownAndRestart(false, nullptr, nullptr, 7), -1);
    std::vector<std::string> expected = {"print"};
    EXPECT_EQ(Fake().calls, expected);
    EXPECT_EQ(FakeOutput(),
              L"Cyclewright: Failed to add \"(null)\" to Restart Manager's resource list. "
              L"(Error 160)\n");
}

} // namespace
