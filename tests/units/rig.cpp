/*
 * Drives a container running systemd through a helper script, whose subcommands boot it, run
 * commands in it, copy files into it and take it down. BootRig comes first: it fills in the state
 * path that the later script calls pass on and the root path through which WriteInRig reaches the
 * container's files from outside. The queries run a shell command inside and parse what it prints.
 * HaltRig ends the container and removes its folder.
 */
#include "rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>

#include "temp_dir.h"

namespace {

// systemctl --user finds alice's service manager through this folder, and runuser without a login
// does not set it.
const char alice_runtime[] = "XDG_RUNTIME_DIR=/run/user/1000";

} // namespace

// The rig script needs a PATH; a root cache chosen by the caller goes on.
static std::vector<std::string>
RigEnvironment()
{
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    if (const char *cache = getenv("CYCLEWRIGHT_ROOT_CACHE"))
        environment.push_back(std::string("CYCLEWRIGHT_ROOT_CACHE=") + cache);
    return environment;
}

static BinaryRun
RigScript(const std::vector<std::string> &args)
{
    return RunBinary(CYCLEWRIGHT_CONTAINER, args, RigEnvironment());
}

static std::string
Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Tries every 10 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts and a timeout of 0 tests once. The steady clock is not moved by changes
// of the system time.
bool
WaitFor(const std::function<bool()> &condition, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// These are the folders of the PATH in RigEnvironment; keep the two in step, or this check and the
// script will disagree.
static bool
OnPath(const std::string &program)
{
    for (const char *folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((std::string(folder) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The first reason the container cannot run here, or empty when none was found.
std::string
WhyNoRig()
{
    if (geteuid() != 0)
        return "the container needs root";
    for (const char *program :
         {"systemd-nspawn", "debootstrap", "zstd", "unshare", "nsenter", "flock"})
        if (!OnPath(program))
            return std::string(program) + " is not installed (scripts/install-deps container)";
    if (access("/sys/fs/cgroup", W_OK) != 0)
        return "the cgroup trees cannot be written";
    return "";
}

bool
BootRig(Rig *rig, std::string *why)
{
    rig->folder = MakeTempDir("/tmp/cyclewright-units");
    if (rig->folder.empty()) {
        *why = "mkdtemp failed";
        return false;
    }
    // Set before the script runs, so that after a failed boot HaltRig can still take down what
    // came up and remove the folder.
    rig->state = rig->folder + "/rig";
    BinaryRun up = RigScript({"up", rig->state});
    BinaryRun leader = RigScript({"leader", rig->state});
    if (up.status != 0 || leader.status != 0) {
        *why = up.out + up.err + leader.err;
        return false;
    }
    // The kernel shows a process's root folder at this path. The script's output ends in a
    // newline, so it is trimmed: "4321\n" gives /proc/4321/root.
    rig->root = "/proc/" + Trimmed(leader.out) + "/root";
    return true;
}

// The state lies inside the folder, so the script goes first. Clearing it makes a second call do
// nothing.
void
HaltRig(Rig *rig)
{
    if (rig->state.empty())
        return;
    RigScript({"down", rig->state});
    RemoveTempDir(rig->folder);
    rig->state.clear();
}

// A shell in the container parses the command, so quoting is up to the caller. InRigArgs passes
// its words on without a shell.
BinaryRun
InRig(const Rig &rig, const std::string &command)
{
    return RigScript({"exec", rig.state, "sh", "-c", command});
}

BinaryRun
InRigArgs(const Rig &rig, const std::vector<std::string> &command)
{
    std::vector<std::string> args = {"exec", rig.state};
    args.insert(args.end(), command.begin(), command.end());
    return RigScript(args);
}

BinaryRun
AsService(const Rig &rig, const std::vector<std::string> &options,
          const std::vector<std::string> &command)
{
    std::vector<std::string> args = {"run", rig.state};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return RigScript(args);
}

// With --scope, systemd-run stays in the foreground and the command runs under it, so its output
// and status come back here.
BinaryRun
InScope(const Rig &rig, const std::vector<std::string> &command)
{
    std::vector<std::string> args = {"exec", rig.state, "systemd-run", "--quiet", "--scope", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return RigScript(args);
}

// Writes from the host, without a command in the container. The path must be absolute, as it is
// appended to the root.
bool
WriteInRig(const Rig &rig, const std::string &path, const std::string &text)
{
    std::ofstream file(rig.root + path, std::ios::binary | std::ios::trunc);
    file << text;
    return file.good();
}

bool
CopyIntoRig(const Rig &rig, const std::string &source, const std::string &path)
{
    return RigScript({"copy", rig.state, source, path}).status == 0;
}

static std::string
SystemctlCommand(const std::string &arguments, bool user)
{
    if (!user)
        return "systemctl " + arguments;
    return std::string("runuser -u alice -- env ") + alice_runtime + " systemctl --user " +
           arguments;
}

std::map<std::string, std::string>
UnitProperties(const Rig &rig, const std::string &unit, bool user)
{
    std::map<std::string, std::string> properties;
    std::istringstream lines(InRig(rig, SystemctlCommand("show " + unit, user)).out);
    for (std::string line; std::getline(lines, line);) {
        // Only the first equals sign splits, so a value may hold more: Environment=A=1 gives the
        // key Environment and the value A=1.
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return properties;
}

bool
Systemctl(const Rig &rig, const std::string &arguments, bool user)
{
    return InRig(rig, SystemctlCommand(arguments, user)).status == 0;
}

std::vector<long>
ProcessesRunning(const Rig &rig, const std::string &path)
{
    // Compares the executable link, so a script counts under its interpreter's path, not its own.
    // The PIDs are those seen inside the container, in ascending order.
    BinaryRun run = InRig(rig, "for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = '" + path +
                                   "' ] && echo ${p#/proc/}; done | sort -n");
    std::vector<long> pids;
    std::istringstream lines(run.out);
    for (long pid; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

std::string
Ask(const Rig &rig, int port, const std::string &request)
{
    // /dev/tcp is a feature of bash, not of sh. The request serves as printf's format, so \r\n in
    // it becomes a line end and a percent sign needs doubling. Only the first line of the answer
    // is kept; a failure or 5 seconds without an answer gives an empty string.
    std::string command = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && printf '" +
                          request + "' >&3 && head -n 1 <&3";
    BinaryRun run = RigScript({"exec", rig.state, "timeout", "5", "bash", "-c", command});
    return run.status == 0 ? Trimmed(run.out) : "";
}
