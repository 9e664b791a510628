// Target choice and PID reading, and the entry point's own lines, against
// the scripted fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "expected_usage.h"
#include "fake_platform.h"

namespace {

// Owns writable copies, as the runtime's argument vector would be.
struct Argv {
    // The pointers vector points into these strings, so words must not change after construction,
    // and a copied Argv would still point at the original's text.
    std::vector<std::wstring> words;
    std::vector<wchar_t *> pointers;

    explicit Argv(std::vector<std::wstring> user_words) : words(std::move(user_words))
    {
        // Inserted before any address is taken, because the insertion moves the strings. User
        // words therefore start at index 1, as in a real argument vector.
        words.insert(words.begin(), L"Cyclewright.exe");
        for (std::wstring &word : words)
            pointers.push_back(&word[0]);
        // Not included in argc, which counts words alone: no user words give argc 1 and two
        // pointers.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    wchar_t **argv() { return pointers.data(); }
};

const std::wstring &usage_text = expected_usage_text;

// When chosen is false, target and quiet are placeholders that the test doesn't compare.
struct ChoiceCase {
    std::vector<std::wstring> words;
    bool chosen;
    std::wstring target;
    bool quiet;
};

TEST(ChooseTarget, TableOfShapes)
{
    // A lone "quiet" is a target, not a flag. With two words either may be the flag, in any ASCII
    // case, and the other is the target; "quiet quiet" is thus a quiet run on a target named
    // quiet. Near misses such as a trailing space or a prefix must not match.
    const ChoiceCase cases[] = {
        {{}, false, L"", false},
        {{L"C:\\a.exe"}, true, L"C:\\a.exe", false},
        {{L"quiet"}, true, L"quiet", false},
        {{L"3608", L"QUIET"}, true, L"3608", true},
        {{L"qUiEt", L"3608"}, true, L"3608", true},
        {{L"Quiet", L"x"}, true, L"x", true},
        {{L"quiet", L"quiet"}, true, L"quiet", true},
        {{L"QUIET", L"quiet"}, true, L"quiet", true},
        {{L"3608", L"loud"}, false, L"", false},
        {{L"3608", L"quiet "}, false, L"", false},
        {{L"3608", L"quie"}, false, L"", false},
        {{L"3608", L"quietly"}, false, L"", false},
        {{L"3608", L"\x0130QUIET"}, false, L"", false},
        {{L"3608", L"Q\x0055IET"}, true, L"3608", true},
        {{L"3608", L"qu\x0131et"}, false, L"", false}, // dotless i folds nowhere
        {{L"a", L"quiet", L"b"}, false, L"", false},
        {{L"quiet", L"a", L"quiet"}, false, L"", false},
    };
    for (const ChoiceCase &c : cases) {
        Argv args(c.words);
        CommandLine line;
        bool chosen = ChooseTarget(args.argc(), args.argv(), &line);
        SCOPED_TRACE(testing::Message() << "user words: " << c.words.size());
        // Stops the test on a mismatch, before the target of a line that wasn't chosen could be
        // read.
        ASSERT_EQ(chosen, c.chosen);
        if (chosen) {
            EXPECT_EQ(std::wstring(line.target), c.target);
            EXPECT_EQ(line.quiet, c.quiet);
            // Borrowed, never copied.
            bool borrowed = false;
            // Starts at 1 so that the program name can't satisfy the check.
            for (int i = 1; i < args.argc(); i++)
                borrowed = borrowed || line.target == args.argv()[i];
            EXPECT_TRUE(borrowed);
        }
    }
}

// Here argc counts a slot that holds null: argv[1] in the first call, and argv[2], after a valid
// QUIET, in the second.
TEST(ChooseTarget, NullTargetIsUsageError)
{
    wchar_t program[] = L"Cyclewright.exe";
    wchar_t quiet[] = L"QUIET";
    wchar_t *one[] = {program, nullptr};
    wchar_t *two[] = {program, quiet, nullptr};
    CommandLine line;
    EXPECT_FALSE(ChooseTarget(2, one, &line));
    EXPECT_FALSE(ChooseTarget(3, two, &line));
}

struct PidCase {
    const wchar_t *text;
    DWORD pid;
};

// A result of 0 means the text is no PID, so "0" itself is refused, as is 4294967295; the largest
// accepted value is 4294967294. Hex 0xE18 is 14 * 256 + 16 + 8 = 3608, and a leading zero doesn't
// mean octal. Leading zeros don't count as overflow however many there are. The long row of nines
// catches a parser that wraps, because its low 32 bits are not zero, whereas 4294967296 would wrap
// to 0 and pass unnoticed.
TEST(ParsePid, Table)
{
    const PidCase cases[] = {
        {L"3608", 3608},
        {L"0xE18", 3608},
        {L"0XE18", 3608},
        {L"0xe18", 3608},
        {L"0x0E18", 3608},
        {L"012", 12},
        {L"1", 1},
        {L"4294967294", 4294967294u},
        {L"0xFFFFFFFE", 0xFFFFFFFEu},
        {L"0x00000000000000FFFFFFFE", 0xFFFFFFFEu},
        {L"2147483648", 2147483648u},
        {L"E18", 0},
        {L"x12", 0},
        {L"12a", 0},
        {L"0x0x12", 0},
        {L"0x12g", 0},
        {L"+12", 0},
        {L"-12", 0},
        {L" 12", 0},
        {L"12 ", 0},
        {L"0", 0},
        {L"00", 0},
        {L"0x0", 0},
        {L"0x", 0},
        {L"0X", 0},
        {L"", 0},
        {L"4294967295", 0},
        {L"0xFFFFFFFF", 0},
        {L"4294967296", 0},
        {L"0x100000000", 0},
        {L"99999999999999999999999999", 0},
        {L"0x1FFFFFFFFFFFFFFFFFFFF", 0},
        {L"\x0661\x0662", 0}, // Arabic-Indic digits are no digits here
        {L"\xFF11\xFF12", 0}, // nor are fullwidth ones
        {L"12\xDC80", 0},
        {L"C:\\windows\\explorer.exe", 0},
    };
    for (const PidCase &c : cases)
        EXPECT_EQ(ParsePid(c.text), c.pid) << "text of " << std::wcslen(c.text) << " chars";
}

TEST(RunCommandLine, UsageErrorPrintsNineLinesAndTouchesNothing)
{
    const std::vector<std::vector<std::wstring>> shapes = {
        {}, {L"a", L"b"}, {L"a", L"b", L"c"}, {L"quiet", L"3608", L"quiet"}};
    for (const auto &words : shapes) {
        FakeReset(FakeScript());
        Argv args(words);
        EXPECT_EQ(RunCommandLine(args.argc(), args.argv()), -1);
        EXPECT_EQ(FakeOutput(), usage_text);
        // Nine newlines: the sentence about opting in spans two literals but is one line.
        EXPECT_EQ(Fake().lines.size(), 9u);
        // With print as the only recorded call, a usage error is shown to be settled before COM is
        // initialised.
        for (const std::string &call : Fake().calls)
            EXPECT_EQ(call, "print");
    }
}

TEST(RunCommandLine, ComRefusedPrintsOneLineAndNeverUninitialises)
{
    // S_FALSE and 2 are not negative, so a SUCCEEDED test would let them through; this case
    // demands that they be refused like the real error codes.
    const HRESULT refusals[] = {S_FALSE, static_cast<HRESULT>(0x80004005u), E_INVALIDARG, 2};
    for (HRESULT refusal : refusals) {
        FakeScript script;
        script.co_initialize = refusal;
        FakeReset(script);
        Argv args({L"3608"});
        EXPECT_EQ(RunCommandLine(args.argc(), args.argv()), -1);
        EXPECT_EQ(FakeOutput(), L"Cyclewright: Failed to initialize COM.\r\n");
        // Comparing the whole call list also proves that no process was opened and no file looked
        // up after the refusal.
        std::vector<std::string> expected = {"CoInitialize(null)", "print"};
        EXPECT_EQ(Fake().calls, expected);
    }
}

TEST(RunCommandLine, PidTextIsTakenAsPidEvenIfSuchAFileExists)
{
    FakeReset(FakeScript());
    // The text alone decides: 0xE18 parses as 3608, so the file lookup must not happen at all.
    Argv args({L"0xE18", L"QUIET"});
    EXPECT_EQ(RunCommandLine(args.argc(), args.argv()), 0);
    EXPECT_TRUE(FakeCalled("OpenProcess"));
    EXPECT_FALSE(FakeCalled("GetFileAttributesW"));
    // The first and last calls show that all other platform work falls between COM start and stop.
    EXPECT_EQ(Fake().calls.front(), "CoInitialize(null)");
    EXPECT_EQ(Fake().calls.back(), "CoUninitialize()");
    EXPECT_EQ(Fake().com_balance, 0);
    EXPECT_EQ(FakeOutput(), L"");
}

} // namespace
