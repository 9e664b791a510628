// The caller's own place, measured against every process.
#include "caller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "proc.h"

namespace {

// The caller's namespaces, root directory and executable, read once: they
// do not change during a run.
const char *const namespace_kinds[] = {"mnt", "pid", "net", "ipc", "uts", "user", "cgroup", "time"};
const size_t kind_count = sizeof namespace_kinds / sizeof namespace_kinds[0];

struct CallerFiles {
    struct stat ns[kind_count];
    // False only where the lookup failed with ENOENT, a kind this kernel lacks. After any other
    // error it stays true over a zeroed stat, so the kind counts as not shared.
    bool present[kind_count];
    struct stat root;
    struct stat exe;
};

} // namespace

bool
IsAncestorOfCaller(pid_t pid)
{
    // Climbs from the parent by ppid, so the caller's own PID is not matched. It ends at a ppid of
    // 0, or at a process whose stat cannot be read, and both answer false.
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

static const CallerFiles &
Caller()
{
    static const CallerFiles files = [] {
        CallerFiles read = {};
        for (size_t k = 0; k < kind_count; k++) {
            std::string ours = std::string("/proc/self/ns/") + namespace_kinds[k];
            read.present[k] = stat(ours.c_str(), &read.ns[k]) == 0 || errno != ENOENT;
        }
        stat("/proc/self/root", &read.root);
        stat("/proc/self/exe", &read.exe);
        return read;
    }();
    return files;
}

static bool
SameFileAt(int dir, const char *theirs, const struct stat &ours)
{
    struct stat a;
    // With flags 0 the /proc link is followed, so its target is compared. Inode numbers repeat
    // across file systems, hence the device too. A link that cannot be read counts as different.
    return fstatat(dir, theirs, &a, 0) == 0 && a.st_dev == ours.st_dev && a.st_ino == ours.st_ino;
}

// The mount namespace is the first kind.
static bool
SameKind(int proc_dir, size_t k)
{
    const CallerFiles &caller = Caller();
    std::string theirs = std::string("ns/") + namespace_kinds[k];
    return !caller.present[k] || SameFileAt(proc_dir, theirs.c_str(), caller.ns[k]);
}

const char *
OtherNamespace(int proc_dir)
{
    // Starts at 1 to pass over "mnt", which SameMountNamespace answers for.
    for (size_t k = 1; k < kind_count; k++)
        if (!SameKind(proc_dir, k))
            return namespace_kinds[k];
    return nullptr;
}

bool
SameMountNamespace(int proc_dir)
{
    return SameKind(proc_dir, 0);
}

bool
SameRootDirectory(int proc_dir)
{
    return SameFileAt(proc_dir, "root", Caller().root);
}

bool
SameNamespaces(int proc_dir)
{
    return OtherNamespace(proc_dir) == nullptr && SameMountNamespace(proc_dir) &&
           SameRootDirectory(proc_dir);
}

bool
SameSecurityLabel(int proc_dir)
{
    std::string theirs, ours;
    bool read_theirs = ReadFileAt(proc_dir, "attr/current", &theirs);
    bool read_ours = ReadFile("/proc/self/attr/current", &ours);
    // A label readable on one side only counts as different; the texts are compared only when both
    // were read.
    return read_theirs == read_ours && (!read_theirs || theirs == ours);
}

bool
RunsCallersExecutable(int proc_dir)
{
    // Compared by device and inode, so a new file put at the same path is another executable.
    return SameFileAt(proc_dir, "exe", Caller().exe);
}
