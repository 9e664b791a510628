// Finding the processes that use a registered file or are a registered
// process. Reading /proc is nearly all the kernel's work per process, so
// the scan runs on one worker thread per core, each with buffers of its
// own, and a process's command line, maps and descriptors are read only
// when what was cheaper to read has not decided.
#include "find.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "paths.h"
#include "platform.h"
#include "proc.h"
#include "units.h"

namespace {

struct FileId {
    dev_t dev;
    ino_t ino;
};

// What runs the target as a script: the interpreter its "#!" line names.
struct Interpreter {
    bool script = false;
    std::vector<FileId> files; // the interpreter, or each NAME of "#!/usr/bin/env NAME"
    std::string name;          // that NAME, which the process's own PATH may have found elsewhere
    std::string deleted_path;  // where it is, for a copy replaced since it started
    std::string option;        // the one option, which comes before the script
};

struct FileTarget {
    std::string lexical;   // absolute and lexically normal, as typed
    std::string canonical; // where the kernel's links would say it is
    std::string lexical_name;
    std::string canonical_name;
    // The path with a leading folder resolved, as a process whose working
    // directory (which the kernel shows resolved) is there would name it
    // relative to that: a deploy's current/ under a linked folder.
    std::vector<std::string> below_resolved;
    bool exists = false;
    bool mappable = true; // a directory cannot be mapped
    FileId id = {0, 0};
    uid_t owner = 0;
    bool has_folder = false; // a file deleted there was on the folder's device
    dev_t folder_dev = 0;
    Interpreter interpreter;
};

struct ProcessTarget {
    pid_t pid;
    FILETIME start;
};

// What every worker of one scan reads and none changes.
struct Scope {
    std::vector<FileTarget> files;
    std::vector<ProcessTarget> processes;
    ScanRules rules;
    bool counting = false;       // mount namespaces are counted for the log
    bool current_is_new = false; // no stopped process ran any target's current file
    pid_t self = 0;
    int proc = -1;
    // Paths in another process's command line mean what they mean here
    // only under the same root directory and mount namespace.
    FileId root = {0, 0};
    FileId mounts = {0, 0};
    FileId users = {0, 0}; // the user namespace
    FileId tool = {0, 0};  // this executable
    uid_t caller = 0;      // effective
};

// What the scan knows of a process's own root and mount namespace.
enum class Root { Unread, Same, Other, Closed, Gone };

// One process, as far as it has been read.
struct View {
    int dir = -1; // /proc/PID, or a live thread's directory once the leader has exited
    bool through_thread = false;
    bool old_only = false; // only an old copy counts: it is up to date otherwise
    struct stat exe;
    std::string exe_link; // as the kernel wrote it
    std::string exe_path; // without a " (deleted)" at its end
    bool argv_read = false;
    bool argv_ok = false;
    std::vector<std::string> argv;
    int same_view = -1; // not yet known
    Root root = Root::Unread;
    bool same_mounts = false;
    int root_dir = -1;     // its /proc/PID/root, held while the process is looked at
    int root_error = 0;    // why that could not be opened
    std::string root_text; // its root as the caller names it
    bool foreign_users = false;
    bool not_inspected = false; // a lookup in its root was not the caller's to make
    bool other_root = false;    // its root holds another file at the path
};

// A worker's buffers, used again for every process.
struct Scratch {
    std::vector<char> buffer = std::vector<char>(65536);
    std::string text;
    View view;
};

} // namespace

// Fields: address perms offset dev inode path, with dev as hex major:minor.
// Parsed by hand: on a scan this runs for every mapping of every process.
static bool
ParseHex(std::string_view *text, char stop, unsigned long long *value)
{
    size_t i = 0;
    *value = 0;
    for (; i < text->size() && std::isxdigit(static_cast<unsigned char>((*text)[i])); i++) {
        char c = (*text)[i];
        unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        *value = *value * 16 + digit;
    }
    if (i == 0 || i >= text->size() || (*text)[i] != stop)
        return false;
    text->remove_prefix(i + 1);
    return true;
}

static bool
SkipField(std::string_view *text)
{
    size_t space = text->find(' ');
    if (space == std::string_view::npos)
        return false;
    text->remove_prefix(space + 1);
    return true;
}

