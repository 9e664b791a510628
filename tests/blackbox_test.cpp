// The built Linux binary run as a user would: exact stdout bytes and exit
// status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

const std::string usage_text =
    "Restarts a process using the Windows Restart Manager API.\n"
    "The process must be running, and must have opted in to being restartable via the Restart "
    "Manager.\n"
    "Usage:   Cyclewright.exe \"<full path to process exe>\" [QUIET]\n"
    "Example: Cyclewright.exe \"C:\\windows\\explorer.exe\"\n"
    "The optional QUIET argument will mean nothing is printed if the command is successful.\n"
    "You can also give a numeric PID instead of the path to the process.\n"
    "  PID is decimal by default; prefix with 0x for hex.\n"
    "  Example: Cyclewright.exe 3608\n"
    "  Example: Cyclewright.exe 0xE18\n";

class Blackbox : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/cyclewright-blackbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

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
};

std::string
Replace(std::string text, const std::string &dir)
{
    for (size_t at; (at = text.find("$DIR")) != std::string::npos;)
        text.replace(at, 4, dir);
    return text;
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
        {{"$DIR/caf\xc3\xa9-\xff\xfe.exe"}, "Cyclewright: \"$DIR/caf\xc3\xa9-\xff\xfe.exe\" not found.\n",
         255},
        {{"$DIR/caf\xc3\xa9-\xff\xfe.exe"}, "Cyclewright: \"$DIR/caf\xc3\xa9-\xff\xfe.exe\" not found.\n",
         255, "LC_ALL=C"},
        {{"$DIR/%s%n%ls"}, "Cyclewright: \"$DIR/%s%n%ls\" not found.\n", 255},
        {{"99999999"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\n", 255},
        {{"0x5F5E0FF", "QUIET"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\n", 255},
        {{"2147483648"}, "Cyclewright: Failed to open PID -2147483648, error 87.\r\n", 255},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args;
        for (const std::string &arg : row.args)
            args.push_back(Replace(arg, dir));
        SCOPED_TRACE(testing::Message() << "args: " << testing::PrintToString(args));
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, args, {row.locale});
        EXPECT_EQ(run.out, Replace(row.out, dir));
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
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {path}, {locale});
        EXPECT_EQ(run.out,
                  "Cyclewright: Shutdown and restart requests succeeded for \"" + path + "\".\n")
            << locale;
        EXPECT_EQ(run.status, 0);
    }
}

} // namespace
