/*
 * Answers the platform calls without touching any real process, session or file, and turns each
 * call's arguments into a line of text that a test can compare. All functions share one static
 * state: a test calls FakeReset first, runs the code under it, then looks at Fake(), FakeOutput()
 * or FakeCalled(). Most calls pass through Record, which logs the text and decides whether this is
 * the call to fail; otherwise the script's value is returned. Open handles, sessions and COM
 * initialisations are counted up and down, so a leak shows as a balance other than zero.
 */
#include "fake_platform.h"

#include <cstdarg>
#include <cwchar>

static FakeState state;

static int fake_process_object; // the one handle the fake hands out

void
FakeReset(const FakeScript &script)
{
    // Drops the log, the printed lines and the balances of the previous test. The last error is
    // kept outside this state and survives a reset.
    state = FakeState();
    state.script = script;
}

FakeState &
Fake()
{
    return state;
}

std::wstring
FakeOutput()
{
    std::wstring all;
    for (const std::wstring &line : state.lines)
        all += line;
    return all;
}

bool
FakeCalled(const std::string &name)
{
    // The bracket is part of the comparison, so "Rm" does not match "RmRestart(7,0,null)". Print
    // calls are logged without a bracket and are therefore not found here.
    for (const std::string &call : state.calls)
        if (call.compare(0, name.size() + 1, name + "(") == 0)
            return true;
    return false;
}

static std::string
Narrow(const wchar_t *text)
{
    if (text == nullptr)
        return "null";
    std::string narrow;
    // One '?' stands for each non-ASCII character, so the log keeps the length of the text but not
    // its exact content.
    for (; *text != L'\0'; text++)
        narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return narrow;
}

// Logs the call and says whether the countdown makes this one fail.
static bool
Record(const std::string &call)
{
    state.calls.push_back(call);
    // Counting before comparing makes the first call number 1, so a fail_call of 0 matches
    // nothing. With fail_call 2 the second call fails and the third succeeds again.
    return ++state.call_count == state.script.fail_call;
}

HRESULT
CoInitialize(LPVOID pvReserved)
{
    bool fail = Record(std::string("CoInitialize(") + (pvReserved ? "ptr" : "null") + ")");
    HRESULT result = fail ? static_cast<HRESULT>(0x80004005u) : state.script.co_initialize;
    // S_FALSE means COM was already initialised on this thread; it is a success too and needs its
    // own CoUninitialize, so both results raise the balance.
    if (result == S_OK || result == S_FALSE)
        state.com_balance++;
    return result;
}

void
CoUninitialize()
{
    // There is no result to fail, but the call still takes a number in the countdown.
    Record("CoUninitialize()");
    state.com_balance--;
}

HANDLE
OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    bool fail = Record("OpenProcess(" + std::to_string(dwDesiredAccess) + "," +
                       std::to_string(bInheritHandle) + "," + std::to_string(dwProcessId) + ")");
    // The countdown takes precedence over the script. Either error leaves open_handles alone, as
    // no handle is given out.
    DWORD error = fail ? ERROR_INVALID_PARAMETER : state.script.open_error;
    if (error != 0) {
        SetLastError(error);
        return nullptr;
    }
    state.open_handles++;
    return &fake_process_object;
}

BOOL
GetProcessTimes(HANDLE hProcess, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                LPFILETIME user)
{
    // All four structures are read before any is written, so the caller must pass valid pointers
    // even for the times it does not need.
    bool zeroed = creation->dwLowDateTime == 0 && creation->dwHighDateTime == 0 &&
                  exit->dwLowDateTime == 0 && exit->dwHighDateTime == 0 &&
                  kernel->dwLowDateTime == 0 && kernel->dwHighDateTime == 0 &&
                  user->dwLowDateTime == 0 && user->dwHighDateTime == 0;
    bool fail = Record(std::string("GetProcessTimes(") +
                       (hProcess == &fake_process_object ? "handle" : "bad") + "," +
                       (zeroed ? "zeroed" : "dirty") + ")");
    DWORD error = fail ? ERROR_ACCESS_DENIED : state.script.times_error;
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    *creation = state.script.creation;
    exit->dwLowDateTime = 1; // the tool must use the creation time only
    return TRUE;
}

BOOL
CloseHandle(HANDLE hObject)
{
    bool fail = Record(std::string("CloseHandle(") +
                       (hObject == &fake_process_object ? "handle" : "bad") + ")");
    // The balance falls even when the countdown makes the call return FALSE: it counts attempts to
    // close the handle, not successes.
    if (hObject == &fake_process_object)
        state.open_handles--;
    return fail ? FALSE : TRUE;
}