bool
ParseMapsLine(std::string_view line, dev_t *dev, ino_t *ino, std::string_view *path)
{
    unsigned long long major = 0, minor = 0, inode = 0;
    for (int field = 0; field < 3; field++) // address, perms, offset
        if (!SkipField(&line))
            return false;
    if (!ParseHex(&line, ':', &major) || !ParseHex(&line, ' ', &minor))
        return false;
    size_t i = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        inode = inode * 10 + unsigned(line[i] - '0');
    if (i == 0)
        return false;
    line.remove_prefix(i);
    size_t start = line.find_first_not_of(' ');
    *path = start == std::string_view::npos ? std::string_view() : line.substr(start);
    *dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    *ino = static_cast<ino_t>(inode);
    return true;
}

static bool
SameId(const struct stat &info, const FileId &id)
{
    return info.st_dev == id.dev && info.st_ino == id.ino;
}

static bool
EndsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

static std::string
Absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return NormalizePath(path);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return "";
    return NormalizePath(std::string(cwd) + "/" + path);
}

// Symlinks resolved, as the kernel shows a path; for a file that is gone,
// its directory's.
static std::string
Canonical(const std::string &path, const std::string &lexical)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    size_t slash = lexical.rfind('/');
    if (slash == std::string::npos ||
        realpath(lexical.substr(0, slash + 1).c_str(), resolved) == nullptr)
        return lexical;
    std::string dir = resolved;
    return (dir == "/" ? "" : dir) + lexical.substr(slash);
}

static void
AddFile(const std::string &path, std::vector<FileId> *files)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        files->push_back({info.st_dev, info.st_ino});
}

// "#!/usr/bin/env NAME" runs NAME from the process's own search path: each
// NAME on the caller's PATH and on the usual one counts, and so does any
// executable of that name.
static void
AddFromSearchPath(const std::string &name, std::vector<FileId> *files)
{
    const char *ours = getenv("PATH");
    std::string dirs = std::string(ours == nullptr ? "" : ours) +
                       ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const std::string &dir : Split(dirs, ':'))
        if (!dir.empty() && dir[0] == '/')
            AddFile(std::string(dir).append("/").append(name), files);
}

static Interpreter
ReadInterpreter(const std::string &path)
{
    Interpreter interpreter;
    std::string name, option;
    if (!ParseInterpreterLine(ReadHead(path), &name, &option) || name[0] != '/')
        return interpreter;
    interpreter.script = true;
    bool through_env = BaseName(name) == "env" && !option.empty() && option[0] != '-' &&
                       option.find_first_of(" \t=/") == std::string::npos;
    if (through_env) {
        AddFromSearchPath(option, &interpreter.files);
        interpreter.name = option;
        return interpreter;
    }
    AddFile(name, &interpreter.files);
    interpreter.deleted_path = Canonical(name, NormalizePath(name));
    interpreter.option = option;
    return interpreter;
}

static std::vector<std::string>
BelowResolved(const std::string &lexical)
{
    std::vector<std::string> paths;
    for (size_t slash = lexical.find('/', 1); slash != std::string::npos;
         slash = lexical.find('/', slash + 1)) {
        char resolved[PATH_MAX];
        std::string folder = lexical.substr(0, slash);
        if (realpath(folder.c_str(), resolved) != nullptr && folder != resolved)
            paths.push_back((std::strcmp(resolved, "/") == 0 ? "" : std::string(resolved)) +
                            lexical.substr(slash));
    }
    return paths;
}

// A file that is gone can still be the deleted executable or mapping of a
// running process, so it is kept with the path where it was.
static FileTarget
ResolveFile(const std::string &path)
{
    FileTarget file;
    file.lexical = Absolute(path);
    file.canonical = Canonical(path, file.lexical);
    file.lexical_name = BaseName(file.lexical);
    file.canonical_name = BaseName(file.canonical);
    file.below_resolved = BelowResolved(file.lexical);
    struct stat info;
    std::string folder = file.canonical.substr(0, file.canonical.rfind('/') + 1);
    if (stat(folder.c_str(), &info) == 0) {
        file.has_folder = true;
        file.folder_dev = info.st_dev;
    }
    if (stat(path.c_str(), &info) == 0) {
        file.exists = true;
        file.mappable = !S_ISDIR(info.st_mode);
        file.id = {info.st_dev, info.st_ino};
        file.owner = info.st_uid;
        if (S_ISREG(info.st_mode))
            file.interpreter = ReadInterpreter(path);
    }
    return file;
}

