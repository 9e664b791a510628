// Feeds arbitrary argument vectors through target choice and PID reading,
// against the scripted fake of the platform, and checks what must hold.
//
// Input: the first byte gives the argument count (0 to 4, program name
// included); the rest is read as 16-bit code units, 0xFFFF ending one
// argument and starting the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "expected_usage.h"
#include "fake_platform.h"

namespace {

const std::wstring &usage_text = expected_usage_text;

void
Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Written from the rules alone, and on purpose not the way the tool does it:
// leading zeros are dropped and the length of what is left decides
// saturation before any arithmetic.
DWORD
NaivePid(const std::wstring &text)
{
    std::wstring digits = text;
    std::wstring allowed = L"0123456789";
    size_t most = 10;
    if (text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        digits = text.substr(2);
        allowed = L"0123456789abcdefABCDEF";
        most = 8;
    }
    for (wchar_t c : digits)
        if (allowed.find(c) == std::wstring::npos)
            return 0;
    size_t first = digits.find_first_not_of(L'0');
    if (first == std::wstring::npos)
        return 0;
    digits = digits.substr(first);
    if (digits.size() > most)
        return 0;
    unsigned long long value = std::wcstoull(digits.c_str(), nullptr, most == 8 ? 16 : 10);
    if (value >= 0xFFFFFFFFull)
        return 0;
    return static_cast<DWORD>(value);
}

bool
NaiveIsQuiet(const std::wstring &word)
{
    if (word.size() != 5)
        return false;
    const wchar_t *lower = L"quiet", *upper = L"QUIET";
    for (size_t i = 0; i < 5; i++)
        if (word[i] != lower[i] && word[i] != upper[i])
            return false;
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int argc = data[0] % 5;
    std::vector<std::wstring> words(1);
    for (size_t i = 1; i + 1 < size; i += 2) {
        unsigned unit = data[i] | unsigned{data[i + 1]} << 8;
        if (unit == 0xFFFF)
            words.emplace_back();
        else
            words.back().push_back(static_cast<wchar_t>(unit));
    }
    words.resize(static_cast<size_t>(argc) + 1);
    // What the tool sees of an argument ends at its first NUL.
    std::vector<std::wstring> seen;
    std::vector<wchar_t *> argv;
    for (std::wstring &word : words) {
        seen.push_back(word.c_str());
        argv.push_back(&word[0]);
    }
    argv[static_cast<size_t>(argc)] = nullptr;

    for (int i = 0; i < argc; i++)
        Check(ParsePid(argv[static_cast<size_t>(i)]) == NaivePid(seen[static_cast<size_t>(i)]));

    const std::wstring *target = nullptr;
    if (argc == 2)
        target = &seen[1];
    else if (argc == 3 && NaiveIsQuiet(seen[1]))
        target = &seen[2];
    else if (argc == 3 && NaiveIsQuiet(seen[2]))
        target = &seen[1];

    FakeReset(FakeScript());
    int result = RunCommandLine(argc, argv.data());
    if (target == nullptr) {
        Check(result == -1);
        Check(FakeOutput() == usage_text);
        for (const std::string &call : Fake().calls)
            Check(call == "print");
        return 0;
    }
    Check(result == 0);
    bool quiet = argc == 3;
    std::wstring success =
        L"Cyclewright: Shutdown and restart requests succeeded for \"" + *target + L"\".\n";
    Check(FakeOutput() == (quiet ? L"" : success));
    Check(FakeCalled("OpenProcess") == (NaivePid(*target) != 0));
    Check(FakeCalled("GetFileAttributesW") == (NaivePid(*target) == 0));
    Check(Fake().com_balance == 0 && Fake().open_handles == 0 && Fake().open_sessions == 0);
    return 0;
}
