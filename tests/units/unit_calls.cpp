// The layer's unit calls one by one inside the container, for what a whole
// run cannot time: another hand changes the unit between its check and its
// restart.
//   unit_calls PID restart|stop
// finds and checks the unit of PID, then has systemctl restart or stop it,
// then asks the layer to restart it, and prints the result of RestartUnits
// and whether a restart was requested.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proc.h"
#include "refusal.h"
#include "rm_limits.h"
#include "unit_jobs.h"
#include "units.h"

int
main(int argc, char *argv[])
{
    if (argc != 3 || (strcmp(argv[2], "restart") != 0 && strcmp(argv[2], "stop") != 0)) {
        fprintf(stderr, "usage: unit_calls PID restart|stop\n");
        return 2;
    }
    pid_t pid = static_cast<pid_t>(atol(argv[1]));
    std::string cgroup;
    Unit unit;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/cgroup", &cgroup) ||
        UnitOfProcess(pid, cgroup, &unit) != Refusal::None || unit.name.empty() ||
        CheckUnit(&unit) != Refusal::None) {
        fprintf(stderr, "unit_calls: PID %d is in no unit that passes the checks\n", pid);
        return 1;
    }
    std::string command = std::string("systemctl ") + argv[2] + " " + unit.name;
    if (system(command.c_str()) != 0)
        return 1;
    std::vector<Unit> units = {unit};
    DWORD result = RestartUnits(&units, RmLimits());
    printf("%lu %s\n", static_cast<unsigned long>(result),
           units[0].restart_requested ? "restart requested" : "no restart");
    return 0;
}