static thread_local DWORD last_error = 0;

DWORD
GetLastError()
{
    return last_error;
}

void
SetLastError(DWORD dwErrCode)
{
    last_error = dwErrCode;
}

DWORD
GetFileAttributesW(LPCWSTR lpFileName)
{
    bool fail = Record("GetFileAttributesW(" + Narrow(lpFileName) + ")");
    // A countdown failure and a scripted one report the same attributes_error, so a test picks the
    // error through the script in both cases.
    if (fail || state.script.attributes == INVALID_FILE_ATTRIBUTES) {
        SetLastError(state.script.attributes_error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return state.script.attributes;
}

DWORD
RmStartSession(DWORD *pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[])
{
    bool key_zeroed = true;
    // Reads 1024 elements, so the caller's key buffer must be at least that long.
    for (int i = 0; i < 1024; i++)
        key_zeroed = key_zeroed && strSessionKey[i] == 0;
    bool fail =
        Record("RmStartSession(" + std::to_string(*pSessionHandle) + "," +
               std::to_string(dwSessionFlags) + "," + (key_zeroed ? "zeroed" : "dirty") + ")");
    DWORD result = fail ? ERROR_OUTOFMEMORY : state.script.start;
    if (result == ERROR_SUCCESS) {
        *pSessionHandle = state.script.session;
        // Leaves a mark in the key, so a buffer reused for a second session without clearing is
        // logged as "dirty".
        strSessionKey[0] = L'f';
        state.open_sessions++;
    }
    return result;
}

static std::string
Process(const RM_UNIQUE_PROCESS *process)
{
    return "{" + std::to_string(process->dwProcessId) + "," +
           std::to_string(process->ProcessStartTime.dwLowDateTime) + "," +
           std::to_string(process->ProcessStartTime.dwHighDateTime) + "}";
}

DWORD
RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                    RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[])
{
    // Only the first element of each array is logged, next to the count the caller gave. An array
    // that is not null must therefore have at least one element.
    std::string files = rgsFileNames == nullptr ? "null" : "[" + Narrow(rgsFileNames[0]) + "]";
    std::string apps = rgApplications == nullptr ? "null" : Process(&rgApplications[0]);
    bool fail = Record("RmRegisterResources(" + std::to_string(dwSessionHandle) + "," +
                       std::to_string(nFiles) + "," + files + "," + std::to_string(nApplications) +
                       "," + apps + "," + std::to_string(nServices) + "," +
                       (rgsServiceNames == nullptr ? "null" : "ptr") + ")");
    return fail ? ERROR_WRITE_FAULT : state.script.register_resources;
}

DWORD
RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK fnStatus)
{
    // The callback is logged as present or absent but is not called.
    bool fail = Record("RmShutdown(" + std::to_string(dwSessionHandle) + "," +
                       std::to_string(lActionFlags) + "," + (fnStatus ? "ptr" : "null") + ")");
    return fail ? ERROR_FAIL_SHUTDOWN : state.script.shutdown;
}

DWORD
RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK fnStatus)
{
    bool fail = Record("RmRestart(" + std::to_string(dwSessionHandle) + "," +
                       std::to_string(dwRestartFlags) + "," + (fnStatus ? "ptr" : "null") + ")");
    return fail ? ERROR_FAIL_RESTART : state.script.restart;
}

DWORD
RmEndSession(DWORD dwSessionHandle)
{
    bool fail = Record("RmEndSession(" + std::to_string(dwSessionHandle) + ")");
    DWORD result = fail ? 121u : state.script.end;
    // Matching by handle means that ending a session under a wrong number leaves open_sessions
    // above zero.
    if (dwSessionHandle == state.script.session)
        state.open_sessions--;
    return result;
}

void
ConsolePrint(const wchar_t *format, ...)
{
    // vswprintf reports a buffer that is too small only as a negative value, without the length it
    // needs, so the size doubles from 256 until the text fits or 2^24 characters have been tried.
    std::vector<wchar_t> buffer(256);
    int length = -1;
    while (length < 0 && buffer.size() <= (size_t{1} << 24)) {
        va_list arguments;
        // Formatting uses up the argument list, so each attempt has to start it again.
        va_start(arguments, format);
        length = std::vswprintf(buffer.data(), buffer.size(), format, arguments);
        va_end(arguments);
        if (length < 0)
            buffer.resize(buffer.size() * 2);
    }
    // Bypasses Record, so adding or removing a message does not shift which platform call
    // fail_call hits.
    state.calls.push_back("print");
    state.lines.push_back(length < 0 ? L"<overflow>"
                                     : std::wstring(buffer.data(), static_cast<size_t>(length)));
}
