// Processes that belong to a service manager's unit. Without a way to reach
// the manager, a unit is refused and nothing is touched.
#include "units.h"

bool
InServiceCgroup(const std::string &cgroup_text)
{
    const std::string suffix = ".service";
    for (const std::string &line : Split(cgroup_text, '\n')) {
        size_t slash = line.rfind('/');
        if (slash == std::string::npos)
            continue;
        std::string innermost = line.substr(slash + 1);
        if (innermost.size() > suffix.size() &&
            innermost.compare(innermost.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

Refusal
UnitOfProcess(pid_t, const std::string &, Unit *)
{
    return Refusal::ServiceUnit;
}

Refusal
CheckUnit(const Unit &)
{
    return Refusal::ServiceUnit;
}

DWORD
StopUnits(std::vector<Unit> *units, int)
{
    return units->empty() ? ERROR_SUCCESS : ERROR_FAIL_SHUTDOWN;
}

DWORD
StartUnits(std::vector<Unit> *units, int)
{
    return units->empty() ? ERROR_SUCCESS : ERROR_FAIL_RESTART;
}
