// The built Linux binary run as a user would: exact stdout bytes and exit
// status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "expected_usage.h"
#include "nobody.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

const std::string usage_text = ExpectedUsageBytes("\n");

class Blackbox : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        dir = MakeTempDir("/tmp/cyclewright-blackbox");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { RemoveTempDir(dir); }

    std::string MakeFile(const std::string &name)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "x";
        return path;
    }
};

struct Row {
    std::vector<std::string> args; // "$DIR" stands for the test's folder
    std::string out;
    int status;
    std::string locale = "LANG=C.UTF-8";
    bool opens_process = false;
};

// With CYCLEWRIGHT_MEMCHECK set, every run goes through valgrind, whose
// reports land on stderr, which must stay empty. Valgrind does not know
// pidfd_open, so rows that open a process are left to the other runs.
bool
Memcheck()
{
    return std::getenv("CYCLEWRIGHT_MEMCHECK") != nullptr;
}

// As root, "unprivileged" runs drop to nobody, with a copy of the tool that
// nobody may execute.
BinaryRun
RunTool(const std::vector<std::string> &args, const std::string &locale,
        const std::string &unprivileged_copy = "")
{
    std::vector<std::string> command;
    if (!unprivileged_copy.empty() && getuid() == 0)
        command = as_nobody;
    if (Memcheck()) {
        command.insert(command.end(),
                       {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                        "--show-leak-kinds=definite,indirect,possible",
                        "--errors-for-leak-kinds=definite,indirect,possible"});
    }
    command.push_back(unprivileged_copy.empty() ? CYCLEWRIGHT_BINARY : unprivileged_copy);
    command.insert(command.end(), args.begin(), args.end());
    std::string binary = command.front();
    command.erase(command.begin());
    return RunBinary(binary, command, {locale});
}

TEST_F(Blackbox, Table)
{
    const std::string not_found_tail = "\" not found.\n";
    const Row rows[] = {
        {{}, usage_text, 255},
        {{"a", "b"}, usage_text, 255},
        {{"3608", "loud"}, usage_text, 255},
        {{"quiet", "3608", "quiet"}, usage_text, 255},
        {{"a", "b", "c"}, usage_text, 255},
        {{"$DIR/missing"}, "Cyclewright: \"$DIR/missing\" not found.\n", 255},
        {{"QUIET", "$DIR/missing"}, "Cyclewright: \"$DIR/missing\" not found.\n", 255},
        {{"$DIR/no/such/folder/app"}, "Cyclewright: \"$DIR/no/such/folder/app\" not found.\n", 255},
        {{"quiet"}, "Cyclewright: \"quiet\" not found.\n", 255},
        {{""}, "Cyclewright: \"\" not found.\n", 255},
        {{"$DIR"}, "Cyclewright: \"$DIR\" is a directory.\n", 255},
        {{"$DIR/", "Quiet"}, "Cyclewright: \"$DIR/\" is a directory.\n", 255},
        {{"$DIR/caf\xc3\xa9-\xff\xfe.exe"},
         "Cyclewright: \"$DIR/caf\xc3\xa9-\xff\xfe.exe\" not found.\n",
         255},
        {{"$DIR/caf\xc3\xa9-\xff\xfe.exe"},
         "Cyclewright: \"$DIR/caf\xc3\xa9-\xff\xfe.exe\" not found.\n",
         255,
         "LC_ALL=C"},
        {{"$DIR/%s%n%ls"}, "Cyclewright: \"$DIR/%s%n%ls\" not found.\n", 255},
        {{"99999999"},
         "Cyclewright: Failed to open PID 99999999, error 87.\r\n",
         255,
         "LANG=C.UTF-8",
         true},
        {{"0x5F5E0FF", "QUIET"},
         "Cyclewright: Failed to open PID 99999999, error 87.\r\n",
         255,
         "LANG=C.UTF-8",
         true},
        {{"2147483648"},
         "Cyclewright: Failed to open PID -2147483648, error 87.\r\n",
         255,
         "LANG=C.UTF-8",
         true},
    };
    for (const Row &row : rows) {
        if (row.opens_process && Memcheck())
            continue;
        std::vector<std::string> args;
        for (const std::string &arg : row.args)
            args.push_back(WithDir(arg, dir));
        SCOPED_TRACE(testing::Message() << "args: " << testing::PrintToString(args));
        BinaryRun run = RunTool(args, row.locale);
        EXPECT_EQ(run.out, WithDir(row.out, dir));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, row.status);
    }
}

// A file named in bytes that are no UTF-8 is found in whichever locale the
// user runs, and its name comes back byte for byte. Nothing uses it, so
// there is nothing to stop and the requests succeed.
TEST_F(Blackbox, NonUtf8PathReachesTheRestartManagerUnchanged)
{
    std::string path = MakeFile("\xff\xfe-app");
    for (const char *locale : {"LANG=C.UTF-8", "LC_ALL=C", "LC_ALL=POSIX"}) {
        BinaryRun run = RunTool({path}, locale);
        EXPECT_EQ(run.out,
                  "Cyclewright: Shutdown and restart requests succeeded for \"" + path + "\".\n")
            << locale;
        EXPECT_EQ(run.status, 0);
    }
}

// Each hostile argument gets its exact line and exit 255, and nothing else
// reaches stdout or stderr.
TEST_F(Blackbox, HostileArguments)
{
    // The most one argument can hold on Linux (MAX_ARG_STRLEN less the NUL).
    std::string longest(131071, 'a');
    longest.replace(0, 3, "%s/");
    std::string high_bytes;
    for (int byte = 0x80; byte <= 0xFF; byte++)
        high_bytes.push_back(static_cast<char>(byte));
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0700), 0);
    MakeFile("locked/app");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0600), 0);
    std::string tool = ToolForNobody(dir);

    struct Hostile {
        std::string arg;
        std::string locale;
        bool unprivileged;
    } cases[] = {
        {longest, "LANG=C.UTF-8", false},
        {dir + "/line\nbreak", "LANG=C.UTF-8", false},
        {"%s%n", "LANG=C.UTF-8", false},
        {"%s%n%ls%ld%99999999d", "LC_ALL=C", false},
        {dir + "/" + high_bytes, "LANG=C.UTF-8", false},
        {dir + "/" + high_bytes, "LC_ALL=C", false},
        {dir + "/loop", "LANG=C.UTF-8", false},
        {dir + "/loop/app", "LANG=C.UTF-8", false},
        {dir + "/locked/app", "LANG=C.UTF-8", true},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "argument of " << c.arg.size() << " bytes, " << c.locale);
        BinaryRun run = RunTool({c.arg}, c.locale, c.unprivileged ? tool : "");
        EXPECT_EQ(run.out, "Cyclewright: \"" + c.arg + "\" not found.\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 255);
    }
    chmod((dir + "/locked").c_str(), 0700);
}

} // namespace
