// The tool itself with a shorter shutdown limit, for the one case that needs
// a unit to outlast it: short_limit_tool MS ARGS... runs as cyclewright ARGS.
// Built into the container tests only; the product has no such knob.
#include <signal.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "rm_layer.h"
#include "text.h"

int
main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    LayerLimits().shutdown_ms = atoi(argv[1]);
    std::setlocale(LC_CTYPE, "");
    std::vector<std::wstring> decoded;
    decoded.push_back(DecodeBytes(argv[0], std::strlen(argv[0])));
    for (int i = 2; i < argc; i++)
        decoded.push_back(DecodeBytes(argv[i], std::strlen(argv[i])));
    std::vector<wchar_t *> wide_argv;
    for (std::wstring &argument : decoded)
        wide_argv.push_back(&argument[0]);
    wide_argv.push_back(nullptr);
    return RunCommandLine(argc - 1, wide_argv.data());
}
