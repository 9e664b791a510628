#include "command_line.h"

#include <cstdint>

#include "restart/restart_target.h"

static const wchar_t *const usage_lines[] = {
    L"Restarts a process using the Windows Restart Manager API.\n",
    (L"The process must be running, and must have opted in to being restartable via the Restart "
     L"Manager.\n"),
    L"Usage:   Cyclewright.exe \"<full path to process exe>\" [QUIET]\n",
    L"Example: Cyclewright.exe \"C:\\windows\\explorer.exe\"\n",
    L"The optional QUIET argument will mean nothing is printed if the command is successful.\n",
    L"You can also give a numeric PID instead of the path to the process.\n",
    L"  PID is decimal by default; prefix with 0x for hex.\n",
    L"  Example: Cyclewright.exe 3608\n",
    L"  Example: Cyclewright.exe 0xE18\n",
};

int
RunCommandLine(int argc, wchar_t *argv[])
{
    CommandLine line;
    if (!ChooseTarget(argc, argv, &line)) {
        PrintUsage();
        return EXIT_FAILED;
    }
    if (CoInitialize(nullptr) != S_OK) {
        ConsolePrint(L"Cyclewright: Failed to initialize COM.\r\n");
        return EXIT_FAILED;
    }
    DWORD pid = ParsePid(line.target);
    int result = RestartTarget(line.quiet, line.target, pid);
    CoUninitialize();
    return result;
}

// With QUIET in both positions the first is the keyword and the second the
// target, because the first position is tested first.
bool
ChooseTarget(int argc, wchar_t *argv[], CommandLine *line)
{
    line->target = nullptr;
    line->quiet = false;
    if (argc == 2) {
        line->target = argv[1];
    } else if (argc == 3 && IsQuietKeyword(argv[1])) {
        line->target = argv[2];
        line->quiet = true;
    } else if (argc == 3 && IsQuietKeyword(argv[2])) {
        line->target = argv[1];
        line->quiet = true;
    }
    return line->target != nullptr;
}

// Folds A to Z alone, so no locale can make another word match.
bool
IsQuietKeyword(const wchar_t *word)
{
    if (word == nullptr)
        return false;
    const wchar_t *keyword = L"quiet";
    for (; *keyword != L'\0'; word++, keyword++) {
        wchar_t c = *word;
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != *keyword)
            return false;
    }
    return *word == L'\0';
}

void
PrintUsage()
{
    for (const wchar_t *usage_line : usage_lines)
        ConsolePrint(L"%ls", usage_line);
}

static int
DigitValue(wchar_t c, unsigned base)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (base == 16 && c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (base == 16 && c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Decimal, or hexadecimal after one 0x; anything else in the text gives 0,
// which means the text is a path. Saturates at 32 bits, and 0xFFFFFFFF, like
// 0, is no PID.
DWORD
ParsePid(const wchar_t *text)
{
    unsigned base = 10;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text += 2;
    }
    const uint64_t saturated = 0xFFFFFFFFu;
    uint64_t value = 0;
    for (; *text != L'\0'; text++) {
        int digit = DigitValue(*text, base);
        if (digit < 0)
            return 0;
        value = value * base + static_cast<unsigned>(digit);
        if (value > saturated)
            value = saturated;
    }
    if (value == saturated)
        return 0;
    return static_cast<DWORD>(value);
}
