#include <signal.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "text.h"

// Arguments arrive as the locale's bytes and are decoded losslessly; only
// the character type is taken from the locale, as nothing else is used. The
// tool's -1 leaves as exit status 255. A reader that went away must not end
// the tool between a stop and its relaunch, nor change its exit status.
int
main(int argc, char *argv[])
{
    signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_CTYPE, "");
    std::vector<std::wstring> decoded;
    decoded.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; i++)
        decoded.push_back(DecodeBytes(argv[i], std::strlen(argv[i])));
    std::vector<wchar_t *> wide_argv;
    wide_argv.reserve(decoded.size() + 1);
    for (std::wstring &argument : decoded)
        wide_argv.push_back(&argument[0]);
    wide_argv.push_back(nullptr);
    return RunCommandLine(argc, wide_argv.data());
}
