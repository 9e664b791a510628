// Cyclewright.exe run under Wine. Wine's Restart Manager answers success to
// every call and restarts nothing, so these runs show the Windows build's
// wiring and exact messages, not a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

const std::string prefix = CYCLEWRIGHT_WINE_PREFIX;

std::vector<std::string>
WineEnvironment()
{
    return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "LANG=C.UTF-8", "HOME=" + prefix + "-home",
            "PATH=/usr/bin:/bin"};
}

// One prefix for the whole run; its wineserver is stopped at the end.
class WinePrefix : public testing::Environment {
public:
    void SetUp() override
    {
        mkdir((prefix + "-home").c_str(), 0700);
        mkdir(prefix.c_str(), 0700); // the server starts in it
        // The server runs on between runs, with no pipe of ours open, so a
        // run ends when the program does.
        ASSERT_EQ(RunDetached("/usr/bin/wineserver", {"--persistent"}, WineEnvironment()), 0);
        ASSERT_EQ(RunDetached("/usr/bin/wine", {"wineboot", "--init"}, WineEnvironment()), 0);
    }
    void TearDown() override { RunDetached("/usr/bin/wineserver", {"--kill"}, WineEnvironment()); }
};

const testing::Environment *const wine_prefix = testing::AddGlobalTestEnvironment(new WinePrefix);

// The C runtime's text mode makes every "\n" a "\r\n", so the lines that end
// in "\r\n" reach a file or pipe as "\r\r\n".
const std::string usage_text =
    "Restarts a process using the Windows Restart Manager API.\r\n"
    "The process must be running, and must have opted in to being restartable via the Restart "
    "Manager.\r\n"
    "Usage:   Cyclewright.exe \"<full path to process exe>\" [QUIET]\r\n"
    "Example: Cyclewright.exe \"C:\\windows\\explorer.exe\"\r\n"
    "The optional QUIET argument will mean nothing is printed if the command is successful.\r\n"
    "You can also give a numeric PID instead of the path to the process.\r\n"
    "  PID is decimal by default; prefix with 0x for hex.\r\n"
    "  Example: Cyclewright.exe 3608\r\n"
    "  Example: Cyclewright.exe 0xE18\r\n";

struct Row {
    std::vector<std::string> args; // "$DIR" is the test folder as Windows names it
    std::string out;
    int status;
};

TEST(Wine, ExactOutputAndExitStatus)
{
    char pattern[] = "/tmp/cyclewright-wine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string unix_dir = pattern;
    std::string dir = "Z:" + unix_dir;
    for (char &c : dir)
        if (c == '/')
            c = '\\';
    std::ofstream(unix_dir + "/app.exe") << "MZ";
    mkdir((unix_dir + "/folder").c_str(), 0755);

    const Row rows[] = {
        {{}, usage_text, 255},
        {{"a", "b"}, usage_text, 255},
        {{"3608", "loud"}, usage_text, 255},
        {{"quiet", "3608", "quiet"}, usage_text, 255},
        {{"$DIR\\missing.exe"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"QUIET", "$DIR\\missing.exe"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"$DIR\\missing.exe", "quiet"}, "Cyclewright: \"$DIR\\missing.exe\" not found.\r\n", 255},
        {{"$DIR\\folder"}, "Cyclewright: \"$DIR\\folder\" is a directory.\r\n", 255},
        {{"$DIR\\caf\xc3\xa9-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.exe"},
         "Cyclewright: \"$DIR\\caf\xc3\xa9-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.exe\" not "
         "found.\r\n",
         255},
        {{"99999999"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\r\n", 255},
        {{"0x5F5E0FF"}, "Cyclewright: Failed to open PID 99999999, error 87.\r\r\n", 255},
        {{"$DIR\\app.exe"},
         "Cyclewright: Shutdown and restart requests succeeded for \"$DIR\\app.exe\".\r\n",
         0},
        {{"$DIR\\app.exe", "QUIET"}, "", 0},
        {{"Quiet", "$DIR\\app.exe"}, "", 0},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {CYCLEWRIGHT_WINDOWS_EXE};
        for (const std::string &arg : row.args)
            args.push_back(WithDir(arg, dir));
        SCOPED_TRACE(testing::Message() << "args: " << testing::PrintToString(args));
        BinaryRun run = RunBinary("/usr/bin/wine", args, WineEnvironment());
        EXPECT_EQ(run.out, WithDir(row.out, dir));
        EXPECT_EQ(run.status, row.status);
    }
    std::system(("rm -rf '" + unix_dir + "'").c_str());
}

} // namespace
