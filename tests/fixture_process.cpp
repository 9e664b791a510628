#include "fixture_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proc.h"
#include "rm_layer.h"

std::vector<char *>
Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const std::string &text : strings)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] static void
ExecFixture(const FixtureOptions &options, int ready, const char *terminal)
{
    setsid();
    if (terminal != nullptr) {
        int tty = open(terminal, O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
    }
    if (!options.loginuid.empty()) {
        int fd = open("/proc/self/loginuid", O_WRONLY);
        if (fd < 0 || write(fd, options.loginuid.data(), options.loginuid.size()) < 0)
            _exit(126);
        close(fd);
    }
    if (options.as_user && (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                            setresgid(options.gid, options.gid, options.gid) != 0 ||
                            setresuid(options.uid, options.uid, options.uid) != 0))
        _exit(126);
    if (chdir(options.cwd.c_str()) != 0)
        _exit(126);
    umask(options.umask);
    int in = open("/dev/null", O_RDONLY);
    int out = options.stdout_fd >= 0 ? options.stdout_fd
              : options.stdout_path.empty()
                  ? open("/dev/null", O_WRONLY)
                  : open(options.stdout_path.c_str(), options.stdout_flags, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    dup2(ready, 3);
    std::vector<std::string> args = {options.executable};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv = Pointers(args);
    std::vector<char *> envp = Pointers(options.environment);
    closefrom(4);
    execve(options.executable.c_str(), argv.data(), envp.data());
    _exit(127);
}

Fixture
StartFixture(const FixtureOptions &options)
{
    Fixture fixture;
    const char *terminal = nullptr;
    if (options.with_terminal) {
        fixture.pty_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (fixture.pty_master < 0 || grantpt(fixture.pty_master) != 0 ||
            unlockpt(fixture.pty_master) != 0)
            return fixture;
        terminal = ptsname(fixture.pty_master);
    }
    // A second fork makes it init's child, as a daemon is: a parent that
    // would see it exit makes it a supervised process, which is refused.
    int ready[2], report[2];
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
        ssize_t written = write(report[1], &grandchild, sizeof grandchild);
        _exit(written == sizeof grandchild ? 0 : 1);
    }
    close(ready[1]);
    close(report[1]);
    pid_t pid = -1;
    if (child > 0) {
        waitpid(child, nullptr, 0);
        if (read(report[0], &pid, sizeof pid) != sizeof pid)
            pid = -1;
    }
    char byte = 0;
    if (pid > 0 && read(ready[0], &byte, 1) == 1)
        fixture.pid = pid;
    close(ready[0]);
    close(report[0]);
    return fixture;
}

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
        std::sort(info->descriptors.begin(), info->descriptors.end());
    }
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
FindByMarker(const std::string &marker)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        std::string text;
        if (*end != '\0' || pid <= 0 ||
            !ReadFile(std::string("/proc/") + entry->d_name + "/cmdline", &text))
            continue;
        std::vector<std::string> argv = SplitNulList(text);
        if (std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), marker) != argv.end() &&
            IsRunning(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
    }
    if (proc != nullptr)
        closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

bool
IsRunning(pid_t pid)
{
    ProcStat stat;
    return ReadProcStat(pid, &stat) && stat.state != 'Z' && stat.state != 'X';
}

void
KillMarker(const std::string &marker)
{
    for (pid_t pid : FindByMarker(marker)) {
        int pidfd = PidfdOpen(pid);
        kill(pid, SIGKILL);
        struct pollfd entry = {pidfd, POLLIN, 0};
        if (pidfd >= 0) {
            poll(&entry, 1, 5000);
            close(pidfd);
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::string
MakeTempDir()
{
    char pattern[] = "/tmp/cyclewright-restart-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return "";
    chmod(pattern, 0755);
    return pattern;
}

std::string
CopyFixture(const std::string &dir, const std::string &name)
{
    std::string path = dir + "/" + name;
    std::ifstream in(CYCLEWRIGHT_FIXTURE, std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    chmod(path.c_str(), 0755);
    return path;
}

std::string
UniqueMarker()
{
    static int count = 0;
    return "cyclewright-marker-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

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
    if (mode != 0)
        chmod(path.c_str(), mode);
}

bool
WaitUntil(const std::function<bool()> &condition, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (condition())
            return true;
        usleep(5000);
    }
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
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void
ProcessTest::SetUp()
{
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    marker = UniqueMarker();
    app = CopyFixture(dir, "app");
    saved_limits = LayerLimits();
}

void
ProcessTest::TearDown()
{
    LayerLimits() = saved_limits;
    KillMarker(marker);
    std::system(("rm -rf '" + dir + "'").c_str());
}

FixtureOptions
ProcessTest::Options(std::vector<std::string> extra) const
{
    FixtureOptions options;
    options.executable = app;
    options.args = {marker};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = dir;
    return options;
}

pid_t
ProcessTest::Start(const FixtureOptions &options)
{
    Fixture fixture = StartFixture(options);
    EXPECT_GT(fixture.pid, 0);
    return fixture.pid;
}