// Kernel threads never count; a leader that is a zombie leaves the process
// alive while another thread runs, whose directory *thread_dir becomes.
static bool
Alive(const ProcStat &stat, int proc_dir, int *thread_dir, std::string *text)
{
    const unsigned kernel_thread = 0x00200000; // PF_KTHREAD
    if ((stat.flags & kernel_thread) != 0)
        return false;
    if (stat.state != 'Z' && stat.state != 'X')
        return true;
    ProcStat thread;
    if (*thread_dir < 0)
        *thread_dir = OpenLiveThread(proc_dir, &thread, text);
    return *thread_dir >= 0;
}

static const std::string_view deleted_mark = " (deleted)";
// A deleted file that was the root of a mount of its own: a unit's
// ExecPaths= binds the program onto itself, and an upgrade that renames
// over it detaches that mount, so the link keeps no path.
static const std::string_view unnamed_file = "/ (deleted)";

static void
ReadExePath(View *view)
{
    char link[PATH_MAX];
    ssize_t length = readlinkat(view->dir, "exe", link, sizeof link);
    view->exe_link.assign(link, length < 0 ? 0 : static_cast<size_t>(length));
    view->exe_path = view->exe_link;
    if (EndsWithDeletedMark(view->exe_path))
        view->exe_path.resize(view->exe_path.size() - deleted_mark.size());
}

static bool
SameView(const Scope &scope, View *view)
{
    if (view->same_view < 0) {
        struct stat root, mounts;
        view->same_view = StatCachedAt(view->dir, "root", &root) &&
                          StatCachedAt(view->dir, "ns/mnt", &mounts) && SameId(root, scope.root) &&
                          SameId(mounts, scope.mounts);
    }
    return view->same_view == 1;
}

