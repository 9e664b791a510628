/*
 * Starts throwaway processes, reads their state back from /proc, drives a restart through the Rm*
 * calls and cleans up. StartFixture forks twice and learns the PID over one pipe and readiness
 * over another. After that the helpers find processes by a marker argument rather than by PID,
 * because a restart changes the PID and keeps the command line. The socket helpers turn an address
 * into the inodes /proc/net lists for it and match those against a process's descriptors.
 * ProcessTest ties this together: SetUp makes the folder, marker and program copy that Options
 * builds on, and TearDown kills by that marker before the folder goes.
 */
#include "fixture_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "clock.h"
#include "proc.h"
#include "recipe.h"
#include "restart_manager.h"

// The array only borrows: its entries point into the given strings, so those must outlive it and
// stay unchanged until execve. An empty list gives just the closing null.
std::vector<char *>
Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const std::string &text : strings)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the grandchild and ends in execve or _exit: 126 for a failed set-up step, 127 for a
// failed execve. In both cases the ready pipe closes without a byte, which StartFixture takes as a
// failed start.
[[noreturn]] static void
ExecFixture(const FixtureOptions &options, int ready, const char *terminal)
{
    // Only a session leader without a terminal can take one with TIOCSCTTY, so the new session
    // comes first.
    setsid();
    if (terminal != nullptr) {
        int tty = open(terminal, O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
    }
    // Written before the user changes, as the new user may lack the right to write it.
    if (!options.loginuid.empty()) {
        int fd = open("/proc/self/loginuid", O_WRONLY);
        if (fd < 0 || write(fd, options.loginuid.data(), options.loginuid.size()) < 0)
            _exit(126);
        close(fd);
    }
    // Groups, then gid, then uid: once the uid is given up, the process may no longer change the
    // other two. Setting the real, effective and saved IDs together leaves no old ID to switch
    // back to.
    if (options.as_user && (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                            setresgid(options.gid, options.gid, options.gid) != 0 ||
                            setresuid(options.uid, options.uid, options.uid) != 0))
        _exit(126);
    // From here on paths are opened with the new user's rights, so a folder that user cannot enter
    // ends the start with 126.
    if (chdir(options.cwd.c_str()) != 0)
        _exit(126);
    // Set before the output file is opened, so it shapes that file's mode too: 0644 under a umask
    // of 077 creates 0600.
    umask(options.umask);
    int in = open("/dev/null", O_RDONLY);
    int out = options.stdout_fd >= 0 ? options.stdout_fd
              : options.stdout_path.empty()
                  ? open("/dev/null", O_WRONLY)
                  : open(options.stdout_path.c_str(), options.stdout_flags, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The executed program finds the write end of the ready pipe at descriptor 3.
    dup2(ready, 3);
    std::vector<std::string> args = {options.executable};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv = Pointers(args);
    std::vector<char *> envp = Pointers(options.environment);
    // Leaves only 0 to 3 open. A second copy of the ready pipe would keep the parent from seeing
    // end of file when the program closes descriptor 3.
    closefrom(4);
    execve(options.executable.c_str(), argv.data(), envp.data());
    _exit(127);
}

// On failure pid stays -1. Once opened, pty_master stays open in the result, since closing the
// master would hang up the terminal.
Fixture
StartFixture(const FixtureOptions &options)
{
    Fixture fixture;
    const char *terminal = nullptr;
    if (options.with_terminal) {
        // O_NOCTTY keeps the terminal from becoming the test's own; ExecFixture claims it for the
        // new session instead.
        fixture.pty_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (fixture.pty_master < 0 || grantpt(fixture.pty_master) != 0 ||
            unlockpt(fixture.pty_master) != 0)
            return fixture;
        terminal = ptsname(fixture.pty_master);
    }
    // A second fork makes it init's child, as a daemon is: a parent that
    // would see it exit makes it a supervised process, which is refused.
    int ready[2], report[2];
    // The report pipe carries the grandchild's PID, which only the process between learns from
    // fork. The ready pipe carries one byte once the program is up, as a PID alone shows only that
    // the fork worked.
    if (pipe(ready) != 0)
        return fixture;
    if (pipe(report) != 0) {
        close(ready[0]);
        close(ready[1]);
        return fixture;
    }
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(report[0]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(report[1]);
            ExecFixture(options, ready[1], terminal);
        }
        // A failed second fork sends its -1 through the same pipe, and the check for pid > 0 below
        // rejects it.
        ssize_t written = write(report[1], &grandchild, sizeof grandchild);
        _exit(written == sizeof grandchild ? 0 : 1);
    }
    // The parent must drop its own write ends, or the reads below would never see end of file when
    // a child dies early and would hang.
    close(ready[1]);
    close(report[1]);
    pid_t pid = -1;
    if (child > 0) {
        waitpid(child, nullptr, 0);
        if (read(report[0], &pid, sizeof pid) != sizeof pid)
            pid = -1;
    }
    char byte = 0;
    // Blocks with no time limit until the program writes its byte or the pipe closes. End of file
    // reads as 0 bytes, so pid stays -1.
    if (pid > 0 && read(ready[0], &byte, 1) == 1)
        fixture.pid = pid;
    close(ready[0]);
    close(report[0]);
    return fixture;
}

// Fills info as it goes, so after a false it may hold a mix of new and old values.
bool
ReadProcInfo(pid_t pid, ProcInfo *info)
{
    std::string dir = "/proc/" + std::to_string(pid);
    std::string text;
    ProcStat stat;
    struct stat exe;
    if (!ReadFile(dir + "/cmdline", &text))
        return false;
    info->argv = SplitNulList(text);
    if (!ReadFile(dir + "/environ", &text))
        return false;
    info->environment = SplitNulList(text);
    info->cwd = ReadLink(dir + "/cwd");
    info->exe = ReadLink(dir + "/exe");
    std::string *links[] = {&info->stdin_link, &info->stdout_link, &info->stderr_link};
    for (int fd = 0; fd < 3; fd++)
        *links[fd] = ReadLink(dir + "/fd/" + std::to_string(fd));
    info->descriptors.clear();
    if (DIR *fds = opendir((dir + "/fd").c_str())) {
        for (struct dirent *entry; (entry = readdir(fds)) != nullptr;)
            if (entry->d_name[0] != '.')
                info->descriptors.push_back(entry->d_name);
        closedir(fds);
        // Sorted as text, not as numbers: "10" comes before "2".
        std::sort(info->descriptors.begin(), info->descriptors.end());
    }
    // The global-scope prefix is needed because the local variable stat hides the function. Going
    // through the exe link reaches the file actually running, even if its path has since been
    // replaced or deleted.
    if (::stat((dir + "/exe").c_str(), &exe) != 0 || !ReadProcStat(pid, &stat) ||
        !ReadFile(dir + "/status", &text))
        return false;
    info->exe_ino = exe.st_ino;
    info->ppid = stat.ppid;
    info->tty = stat.tty_nr;
    info->sid = getsid(pid);
    return ParseStatusIds(text, &info->uid, &info->gid, &info->groups, &info->umask);
}

std::vector<pid_t>
ProcessesWhere(const std::function<bool(pid_t)> &wanted)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only a wholly numeric name is a PID: for "self", strtol stops at the first letter and
        // end does not reach the terminator.
        if (*end == '\0' && pid > 0 && wanted(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
    }
    if (proc != nullptr)
        closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<pid_t>
FindByMarker(const std::string &marker)
{
    return ProcessesWhere([&](pid_t pid) {
        std::string text;
        if (!ReadFile("/proc/" + std::to_string(pid) + "/cmdline", &text))
            return false;
        std::vector<std::string> argv = SplitNulList(text);
        // The search skips argv[0] and needs a whole argument to match. An empty command line,
        // such as a zombie's, starts at begin() so as not to step past the end.
        return std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), marker) != argv.end() &&
               IsRunning(pid);
    });
}

