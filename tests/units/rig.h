// One container with a real systemd, booted by scripts/container, and the
// few ways a test looks inside it.
#ifndef CYCLEWRIGHT_TESTS_UNITS_RIG_H
#define CYCLEWRIGHT_TESTS_UNITS_RIG_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "run_binary.h"

struct Rig {
    std::string folder; // made for this container; its state is below
    std::string state;
    std::string root; // the container's root as the host reaches it
};

// Polls until the condition holds or timeout_ms have passed on the clock
// (a look inside costs a few milliseconds itself); its last answer.
bool WaitFor(const std::function<bool()> &condition, int timeout_ms = 10000);

// Why this machine cannot boot a container at all (not root, a tool or the
// cgroup trees missing); empty when it can.
std::string WhyNoRig();
// Boots a container; false with the rig's own words in *why.
bool BootRig(Rig *rig, std::string *why);
void HaltRig(Rig *rig);

// A shell command inside, outside any unit (for setting up and looking).
BinaryRun InRig(const Rig &rig, const std::string &command);
// The same with the command's own arguments, no shell between.
BinaryRun InRigArgs(const Rig &rig, const std::vector<std::string> &command);
// A command inside as a transient service, with its output and exit
// status. Options go to systemd-run.
BinaryRun AsService(const Rig &rig, const std::vector<std::string> &options,
                    const std::vector<std::string> &command);
// A command inside in a scope of its own, as from a login shell: what it
// starts stays in that scope after it exits.
BinaryRun InScope(const Rig &rig, const std::vector<std::string> &command);

// A file inside the container, written from the host.
bool WriteInRig(const Rig &rig, const std::string &path, const std::string &text);
// Copies a host file in as an executable.
bool CopyIntoRig(const Rig &rig, const std::string &source, const std::string &path);

// Properties of a unit as `systemctl show` gives them; of alice's manager
// when user is true.
std::map<std::string, std::string> UnitProperties(const Rig &rig, const std::string &unit,
                                                  bool user = false);
// systemctl in the container (as alice, on her manager, when user is true);
// true when it succeeded.
bool Systemctl(const Rig &rig, const std::string &arguments, bool user = false);

// The PIDs inside the container whose executable is that path, ascending.
std::vector<long> ProcessesRunning(const Rig &rig, const std::string &path);
// What the service on that loopback port answers first; empty when
// nothing does.
std::string Ask(const Rig &rig, int port, const std::string &request = "");

#endif
