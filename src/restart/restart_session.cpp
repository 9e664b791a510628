/*
 * Carries one resource through a whole Restart Manager session. RunRestartSession opens the
 * session, hands its number to ShutdownAndRestart, and ends it whatever the outcome. Each step
 * runs only if the one before it succeeded; a failure prints its code and returns -1, while quiet
 * silences only the success line.
 */
#include "restart_session.h"

int
RunRestartSession(bool quiet, const wchar_t *target, RM_UNIQUE_PROCESS *process)
{
    DWORD session = 0;
    WCHAR session_key[1024] = {0};
    DWORD status = RmStartSession(&session, 0, session_key);
    if (status != ERROR_SUCCESS) {
        ConsolePrint(L"Cyclewright: Failed to start Restart Manager session. (Error %ld)\n",
                     AsSigned32(status));
        return -1;
    }
    int result = ShutdownAndRestart(quiet, target, process, session);
    // Runs after a failed restart too, so the session isn't left open. A failure here returns -1
    // even when the restart itself worked.
    status = RmEndSession(session);
    if (status != ERROR_SUCCESS) {
        ConsolePrint(L"Cyclewright: Failed to end Restart Manager session. (Error %ld)\n",
                     AsSigned32(status));
        return -1;
    }
    return result;
}

// The command line never passes two nulls; "(null)" stands for the missing
// path, as the C runtimes print a null string.
int
ShutdownAndRestart(bool quiet, const wchar_t *target, RM_UNIQUE_PROCESS *process, DWORD session)
{
    // Stays in force when both process and target are null, so that case takes the same error path
    // as a failed registration. When both are given, only the process is registered.
    DWORD status = ERROR_BAD_ARGUMENTS;
    if (process != nullptr) {
        status = RmRegisterResources(session, 0, nullptr, 1, process, 0, nullptr);
    } else if (target != nullptr) {
        LPCWSTR files[1] = {target};
        status = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    }
    const wchar_t *name = target != nullptr ? target : L"(null)";
    if (status != ERROR_SUCCESS) {
        ConsolePrint(
            L"Cyclewright: Failed to add \"%ls\" to Restart Manager's resource list. (Error %ld)\n",
            name, AsSigned32(status));
        return -1;
    }
    // Flags of 0 ask for no forced shutdown, so an application that refuses to close makes this
    // fail.
    status = RmShutdown(session, 0, nullptr);
    if (status != ERROR_SUCCESS) {
        ConsolePrint(L"Cyclewright: Failed to shutdown \"%ls\" via Restart Manager. (Error %ld)\n",
                     name, AsSigned32(status));
        return -1;
    }
    status = RmRestart(session, 0, nullptr);
    if (status != ERROR_SUCCESS) {
        ConsolePrint(L"Cyclewright: Failed to restart \"%ls\" via Restart Manager. (Error %ld)\n",
                     name, AsSigned32(status));
        return -1;
    }
    if (!quiet)
        ConsolePrint(L"Cyclewright: Shutdown and restart requests succeeded for \"%ls\".\n", name);
    return 0;
}
