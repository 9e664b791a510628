// A scripted fake of the platform, linked in place of the real layer. It
// records every call with its arguments, answers from a script, and can fail
// the k-th call on a countdown.
#ifndef CYCLEWRIGHT_FAKE_PLATFORM_H
#define CYCLEWRIGHT_FAKE_PLATFORM_H

#include <string>
#include <vector>

#include "platform.h"

struct FakeScript {
    HRESULT co_initialize = S_OK;
    DWORD open_error = 0; // non-zero: OpenProcess fails with it
    FILETIME creation = {0x89ABCDEFu, 0x01D2C3B4u};
    DWORD times_error = 0; // non-zero: GetProcessTimes fails with it
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    DWORD attributes_error = ERROR_FILE_NOT_FOUND;
    DWORD start = ERROR_SUCCESS;
    DWORD register_resources = ERROR_SUCCESS;
    DWORD shutdown = ERROR_SUCCESS;
    DWORD restart = ERROR_SUCCESS;
    DWORD end = ERROR_SUCCESS;
    DWORD session = 7;
    int fail_call = 0; // 1-based: the platform call that fails; 0 for none
};

struct FakeState {
    FakeScript script;
    std::vector<std::string> calls;  // platform calls, in order
    std::vector<std::wstring> lines; // one entry per print call
    int call_count = 0;
    int open_handles = 0;
    int open_sessions = 0;
    int com_balance = 0;
};

void FakeReset(const FakeScript &script);
FakeState &Fake();
std::wstring FakeOutput();
bool FakeCalled(const std::string &name);

#endif
