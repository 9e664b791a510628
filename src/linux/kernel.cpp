#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <new>
#include <string>

#include "platform.h"
#include "proc.h"
#include "text.h"

struct ProcessHandle {
    int pidfd;
    pid_t pid;
};

static thread_local DWORD last_error = ERROR_SUCCESS;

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

// The access asked for is not checked here: Linux lets anyone read a
// process's start time, and stopping a process is checked when it happens.
HANDLE
OpenProcess(DWORD, BOOL, DWORD dwProcessId)
{
    if (dwProcessId == 0 || dwProcessId > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int pidfd = PidfdOpen(static_cast<pid_t>(dwProcessId));
    if (pidfd < 0) {
        SetLastError(WindowsErrorFromErrno(errno));
        return nullptr;
    }
    ProcessHandle *handle =
        new (std::nothrow) ProcessHandle{pidfd, static_cast<pid_t>(dwProcessId)};
    if (handle == nullptr) {
        close(pidfd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

// The stat line is read after the pidfd is open and trusted only if the
// process has not been reaped since, so its PID cannot belong to another.
BOOL
GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME, LPFILETIME, LPFILETIME)
{
    ProcessHandle *handle = static_cast<ProcessHandle *>(hProcess);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ProcStat stat;
    if (!ReadProcStat(handle->pid, &stat)) {
        SetLastError(errno == ENOENT ? ERROR_INVALID_PARAMETER : WindowsErrorFromErrno(errno));
        return FALSE;
    }
    if (!PidfdAlive(handle->pidfd) && stat.state != 'Z') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpCreationTime = ProcessStartTime(stat);
    return TRUE;
}

BOOL
CloseHandle(HANDLE hObject)
{
    ProcessHandle *handle = static_cast<ProcessHandle *>(hObject);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    close(handle->pidfd);
    delete handle;
    return TRUE;
}

// Windows tells a missing file (2) from a missing folder on the way (3).
static DWORD
MissingPathError(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD
GetFileAttributesW(LPCWSTR lpFileName)
{
    std::string path = EncodeWide(lpFileName, std::wcslen(lpFileName));
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        int error = path.empty() ? ENOENT : errno;
        SetLastError(error == ENOENT ? MissingPathError(path) : WindowsErrorFromErrno(error));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
