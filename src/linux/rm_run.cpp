// Stopping the recorded processes and starting them again.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "proc.h"
#include "rm_layer.h"

// Reads the monotonic clock, so setting the system time during a wait can't stretch or cut the
// timeout. For example, 3 s and 250,000,000 ns give 3250.
static long
MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits on the pidfds themselves, so no process is polled on a timer.
static void
WaitForExits(const std::vector<Recipe> &recipes, std::vector<bool> *exited, int timeout_ms)
{
    // Fixed once, so early wakeups and interrupted polls use up the same budget instead of
    // starting it again.
    long deadline = MonotonicMs() + timeout_ms;
    for (;;) {
        // Rebuilt on each pass without the exited processes: their pidfds stay readable, so poll
        // would return at once every time. With recipes 0 and 2 left, index holds {0, 2} and slot
        // 1 marks exited[2].
        std::vector<struct pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < recipes.size(); i++) {
            if (!(*exited)[i]) {
                waiting.push_back({recipes[i].pidfd, POLLIN, 0});
                index.push_back(i);
            }
        }
        long left = deadline - MonotonicMs();
        if (waiting.empty() || left <= 0)
            return;
        int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return;
        for (size_t k = 0; ready > 0 && k < waiting.size(); k++)
            if (waiting[k].revents != 0)
                (*exited)[index[k]] = true;
    }
}

// Signals every process before waiting, so timeout_ms covers the whole set, not each process in
// turn. An empty list succeeds. On success the recipes are left as they are for a later
// RelaunchAll; on failure they are closed here.
DWORD
StopAll(std::vector<Recipe> *recipes, int timeout_ms)
{
    std::vector<bool> exited(recipes->size(), false);
    for (const Recipe &recipe : *recipes)
        syscall(SYS_pidfd_send_signal, recipe.pidfd, SIGTERM, nullptr, 0);
    WaitForExits(*recipes, &exited, timeout_ms);
    bool all_exited = true;
    for (bool one : exited)
        all_exited = all_exited && one;
    if (all_exited)
        return ERROR_SUCCESS;
    // Whatever did stop comes back, so a failed shutdown loses nothing.
    for (size_t i = 0; i < recipes->size(); i++)
        if (exited[i] && (*recipes)[i].relaunch)
            Relaunch((*recipes)[i]);
    CloseRecipes(recipes);
    return ERROR_FAIL_SHUTDOWN;
}

// Carries on after a failure so one bad recipe doesn't keep the others down. Recipes not marked
// for relaunch are skipped and don't count as failures.
DWORD
RelaunchAll(const std::vector<Recipe> &recipes)
{
    DWORD result = ERROR_SUCCESS;
    for (const Recipe &recipe : recipes)
        if (recipe.relaunch && Relaunch(recipe) != 0)
            result = ERROR_FAIL_RESTART;
    return result;
}

// The pointers borrow from strings, which must outlive them unchanged. The closing null is the end
// mark execve looks for.
static std::vector<char *>
Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string &text : strings)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] static void
Fail(int report)
{
    // Saved first, because write may change errno. The few bytes fit in one atomic pipe write, so
    // the parent reads a whole int or nothing.
    int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

static void
OpenAs(const std::string &path, int flags, int target, int report)
{
    int fd = open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || dup2(fd, target) < 0)
        Fail(report);
    if (fd != target)
        close(fd);
}

// Runs in the relaunched process between fork and exec, so it calls only
// what is safe there. Identity goes first so that everything after it,
// opening files included, happens with the user's own rights.
[[noreturn]] static void
BecomeRecipe(const Recipe &recipe, char *const argv[], char *const envp[], int report_pipe)
{
    // Moves the pipe to descriptor 3 or higher; otherwise the OpenAs calls for 0, 1 and 2 could
    // overwrite it if the caller ran with a standard stream closed.
    int report = fcntl(report_pipe, F_DUPFD_CLOEXEC, 3);
    if (report < 0)
        Fail(report_pipe);
    // A signal mask survives exec, so signals blocked in the caller would stay blocked in the new
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (getuid() == 0) {
        // Groups, then gid, then uid: once the uid is no longer root, the process may not change
        // the other two.
        if (setgroups(recipe.groups.size(), recipe.groups.data()) != 0 ||
            setresgid(recipe.gid, recipe.gid, recipe.gid) != 0 ||
            setresuid(recipe.uid, recipe.uid, recipe.uid) != 0)
            Fail(report);
    } else if (recipe.uid != getuid() || recipe.gid != getgid()) {
        errno = EPERM;
        Fail(report);
    }
    if (chdir(recipe.working_directory.c_str()) != 0)
        Fail(report);
    umask(recipe.umask);
    OpenAs("", O_RDONLY, 0, report);
    OpenAs(recipe.stdout_path, O_WRONLY | O_APPEND, 1, report);
    OpenAs(recipe.stderr_path, O_WRONLY | O_APPEND, 2, report);
    // Closes everything above 2 except report. With report at 7 that is 3 to 6, then 8 upwards;
    // with report at 3 the first range would be empty and is skipped.
    if (report > 3)
        syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    execve(recipe.executable.c_str(), argv, envp);
    Fail(report);
}

// A new session, and a second fork so that the process outlives the caller
// as nobody's child. The close-on-exec pipe stays silent on success and
// carries the errno of whatever failed.
int
Relaunch(const Recipe &recipe)
{
    // Both arrays are built before the fork, since allocating in the child could hang on a lock
    // another thread held.
    std::vector<char *> argv = Pointers(recipe.argv);
    std::vector<char *> envp = Pointers(recipe.environment);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (child == 0) {
        close(report[0]);
        if (setsid() < 0)
            Fail(report[1]);
        pid_t grandchild = fork();
        if (grandchild < 0)
            Fail(report[1]);
        if (grandchild > 0)
            _exit(0);
        BecomeRecipe(recipe, argv.data(), envp.data(), report[1]);
    }
    // The parent's write end must go first, or the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // Reaps the short-lived middle process only; the relaunched one is not waited for.
    waitpid(child, nullptr, 0);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}
