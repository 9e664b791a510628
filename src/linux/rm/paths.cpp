// Paths as a process sees them: argv[0] resolved the way it was started,
// the kernel's " (deleted)" mark, and a script's "#!" line.
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "proc.h"
#include "recipe.h"

// As openat2(2) describes it.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
const uint64_t resolve_no_magiclinks = 0x02;
const uint64_t resolve_in_root = 0x10;
const uint64_t resolve_cached = 0x20;
// A rename anywhere on the system while a lookup climbs ".." in a root
// makes it fail with EAGAIN; a few more tries are enough.
const int rename_race_tries = 8;

static void
FromStatx(const struct statx &facts, struct stat *info)
{
    *info = {};
    info->st_dev = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    info->st_ino = facts.stx_ino;
    info->st_mode = facts.stx_mode;
    info->st_nlink = facts.stx_nlink;
}

static bool
StatxCached(int dir, const char *name, int flags, struct stat *info)
{
    struct statx facts;
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO;
    if (statx(dir, name, flags | AT_STATX_DONT_SYNC, wanted, &facts) != 0)
        return false;
    FromStatx(facts, info);
    return true;
}

bool
StatCachedAt(int dir, const char *name, struct stat *info)
{
    return StatxCached(dir, name, 0, info);
}

static int
OpenChosenPath(const std::string &path, uint64_t resolve)
{
    OpenHow how = {O_PATH | O_CLOEXEC, 0, resolve | resolve_no_magiclinks};
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// The descriptor's file, and where it is; the descriptor is closed.
static bool
StatOpened(int fd, struct stat *info, std::string *resolved)
{
    bool ok = StatxCached(fd, "", AT_EMPTY_PATH, info);
    int error = errno;
    if (ok && resolved != nullptr)
        *resolved = ReadLink("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    errno = error;
    return ok;
}

// A kernel older than 5.12 cannot look in the cache alone, and one older
// than 5.6 cannot refuse magic links either; there the lookup goes as far
// as it must, and at least triggers no automount on its last step.
bool
StatChosenPath(const std::string &path, bool cached_only, struct stat *info, std::string *resolved,
               int root)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    if (root >= 0) {
        int fd = OpenInRoot(root, path, true, true);
        if (fd < 0 && errno == EAGAIN && !cached_only)
            fd = OpenInRoot(root, path, true, false);
        return fd >= 0 && StatOpened(fd, info, resolved);
    }
    int fd = OpenChosenPath(path, resolve_cached);
    if (fd < 0 && ((errno == EAGAIN && !cached_only) || errno == EINVAL))
        fd = OpenChosenPath(path, 0);
    if (fd < 0 && errno == ENOSYS)
        return StatxCached(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, info);
    return fd >= 0 && StatOpened(fd, info, resolved);
}

int
OpenInRoot(int root_dir, const std::string &path, bool follow, bool cached_only)
{
    uint64_t resolve = resolve_in_root | resolve_no_magiclinks | (cached_only ? resolve_cached : 0);
    OpenHow how = {O_PATH | O_CLOEXEC | (follow ? 0u : static_cast<unsigned>(O_NOFOLLOW)), 0,
                   resolve};
    int fd = -1;
    for (int tries = 0; tries < rename_race_tries; tries++) {
        fd = static_cast<int>(syscall(SYS_openat2, root_dir, path.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    return fd;
}

bool
StatInRoot(int root_dir, const std::string &path, bool follow, bool cached_only, struct stat *info)
{
    int fd = OpenInRoot(root_dir, path, follow, cached_only);
    return fd >= 0 && StatOpened(fd, info, nullptr);
}

bool
InItsRoot(const std::string &root, const std::string &text, std::string *path)
{
    if (root == "/") {
        *path = text;
        return true;
    }
    if (root.empty() || text.compare(0, root.size(), root) != 0 ||
        (text.size() > root.size() && text[root.size()] != '/'))
        return false;
    *path = text.size() == root.size() ? "/" : text.substr(root.size());
    return true;
}

std::string
NormalizePath(const std::string &path)
{
    std::vector<std::string> parts;
    for (const std::string &part : Split(path, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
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

std::string
BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's PATH, or the one a shell assumes when there is none.
static std::string
SearchPath(const std::vector<std::string> &environment)
{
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
    path.append(dir);
    if (path.empty() || path.back() != '/') // "/" is a working directory too
        path.append("/");
    return path.append(name);
}

static bool
IsExecutableFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// argv[0] resolved as it was started: against the working directory when it
// holds a slash, through PATH when not, as execvp(3) searches it.
static std::string
Resolve(const std::string &argv0, const std::string &cwd,
        const std::vector<std::string> &environment, bool cached_only, int root)
{
    if (argv0.empty())
        return "";
    if (argv0[0] == '/')
        return argv0;
    if (cwd.empty() || cwd[0] != '/')
        return "";
    if (argv0.find('/') != std::string::npos)
        return JoinPath(cwd, argv0);
    for (const std::string &dir : Split(SearchPath(environment), ':')) {
        std::string base = dir.empty() ? cwd : dir[0] == '/' ? dir : JoinPath(cwd, dir);
        std::string candidate = JoinPath(base, argv0);
        struct stat info;
        if (StatChosenPath(candidate, cached_only, &info, nullptr, root) && IsExecutableFile(info))
            return candidate;
    }
    return "";
}

std::string
ResolveArgv0(const std::string &argv0, const std::string &cwd,
             const std::vector<std::string> &environment, int root)
{
    return Resolve(argv0, cwd, environment, false, root);
}

std::string
ResolveArgv0InCache(const std::string &argv0, const std::string &cwd,
                    const std::vector<std::string> &environment)
{
    return Resolve(argv0, cwd, environment, true, -1);
}

// A rewritten title names no file, or one of another name. A deploy that
// replaced the file or switched a directory above it leaves a path that
// now leads to an executable of the same name.
bool
NamesExecutable(const std::string &candidate, const std::string &executable, dev_t exe_dev,
                ino_t exe_ino, int root)
{
    if (candidate.empty() || executable.empty())
        return false;
    std::string normal = NormalizePath(candidate);
    if (normal == executable && root < 0)
        return true;
    struct stat info;
    std::string resolved;
    if (!StatChosenPath(candidate, false, &info, &resolved, root))
        return false;
    if ((info.st_dev == exe_dev && info.st_ino == exe_ino) || resolved == executable)
        return true;
    return IsExecutableFile(info) &&
           (BaseName(normal) == BaseName(executable) || BaseName(resolved) == BaseName(executable));
}

static const std::string_view deleted_mark = " (deleted)";

bool
EndsWithDeletedMark(std::string_view link)
{
    return link.size() > deleted_mark.size() &&
           link.substr(link.size() - deleted_mark.size()) == deleted_mark;
}

bool
NamesThisFile(const std::string &path, dev_t dev, ino_t ino)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && info.st_dev == dev && info.st_ino == ino;
}

std::string
StripDeleted(const std::string &link, unsigned long nlink, bool *deleted)
{
    *deleted = nlink == 0 && EndsWithDeletedMark(link);
    return *deleted ? link.substr(0, link.size() - deleted_mark.size()) : link;
}

std::string
StripDeletedMark(const std::string &link, dev_t dev, ino_t ino)
{
    bool marked = false;
    std::string stripped = StripDeleted(link, 0, &marked);
    return !marked || NamesThisFile(link, dev, ino) ? link : stripped;
}

// As execve(2) reads it: "#!", blanks, the interpreter up to a blank or a
// NUL, and the rest of the line without its outer blanks as one option.
// Only the first 256 bytes count; without a newline in them the option may
// be cut short, but an interpreter's name that reaches the end may have
// been, and the kernel refuses that.
bool
ParseInterpreterLine(const std::string &head, std::string *interpreter, std::string *option)
{
    const size_t read_size = 256;
    const std::string blanks = " \t", ends(" \t\0", 3);
    if (head.compare(0, 2, "#!") != 0)
        return false;
    size_t newline = head.find('\n');
    bool cut = newline >= read_size && head.size() >= read_size;
    size_t end = newline < read_size ? newline : std::min(head.size(), read_size - 1);
    std::string line = head.substr(2, end - 2);
    size_t name = line.find_first_not_of(blanks);
    if (name == std::string::npos || line[name] == '\0')
        return false;
    if (cut && line.find_first_of(ends, name) == std::string::npos)
        return false;
    size_t last = line.find_last_not_of(blanks);
    line.erase(last + 1);
    size_t stop = line.find_first_of(ends, name);
    *interpreter = line.substr(name, stop == std::string::npos ? stop : stop - name);
    option->clear();
    if (stop == std::string::npos || line[stop] == '\0')
        return true;
    size_t rest = line.find_first_not_of(blanks, stop);
    if (rest != std::string::npos)
        *option = line.substr(rest, line.find('\0', rest) - rest);
    return true;
}

bool
IsRelativeWithSlash(const std::string &argv0)
{
    return !argv0.empty() && argv0[0] != '/' && argv0.find('/') != std::string::npos;
}

// "bin/x" ends "/srv/bin/x": a daemon that left the folder it was started
// from still names its executable. What ".." climbed out of is unknown,
// so only the part below it counts.
bool
PathEndsWith(const std::string &path, const std::string &relative)
{
    std::vector<std::string> parts;
    for (const std::string &part : Split(relative, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            parts.clear();
        else
            parts.push_back(part);
    }
    std::string tail;
    for (const std::string &part : parts)
        tail += "/" + part;
    return !tail.empty() && path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// In a root of its own, the exe link's path without the root's prefix;
// "" for a file outside its root, which it could not name.
static std::string
OwnExecutablePath(const Recipe &recipe)
{
    std::string path;
    if (recipe.root_fd < 0)
        return recipe.exe_path;
    return InItsRoot(recipe.root_path, recipe.exe_path, &path) ? path : "";
}

// The path is kept as argv[0] resolves, not with its links resolved: the
// kernel follows a switched symlink at exec, and the file it leads to is
// checked before anything is touched. A relative path with a slash was
// resolved against a folder the process may since have left: it counts
// only while it still leads to the very file that ran.
std::string
RelaunchPath(const Recipe &recipe, bool *elsewhere)
{
    if (elsewhere != nullptr)
        *elsewhere = false;
    std::string own = OwnExecutablePath(recipe);
    if (recipe.argv.empty())
        return own;
    std::string path =
        ResolveArgv0(recipe.argv[0], recipe.working_directory, recipe.environment, recipe.root_fd);
    struct stat info;
    bool found = !path.empty() && StatChosenPath(path, false, &info, nullptr, recipe.root_fd);
    if (IsRelativeWithSlash(recipe.argv[0]) &&
        (!found || info.st_dev != recipe.exe_dev || info.st_ino != recipe.exe_ino)) {
        if (elsewhere != nullptr)
            *elsewhere = true;
        return own;
    }
    return found && IsExecutableFile(info) ? path : own;
}

// The first bytes of a regular file. It is opened through the descriptor
// it was checked by, so that a device or FIFO swapped in meanwhile is never
// opened for reading, and without blocking, so that a lease another process
// holds on it fails the open instead of holding the tool until it breaks.
std::string
ReadHead(const std::string &path)
{
    int at = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0)
        return "";
    struct stat info;
    int fd = -1;
    if (fstat(at, &info) == 0 && S_ISREG(info.st_mode)) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
        fd = open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    close(at);
    if (fd < 0)
        return "";
    char head[256]; // what execve(2) reads of a "#!" line
    ssize_t got = read(fd, head, sizeof head);
    close(fd);
    return got > 0 ? std::string(head, static_cast<size_t>(got)) : "";
}
