// The Restart Manager's result codes for sessions and arguments, before any
// process is involved.
#include <gtest/gtest.h>

#include <cwctype>
#include <vector>

#include "platform.h"

namespace {

TEST(RmSession, KeysHandlesAndTheLimitOf64)
{
    std::vector<DWORD> sessions;
    WCHAR key[1024];
    for (int i = 0; i < 64; i++) {
        DWORD session = 0;
        // The buffer is filled with a letter that is no hex digit, so a position that
        // RmStartSession left unwritten fails the check below.
        for (WCHAR &c : key)
            c = L'x';
        ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS) << i;
        EXPECT_NE(session, 0u);
        for (int k = 0; k < CCH_RM_SESSION_KEY; k++)
            EXPECT_TRUE(std::iswxdigit(static_cast<wint_t>(key[k]))) << k;
        EXPECT_EQ(key[CCH_RM_SESSION_KEY], L'\0');
        sessions.push_back(session);
    }
    DWORD extra = 0;
    // The 65th start fails while 64 sessions are open. The start after they have ended succeeds,
    // so the limit counts open sessions and not starts.
    EXPECT_EQ(RmStartSession(&extra, 0, key), ERROR_MAX_SESSIONS_REACHED);
    for (size_t i = 1; i < sessions.size(); i++)
        EXPECT_NE(sessions[i], sessions[i - 1]);
    for (DWORD session : sessions)
        EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    EXPECT_EQ(RmStartSession(&extra, 0, key), ERROR_SUCCESS);
    EXPECT_EQ(RmEndSession(extra), ERROR_SUCCESS);
}

TEST(RmSession, ResultCodes)
{
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    DWORD session = 0;
    EXPECT_EQ(RmStartSession(&session, 1, key), ERROR_BAD_ARGUMENTS);
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    LPCWSTR files[] = {L"/nonexistent/cyclewright-test"};
    LPCWSTR services[] = {L"cron"};
    RM_UNIQUE_PROCESS process = {};

    // A handle 1000 above the one just opened names no session.
    EXPECT_EQ(RmRegisterResources(session + 1000, 1, files, 0, nullptr, 0, nullptr),
              ERROR_INVALID_HANDLE);
    // A count of one with a null array is refused, for files and for processes alike.
    EXPECT_EQ(RmRegisterResources(session, 1, nullptr, 0, nullptr, 0, nullptr),
              ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(RmRegisterResources(session, 0, nullptr, 1, nullptr, 0, nullptr),
              ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(RmRegisterResources(session, 0, nullptr, 0, nullptr, 1, services),
              ERROR_CALL_NOT_IMPLEMENTED);
    // Registration accepts a path that does not exist and PID 0; whether they name anything is
    // settled at the shutdown.
    EXPECT_EQ(RmRegisterResources(session, 1, files, 1, &process, 0, nullptr), ERROR_SUCCESS);

    // A restart is accepted only after a shutdown in the same session.
    EXPECT_EQ(RmRestart(session, 0, nullptr), ERROR_REQUEST_OUT_OF_SEQUENCE);
    EXPECT_EQ(RmShutdown(session, 1, nullptr), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(RmShutdown(session + 1000, 0, nullptr), ERROR_INVALID_HANDLE);
    // Nothing uses the file and PID 0 names no process: nothing to do.
    EXPECT_EQ(RmShutdown(session, 0, nullptr), ERROR_SUCCESS);
    // A call refused for its flags does not use up the shutdown, so the next restart still
    // succeeds. That one does use it up, and a further restart is out of sequence.
    EXPECT_EQ(RmRestart(session, 1, nullptr), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(RmRestart(session, 0, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RmRestart(session, 0, nullptr), ERROR_REQUEST_OUT_OF_SEQUENCE);

    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    // An ended handle is refused both for a second end and for a shutdown.
    EXPECT_EQ(RmEndSession(session), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RmShutdown(session, 0, nullptr), ERROR_INVALID_HANDLE);
}

} // namespace
