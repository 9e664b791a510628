/*
 * Validates the target before any session exists. RestartTarget either fills in a process identity
 * through GetProcessStartTime or checks the path's attributes, then passes the result to
 * RunRestartSession; a failed check prints one line and returns -1.
 */
#include "restart_target.h"

#include <cstring>

#include "restart_session.h"

int
RestartTarget(bool quiet, const wchar_t *target, DWORD pid)
{
    RM_UNIQUE_PROCESS process;
    std::memset(&process, 0, sizeof process);
    RM_UNIQUE_PROCESS *registered = nullptr;
    if (pid != 0) {
        process.dwProcessId = pid;
        // A PID can be reused, so the start time is what ties the request to this particular
        // process.
        if (!GetProcessStartTime(pid, &process.ProcessStartTime))
            return -1;
        registered = &process;
    } else {
        DWORD attributes = GetFileAttributesW(target);
        // Must precede the directory test: the failure value has every bit set, so a missing path
        // would pass for a directory.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ConsolePrint(L"Cyclewright: \"%ls\" not found.\n", target);
            return -1;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ConsolePrint(L"Cyclewright: \"%ls\" is a directory.\n", target);
            return -1;
        }
    }
    return RunRestartSession(quiet, target, registered);
}

bool
GetProcessStartTime(DWORD pid, FILETIME *start_time)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        DWORD error = GetLastError();
        ConsolePrint(L"Cyclewright: Failed to open PID %ld, error %ld.\r\n", AsSigned32(pid),
                     AsSigned32(error));
        return false;
    }
    FILETIME creation = {0, 0}, exit = {0, 0}, kernel = {0, 0}, user = {0, 0};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        // Read before printing and closing the handle, as either may overwrite the last error.
        DWORD error = GetLastError();
        ConsolePrint(L"Cyclewright: Failed to query start time of PID %ld, error %ld.\r\n",
                     AsSigned32(pid), AsSigned32(error));
        CloseHandle(process);
        return false;
    }
    *start_time = creation;
    CloseHandle(process);
    return true;
}
