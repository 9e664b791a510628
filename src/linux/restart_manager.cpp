// The Restart Manager's five calls over sessions that live in the caller's
// process. The work itself is in rm_find, rm_recipe and rm_run.
#include <sys/random.h>

#include <cwchar>
#include <map>
#include <mutex>

#include "platform.h"
#include "rm_layer.h"
#include "text.h"

namespace {

// One caller's session: targets collect through RmRegisterResources, RmShutdown fills stopped from
// them, and RmRestart uses stopped up. shut_down is true only between a successful shutdown and
// the next restart or shutdown attempt.
struct Session {
    RmTargets targets;
    std::vector<Recipe> stopped; // recorded by a successful shutdown
    bool shut_down = false;
};

// The lock guards the map, the sessions in it and next_handle. A pointer from FindSession holds
// until its session is erased, but may be used only under the lock.
struct SessionTable {
    std::mutex lock;
    std::map<DWORD, Session> sessions;
    DWORD next_handle = 0;
};

const size_t max_sessions = 64;

SessionTable &
Table()
{
    // Built on first use and shared by all five calls.
    static SessionTable table;
    return table;
}

} // namespace

// The open session with that handle, or null; the table's lock must be held.
static Session *
FindSession(SessionTable &table, DWORD handle)
{
    auto found = table.sessions.find(handle);
    return found == table.sessions.end() ? nullptr : &found->second;
}

// Writes two lowercase hex digits per random byte, so key needs room for CCH_RM_SESSION_KEY
// characters and the final NUL.
static void
WriteSessionKey(WCHAR key[])
{
    unsigned char random[CCH_RM_SESSION_KEY / 2] = {0};
    ssize_t got = getrandom(random, sizeof random, 0);
    (void)got; // a short read leaves zeros: the key names, it does not protect
    const wchar_t *hex = L"0123456789abcdef";
    for (size_t i = 0; i < sizeof random; i++) {
        // High half first: the byte 0xA7 becomes "a7".
        key[2 * i] = hex[random[i] >> 4];
        key[2 * i + 1] = hex[random[i] & 0xF];
    }
    key[CCH_RM_SESSION_KEY] = L'\0';
}

DWORD
RmStartSession(DWORD *pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[])
{
    if (pSessionHandle == nullptr || strSessionKey == nullptr || dwSessionFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (table.sessions.size() >= max_sessions)
        return ERROR_MAX_SESSIONS_REACHED;
    // After the counter wraps, this skips 0 and any handle still open. It ends because fewer than
    // max_sessions handles are in use.
    do {
        table.next_handle++;
    } while (table.next_handle == 0 || table.sessions.count(table.next_handle) != 0);
    table.sessions[table.next_handle] = Session();
    *pSessionHandle = table.next_handle;
    WriteSessionKey(strSessionKey);
    return ERROR_SUCCESS;
}

DWORD
RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                    RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[])
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if ((nFiles > 0 && rgsFileNames == nullptr) ||
        (nApplications > 0 && rgApplications == nullptr) ||
        (nServices > 0 && rgsServiceNames == nullptr))
        return ERROR_BAD_ARGUMENTS;
    // Services are refused before anything is stored, so a call that mixes files and services
    // registers neither.
    if (nServices > 0)
        return ERROR_CALL_NOT_IMPLEMENTED;
    // All names are checked before the first is added, so a null in the middle leaves the targets
    // unchanged.
    for (UINT i = 0; i < nFiles; i++) {
        if (rgsFileNames[i] == nullptr)
            return ERROR_BAD_ARGUMENTS;
    }
    // Calls add up: new targets go after earlier ones, and duplicates are kept.
    RmTargets &targets = session->targets;
    for (UINT i = 0; i < nFiles; i++)
        targets.files.push_back(EncodeWide(rgsFileNames[i], std::wcslen(rgsFileNames[i])));
    for (UINT i = 0; i < nApplications; i++)
        targets.processes.push_back(rgApplications[i]);
    return ERROR_SUCCESS;
}

// Shutting down and restarting take the table lock for their whole length:
// a session is driven by one caller at a time.
DWORD
RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if (lActionFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    // A repeated shutdown starts afresh: recipes from an earlier one are closed, and the flag is
    // cleared first so that a failure below leaves RmRestart refused.
    CloseRecipes(&session->stopped);
    session->shut_down = false;
    // The affected processes are looked up at each shutdown, from the targets registered by then.
    // Nothing is stopped unless recording succeeded.
    DWORD result = RecordAffected(FindAffected(session->targets), &session->stopped);
    if (result == ERROR_SUCCESS)
        result = StopAll(&session->stopped, shutdown_timeout_ms);
    session->shut_down = result == ERROR_SUCCESS;
    return result;
}

DWORD
RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    if (dwRestartFlags != 0)
        return ERROR_BAD_ARGUMENTS;
    // Also refuses after a failed shutdown, even if some recipes were recorded.
    if (!session->shut_down)
        return ERROR_REQUEST_OUT_OF_SEQUENCE;
    DWORD result = RelaunchAll(session->stopped);
    // Done whatever RelaunchAll returned, so a failed restart cannot be tried again without a new
    // shutdown.
    CloseRecipes(&session->stopped);
    session->shut_down = false;
    return result;
}

DWORD
RmEndSession(DWORD dwSessionHandle)
{
    SessionTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Session *session = FindSession(table, dwSessionHandle);
    if (session == nullptr)
        return ERROR_INVALID_HANDLE;
    // Must come before the erase, which destroys the session that the pointer refers to. Ending a
    // session after a shutdown drops its recipes without relaunching anything.
    CloseRecipes(&session->stopped);
    table.sessions.erase(dwSessionHandle);
    return ERROR_SUCCESS;
}
