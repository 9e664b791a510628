#include "cli/command_line.h"

// Exit status 0 after a successful restart; -1 (0xFFFFFFFF) after a usage
// error or any failure, already reported.
int
wmain(int argc, wchar_t *argv[])
{
    return RunCommandLine(argc, argv);
}
