// Which supervisor runs a program, whether it may be asked, and the
// restart through the control FIFO that runsv, s6-supervise and supervise
// read (supervisord is in supervisord.cpp). The bytes written are the
// supervisors' own commands: runit's `sv restart` sends term, cont and up;
// s6's restart is 'r', with the service's own down signal.
#include "supervisors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "caller.h"
#include "clock.h"
#include "identity.h"
#include "listeners.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "proc.h"
#include "recipe.h"
#include "refusal.h"
#include "rm_limits.h"
#include "supervisord.h"
#include "trust.h"

namespace {

// How far up a worker's masters of the same file are followed.
const int max_climb = 16;

} // namespace

const char *
SupervisorName(SupervisorKind kind)
{
    switch (kind) {
    case SupervisorKind::Runsv:
        return "runsv";
    case SupervisorKind::S6:
        return "s6-supervise";
    case SupervisorKind::Daemontools:
        return "supervise";
    case SupervisorKind::Supervisord:
        return "supervisord";
    }
    return "?";
}

std::string
DescribeSupervisor(const Supervised &program)
{
    std::string text =
        std::string(SupervisorName(program.kind)) + " PID " + std::to_string(program.supervisor);
    if (program.kind == SupervisorKind::Supervisord)
        return program.name.empty() ? text : text + " (program " + program.name + ")";
    if (program.directory.empty())
        return text;
    return text + " (" + program.directory + (program.service.empty() ? "" : "/log") + ")";
}