// Its root, read once a process: the same as the caller's (root directory
// and mount namespace), or held open for lookups in it. One the caller may
// not open is Closed, and root_error says why; a process that exits
// meanwhile has Gone.
static Root
ReadRoot(const Scope &scope, View *view)
{
    if (view->root != Root::Unread)
        return view->root;
    if (SameView(scope, view)) {
        view->root = Root::Same;
        return view->root;
    }
    struct stat mounts;
    view->same_mounts = StatCachedAt(view->dir, "ns/mnt", &mounts) && SameId(mounts, scope.mounts);
    view->root_dir = openat(view->dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (view->root_dir < 0) {
        bool refused = errno == EACCES || errno == EPERM;
        view->root_error = refused ? errno : 0;
        view->root = refused ? Root::Closed : Root::Gone;
        return view->root;
    }
    view->root_text = ReadLink("root", view->dir);
    struct stat users;
    view->foreign_users =
        !(StatCachedAt(view->dir, "ns/user", &users) && SameId(users, scope.users));
    view->root = Root::Other;
    return view->root;
}

// A path in its root. Another user namespace's mounts are anyone's to
// make (a FUSE daemon that never answers): there only what the kernel
// holds is looked at, and a lookup that would need more leaves the process
// not inspected.
static bool
StatInItsRoot(View *view, const std::string &path, bool follow, struct stat *info)
{
    if (StatInRoot(view->root_dir, path, follow, true, info))
        return true;
    if (errno != EAGAIN)
        return false;
    if (view->foreign_users) {
        view->not_inspected = true;
        return false;
    }
    return StatInRoot(view->root_dir, path, follow, false, info);
}

// An old copy at a target's path: a link that reads "PATH (deleted)", the
// mark being the kernel's (the literal name is not this very file), where
// PATH is the target. Where the process sees the caller's files, PATH now
// names another file or none. In a root or mount namespace of its own, the
// link names the target as the caller writes it or, without its root's
// prefix, as the process does, and that path, resolved in its own root,
// must now name the caller's very file. The link count says nothing: an
// overlay's lower layer keeps the old file. Its root is read only for a
// link that could name the target, which a root's prefix only lengthens.
static bool
OldCopyAtTarget(const Scope &scope, View *view, std::string_view link, dev_t dev, ino_t ino,
                const FileTarget &file)
{
    if (!EndsWithDeletedMark(link))
        return false;
    std::string_view stripped = link.substr(0, link.size() - deleted_mark.size());
    bool named_here = stripped == file.lexical || stripped == file.canonical;
    if (!named_here && !EndsWith(stripped, file.lexical) && !EndsWith(stripped, file.canonical))
        return false;
    Root root = ReadRoot(scope, view);
    if (root == Root::Gone)
        return false;
    if (root == Root::Closed)
        return true;
    std::string literal(link);
    if (root == Root::Same)
        return named_here && !NamesThisFile(literal, dev, ino);
    std::string its_literal;
    if (!InItsRoot(view->root_text, literal, &its_literal))
        // Outside its root it has no name for the file; the caller does
        // where both share the mounts (a daemon that chroot()ed itself).
        return named_here && view->same_mounts && !NamesThisFile(literal, dev, ino);
    std::string its = its_literal.substr(0, its_literal.size() - deleted_mark.size());
    if (!named_here && its != file.lexical && its != file.canonical)
        return false;
    struct stat info;
    if (StatInItsRoot(view, its_literal, false, &info) && info.st_dev == dev && info.st_ino == ino)
        return false;
    if (file.exists && StatInItsRoot(view, its, true, &info) && SameId(info, file.id))
        return true;
    view->other_root = view->other_root || !view->not_inspected;
    return false;
}

static bool
ReadArgv(View *view, std::string *text)
{
    if (!view->argv_read) {
        view->argv_read = true;
        view->argv_ok = ReadFileAt(view->dir, "cmdline", text);
        if (view->argv_ok)
            view->argv = SplitNulList(*text);
    }
    return view->argv_ok && !view->argv.empty();
}

// A path from the process's command line, against its working directory.
static std::string
FromCommandLine(const View &view, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string cwd = ReadLink("cwd", view.dir);
    return cwd.empty() ? "" : cwd + "/" + path;
}

// A path the process chose. Where it climbs with "..", only the kernel's
// answer counts: a symlink below the ".." takes it elsewhere.
static bool
PathIsTarget(const std::string &path, const FileTarget &file)
{
    if (path.empty())
        return false;
    bool climbs = ("/" + path + "/").find("/../") != std::string::npos;
    std::string normal = NormalizePath(path);
    if (!climbs && (normal == file.lexical || normal == file.canonical ||
                    std::find(file.below_resolved.begin(), file.below_resolved.end(), normal) !=
                        file.below_resolved.end()))
        return true;
    struct stat info;
    return file.exists && StatChosenPath(path, true, &info) && SameId(info, file.id);
}

// A deleted file's path as the kernel kept it, on the device it was on.
static bool
WasAtTarget(std::string_view path, dev_t dev, const FileTarget &file)
{
    return file.has_folder && dev == file.folder_dev &&
           (path == file.lexical || path == file.canonical);
}

// A script path from the command line of a process in another root: as
// it names it, against its working directory there, resolved in its root.
static bool
ScriptInItsRoot(View *view, const std::string &script, const FileTarget &file)
{
    std::string path = script;
    if (path.empty() || !file.exists)
        return false;
    if (path[0] != '/') {
        std::string cwd;
        if (!InItsRoot(view->root_text, ReadLink("cwd", view->dir), &cwd))
            return false;
        path = (cwd == "/" ? "" : cwd) + "/" + path;
    }
    struct stat info;
    return StatInItsRoot(view, path, true, &info) && SameId(info, file.id);
}

// Runs it, or an old copy at its path.
static bool
RunsFile(const Scope &scope, View *view, const FileTarget &file)
{
    return (!view->old_only && file.exists && SameId(view->exe, file.id)) ||
           OldCopyAtTarget(scope, view, view->exe_link, view->exe.st_dev, view->exe.st_ino, file);
}

// The interpreter of the target's "#!" line runs it: argv[1] names it, or
// argv[2] after the line's one option.
static bool
RunsScript(const Scope &scope, View *view, const FileTarget &file, std::string *text)
{
    const Interpreter &interpreter = file.interpreter;
    if (!interpreter.script || view->old_only)
        return false;
    bool runs =
        std::any_of(interpreter.files.begin(), interpreter.files.end(),
                    [view](const FileId &id) { return SameId(view->exe, id); }) ||
        (EndsWithDeletedMark(view->exe_link) && view->exe_path == interpreter.deleted_path) ||
        (!interpreter.name.empty() && BaseName(view->exe_path) == interpreter.name);
    if (!runs || !ReadArgv(view, text))
        return false;
    const std::vector<std::string> &argv = view->argv;
    size_t script =
        !interpreter.option.empty() && argv.size() > 2 && argv[1] == interpreter.option ? 2 : 1;
    if (script >= argv.size())
        return false;
    switch (ReadRoot(scope, view)) {
    case Root::Same:
        return PathIsTarget(FromCommandLine(*view, argv[script]), file);
    case Root::Other:
        return ScriptInItsRoot(view, argv[script], file);
    default:
        return false;
    }
}

// argv[0], resolved as it was started, names the target: what is left of a
// deploy that switched a directory above it. Only a process whose
// executable has the target's name can have been started so. A relative
// path with a slash counts only where it leads to the very file that ran,
// which the exe link finds already: from a folder the process has left
// ("bin/x" after a chdir("/")), it names another program.
static bool
StartedByPath(const Scope &scope, View *view, const FileTarget &file, std::string *text)
{
    std::string name = BaseName(view->exe_path);
    if (view->old_only || (name != file.lexical_name && name != file.canonical_name) ||
        !SameView(scope, view) || !ReadArgv(view, text))
        return false;
    const std::string &argv0 = view->argv[0];
    if (IsRelativeWithSlash(argv0))
        return false;
    std::string cwd;
    if (argv0.empty() || argv0[0] != '/') {
        cwd = ReadLink("cwd", view->dir);
        if (cwd.empty())
            return false;
    }
    std::vector<std::string> environment;
    if (argv0.find('/') == std::string::npos) {
        if (!ReadFileAt(view->dir, "environ", text))
            return false;
        environment = SplitNulList(*text);
    }
    return PathIsTarget(ResolveArgv0InCache(argv0, cwd, environment), file);
}

enum Mapped { not_mapped, mapped_readable, mapped_executable };

// Fields: address perms ...; the third letter of perms is x for code.
static Mapped
MapsLineUses(const Scope &scope, View *view, std::string_view line)
{
    dev_t dev;
    ino_t ino;
    std::string_view path;
    if (!ParseMapsLine(line, &dev, &ino, &path) || ino == 0)
        return not_mapped;
    size_t perms = line.find(' ');
    bool code =
        perms != std::string_view::npos && perms + 3 < line.size() && line[perms + 3] == 'x';
    for (const FileTarget &file : scope.files)
        if ((!view->old_only && file.exists && dev == file.id.dev && ino == file.id.ino) ||
            OldCopyAtTarget(scope, view, path, dev, ino, file))
            return code ? mapped_executable : mapped_readable;
    return not_mapped;
}

// Read in large blocks and parsed in place: the kernel's formatting of the
// maps is the cost, and a copy per line would add to it.
static Mapped
MapsAny(const Scope &scope, View *view, std::vector<char> *buffer)
{
    if (std::none_of(scope.files.begin(), scope.files.end(),
                     [](const FileTarget &file) { return file.mappable; }))
        return not_mapped;
    int fd = openat(view->dir, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return not_mapped;
    Mapped found = not_mapped;
    size_t kept = 0;
    ssize_t got;
    while (found != mapped_executable &&
           (got = read(fd, buffer->data() + kept, buffer->size() - kept)) > 0) {
        char *data = buffer->data();
        size_t filled = kept + static_cast<size_t>(got), start = 0;
        for (char *end;
             found != mapped_executable &&
             (end = static_cast<char *>(std::memchr(data + start, '\n', filled - start))) !=
                 nullptr;
             start = static_cast<size_t>(end - data) + 1)
            found = std::max(
                found, MapsLineUses(scope, view,
                                    std::string_view(data + start,
                                                     static_cast<size_t>(end - data) - start)));
        kept = filled - start;
        std::memmove(data, data + start, kept);
        if (kept == buffer->size())
            buffer->resize(buffer->size() * 2);
    }
    close(fd);
    return found;
}

// An open file deleted or replaced at a target's path: a shell keeps the
// script it runs open, so a script upgraded under it is found, also when
// the new one names another interpreter.
static bool
HeldDeleted(const Scope &scope, View *view, int fd_dir, const char *name, const struct stat &info)
{
    if (info.st_nlink != 0)
        return false;
    bool deleted = false;
    std::string path = StripDeleted(ReadLink(name, fd_dir), 0, &deleted);
    return deleted &&
           std::any_of(
               scope.files.begin(), scope.files.end(),
               [&](const FileTarget &file) { return WasAtTarget(path, info.st_dev, file); }) &&
           SameView(scope, view);
}

static bool
HoldsAny(const Scope &scope, View *view, std::vector<char> *buffer)
{
    const std::vector<FileTarget> &files = scope.files;
    if (std::none_of(files.begin(), files.end(),
                     [](const FileTarget &file) { return file.exists || file.has_folder; }))
        return false;
    int fd_dir = openat(view->dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0)
        return false;
    bool found = false;
    ssize_t got;
    while (!found && (got = getdents64(fd_dir, buffer->data(), buffer->size())) > 0) {
        for (size_t at = 0; !found && at < static_cast<size_t>(got);) {
            const struct dirent64 *entry = reinterpret_cast<struct dirent64 *>(buffer->data() + at);
            at += entry->d_reclen;
            struct stat info;
            if (entry->d_name[0] == '.' || !StatCachedAt(fd_dir, entry->d_name, &info))
                continue;
            found = std::any_of(files.begin(), files.end(),
                                [&](const FileTarget &file) {
                                    return !view->old_only && file.exists && SameId(info, file.id);
                                }) ||
                    HeldDeleted(scope, view, fd_dir, entry->d_name, info);
        }
    }
    close(fd_dir);
    return found;
}

// Holding a file open, or mapping it without the right to run it, makes a
// process one of its users only where the process is root's, the caller's
// or the file owner's: anyone may read root's program, and a reader must
// not be able to hold root's restart of it (with a process of hers that
// will not stop, or will not come back). /proc/PID belongs to the
// process's effective user.
static bool
MayHold(const Scope &scope, const View &view)
{
    struct stat info;
    if (fstat(view.dir, &info) != 0)
        return true;
    uid_t uid = info.st_uid;
    return uid == 0 || uid == scope.caller ||
           std::any_of(scope.files.begin(), scope.files.end(),
                       [uid](const FileTarget &file) { return file.exists && file.owner == uid; });
}

// From the cheapest facts to the costliest: the executable, the command
// line, the maps, the descriptors.
static bool
UsesAnyFile(const Scope &scope, View *view, Scratch *scratch)
{
    for (const FileTarget &file : scope.files)
        if (RunsFile(scope, view, file))
            return true;
    for (const FileTarget &file : scope.files)
        if (RunsScript(scope, view, file, &scratch->text) ||
            StartedByPath(scope, view, file, &scratch->text))
            return true;
    Mapped mapped = MapsAny(scope, view, &scratch->buffer);
    if (mapped == mapped_executable)
        return true;
    return (mapped == mapped_readable || HoldsAny(scope, view, &scratch->buffer)) &&
           MayHold(scope, *view);
}

static void
ResetView(View *view, int dir, bool old_only)
{
    if (view->root_dir >= 0)
        close(view->root_dir);
    view->dir = dir;
    view->through_thread = false;
    view->old_only = old_only;
    view->exe_link.clear();
    view->exe_path.clear();
    view->argv_read = false;
    view->argv_ok = false;
    view->argv.clear();
    view->same_view = -1;
    view->root = Root::Unread;
    view->same_mounts = false;
    view->root_dir = -1;
    view->root_error = 0;
    view->root_text.clear();
    view->foreign_users = false;
    view->not_inspected = false;
    view->other_root = false;
}

// What the scan learnt of one process.
struct Seen {
    bool affected = false;
    bool unnamed = false; // runs a file no path names: its unit may say which
    FILETIME start = {0, 0};
    int root_error = 0;
    bool not_inspected = false;
    bool other_root = false;
    FileId mounts = {0, 0};
};

// Whether the files are used, read through the leader or, once it has
// exited, another thread. An executable that cannot be read otherwise is a
// kernel thread's, a zombie's, or not the caller's to inspect: its maps and
// descriptors are closed too. The stat line is read only when needed.
static bool
InspectFiles(const Scope &scope, int proc_dir, Scratch *scratch, bool old_only, ProcStat *stat,
             bool *have_stat, int *thread_dir)
{
    View *view = &scratch->view;
    ResetView(view, proc_dir, old_only);
    if (!StatCachedAt(proc_dir, "exe", &view->exe)) {
        if (errno != ENOENT) {
            view->not_inspected = errno == EACCES || errno == EPERM;
            return false;
        }
        *have_stat = ReadStatAt(proc_dir, stat, &scratch->text);
        if (!*have_stat || !Alive(*stat, proc_dir, thread_dir, &scratch->text) || *thread_dir < 0 ||
            !StatCachedAt(*thread_dir, "exe", &view->exe))
            return false;
        view->dir = *thread_dir;
        view->through_thread = true;
    }
    // Another run of this tool, its keeper or a relaunch before its exec
    // holds a target only while it restarts it.
    if (SameId(view->exe, scope.tool))
        return false;
    ReadExePath(view);
    return UsesAnyFile(scope, view, scratch);
}

// Start times count clock ticks: within the tick of the moment, the PID
// order tells which came later.
static bool
StartedAfter(const FILETIME &moment, pid_t last_pid, pid_t pid, uint64_t start)
{
    uint64_t at = FileTimeValue(moment);
    return at != 0 && (start > at || (start == at && pid > last_pid));
}

// A process that started during the call and uses the current file is up
// to date (see ScanRules): a released relaunch, or a process outside the
// sessions of what the call stopped that runs a new file, or that started
// once a relaunch was released.
static bool
UpToDate(const Scope &scope, pid_t pid, const ProcStat &stat)
{
    const ScanRules &rules = scope.rules;
    uint64_t start = FileTimeValue(ProcessStartTime(stat));
    if (!StartedAfter(rules.up_to_date_from, rules.call_last_pid, pid, start))
        return false;
    if (std::find(rules.relaunched.begin(), rules.relaunched.end(), pid) != rules.relaunched.end())
        return true;
    return std::find(rules.stopped_sessions.begin(), rules.stopped_sessions.end(), stat.session) ==
               rules.stopped_sessions.end() &&
           (scope.current_is_new ||
            StartedAfter(rules.released_from, rules.released_last_pid, pid, start));
}

static void
Inspect(const Scope &scope, pid_t pid, Scratch *scratch, Seen *seen)
{
    bool named = std::any_of(scope.processes.begin(), scope.processes.end(),
                             [pid](const ProcessTarget &process) { return process.pid == pid; });
    if (scope.files.empty() && !named)
        return;
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    int proc_dir = openat(scope.proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc_dir < 0)
        return;
    struct stat mounts;
    if (scope.counting && StatCachedAt(proc_dir, "ns/mnt", &mounts))
        seen->mounts = {mounts.st_dev, mounts.st_ino};
    ProcStat stat;
    bool have_stat = false;
    int thread_dir = -1;
    View *view = &scratch->view;
    bool uses = !scope.files.empty() &&
                InspectFiles(scope, proc_dir, scratch, false, &stat, &have_stat, &thread_dir);
    bool unnamed = !uses && !scope.files.empty() && view->exe_link == unnamed_file;
    bool alive = false;
    if (uses || named || unnamed) {
        if (!have_stat)
            have_stat = ReadStatAt(proc_dir, &stat, &scratch->text);
        alive = have_stat && Alive(stat, proc_dir, &thread_dir, &scratch->text);
    }
    if (uses && alive && UpToDate(scope, pid, stat))
        uses = InspectFiles(scope, proc_dir, scratch, true, &stat, &have_stat, &thread_dir);
    seen->not_inspected = view->not_inspected;
    seen->other_root = view->other_root && !uses;
    seen->root_error = uses ? view->root_error : 0;
    ResetView(view, -1, false); // its root is let go with it
    if (thread_dir >= 0)
        close(thread_dir);
    close(proc_dir);
    if (!alive)
        return;
    seen->start = ProcessStartTime(stat);
    seen->unnamed = unnamed;
    seen->affected =
        uses || std::any_of(scope.processes.begin(), scope.processes.end(),
                            [pid, seen](const ProcessTarget &process) {
                                return process.pid == pid && SameStart(process.start, seen->start);
                            });
}

// The cores this process may run on, which a container or taskset may make
// fewer than the machine has.
static size_t
UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

struct Scan {
    const Scope *scope;
    const std::vector<pid_t> *pids;
    std::vector<Seen> seen;
    std::atomic<size_t> next;
};

static void *
ScanWorker(void *argument)
{
    Scan *scan = static_cast<Scan *>(argument);
    const std::vector<pid_t> &pids = *scan->pids;
    Scratch scratch;
    for (size_t i; (i = scan->next.fetch_add(1)) < pids.size();)
        if (pids[i] != scan->scope->self)
            Inspect(*scan->scope, pids[i], &scratch, &scan->seen[i]);
    return nullptr;
}

static bool
StatId(const char *path, FileId *id)
{
    struct stat info;
    if (stat(path, &info) != 0)
        return false;
    *id = {info.st_dev, info.st_ino};
    return true;
}

// Each target is resolved once, its "#!" line read once, before any
// process is looked at.
static bool
MakeScope(const RmTargets &targets, const ScanRules &rules, bool counting, Scope *scope)
{
    for (const std::string &path : targets.files)
        scope->files.push_back(ResolveFile(path));
    for (const RM_UNIQUE_PROCESS &process : targets.processes)
        scope->processes.push_back(
            {static_cast<pid_t>(process.dwProcessId), process.ProcessStartTime});
    scope->rules = rules;
    scope->counting = counting;
    scope->current_is_new =
        std::none_of(scope->files.begin(), scope->files.end(), [&rules](const FileTarget &file) {
            return std::find(rules.stopped_executables.begin(), rules.stopped_executables.end(),
                             std::make_pair(file.id.dev, file.id.ino)) !=
                   rules.stopped_executables.end();
        });
    scope->self = getpid();
    scope->caller = geteuid();
    scope->proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!StatId("/", &scope->root) || !StatId("/proc/self/ns/mnt", &scope->mounts))
        scope->root = scope->mounts = {0, 0}; // no process then shares the view
    if (!StatId("/proc/self/ns/user", &scope->users))
        scope->users = {0, 0};
    if (!StatId("/proc/self/exe", &scope->tool))
        scope->tool = {0, 0};
    return scope->proc >= 0;
}

// A process of a service unit that runs a file no path names any more uses
// a target when the unit's own program (its ExecStart=) is that target.
static bool
RunsItsUnitsProgram(const Scope &scope, pid_t pid)
{
    std::string cgroup;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/cgroup", &cgroup))
        return false;
    for (const std::string &program : ProgramsOfUnitOf(pid, cgroup)) {
        struct stat info;
        bool exists = stat(program.c_str(), &info) == 0;
        for (const FileTarget &file : scope.files)
            if (program == file.lexical || program == file.canonical ||
                (exists && file.exists && SameId(info, file.id)))
                return true;
    }
    return false;
}

static void
ConfirmUnnamed(const Scope &scope, const std::vector<pid_t> &pids, std::vector<Seen> *seen)
{
    for (size_t i = 0; i < pids.size(); i++) {
        Seen &one = (*seen)[i];
        if (one.unnamed && !one.affected && RunsItsUnitsProgram(scope, pids[i])) {
            one.affected = true;
            one.unnamed = false;
        }
    }
}

static void
Count(const std::vector<Seen> &seen, ScanCounts *counts)
{
    std::vector<std::pair<dev_t, ino_t>> mounts;
    for (const Seen &one : seen) {
        counts->not_inspected += one.not_inspected ? 1 : 0;
        counts->other_roots += one.other_root ? 1 : 0;
        counts->unnamed += one.unnamed ? 1 : 0;
        if (one.mounts.ino != 0)
            mounts.push_back({one.mounts.dev, one.mounts.ino});
    }
    std::sort(mounts.begin(), mounts.end());
    counts->mount_namespaces =
        static_cast<size_t>(std::unique(mounts.begin(), mounts.end()) - mounts.begin());
}

std::vector<Found>
FindAffected(const RmTargets &targets, const ScanRules &rules, ScanCounts *counts)
{
    Scope scope;
    std::vector<Found> found;
    if (!MakeScope(targets, rules, counts != nullptr, &scope))
        return found;
    // Processes alone need no scan: their PIDs are known.
    std::vector<pid_t> pids;
    if (scope.files.empty()) {
        for (const ProcessTarget &process : scope.processes)
            pids.push_back(process.pid);
    } else {
        pids = ListProcesses();
    }
    Scan scan{&scope, &pids, std::vector<Seen>(pids.size()), {0}};
    size_t wanted = std::min<size_t>(pids.size() / 64 + 1, UsableCores());
    // A worker that cannot be started leaves its share to the others.
    std::vector<pthread_t> threads;
    for (size_t t = 1; t < wanted; t++) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ScanWorker, &scan) == 0)
            threads.push_back(thread);
    }
    ScanWorker(&scan);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    close(scope.proc);
    ConfirmUnnamed(scope, pids, &scan.seen);

    if (counts != nullptr) {
        *counts = ScanCounts();
        counts->processes = pids.size();
        Count(scan.seen, counts);
    }
    for (size_t i = 0; i < pids.size(); i++)
        if (scan.seen[i].affected)
            found.push_back({pids[i], scan.seen[i].start, scan.seen[i].root_error});
    auto by_pid = [](const Found &a, const Found &b) { return a.pid < b.pid; };
    auto same_pid = [](const Found &a, const Found &b) { return a.pid == b.pid; };
    std::sort(found.begin(), found.end(), by_pid);
    found.erase(std::unique(found.begin(), found.end(), same_pid), found.end());
    return found;
}
