/*
 * Starts programs with fork and execve, giving them exact argument and environment lists, and
 * turns the way they ended into one number. RunBinary takes both output streams through pipes and
 * reads them to their end before it reaps the child. RunDetached uses no pipes, because a daemon
 * that inherited one would hold it open and keep the reader waiting. Both build their pointer
 * lists before fork, which leaves the child little to do but system calls. The remaining functions
 * make the texts that output is compared with.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

// Both pipes are watched together: reading one to its end first could hang for good once the child
// filled the other and blocked.
static void
ReadBoth(int out_fd, int err_fd, std::string *out, std::string *err)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {out, err};
    int open_count = 2;
    while (open_count > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                // poll skips negative descriptors. The caller still has the real one and closes
                // it.
                fds[i].fd = -1;
                open_count--;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
}

// The pointers lead into the strings passed in, which must stay alive and unchanged until execve.
// An empty first is left out, as the environment has no program name in front.
static std::vector<char *>
Pointers(const std::string &first, const std::vector<std::string> &rest)
{
    std::vector<char *> pointers;
    if (!first.empty())
        pointers.push_back(const_cast<char *>(first.c_str()));
    for (const std::string &text : rest)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int
RunDetached(const std::string &binary, const std::vector<std::string> &args,
            const std::vector<std::string> &environment, const std::string &cwd)
{
    std::vector<char *> argv = Pointers(binary, args);
    std::vector<char *> envp = Pointers("", environment);
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // execve returns only on failure. _exit then leaves without flushing the stdio buffers
        // copied from the parent, which would print their content twice.
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

BinaryRun
RunBinary(const std::string &binary, const std::vector<std::string> &args,
          const std::vector<std::string> &environment)
{
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes stay
    // open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {"", "pipe failed", -1};
    std::vector<char *> argv = Pointers(binary, args);
    std::vector<char *> envp = Pointers("", environment);
    pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent holds a write end, the pipes never report their end and ReadBoth would not
    // return.
    close(out_pipe[1]);
    close(err_pipe[1]);
    BinaryRun run{"", "", -1};
    ReadBoth(out_pipe[0], err_pipe[0], &run.out, &run.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string
Replaced(std::string text, const std::string &key, const std::string &value)
{
    // Going on behind the inserted value lets a value contain the key without looping. The key
    // must not be empty, as that matches everywhere.
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
        text.replace(at, key.size(), value);
    return text;
}

std::string
WithDir(std::string text, const std::string &dir)
{
    return Replaced(std::move(text), "$DIR", dir);
}

std::string
SucceededLine(const std::string &target)
{
    return "Cyclewright: Shutdown and restart requests succeeded for \"" + target + "\".\n";
}

std::string
ShutdownFailedLine(const std::string &target)
{
    return "Cyclewright: Failed to shutdown \"" + target + "\" via Restart Manager. (Error 351)\n";
}

std::string
RestartFailedLine(const std::string &target)
{
    return "Cyclewright: Failed to restart \"" + target + "\" via Restart Manager. (Error 352)\n";
}