static std::string
ProcPath(pid_t pid, const char *name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

static int
OpenProcDir(pid_t pid)
{
    return open(ProcPath(pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// supervisord is a Python script: the interpreter runs, argv[1] names it.
static bool
RunsSupervisord(int proc_dir, const std::string &exe)
{
    std::string text;
    if (BaseName(exe).compare(0, 6, "python") != 0 || !ReadFileAt(proc_dir, "cmdline", &text))
        return false;
    std::vector<std::string> argv = SplitNulList(text);
    return argv.size() >= 2 && BaseName(argv[1]) == "supervisord";
}

// What the process runs names a supervisor the layer knows; the check
// makes sure it is that program.
static bool
KindAt(int proc_dir, SupervisorKind *kind)
{
    std::string exe = ReadLink("exe", proc_dir);
    std::string name = BaseName(exe);
    if (name == "runsv")
        *kind = SupervisorKind::Runsv;
    else if (name == "s6-supervise")
        *kind = SupervisorKind::S6;
    else if (name == "supervise")
        *kind = SupervisorKind::Daemontools;
    else if (RunsSupervisord(proc_dir, exe))
        *kind = SupervisorKind::Supervisord;
    else
        return false;
    return true;
}

static bool
KindOf(pid_t pid, SupervisorKind *kind)
{
    int dir = OpenProcDir(pid);
    bool known = dir >= 0 && KindAt(dir, kind);
    if (dir >= 0)
        close(dir);
    return known;
}

static bool
SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A first look, by PID: the check reads again what counts once it has
// pinned both.
bool
FindSupervisor(pid_t pid, pid_t ppid, Supervised *program)
{
    struct stat exe = {}; // read once a parent is no supervisor
    for (pid_t at = pid, parent = ppid, depth = 0; parent > 1 && depth < max_climb; depth++) {
        SupervisorKind kind;
        if (KindOf(parent, &kind)) {
            program->kind = kind;
            program->supervisor = parent;
            program->main = at;
            return true;
        }
        // A worker's master runs the same file; anything else that started
        // it is a parent of another kind.
        struct stat file;
        ProcStat stat;
        if ((exe.st_ino == 0 && ::stat(ProcPath(pid, "exe").c_str(), &exe) != 0) ||
            ::stat(ProcPath(parent, "exe").c_str(), &file) != 0 || !SameFile(file, exe) ||
            !ReadProcStat(parent, &stat))
            return false;
        at = parent;
        parent = stat.ppid;
    }
    return false;
}

// Both pinned, with their /proc directories, and the main process still
// the supervisor's child; all else is read through those directories.
static Refusal
Pin(Supervised *program, std::string *why)
{
    program->main_pidfd = PidfdOpen(program->main);
    program->supervisor_pidfd = program->main_pidfd < 0 ? -1 : PidfdOpen(program->supervisor);
    if (program->main_pidfd < 0 || program->supervisor_pidfd < 0) {
        *why = "its supervisor PID " + std::to_string(program->supervisor) + " cannot be pinned";
        return errno == ESRCH ? Refusal::Gone : Refusal::Inaccessible;
    }
    program->asked_at = BootTimeNow();
    program->main_dir = OpenProcDir(program->main);
    program->supervisor_dir = OpenProcDir(program->supervisor);
    ProcStat main;
    struct stat exe;
    if (program->main_dir < 0 || program->supervisor_dir < 0 ||
        !ReadStatAt(program->main_dir, &main) || main.ppid != program->supervisor ||
        fstatat(program->main_dir, "exe", &exe, 0) != 0 || !PidfdAlive(program->main_pidfd) ||
        !PidfdAlive(program->supervisor_pidfd))
        return Refusal::Gone;
    SupervisorKind kind;
    if (!KindAt(program->supervisor_dir, &kind) || kind != program->kind) {
        *why = "its supervisor PID " + std::to_string(program->supervisor) + " no longer runs " +
               SupervisorName(program->kind);
        return Refusal::SupervisorRefused;
    }
    program->exe_path =
        StripDeletedMark(ReadLink("exe", program->main_dir), exe.st_dev, exe.st_ino);
    program->exe_dev = exe.st_dev;
    program->exe_ino = exe.st_ino;
    std::string status;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t umask;
    if (!ReadFileAt(program->main_dir, "status", &status) ||
        !ParseStatusIds(status, &program->main_uid, &gid, &groups, &umask) ||
        !ReadFileAt(program->supervisor_dir, "status", &status) ||
        !ParseStatusIds(status, &program->supervisor_uid, &gid, &groups, &umask)) {
        *why = "its supervisor PID " + std::to_string(program->supervisor) + " cannot be read";
        return PidfdAlive(program->main_pidfd) ? Refusal::Inaccessible : Refusal::Gone;
    }
    return Refusal::None;
}

// A file only root could have made: root's and writable by no one else.
// The running executable itself is looked at, so one that an upgrade has
// since replaced (deleted) still counts.
static bool
RootsOwnFile(const struct stat &file)
{
    return S_ISREG(file.st_mode) && file.st_uid == 0 && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A script read by path: root's, through folders only root controls.
static bool
RootsOwnScript(const std::string &path)
{
    Walk walk;
    bool trusted =
        WalkPath(path, 0, &walk) == 0 && !walk.missing && walk.guarded && RootsOwnFile(walk.info);
    CloseWalk(&walk);
    return trusted;
}

// The supervisor is the packaged program: its executable, and for
// supervisord also its script, root's own files.
static bool
IsThePackagedProgram(const Supervised &program, std::string *why)
{
    struct stat exe;
    std::string path = ReadLink("exe", program.supervisor_dir);
    bool trusted = fstatat(program.supervisor_dir, "exe", &exe, 0) == 0 && RootsOwnFile(exe);
    std::string text;
    if (trusted && program.kind == SupervisorKind::Supervisord) {
        std::vector<std::string> argv;
        if (ReadFileAt(program.supervisor_dir, "cmdline", &text))
            argv = SplitNulList(text);
        path = argv.size() >= 2 ? argv[1] : "";
        if (!path.empty() && path[0] != '/')
            path = ReadLink("cwd", program.supervisor_dir) + "/" + path;
        trusted = !path.empty() && RootsOwnScript(path);
    }
    if (!trusted)
        *why = "its supervisor PID " + std::to_string(program.supervisor) + " runs " + path +
               ", which is not a file only root could have placed";
    return trusted;
}

// The supervisor holds this very FIFO open: it is the one it reads.
static bool
ReadsFifo(int supervisor_dir, const struct stat &fifo)
{
    return AnyDescriptor(supervisor_dir, [&](int fds, const char *name) {
        struct stat held;
        return fstatat(fds, name, &held, 0) == 0 && S_ISFIFO(held.st_mode) && SameFile(held, fifo);
    });
}

std::string
AnyoneBut(uid_t user)
{
    return user == 0 ? "anyone but root" : "anyone but " + UserName(user) + " and root";
}

// One of runsv's small status files: its user's and regular, opened
// without following a last link or waiting on a FIFO put in its place.
static bool
ReadStatusFile(const Supervised &program, const std::string &service, const char *name,
               std::string *text)
{
    std::string path = "cwd/" + service + "supervise/" + name;
    int fd = openat(program.supervisor_dir, path.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    char buffer[64];
    ssize_t got = -1;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == program.supervisor_uid)
        got = read(fd, buffer, sizeof buffer);
    if (fd >= 0)
        close(fd);
    if (got < 0)
        return false;
    text->assign(buffer, static_cast<size_t>(got));
    return true;
}

static pid_t
PidFileAt(const Supervised &program, const std::string &service)
{
    std::string text;
    return ReadStatusFile(program, service, "pid", &text)
               ? static_cast<pid_t>(std::atoi(text.c_str()))
               : -1;
}

// Which of runsv's two services the process is: the service directory's
// own, or its log/ service, which runsv runs beside it with a control of
// its own. "" or "log/"; false when runsv names neither.
static bool
RunsvService(const Supervised &program, std::string *service)
{
    for (const char *each : {"", "log/"}) {
        if (PidFileAt(program, each) == program.main) {
            *service = each;
            return true;
        }
    }
    return false;
}

// The control FIFO in the supervisor's own service directory, reached
// without a folder or link that anyone but its user or root could change,
// its user's, writable by no one else, and the one it reads.
static Refusal
HoldControl(Supervised *program, std::string *why)
{
    program->directory = ReadLink("cwd", program->supervisor_dir);
    if (program->kind == SupervisorKind::Runsv && !RunsvService(*program, &program->service)) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " names another PID in " +
               program->directory + "/supervise/pid";
        return Refusal::SupervisorRefused;
    }
    std::string path = program->directory + "/" + program->service + "supervise/control";
    Walk walk;
    int error =
        program->directory.empty() ? ENOENT : WalkPath(path, program->supervisor_uid, &walk);
    Refusal refusal = Refusal::None;
    if (error != 0 || walk.missing || !S_ISFIFO(walk.info.st_mode)) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " has no control FIFO at " + path;
        refusal = Refusal::SupervisorRefused;
    } else if (!walk.guarded || walk.info.st_uid != program->supervisor_uid ||
               (walk.info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = path + ", the control of its supervisor " + DescribeSupervisor(*program) +
               ", could be written or replaced by " + AnyoneBut(program->supervisor_uid);
        refusal = Refusal::SupervisorRefused;
    } else if (!ReadsFifo(program->supervisor_dir, walk.info)) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " does not read " + path;
        refusal = Refusal::SupervisorRefused;
    } else {
        std::string self = "/proc/self/fd/" + std::to_string(walk.fd);
        program->control = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (program->control < 0 || fstat(program->control, &opened) != 0 ||
            !SameFile(opened, walk.info)) {
            *why = "its supervisor's control " + path + " cannot be opened";
            refusal = Refusal::SupervisorRefused;
        }
    }
    CloseWalk(&walk);
    return refusal;
}

Refusal
CheckSupervised(Supervised *program, std::string *why)
{
    Refusal refusal = Pin(program, why);
    if (refusal != Refusal::None)
        return refusal;
    if (!SameNamespaces(program->supervisor_dir)) {
        *why = "its supervisor PID " + std::to_string(program->supervisor) +
               " runs in another namespace or root directory";
        return Refusal::Namespace;
    }
    if (!IsThePackagedProgram(*program, why))
        return Refusal::SupervisorRefused;
    if (geteuid() != 0 && geteuid() != program->supervisor_uid) {
        *why = "its supervisor PID " + std::to_string(program->supervisor) + " runs as " +
               UserName(program->supervisor_uid) + ", whom the caller may not direct";
        return Refusal::SupervisorRefused;
    }
    if (program->main_uid == 0 && program->supervisor_uid != 0) {
        *why = "a process of root's under a supervisor of " + UserName(program->supervisor_uid);
        return Refusal::SupervisorRefused;
    }
    if (IsAncestorOfCaller(program->main)) {
        *why = "its restart would end the caller";
        return Refusal::Ancestor;
    }
    refusal = program->kind == SupervisorKind::Supervisord ? CheckSupervisord(program, why)
                                                           : HoldControl(program, why);
    if (refusal == Refusal::None && !PidfdAlive(program->main_pidfd))
        refusal = Refusal::Gone;
    return refusal;
}

void
RecordSupervisedListeners(std::vector<Supervised> *programs)
{
    std::vector<Listener> dump;
    if (programs->empty() || !DumpListeners(&dump))
        return;
    PortRange range = EphemeralPorts();
    for (Supervised &program : *programs) {
        // A worker found alone listens on what its master opened.
        std::vector<pid_t> found = program.pids;
        if (std::find(found.begin(), found.end(), program.main) == found.end())
            found.push_back(program.main);
        RecordStableListeners(found, dump, range, &program.listeners);
    }
}

// Every process and its parent, as /proc reads now.
static std::map<pid_t, pid_t>
ParentsNow()
{
    std::map<pid_t, pid_t> parents;
    for (pid_t pid : ListProcesses()) {
        ProcStat stat;
        if (ReadProcStat(pid, &stat))
            parents[pid] = stat.ppid;
    }
    return parents;
}

// The process and every one it started, and they in turn.
static std::vector<pid_t>
ProcessTree(pid_t top)
{
    std::map<pid_t, pid_t> parents = ParentsNow();
    std::vector<pid_t> tree = {top};
    for (size_t at = 0; at < tree.size(); at++)
        for (const auto &entry : parents)
            if (entry.second == tree[at] && entry.first != top)
                tree.push_back(entry.first);
    return tree;
}

// A live child of the supervisor's.
static bool
RunsUnder(pid_t pid, pid_t supervisor)
{
    ProcStat stat;
    return pid > 0 && ReadProcStat(pid, &stat) && stat.ppid == supervisor && stat.state != 'Z' &&
           stat.state != 'X';
}

// The process the supervisor runs for the service now: runsv names it in
// supervise/pid (it also runs the log service); the others run one child.
// Counted only while it is the supervisor's child.
static pid_t
CurrentMain(const Supervised &program)
{
    pid_t pid = -1;
    if (program.kind == SupervisorKind::Runsv) {
        std::string state;
        if (ReadStatusFile(program, program.service, "stat", &state) &&
            state.compare(0, 3, "run") == 0)
            pid = PidFileAt(program, program.service);
        return RunsUnder(pid, program.supervisor) ? pid : -1;
    }
    for (const auto &entry : ParentsNow()) {
        if (entry.second != program.supervisor)
            continue;
        if (pid > 0)
            return -1; // a finish script beside it: not settled yet
        pid = entry.first;
    }
    return pid;
}

static const char *
RestartCommand(SupervisorKind kind)
{
    return kind == SupervisorKind::S6 ? "ru" : "tcu";
}

// The supervisor's own restart, written to the FIFO it reads; one whose
// process exited since the check is left to it, as a unit restarted by
// another hand is.
static bool
AskSupervisor(Supervised *program)
{
    if (!PidfdAlive(program->main_pidfd)) {
        LogInfo("PID %d (%s) exited since it was checked; left to its supervisor %s", program->main,
                program->exe_path.c_str(), DescribeSupervisor(*program).c_str());
        program->stopped = true;
        return true;
    }
    const char *command = RestartCommand(program->kind);
    program->asked_at = BootTimeNow();
    size_t length = std::char_traits<char>::length(command);
    ssize_t wrote = RetryOnEintr([&] { return write(program->control, command, length); });
    if (wrote != static_cast<ssize_t>(length)) {
        LogWarning("%s: its control did not take the restart: %s",
                   DescribeSupervisor(*program).c_str(), wrote < 0 ? strerror(errno) : "short");
        return false;
    }
    program->restart_requested = true;
    LogInfo("%s: asked to restart PID %d (%s)", DescribeSupervisor(*program).c_str(), program->main,
            program->exe_path.c_str());
    return true;
}

// The old process has gone by stop_by: the supervisor has no limit of its
// own.
static bool
AwaitOldGone(Supervised *program, long stop_by)
{
    long left = std::max(0L, stop_by - MonotonicMs());
    if (!program->restart_requested ||
        WaitReadable(program->main_pidfd, static_cast<int>(left)) == 1) {
        program->stopped = true;
        return true;
    }
    LogWarning("PID %d (%s) still runs after %s was asked to restart it; left to it", program->main,
               program->exe_path.c_str(), DescribeSupervisor(*program).c_str());
    return false;
}

// It runs the program: the very file recorded, or the one now at its path.
static bool
RunsTheProgram(const Supervised &program, int proc_dir)
{
    struct stat exe, now;
    if (fstatat(proc_dir, "exe", &exe, 0) != 0)
        return false;
    if (exe.st_dev == program.exe_dev && exe.st_ino == program.exe_ino)
        return true;
    return stat(program.exe_path.c_str(), &now) == 0 && SameFile(exe, now);
}

static bool
StillItsChild(const Supervised &program, const PinnedProcess &named)
{
    ProcStat stat;
    return ReadStatAt(named.dir, &stat) && stat.ppid == program.supervisor && stat.state != 'Z' &&
           stat.state != 'X' && PidfdAlive(named.pidfd);
}

// The PID the supervisor names as the program's new process, pinned when
// it is one: a supervisor may be another user's, and say anything. False
// with *why otherwise.
static bool
Believe(const Supervised &program, pid_t pid, PinnedProcess *named, std::string *why)
{
    std::string which = "PID " + std::to_string(pid) + ", which " + SupervisorName(program.kind) +
                        " names as its new process,";
    if (pid == program.main ||
        std::find(program.pids.begin(), program.pids.end(), pid) != program.pids.end()) {
        *why = which + " is one that ran before the restart";
        return false;
    }
    *named = PinProcessDir(pid);
    ProcStat stat;
    if (named->dir < 0 || !ReadStatAt(named->dir, &stat) || !PidfdAlive(named->pidfd))
        *why = which + " does not run";
    else if (!StillItsChild(program, *named))
        *why = which + " is not its child";
    else if (FileTimeValue(ProcessStartTime(stat)) < FileTimeValue(program.asked_at))
        *why = which + " started before the restart was asked";
    else if (!RunsTheProgram(program, named->dir))
        *why = which + " does not run " + program.exe_path;
    else
        return true;
    Unpin(named);
    return false;
}

bool
AwaitNewMain(Supervised *program, const RmLimits &limits, long deadline,
             const std::function<pid_t(long deadline)> &current, std::string *why)
{
    long start = MonotonicMs();
    PinnedProcess named;
    long seen_ms = 0;
    std::string doubt; // why the last PID named was not believed
    std::vector<size_t> missing;
    bool ready = false;
    for (;;) {
        long now = MonotonicMs();
        if (!PidfdAlive(program->supervisor_pidfd))
            break;
        // The supervisor is asked again only once the one it named is no
        // longer its child: asking may mean a scan of /proc, or a call.
        if (named.pid > 0 && !StillItsChild(*program, named))
            Unpin(&named);
        pid_t pid = named.pid > 0 ? named.pid : current(deadline);
        if (named.pid < 0 && pid > 0 && Believe(*program, pid, &named, &doubt))
            seen_ms = now;
        ready =
            named.pid > 0 && (program->listeners.empty()
                                  ? now >= SettledAt(seen_ms, limits)
                                  : ListeningAgain(
                                        program->listeners, [&] { return ProcessTree(named.pid); },
                                        false, &missing));
        if (ready || now >= deadline)
            break;
        long pause_us = std::min(ReadyPollPauseUs(now - start), (deadline - now) * 1000);
        usleep(static_cast<useconds_t>(std::max(pause_us, 100L)));
    }
    program->new_main = ready ? named.pid : -1;
    if (!ready && !PidfdAlive(program->supervisor_pidfd))
        *why = "its supervisor exited";
    else if (!ready && named.pid < 0)
        *why = "no new process runs after " + DescribeLimit(limits.ready_ms) +
               (doubt.empty() ? "" : ": " + doubt);
    else if (!ready)
        *why = "PID " + std::to_string(named.pid) + " does not listen on " +
               DescribeAddresses(program->listeners, &missing) + " after " +
               DescribeLimit(limits.ready_ms);
    Unpin(&named);
    return ready;
}

static bool
AwaitSupervisedReady(Supervised *program, const RmLimits &limits, long stop_by, long ready_by,
                     std::string *why)
{
    if (!program->stopped && !AwaitOldGone(program, stop_by)) {
        *why = "the old process did not exit";
        return false;
    }
    return AwaitNewMain(
        program, limits, std::min(MonotonicMs() + limits.ready_ms, ready_by),
        [&](long) { return CurrentMain(*program); }, why);
}

static void
LogOutcome(const Supervised &program, bool ready, const std::string &why)
{
    if (ready)
        LogInfo("%s: PID %d (%s) restarted as PID %d, ready", DescribeSupervisor(program).c_str(),
                program.main, program.exe_path.c_str(), program.new_main);
    else
        LogWarning("%s: PID %d (%s) did not come back: %s", DescribeSupervisor(program).c_str(),
                   program.main, program.exe_path.c_str(), why.c_str());
}

static bool
AnotherUsers(const Supervised &program, uid_t caller)
{
    return program.main_uid != caller || program.supervisor_uid != caller;
}

// Another user's, and not yet asked.
static bool
StopsFirst(const Supervised &program, uid_t caller)
{
    return AnotherUsers(program, caller) && !program.restart_requested && !program.stopped;
}

bool
OthersToStop(const std::vector<Supervised> &programs, uid_t caller)
{
    return std::any_of(programs.begin(), programs.end(),
                       [&](const Supervised &program) { return StopsFirst(program, caller); });
}

// All are asked before any is awaited; one that could not be asked fails
// the stop at once, as waiting for the others would change nothing.
bool
StopOthersSupervised(std::vector<Supervised> *programs, uid_t caller, long stop_by)
{
    std::vector<Supervised *> asked;
    for (Supervised &program : *programs) {
        if (!StopsFirst(program, caller))
            continue;
        std::string why;
        bool stopped = program.kind == SupervisorKind::Supervisord
                           ? StopThroughSupervisord(&program, stop_by, &why)
                           : AskSupervisor(&program);
        if (!stopped && !why.empty())
            LogWarning("%s: PID %d (%s) could not be stopped: %s",
                       DescribeSupervisor(program).c_str(), program.main, program.exe_path.c_str(),
                       why.c_str());
        if (!stopped)
            return false;
        asked.push_back(&program);
    }
    bool all = true;
    for (Supervised *program : asked)
        if (!program->stopped)
            all = AwaitOldGone(program, stop_by) && all;
    return all;
}

DWORD
RestartSupervised(std::vector<Supervised> *programs, const RmLimits &limits)
{
    long stop_by = MonotonicMs() + limits.shutdown_ms;
    long ready_by = stop_by + limits.ready_ms;
    std::vector<bool> asked(programs->size(), false);
    for (size_t i = 0; i < programs->size(); i++) {
        Supervised &program = (*programs)[i];
        if (program.kind != SupervisorKind::Supervisord)
            asked[i] = program.restart_requested || program.stopped || AskSupervisor(&program);
    }
    bool all = true;
    for (size_t i = 0; i < programs->size(); i++) {
        Supervised &program = (*programs)[i];
        std::string why;
        bool supervisord = program.kind == SupervisorKind::Supervisord;
        bool ready =
            supervisord
                ? (program.stopped || StopThroughSupervisord(&program, stop_by, &why)) &&
                      StartThroughSupervisord(&program, limits,
                                              std::min(MonotonicMs() + limits.ready_ms, ready_by),
                                              &why)
                : asked[i] && AwaitSupervisedReady(&program, limits, stop_by, ready_by, &why);
        if (asked[i] || supervisord)
            LogOutcome(program, ready, why);
        program.restarted = ready;
        all = all && ready;
    }
    return all ? ERROR_SUCCESS : ERROR_FAIL_RESTART;
}

void
CloseSupervised(Supervised *program)
{
    for (int *fd : {&program->supervisor_pidfd, &program->supervisor_dir, &program->control,
                    &program->socket_file, &program->main_pidfd, &program->main_dir}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void
CloseAllSupervised(std::vector<Supervised> *programs)
{
    for (Supervised &program : *programs)
        CloseSupervised(&program);
    programs->clear();
}
