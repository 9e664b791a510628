// Checking a process before anything is touched, and reading what it takes
// to start it again as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "proc.h"
#include "rm_layer.h"

// Every piece between separators, empty ones included; no stream, so the
// tool does not pay for locale set-up at start.
static std::vector<std::string>
Split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    // The rest after the last separator is added even when empty: "a\n" gives "a" and "", and an
    // empty text gives one empty piece. Callers skip empty pieces or give them a meaning of their
    // own.
    pieces.push_back(text.substr(start));
    return pieces;
}

// The blank-separated words of a line.
static std::vector<std::string>
Words(const std::string &line)
{
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;) {
        size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // At the end of the line both finds give npos, which ends the loop; trailing blanks add no
        // empty word.
        at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    }
    return words;
}

static bool
ParseNumber(const std::string &word, int base, unsigned long *value)
{
    // strtoul alone would take a sign, leading blanks or trailing junk, so the whole word must be
    // digits of the base first. On failure *value keeps what it had.
    if (word.empty() ||
        word.find_first_not_of(base == 8 ? "01234567" : "0123456789") != std::string::npos)
        return false;
    *value = std::strtoul(word.c_str(), nullptr, base);
    return true;
}

bool
IsServiceUnitCgroup(const std::string &cgroup_text)
{
    const std::string suffix = ".service";
    for (const std::string &line : Split(cgroup_text, '\n')) {
        size_t slash = line.rfind('/');
        if (slash == std::string::npos)
            continue;
        std::string innermost = line.substr(slash + 1);
        // The size test keeps the subtraction from wrapping on a short component, and a bare
        // ".service" with no name before it does not match.
        if (innermost.size() > suffix.size() &&
            innermost.compare(innermost.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// Uid and Gid lines hold real, effective, saved and file-system ids: the
// real one comes first.
bool
ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid, std::vector<gid_t> *groups,
               mode_t *umask)
{
    bool have_uid = false, have_gid = false, have_groups = false, have_umask = false;
    unsigned long value = 0;
    for (const std::string &line : Split(status_text, '\n')) {
        std::vector<std::string> words = Words(line);
        if (words.empty())
            continue;
        const std::string &key = words[0];
        if (key == "Uid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *uid = static_cast<uid_t>(value);
            have_uid = true;
        } else if (key == "Gid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *gid = static_cast<gid_t>(value);
            have_gid = true;
        } else if (key == "Groups:") {
            // A process without supplementary groups has a "Groups:" line with nothing after it.
            // That still counts as read, with an empty list.
            groups->clear();
            for (size_t i = 1; i < words.size() && ParseNumber(words[i], 10, &value); i++)
                groups->push_back(static_cast<gid_t>(value));
            have_groups = true;
        } else if (key == "Umask:" && words.size() > 1 && ParseNumber(words[1], 8, &value)) {
            *umask = static_cast<mode_t>(value);
            have_umask = true;
        }
    }
    // All four lines must be found and parsed: a process started with a guessed identity or umask
    // would not be the one that was stopped. The umask is octal, so "0022" is stored as 18.
    return have_uid && have_gid && have_groups && have_umask;
}

// NUL ends an item here rather than separating two, so unlike Split there is no empty piece at the
// end: "a\0\0b\0" gives "a", "" and "b". The empty argument in the middle is kept, since dropping
// it would shift those after it. A last item without its NUL is taken up to the end of the text.
std::vector<std::string>
SplitNulList(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

static bool
IsAncestorOfCaller(pid_t pid)
{
    // The walk starts at the parent, so the caller itself does not count, and it ends at the top
    // of the process tree, whose parent is 0.
    for (pid_t at = getppid(); at > 0;) {
        if (at == pid)
            return true;
        ProcStat stat;
        if (!ReadProcStat(at, &stat))
            return false;
        at = stat.ppid;
    }
    return false;
}

// Two processes share a namespace when their ns links lead to the same device and inode. A link
// that cannot be followed counts as a different namespace, which leads to a refusal.
static bool
SameNamespace(const std::string &proc_dir, const char *kind)
{
    struct stat theirs, ours;
    std::string own = std::string("/proc/self/ns/") + kind;
    return stat((proc_dir + "/ns/" + kind).c_str(), &theirs) == 0 &&
           stat(own.c_str(), &ours) == 0 && theirs.st_dev == ours.st_dev &&
           theirs.st_ino == ours.st_ino;
}

// Collapses "//", "/./" and "dir/.." without looking at the file system.
static std::string
NormalizePath(const std::string &path)
{
    std::vector<std::string> parts;
    for (const std::string &part : Split(path, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // ".." at the root stays at the root. "/usr/bin/../lib//x" leaves usr, lib and x, and
            // so becomes "/usr/lib/x".
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string normal;
    for (const std::string &part : parts)
        normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

// The process's PATH, or the one a shell assumes when there is none.
static std::string
SearchPath(const std::vector<std::string> &environment)
{
    // A PATH that is set but empty is returned as "", which Split turns into one empty entry,
    // meaning the working directory. The default applies only when there is no PATH entry at all.
    for (const std::string &entry : environment)
        if (entry.compare(0, 5, "PATH=") == 0)
            return entry.substr(5);
    return "/usr/local/bin:/usr/bin:/bin";
}

static std::string
JoinPath(const std::string &dir, const std::string &name)
{
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append("/").append(name);
    return path;
}

// argv[0] resolved as it was started: against the working directory when it
// holds a slash, through PATH when not.
static std::string
ResolveArgv0(const std::string &argv0, const std::string &cwd,
             const std::vector<std::string> &environment)
{
    if (argv0.find('/') != std::string::npos)
        return argv0[0] == '/' ? argv0 : JoinPath(cwd, argv0);
    for (const std::string &dir : Split(SearchPath(environment), ':')) {
        // Empty and relative PATH entries count from the process's own working directory, not from
        // the caller's.
        std::string base = dir.empty() ? cwd : dir[0] == '/' ? dir : JoinPath(cwd, dir);
        std::string candidate = JoinPath(base, argv0);
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return "";
}

static bool
NamesExecutable(const std::string &candidate, const std::string &executable,
                const struct stat &exe_info)
{
    if (candidate.empty())
        return false;
    // The tests go from text to file system. This one needs no file on disk, so a full path in
    // argv[0] still matches after its file was removed or replaced. The next follows symbolic
    // links, and the last catches another name for the same inode, such as a hard link.
    if (NormalizePath(candidate) == executable)
        return true;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr && executable == resolved)
        return true;
    struct stat info;
    return stat(candidate.c_str(), &info) == 0 && info.st_dev == exe_info.st_dev &&
           info.st_ino == exe_info.st_ino;
}

// Where stdout or stderr went, when that was a regular file still there.
static std::string
RegularFileOf(const std::string &fd_link)
{
    struct stat info;
    bool deleted = false;
    std::string path = StripDeleted(ReadLink(fd_link), &deleted);
    // Pipes and sockets have link texts such as "pipe:[123]" with no leading slash, and terminals
    // are not regular files. The stat goes through the fd link, so it sees the open file itself.
    if (deleted || path.empty() || path[0] != '/' || stat(fd_link.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
        return "";
    return path;
}

static bool
ReadCommand(const std::string &dir, Recipe *recipe)
{
    std::string text;
    if (!ReadFile(dir + "/cmdline", &text))
        return false;
    recipe->argv = SplitNulList(text);
    if (!ReadFile(dir + "/environ", &text))
        return false;
    recipe->environment = SplitNulList(text);
    bool deleted = false;
    recipe->executable = StripDeleted(ReadLink(dir + "/exe"), &deleted);
    recipe->working_directory = ReadLink(dir + "/cwd");
    if (!ReadFile(dir + "/status", &text))
        return false;
    return !recipe->executable.empty() && !recipe->working_directory.empty() &&
           ParseStatusIds(text, &recipe->uid, &recipe->gid, &recipe->groups, &recipe->umask);
}

static Refusal
CheckAndRead(pid_t pid, const ProcStat &proc_stat, Recipe *recipe)
{
    std::string dir = "/proc/" + std::to_string(pid);
    if (IsAncestorOfCaller(pid))
        return Refusal::Ancestor;
    if (proc_stat.tty_nr != 0)
        return Refusal::Terminal;
    std::string cgroup;
    if (!ReadFile(dir + "/cgroup", &cgroup))
        return Refusal::Inaccessible;
    if (IsServiceUnitCgroup(cgroup))
        return Refusal::ServiceUnit;
    // Signal 0 delivers nothing but makes the kernel check the rights, so a process the caller may
    // not signal is refused before any is stopped.
    if (syscall(SYS_pidfd_send_signal, recipe->pidfd, 0, nullptr, 0) != 0)
        return Refusal::Inaccessible;
    if (!ReadCommand(dir, recipe))
        return Refusal::Inaccessible;
    if (!SameNamespace(dir, "mnt") || !SameNamespace(dir, "pid"))
        return Refusal::Namespace;
    struct stat exe_info;
    if (stat((dir + "/exe").c_str(), &exe_info) != 0)
        return Refusal::Inaccessible;
    // With an empty argv[0] each PATH candidate is a directory, not a regular file, so the process
    // is refused as Title.
    std::string argv0 = recipe->argv.empty() ? "" : recipe->argv[0];
    if (!NamesExecutable(ResolveArgv0(argv0, recipe->working_directory, recipe->environment),
                         recipe->executable, exe_info))
        return Refusal::Title;
    recipe->stdout_path = RegularFileOf(dir + "/fd/1");
    recipe->stderr_path = RegularFileOf(dir + "/fd/2");
    return Refusal::None;
}

// The pidfd pins the process: what was read counts only if it is still the
// same process afterwards.
Refusal
ReadRecipe(pid_t pid, Recipe *recipe)
{
    *recipe = Recipe();
    recipe->pid = pid;
    // Opened before anything is read from /proc: only then can the check at the end tell that the
    // PID was not reused in between.
    recipe->pidfd = PidfdOpen(pid);
    recipe->relaunch = true;
    ProcStat stat;
    Refusal refusal = Refusal::Gone;
    // A zombie has already exited though its PID remains, so it stays Gone.
    if (recipe->pidfd >= 0 && ReadProcStat(pid, &stat) && stat.state != 'Z') {
        recipe->ppid = stat.ppid;
        refusal = CheckAndRead(pid, stat, recipe);
        // This overrides other refusals too. An exit midway makes reads fail as Inaccessible,
        // which would make RecordAffected give up on the whole list.
        if (!PidfdAlive(recipe->pidfd))
            refusal = Refusal::Gone;
    }
    // On None the open pidfd passes to the caller, which must close it, as CloseRecipes does.
    if (refusal != Refusal::None && recipe->pidfd >= 0) {
        close(recipe->pidfd);
        recipe->pidfd = -1;
    }
    return refusal;
}

void
CloseRecipes(std::vector<Recipe> *recipes)
{
    for (Recipe &recipe : *recipes)
        if (recipe.pidfd >= 0)
            close(recipe.pidfd);
    recipes->clear();
}

// A process that exits while it is checked is simply no longer affected.
DWORD
RecordAffected(const std::vector<pid_t> &pids, std::vector<Recipe> *recipes)
{
    recipes->clear();
    for (pid_t pid : pids) {
        Recipe recipe;
        Refusal refusal = ReadRecipe(pid, &recipe);
        if (refusal == Refusal::Gone)
            continue;
        // One refusal fails the whole list, and the pidfds collected so far are closed.
        if (refusal != Refusal::None) {
            CloseRecipes(recipes);
            return ERROR_FAIL_SHUTDOWN;
        }
        recipes->push_back(recipe);
    }
    // A second pass, since a parent may come later in the list than its child. With 100 the parent
    // of 101 and 102 and all three recorded, only 100 is relaunched, and it is left to start its
    // workers itself.
    for (Recipe &recipe : *recipes)
        recipe.relaunch = std::none_of(recipes->begin(), recipes->end(), [&](const Recipe &other) {
            return other.pid == recipe.ppid;
        });
    return ERROR_SUCCESS;
}
