// A Restart Manager that a test scripts, built as rstrtmgr.dll so that Wine
// loads it in place of its own (WINEDLLOVERRIDES=rstrtmgr=n). It restarts
// nothing. Each call appends one line with its arguments to the file that
// SCRIPTED_RM_LOG names, and returns 0, except the call that SCRIPTED_RM_FAIL
// names, which returns the code in SCRIPTED_RM_CODE (decimal, or hex after 0x).
//
// The lines read as the calls were made, with numbers in decimal, a string
// as the hex of its UTF-16 units and a null pointer as "null":
//   RmStartSession(<*handle before>,<flags>,<zeroed|dirty key>)
//   RmRegisterResources(<session>,<n>,[<file>,...],<n>,[{<pid>,<low>,<high>},...],<n>,[...])
//   RmShutdown(<session>,<flags>,<null|callback>)
//   RmRestart(<session>,<flags>,<null|callback>)
//   RmEndSession(<session>)
#include <windows.h>
#include <restartmanager.h>

namespace {

// What a successful RmStartSession hands out: neither 0 nor a small number,
// so a test sees that every later call is given this session.
const DWORD session_handle = 24301;
const WCHAR session_key[CCH_RM_SESSION_KEY + 1] = L"5eed0000000000000000000000005eed";

// Buffered appends to the log; nothing is written when no log was asked for.
struct Log {
    HANDLE file;
    char buffer[512];
    DWORD used;
};

void
Flush(Log *log)
{
    DWORD written = 0;
    if (log->file != INVALID_HANDLE_VALUE && log->used > 0)
        WriteFile(log->file, log->buffer, log->used, &written, nullptr);
    log->used = 0;
}

void
Put(Log *log, const char *text)
{
    for (; *text != '\0'; text++) {
        if (log->used == sizeof log->buffer)
            Flush(log);
        log->buffer[log->used++] = *text;
    }
}

void
PutNumber(Log *log, DWORD value)
{
    char digits[11];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Put(log, digits + at);
}

// Every UTF-16 unit as four lower-case hex digits, so the test sees the
// exact units the tool passed, a lone surrogate included.
void
PutUnits(Log *log, const WCHAR *text)
{
    if (text == nullptr) {
        Put(log, "null");
        return;
    }
    const char *hex = "0123456789abcdef";
    for (; *text != L'\0'; text++) {
        char unit[5] = {hex[(*text >> 12) & 0xF], hex[(*text >> 8) & 0xF], hex[(*text >> 4) & 0xF],
                        hex[*text & 0xF], '\0'};
        Put(log, unit);
    }
}

void
PutStrings(Log *log, UINT count, LPCWSTR strings[])
{
    PutNumber(log, count);
    Put(log, ",");
    if (strings == nullptr) {
        Put(log, "null");
        return;
    }
    Put(log, "[");
    for (UINT i = 0; i < count; i++) {
        if (i > 0)
            Put(log, ",");
        PutUnits(log, strings[i]);
    }
    Put(log, "]");
}

void
PutProcesses(Log *log, UINT count, const RM_UNIQUE_PROCESS processes[])
{
    PutNumber(log, count);
    Put(log, ",");
    if (processes == nullptr) {
        Put(log, "null");
        return;
    }
    Put(log, "[");
    for (UINT i = 0; i < count; i++) {
        if (i > 0)
            Put(log, ",");
        Put(log, "{");
        PutNumber(log, processes[i].dwProcessId);
        Put(log, ",");
        PutNumber(log, processes[i].ProcessStartTime.dwLowDateTime);
        Put(log, ",");
        PutNumber(log, processes[i].ProcessStartTime.dwHighDateTime);
        Put(log, "}");
    }
    Put(log, "]");
}

// Opens the log for appending and starts the call's line.
void
Begin(Log *log, const char *call)
{
    log->used = 0;
    log->file = INVALID_HANDLE_VALUE;
    WCHAR path[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"SCRIPTED_RM_LOG", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        log->file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    Put(log, call);
    Put(log, "(");
}

void
End(Log *log)
{
    Put(log, ")\n");
    Flush(log);
    if (log->file != INVALID_HANDLE_VALUE)
        CloseHandle(log->file);
}

// An unreadable code is answered with ERROR_BAD_ARGUMENTS, which no test
// expects, so a mistyped script fails the test that set it.
DWORD
ParseCode(const char *text)
{
    DWORD base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    unsigned long long value = 0;
    if (*text == '\0')
        return ERROR_BAD_ARGUMENTS;
    for (; *text != '\0'; text++) {
        DWORD digit = 16;
        if (*text >= '0' && *text <= '9')
            digit = static_cast<DWORD>(*text - '0');
        else if (*text >= 'a' && *text <= 'f')
            digit = static_cast<DWORD>(*text - 'a' + 10);
        else if (*text >= 'A' && *text <= 'F')
            digit = static_cast<DWORD>(*text - 'A' + 10);
        if (digit >= base)
            return ERROR_BAD_ARGUMENTS;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return ERROR_BAD_ARGUMENTS;
    }
    return static_cast<DWORD>(value);
}

// 0, or the scripted code when this is the call the script fails.
DWORD
Answer(const char *call)
{
    char failing[64], code[32];
    DWORD length = GetEnvironmentVariableA("SCRIPTED_RM_FAIL", failing, sizeof failing);
    if (length == 0 || length >= sizeof failing || lstrcmpA(failing, call) != 0)
        return ERROR_SUCCESS;
    length = GetEnvironmentVariableA("SCRIPTED_RM_CODE", code, sizeof code);
    if (length == 0 || length >= sizeof code)
        return ERROR_BAD_ARGUMENTS;
    return ParseCode(code);
}

bool
IsZeroed(const WCHAR *key)
{
    for (unsigned i = 0; i <= CCH_RM_SESSION_KEY; i++)
        if (key[i] != L'\0')
            return false;
    return true;
}

void
PutCallback(Log *log, RM_WRITE_STATUS_CALLBACK callback)
{
    Put(log, callback == nullptr ? "null" : "callback");
}

// RmShutdown and RmRestart take the same three arguments.
DWORD
FlagsCall(const char *name, DWORD session, DWORD flags, RM_WRITE_STATUS_CALLBACK callback)
{
    Log log;
    Begin(&log, name);
    PutNumber(&log, session);
    Put(&log, ",");
    PutNumber(&log, flags);
    Put(&log, ",");
    PutCallback(&log, callback);
    End(&log);
    return Answer(name);
}

} // namespace

DWORD WINAPI
RmStartSession(DWORD *pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[])
{
    Log log;
    Begin(&log, "RmStartSession");
    if (pSessionHandle == nullptr)
        Put(&log, "null");
    else
        PutNumber(&log, *pSessionHandle);
    Put(&log, ",");
    PutNumber(&log, dwSessionFlags);
    Put(&log, ",");
    if (strSessionKey == nullptr)
        Put(&log, "null");
    else
        Put(&log, IsZeroed(strSessionKey) ? "zeroed" : "dirty");
    End(&log);
    DWORD status = Answer("RmStartSession");
    if (status != ERROR_SUCCESS)
        return status;
    if (pSessionHandle == nullptr || strSessionKey == nullptr)
        return ERROR_BAD_ARGUMENTS;
    *pSessionHandle = session_handle;
    lstrcpynW(strSessionKey, session_key, CCH_RM_SESSION_KEY + 1);
    return ERROR_SUCCESS;
}

DWORD WINAPI
RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                    RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[])
{
    Log log;
    Begin(&log, "RmRegisterResources");
    PutNumber(&log, dwSessionHandle);
    Put(&log, ",");
    PutStrings(&log, nFiles, rgsFileNames);
    Put(&log, ",");
    PutProcesses(&log, nApplications, rgApplications);
    Put(&log, ",");
    PutStrings(&log, nServices, rgsServiceNames);
    End(&log);
    return Answer("RmRegisterResources");
}

DWORD WINAPI
RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK fnStatus)
{
    return FlagsCall("RmShutdown", dwSessionHandle, lActionFlags, fnStatus);
}

DWORD WINAPI
RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK fnStatus)
{
    return FlagsCall("RmRestart", dwSessionHandle, dwRestartFlags, fnStatus);
}

DWORD WINAPI
RmEndSession(DWORD dwSessionHandle)
{
    Log log;
    Begin(&log, "RmEndSession");
    PutNumber(&log, dwSessionHandle);
    End(&log);
    return Answer("RmEndSession");
}
