// The tool itself with shorter limits, for the cases that need a unit to
// outlast one: short_limit_tool NAME=MS... ARGS... runs as cyclewright ARGS
// with each named limit (shutdown_ms, ready_ms) set to MS. Built into the
// container tests only; the product has no such knob.
#include <signal.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "restart_manager.h"
#include "rm_limits.h"
#include "text.h"

// Sets the limit that argument names; false when it names none.
static bool
SetLimit(const char *argument)
{
    struct Named {
        const char *prefix;
        int RmLimits::*limit;
    };
    const Named names[] = {{"shutdown_ms=", &RmLimits::shutdown_ms},
                           {"ready_ms=", &RmLimits::ready_ms}};
    for (const Named &name : names) {
        if (std::strncmp(argument, name.prefix, std::strlen(name.prefix)) == 0) {
            LayerLimits().*name.limit = atoi(argument + std::strlen(name.prefix));
            return true;
        }
    }
    return false;
}

int
main(int argc, char *argv[])
{
    signal(SIGPIPE, SIG_IGN);
    int first = 1;
    while (first < argc && SetLimit(argv[first]))
        first++;
    if (first == 1)
        return 2;
    std::setlocale(LC_CTYPE, "");
    std::vector<std::wstring> decoded;
    decoded.push_back(DecodeBytes(argv[0], std::strlen(argv[0])));
    for (int i = first; i < argc; i++)
        decoded.push_back(DecodeBytes(argv[i], std::strlen(argv[i])));
    std::vector<wchar_t *> wide_argv;
    for (std::wstring &argument : decoded)
        wide_argv.push_back(&argument[0]);
    wide_argv.push_back(nullptr);
    return RunCommandLine(static_cast<int>(decoded.size()), wide_argv.data());
}
