// The subset of the Windows interface that Cyclewright calls, as our Linux
// layer provides it. Names, types and result codes keep their Windows
// meaning; what each call does on Linux is said beside it.
#ifndef CYCLEWRIGHT_LINUX_PLATFORM_H
#define CYCLEWRIGHT_LINUX_PLATFORM_H

#include <cstdint>

typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t HRESULT;
typedef int BOOL;
typedef wchar_t WCHAR;
typedef const wchar_t *LPCWSTR;
typedef void *LPVOID;
typedef void *HANDLE;

#define FALSE 0
#define TRUE 1

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_INVALIDARG ((HRESULT)0x80070057)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_WRITE_FAULT 29u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_BAD_ARGUMENTS 160u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FAIL_SHUTDOWN 351u
#define ERROR_FAIL_RESTART 352u
#define ERROR_MAX_SESSIONS_REACHED 353u
#define ERROR_REQUEST_OUT_OF_SEQUENCE 776u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

#define PROCESS_QUERY_INFORMATION 0x0400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define CCH_RM_SESSION_KEY 32

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME *LPFILETIME;

struct RM_UNIQUE_PROCESS {
    DWORD dwProcessId;
    FILETIME ProcessStartTime;
};

typedef void (*RM_WRITE_STATUS_CALLBACK)(UINT nPercentComplete);

// COM: a per-thread count. S_OK on the first call on a thread, S_FALSE after;
// E_INVALIDARG when the reserved argument is not null.
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();

// A process handle holds a pidfd, so a reused PID can never be mistaken for
// the process that was opened. Fails with 87 for a PID with no process.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// Creation time is the process's start after boot plus the boot time, in
// 100 ns units since 1601-01-01 UTC. Exit, kernel and user times are left 0.
BOOL GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                     LPFILETIME lpKernelTime, LPFILETIME lpUserTime);
BOOL CloseHandle(HANDLE hObject);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
// stat() of the path's bytes exactly as typed; a failure sets the matching
// Windows error code.
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// The Restart Manager runs inside the calling process.
DWORD RmStartSession(DWORD *pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]);
DWORD RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[],
                          UINT nApplications, RM_UNIQUE_PROCESS rgApplications[], UINT nServices,
                          LPCWSTR rgsServiceNames[]);
DWORD RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK fnStatus);
DWORD RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK fnStatus);
DWORD RmEndSession(DWORD dwSessionHandle);

// Formatted wide-character printing to standard output, one call a line.
// Text leaves in the locale's encoding; characters that arrived as bytes
// invalid there leave as those same bytes.
void ConsolePrint(const wchar_t *format, ...);

#endif