bool
IsRunning(pid_t pid)
{
    ProcStat stat;
    // A zombie keeps its /proc entry until it is reaped, so a process that has ended but was not
    // waited for counts as stopped.
    return ReadProcStat(pid, &stat) && stat.state != 'Z' && stat.state != 'X';
}

bool
StartTimeOf(pid_t pid, FILETIME *start)
{
    ProcStat stat;
    if (!ReadProcStat(pid, &stat))
        return false;
    *start = ProcessStartTime(stat);
    return true;
}

std::string
LockName(pid_t pid)
{
    FILETIME start;
    if (!StartTimeOf(pid, &start))
        return "";
    // Joins the two 32-bit halves; without the cast the shift would be done in 32 bits. High 1 and
    // low 2 give 4294967298.
    uint64_t time = (static_cast<uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    return std::to_string(pid) + "-" + std::to_string(time) + ".lock";
}

void
KillMarker(const std::string &marker)
{
    for (pid_t pid : FindByMarker(marker)) {
        // Opened before the kill, so the poll waits for this very process even if its PID is
        // reused. The descriptor turns readable when the process ends, and the wait stops after 5
        // seconds.
        int pidfd = PidfdOpen(pid);
        kill(pid, SIGKILL);
        struct pollfd entry = {pidfd, POLLIN, 0};
        if (pidfd >= 0) {
            poll(&entry, 1, 5000);
            close(pidfd);
        }
    }
    // Reaps whatever children of the test have ended, marked or not, so a status still wanted from
    // WaitBinary must be collected before this runs.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::string
CopyFixture(const std::string &dir, const std::string &name)
{
    std::string path = dir + "/" + name;
    std::ifstream in(CYCLEWRIGHT_FIXTURE, std::ios::binary);
    // The temporary stream closes at the end of the statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    chmod(path.c_str(), 0755);
    return path;
}

std::string
UniqueMarker()
{
    // A PID alone repeats once the PIDs wrap around, and an earlier test's
    // leftovers would then count as this one's.
    static const std::string run = [] {
        std::random_device device;
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", device(), device());
        return std::string(text);
    }();
    // Tells apart the markers made within one test process, which share the same PID and run text.
    static int count = 0;
    return "cyclewright-marker-" + std::to_string(getpid()) + "-" + run + "-" +
           std::to_string(++count);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string
ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void
WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // A mode of 0 leaves the permissions alone. Otherwise chmod sets them exactly, untouched by
    // the umask.
    if (mode != 0)
        chmod(path.c_str(), mode);
}

bool
WaitUntil(const std::function<bool()> &condition, int timeout_ms)
{
    // By the clock: a condition that is slow to evaluate under load must
    // not stretch the bound.
    for (long deadline = MonotonicMs() + timeout_ms; MonotonicMs() < deadline;) {
        if (condition())
            return true;
        usleep(5000);
    }
    // One last look after the deadline catches a change during the final sleep, and makes a
    // timeout of 0 a single check.
    return condition();
}

bool
FileHasLine(const std::string &path, const std::string &line)
{
    std::ifstream in(path);
    for (std::string got; std::getline(in, got);)
        if (got == line)
            return true;
    return false;
}

pid_t
StartBinary(const std::vector<std::string> &args, const std::string &out_path)
{
    std::vector<std::string> all = {CYCLEWRIGHT_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv = Pointers(all);
    // A fixed environment, so the tool's behaviour does not depend on the variables the test was
    // run with.
    std::vector<std::string> environment = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    std::vector<char *> envp = Pointers(environment);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        closefrom(3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int
WaitBinary(pid_t pid)
{
    int status = 0;
    // Gives -1 when the PID is not a child of the test or was already reaped, for instance by
    // KillMarker.
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A process killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DWORD
RestartInProcess(pid_t pid, const std::string &path, const std::function<void()> &between)
{
    // The PID goes with its start time, so that a reused PID is not taken for the process meant. A
    // process already gone ends the call before a session is opened.
    RM_UNIQUE_PROCESS process = {static_cast<DWORD>(pid), {0, 0}};
    if (pid > 0 && !StartTimeOf(pid, &process.ProcessStartTime))
        return ERROR_INVALID_PARAMETER;
    std::wstring wide(path.begin(), path.end());
    LPCWSTR files[] = {wide.c_str()};
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    DWORD result = RmStartSession(&session, 0, key);
    if (result != ERROR_SUCCESS)
        return result;
    result = pid > 0 ? RmRegisterResources(session, 0, nullptr, 1, &process, 0, nullptr)
                     : RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    // Each step runs only if the one before it succeeded, so the first error is the one returned.
    if (result == ERROR_SUCCESS)
        result = RmShutdown(session, 0, nullptr);
    if (result == ERROR_SUCCESS && between)
        between();
    if (result == ERROR_SUCCESS)
        result = RmRestart(session, 0, nullptr);
    // Reached on success and failure alike once the session was started; its own answer does not
    // change the result.
    RmEndSession(session);
    return result;
}

DWORD
RestartByPid(pid_t pid, const std::function<void()> &between)
{
    return RestartInProcess(pid, "", between);
}

// ADDR:PORT as /proc/net/tcp and udp print a local address: each 32-bit
// word of the address in the machine's order, then the port.
static bool
ProcNetAddress(const std::string &text, bool *v6, std::string *address)
{
    // The last colon, since an IPv6 host has colons of its own: "[::1]:80" splits into "[::1]" and
    // "80".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned char bytes[16];
    *v6 = inet_pton(AF_INET, host.c_str(), bytes) != 1;
    if (*v6 && inet_pton(AF_INET6, host.c_str(), bytes) != 1)
        return false;
    char word[16];
    address->clear();
    for (int i = 0; i < (*v6 ? 4 : 1); i++) {
        uint32_t value;
        std::memcpy(&value, bytes + 4 * i, sizeof value);
        std::snprintf(word, sizeof word, "%08X", value);
        *address += word;
    }
    std::snprintf(word, sizeof word, ":%04X", std::atoi(text.c_str() + colon + 1) & 0xffff);
    *address += word;
    return true;
}

// The kernel writes /proc/net tables a page at a time; a socket opened or
// closed elsewhere between two pages can repeat a line, so each inode is
// kept once, in order.
static std::vector<ino_t>
EachOnce(std::vector<ino_t> inodes)
{
    // unique drops only neighbouring repeats, so the sort must come first: 7, 5, 7 becomes 5, 7.
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    return inodes;
}

// A malformed spec or an unreadable table gives an empty list, the same answer as no listener.
std::vector<ino_t>
ListeningInodes(const std::string &spec)
{
    std::vector<ino_t> inodes;
    // The first colon ends the kind and the rest keeps its own: "tcp:[::1]:80" gives "tcp" and
    // "[::1]:80".
    size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return inodes;
    std::string kind = spec.substr(0, colon), rest = spec.substr(colon + 1);
    std::string table, text;
    if (kind == "tcp" || kind == "udp") {
        bool v6 = false;
        std::string address;
        if (!ProcNetAddress(rest, &v6, &address) ||
            !ReadFile("/proc/net/" + kind + (v6 ? "6" : ""), &text))
            return inodes;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        const char *state = kind == "tcp" ? "0A" : "07"; // LISTEN; a bound, unconnected socket
        for (const std::string &line : Split(text, '\n')) {
            std::istringstream fields(line);
            std::string sl, local, remote, st, skip;
            unsigned long inode = 0;
            // The five skips pass over the queues, timer, retransmits, uid and timeout. On the
            // heading line a word stands where the inode number is expected, so the read fails and
            // the line is dropped.
            fields >> sl >> local >> remote >> st >> skip >> skip >> skip >> skip >> skip >> inode;
            if (fields && local == address && st == state)
                inodes.push_back(static_cast<ino_t>(inode));
        }
        return EachOnce(inodes);
    }
    // These are the socket type numbers in hex: 5 for SOCK_SEQPACKET, 1 for SOCK_STREAM. Kinds
    // other than seqpacket are looked up as stream sockets.
    std::string type = kind == "seqpacket" ? "0005" : "0001";
    // An abstract name begins with a null byte, which the kernel prints as "@".
    std::string path = kind == "abstract" ? "@" + rest : rest;
    if (!ReadFile("/proc/net/unix", &text))
        return inodes;
    // Num RefCount Protocol Flags Type St Inode Path; flag 00010000 is listening.
    for (const std::string &line : Split(text, '\n')) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, got_type, st, name;
        unsigned long inode = 0;
        // An unnamed socket has no last field, so the read fails and it is skipped. The name ends
        // at the first space, so a path containing one does not match.
        fields >> num >> refs >> protocol >> flags >> got_type >> st >> inode >> name;
        if (fields && flags == "00010000" && got_type == type && name == path)
            inodes.push_back(static_cast<ino_t>(inode));
    }
    return EachOnce(inodes);
}

bool
ListensOn(pid_t pid, const std::string &spec)
{
    std::vector<ino_t> inodes = ListeningInodes(spec);
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR *listing = opendir(fds.c_str())) {
        for (struct dirent *entry; !found && (entry = readdir(listing)) != nullptr;)
            for (ino_t inode : inodes)
                found = found || ReadLink(fds + "/" + entry->d_name) ==
                                     "socket:[" + std::to_string(inode) + "]";
        closedir(listing);
    }
    return found;
}

// Tries a real bind on loopback and lets go at once, so the answer holds only for that moment. A
// family the kernel does not support counts as not bindable.
static bool
CanBind(int family, int type, uint16_t port)
{
    struct sockaddr_in v4 = {};
    struct sockaddr_in6 v6 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    bool bound =
        fd >= 0 &&
        (family == AF_INET ? bind(fd, reinterpret_cast<struct sockaddr *>(&v4), sizeof v4)
                           : bind(fd, reinterpret_cast<struct sockaddr *>(&v6), sizeof v6)) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

uint16_t
FreePort()
{
    std::string range;
    ReadFile("/proc/sys/net/ipv4/ip_local_port_range", &range);
    // atoi stops after the first number: "32768 60999" gives 32768, so ports 10000 to 32767 are
    // drawn. An unreadable file gives 0 and ends in the return below.
    int low = std::atoi(range.c_str());
    // Guarantees a range of at least 1001 ports to draw from.
    if (low <= 11000)
        return 0;
    std::random_device device;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int tries = 0; tries < 100; tries++) {
        auto port = static_cast<uint16_t>(pick(device));
        if (CanBind(AF_INET, SOCK_STREAM, port) && CanBind(AF_INET6, SOCK_STREAM, port) &&
            CanBind(AF_INET, SOCK_DGRAM, port))
            return port;
    }
    return 0;
}

void
CallOffKeeper(pid_t keeper)
{
    if (keeper <= 0)
        return;
    kill(keeper, SIGTERM);
    // The keeper, a child of the test, stays a zombie until the waitpid below; IsRunning counts
    // that as stopped, so the wait can end early.
    if (!WaitUntil([&] { return !IsRunning(keeper); }, 5000))
        kill(keeper, SIGKILL);
    waitpid(keeper, nullptr, 0);
}

uint16_t
FreePrivilegedPort()
{
    std::random_device device;
    std::uniform_int_distribution<int> pick(600, 1000);
    for (int tries = 0; tries < 100; tries++) {
        auto port = static_cast<uint16_t>(pick(device));
        // Checks IPv4 only, unlike FreePort. Without the right to bind below 1024 the attempts
        // fail and the result is 0.
        if (CanBind(AF_INET, SOCK_STREAM, port) && CanBind(AF_INET, SOCK_DGRAM, port))
            return port;
    }
    return 0;
}

void
ProcessTest::SetUp()
{
    dir = MakeTempDir("/tmp/cyclewright-restart");
    ASSERT_FALSE(dir.empty());
    marker = UniqueMarker();
    app = CopyFixture(dir, "app");
    // A copy, not a reference, so a test may change the live limits afterwards and TearDown can
    // still put these back.
    saved_limits = LayerLimits();
}

void
ProcessTest::TearDown()
{
    LayerLimits() = saved_limits;
    // Comes before the folder is removed, since the processes run in it and from the copy it
    // holds.
    KillMarker(marker);
    RemoveTempDir(dir);
}

FixtureOptions
ProcessTest::Options(std::vector<std::string> extra) const
{
    FixtureOptions options;
    options.executable = app;
    // The marker is an argument of its own, so a relaunch with the same command line carries it
    // and FindByMarker finds the successor.
    options.args = {marker};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = dir;
    return options;
}

pid_t
ProcessTest::Start(const FixtureOptions &options)
{
    Fixture fixture = StartFixture(options);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
    // start therefore still returns -1, and the caller must check for it.
    EXPECT_GT(fixture.pid, 0);
    return fixture.pid;
}
