// The real Linux layer: text conversion, /proc parsing, and the kernel, file
// and COM services against real processes and files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <random>
#include <string>

#include "platform.h"
#include "proc.h"
#include "temp_dir.h"
#include "text.h"

namespace {

// Switches the process-wide locale for one scope. The name that setlocale returns is copied into a
// string because a later setlocale call may overwrite it, and the destructor needs it to switch
// back.
class Locale {
public:
    explicit Locale(const char *name) : saved(std::setlocale(LC_ALL, nullptr))
    {
        std::setlocale(LC_ALL, name);
    }
    ~Locale() { std::setlocale(LC_ALL, saved.c_str()); }

private:
    std::string saved;
};

TEST(Text, RoundTripIsLosslessForAnyBytes)
{
    // The fixed seed makes a failing byte string come back on the next run.
    std::mt19937 random(12345);
    for (const char *locale : {"C", "C.UTF-8"}) {
        Locale scope(locale);
        for (int round = 0; round < 2000; round++) {
            std::string bytes(random() % 24, '\0');
            // Gives values 1 to 255, so no NUL byte is tried; lengths run from 0 to 23, which
            // includes the empty string.
            for (char &byte : bytes)
                byte = static_cast<char>(1 + random() % 255);
            std::wstring wide = DecodeBytes(bytes.data(), bytes.size());
            EXPECT_EQ(EncodeWide(wide.data(), wide.size()), bytes) << locale;
        }
    }
}

TEST(Text, DecodesValidTextAndEscapesTheRest)
{
    Locale scope("C.UTF-8");
    // After three valid characters come bytes that are not valid UTF-8, and each such byte b is
    // expected as 0xDC00 + b, so 0xFF becomes 0xDCFF. The run ED B2 80 would decode to 0xDC80,
    // which is also the escape for a lone byte 0x80. It has to be escaped byte by byte, or the two
    // inputs could not be told apart when encoding back. The final C3 is a sequence cut short.
    std::string bytes = "a\xc3\xa9\xe2\x82\xac\xff\xed\xb2\x80\xc3";
    std::wstring expected = {L'a', 0xE9, 0x20AC, 0xDCFF, 0xDCED, 0xDCB2, 0xDC80, 0xDCC3};
    EXPECT_EQ(DecodeBytes(bytes.data(), bytes.size()), expected);

    Locale c("C");
    std::wstring in_c = DecodeBytes("\xc3\xa9", 2);
    EXPECT_EQ(in_c, (std::wstring{0xDCC3, 0xDCA9}));
}

// When ok is false the remaining fields are placeholders and are not compared.
struct StatCase {
    std::string line;
    bool ok;
    char state;
    int ppid;
    int tty;
    unsigned long long start;
};

// A process name may itself hold spaces and parentheses. In the second case the name is "a) b)
// (c"; a parser stopping at the first closing parenthesis would take b for the state instead of R.
TEST(Proc, ParsesStatLinesFromTheLastParenthesis)
{
    const char *tail = " 1 1 1 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 1 0 987654 123 456 789";
    const StatCase cases[] = {
        {"1234 (sleep) S 1 1234 1234 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 1 0 987654 1 2", true, 'S',
         1, 0, 987654},
        {"77 (a) b) (c) R 12 77 77 34816 77 4194560 1 0 0 0 0 0 0 0 20 0 1 0 55 1 2", true, 'R', 12,
         34816, 55},
        {std::string("9 (with space )") + " Z" + tail, true, 'Z', 1, 0, 987654},
        {"9 no parenthesis S 1", false, 0, 0, 0, 0},
        {"9 (short) S 1 2", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const StatCase &c : cases) {
        ProcStat stat{};
        ASSERT_EQ(ParseStatLine(c.line, &stat), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(stat.state, c.state);
        EXPECT_EQ(stat.ppid, c.ppid);
        EXPECT_EQ(stat.tty_nr, c.tty);
        EXPECT_EQ(stat.start_time, c.start);
    }
}

TEST(Proc, BootTimeAndFileTime)
{
    uint64_t seconds = 0;
    EXPECT_TRUE(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", &seconds));
    EXPECT_EQ(seconds, 1700000000u);
    EXPECT_FALSE(ParseBootTime("cpu 1\nintr 5\n", &seconds));

    // 1970-01-01 is 116444736000000000 units after 1601-01-01.
    FILETIME epoch = ToFileTime(0, 0, 100);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t units = (uint64_t{epoch.dwHighDateTime} << 32) | epoch.dwLowDateTime;
    EXPECT_EQ(units, 116444736000000000u);
    FILETIME later = ToFileTime(10, 150, 100); // 11.5 s after the epoch
    units = (uint64_t{later.dwHighDateTime} << 32) | later.dwLowDateTime;
    EXPECT_EQ(units, 116444736000000000u + 115000000u);
}

uint64_t
Units(FILETIME time)
{
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

TEST(Kernel, OpenProcessRefusesPidsWithNoProcess)
{
    // The last two values turn negative as a 32-bit pid_t, and kill(2) takes a negative number to
    // mean a process group or every process.
    for (DWORD pid : {0u, 99999999u, 0x80000000u, 0xFFFFFFFEu}) {
        SetLastError(0);
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid), nullptr) << pid;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << pid;
    }
}

TEST(Kernel, StartTimeIsStableAndNamesTheInstance)
{
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    FILETIME first{}, second{}, other{}, unused{};
    ASSERT_TRUE(GetProcessTimes(process, &first, &unused, &unused, &unused));
    ASSERT_TRUE(GetProcessTimes(process, &second, &unused, &unused, &unused));
    EXPECT_EQ(Units(first), Units(second));
    // Within a minute of now.
    uint64_t now = (static_cast<uint64_t>(time(nullptr)) + 11644473600u) * 10000000u;
    // Units are 100 ns, so 600000000 is 60 seconds either way.
    EXPECT_LT(Units(first), now + 600000000u);
    EXPECT_GT(Units(first), now - 600000000u);

    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
    ASSERT_NE(self, nullptr);
    ASSERT_TRUE(GetProcessTimes(self, &other, &unused, &unused, &unused));
    // Equality is allowed because the kernel reports start times in clock ticks, and parent and
    // child can share one.
    EXPECT_LE(Units(other), Units(first));
    EXPECT_TRUE(CloseHandle(self));

    // Once reaped, the PID may belong to anyone: the handle answers no more.
    kill(child, SIGKILL);
    // A killed child stays a zombie holding its PID until it is waited for, so the check below has
    // to come after this call.
    waitpid(child, nullptr, 0);
    SetLastError(0);
    EXPECT_FALSE(GetProcessTimes(process, &second, &unused, &unused, &unused));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(process));
}

class Files : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = MakeTempDir("/tmp/cyclewright-files");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { RemoveTempDir(dir); }
};

// Goes through DecodeBytes so that file names that are not valid text, such as FF FE, still reach
// the call under test.
std::wstring
Wide(const std::string &bytes)
{
    return DecodeBytes(bytes.data(), bytes.size());
}

// A absent last component and an absent or non-folder parent give different errors. The link
// "loop" points to itself, and 5000 characters exceed Linux's 4096-byte path limit.
TEST_F(Files, AttributesAndErrors)
{
    std::ofstream(dir + "/file") << "x";
    std::ofstream(dir + "/\xff\xfe") << "x";
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    struct Case {
        std::string path;
        DWORD attributes;
        DWORD error;
    } cases[] = {
        {dir + "/file", FILE_ATTRIBUTE_NORMAL, 0},
        {dir + "/\xff\xfe", FILE_ATTRIBUTE_NORMAL, 0},
        {dir, FILE_ATTRIBUTE_DIRECTORY, 0},
        {dir + "/missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {dir + "/no/folder/file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {dir + "/file/under-a-file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {dir + "/loop", INVALID_FILE_ATTRIBUTES, ERROR_CANT_RESOLVE_FILENAME},
        {"", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {std::string(5000, 'a'), INVALID_FILE_ATTRIBUTES, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(Wide(c.path).c_str()), c.attributes) << c.path;
        // The last error is compared just for failing calls, as success need not set it.
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.path;
        }
    }
}

// The refused call with an argument does not count, so the next one is still the first. S_FALSE
// does count: it takes two CoUninitialize calls before S_OK is returned again.
TEST(Com, FirstCallOnAThreadIsOkLaterOnesAreFalse)
{
    int dummy = 0;
    EXPECT_EQ(CoInitialize(&dummy), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

} // namespace
