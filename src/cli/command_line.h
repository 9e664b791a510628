// The command line: which argument names the target, the usage text, and
// the run of one restart between COM initialisation and release.
#ifndef CYCLEWRIGHT_COMMAND_LINE_H
#define CYCLEWRIGHT_COMMAND_LINE_H

#include "platform.h"

// Exit statuses. -1 reads as 255 on Linux and as 0xFFFFFFFF on Windows.
enum { EXIT_RESTARTED = 0, EXIT_FAILED = -1 };

struct CommandLine {
    const wchar_t *target; // borrowed from the argument vector
    bool quiet;
};

bool ChooseTarget(int argc, wchar_t *argv[], CommandLine *line);
bool IsQuietKeyword(const wchar_t *word);
void PrintUsage();
DWORD ParsePid(const wchar_t *text);
int RunCommandLine(int argc, wchar_t *argv[]);

#endif
