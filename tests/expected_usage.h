// The usage text exactly as users must see it, written out here rather than
// taken from the tool, so the tests that compare against it check the tool.
#ifndef CYCLEWRIGHT_EXPECTED_USAGE_H
#define CYCLEWRIGHT_EXPECTED_USAGE_H

#include <string>

inline const std::wstring expected_usage_text =
    L"Restarts a process using the Windows Restart Manager API.\n"
    L"The process must be running, and must have opted in to being restartable via the Restart "
    L"Manager.\n"
    L"Usage:   Cyclewright.exe \"<full path to process exe>\" [QUIET]\n"
    L"Example: Cyclewright.exe \"C:\\windows\\explorer.exe\"\n"
    L"The optional QUIET argument will mean nothing is printed if the command is successful.\n"
    L"You can also give a numeric PID instead of the path to the process.\n"
    L"  PID is decimal by default; prefix with 0x for hex.\n"
    L"  Example: Cyclewright.exe 3608\n"
    L"  Example: Cyclewright.exe 0xE18\n";

// The same in the bytes a built tool writes, each line ended by line_end.
inline std::string
ExpectedUsageBytes(const std::string &line_end)
{
    std::string bytes;
    for (wchar_t c : expected_usage_text) {
        if (c == L'\n')
            bytes += line_end;
        else
            bytes += static_cast<char>(c); // ASCII only
    }
    return bytes;
}

#endif
