// The attributes a relaunched process takes from the old one, and whether
// this caller can give each of them back before anything is touched.
#include "attributes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "proc.h"
#include "refusal.h"

namespace {

// capget(2) and capset(2) take these, version 3: two words per set.
struct CapHeader {
    uint32_t version;
    int pid;
};
struct CapData {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};
constexpr uint32_t kCapVersion3 = 0x20080522;
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassRealTime = 1;
constexpr int kIoprioClassShift = 13;

// As openat2(2) describes it.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04;

constexpr int kCapSetpcap = 8;
constexpr int kCapSysAdmin = 21;
constexpr int kCapSysNice = 23;
constexpr int kCapSysResource = 24;

// What the caller itself runs with, to know what it could give back.
struct Caller {
    StatusFacts facts;
    std::array<struct rlimit, RLIM_NLIMITS> limits{};
    int nice = 0;
    int sched_policy = 0;
    int oom_score_adj = 0;
};

} // namespace

static bool
ParseHex(const std::string &word, uint64_t *value)
{
    if (word.empty() || word.size() > 16 ||
        word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *value = std::strtoull(word.c_str(), nullptr, 16);
    return true;
}

static bool
ParseInt(const std::string &word, int *value)
{
    if (word.empty() || word.size() > 11)
        return false;
    char *end = nullptr;
    long parsed = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || end == word.c_str())
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

static std::string
Trimmed(const std::string &text)
{
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(" \t\n") - start + 1);
}

// How many filters are stacked (decimal, since Linux 5.9); -1 where the
// kernel does not say.
static int
SeccompFilters(const std::string &status_text)
{
    const std::string key = "Seccomp_filters:";
    for (const std::string &line : Split(status_text, '\n')) {
        int count = -1;
        if (line.compare(0, key.size(), key) == 0 &&
            ParseInt(Trimmed(line.substr(key.size())), &count))
            return count;
    }
    return -1;
}

bool
ParseStatusFacts(const std::string &status_text, StatusFacts *facts)
{
    struct Field {
        const char *key;
        uint64_t *value;
    };
    uint64_t no_new_privs = 0, seccomp = 0;
    const std::array<Field, 8> fields = {{
        {"CapInh", &facts->cap_inheritable},
        {"CapPrm", &facts->cap_permitted},
        {"CapEff", &facts->cap_effective},
        {"CapBnd", &facts->cap_bounding},
        {"CapAmb", &facts->cap_ambient},
        {"SigIgn", &facts->ignored_signals},
        {"NoNewPrivs", &no_new_privs},
        {"Seccomp", &seccomp},
    }};
    unsigned found = 0;
    for (const std::string &line : Split(status_text, '\n')) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        for (size_t i = 0; i < fields.size(); i++)
            if (key == fields[i].key && ParseHex(Trimmed(line.substr(colon + 1)), fields[i].value))
                found |= 1u << i;
    }
    facts->no_new_privs = no_new_privs != 0;
    facts->seccomp = static_cast<int>(seccomp);
    facts->seccomp_filters = SeccompFilters(status_text);
    return found == (1u << fields.size()) - 1;
}

bool
ParseCgroupLine(const std::string &line, CgroupLine *cgroup)
{
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (first == 0 || second == std::string::npos ||
        line.find_first_not_of("0123456789") != first || second + 1 >= line.size() ||
        line[second + 1] != '/')
        return false;
    cgroup->hierarchy = line.substr(0, first);
    cgroup->controllers = line.substr(first + 1, second - first - 1);
    cgroup->path = line.substr(second + 1);
    // A cgroup outside the reader's cgroup namespace shows as "/..": it
    // has no directory below the mount.
    return (cgroup->path + "/").find("/../") == std::string::npos;
}

// mountinfo writes a space, tab, newline and backslash as \ooo.
static std::string
Unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            text.find_first_not_of("01234567", i + 1) >= i + 4) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool
ParseMountLine(const std::string &line, MountLine *mount)
{
    std::vector<std::string> words = Split(line, ' ');
    size_t dash = 6;
    while (dash < words.size() && words[dash] != "-")
        dash++;
    if (dash + 3 >= words.size())
        return false;
    mount->root = Unescaped(words[3]);
    mount->mount_point = Unescaped(words[4]);
    mount->type = words[dash + 1];
    mount->options = words[dash + 3];
    return true;
}

static bool
HasEach(const std::string &options, const std::string &wanted)
{
    std::vector<std::string> have = Split(options, ',');
    for (const std::string &one : Split(wanted, ','))
        if (std::find(have.begin(), have.end(), one) == have.end())
            return false;
    return true;
}

std::string
CgroupDirectory(const CgroupLine &cgroup, const std::vector<MountLine> &mounts)
{
    bool unified = cgroup.hierarchy == "0" && cgroup.controllers.empty();
    for (const MountLine &mount : mounts) {
        if (unified ? mount.type != "cgroup2"
                    : mount.type != "cgroup" || cgroup.controllers.empty() ||
                          !HasEach(mount.options, cgroup.controllers))
            continue;
        std::string root = mount.root == "/" ? "" : mount.root;
        if (cgroup.path.compare(0, root.size(), root) != 0 ||
            (cgroup.path.size() > root.size() && cgroup.path[root.size()] != '/'))
            continue;
        std::string below = cgroup.path.substr(root.size());
        return below == "/" ? mount.mount_point : mount.mount_point + below;
    }
    return "";
}

bool
ParseStatNice(const std::string &line, pid_t *tid, int *nice)
{
    size_t close = line.rfind(')');
    size_t open = line.find(" (");
    if (close == std::string::npos || open == std::string::npos || open > close ||
        close + 2 > line.size())
        return false;
    std::vector<std::string> words = Split(line.substr(close + 2), ' ');
    int id = 0;
    if (words.size() < 17 || !ParseInt(line.substr(0, open), &id) || id <= 0 ||
        !ParseInt(words[16], nice))
        return false;
    *tid = id;
    return true;
}

// The names /proc/PID/limits gives each resource, in the order of their
// numbers.
constexpr std::array<const char *, RLIM_NLIMITS> kLimitNames = {
    "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
    "Max core file size", "Max resident set",  "Max processes",         "Max open files",
    "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
    "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout",
};
static_assert(kLimitNames.back() != nullptr, "a name for every resource limit");

static bool
ParseLimit(const std::string &word, rlim_t *value)
{
    if (word == "unlimited") {
        *value = RLIM_INFINITY;
        return true;
    }
    if (word.empty() || word.size() > 20 ||
        word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoull(word.c_str(), nullptr, 10);
    return true;
}

// Each line is the name padded to 26 columns, then the soft and the hard
// limit. Read from the pinned directory: prlimit() would need the right to
// change another user's limits just to read them.
bool
ParseLimits(const std::string &text, std::array<struct rlimit, RLIM_NLIMITS> *limits)
{
    unsigned found = 0;
    for (const std::string &line : Split(text, '\n')) {
        if (line.size() <= 26)
            continue;
        std::string name = Trimmed(line.substr(0, 26));
        auto known = std::find_if(kLimitNames.begin(), kLimitNames.end(),
                                  [&](const char *limit) { return name == limit; });
        std::vector<std::string> words = Split(Trimmed(line.substr(26)), ' ');
        words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
        size_t r = static_cast<size_t>(known - kLimitNames.begin());
        if (known == kLimitNames.end() || words.size() < 2 ||
            !ParseLimit(words[0], &(*limits)[r].rlim_cur) ||
            !ParseLimit(words[1], &(*limits)[r].rlim_max))
            continue;
        found |= 1u << r;
    }
    return found == (1u << RLIM_NLIMITS) - 1;
}

// The longest path both lie below, at a '/'.
static std::string
CommonAncestor(const std::string &one, const std::string &other)
{
    size_t common = 0;
    for (size_t i = 0; i <= one.size() && i <= other.size(); i++) {
        bool end_one = i == one.size() || one[i] == '/';
        bool end_other = i == other.size() || other[i] == '/';
        if (end_one && end_other)
            common = i;
        if (i == one.size() || i == other.size() || one[i] != other[i])
            break;
    }
    return common == 0 ? "/" : one.substr(0, common);
}

static bool
ReadLines(int dir, const std::string &name, std::vector<std::string> *lines)
{
    std::string text;
    if (!ReadFileAt(dir, name, &text))
        return false;
    *lines = Split(text, '\n');
    lines->erase(std::remove(lines->begin(), lines->end(), std::string()), lines->end());
    return true;
}

// A cgroup may be joined by the caller when it may write its cgroup.procs
// and, for cgroup2, that of the common ancestor with its own cgroup.
static bool
MayJoin(const std::string &procs, const std::string &common_procs)
{
    return faccessat(AT_FDCWD, procs.c_str(), W_OK, AT_EACCESS) == 0 &&
           (common_procs.empty() ||
            faccessat(AT_FDCWD, common_procs.c_str(), W_OK, AT_EACCESS) == 0);
}

// A cgroup's directory, never through a symlink. Where the kernel (or
// valgrind) has no openat2, only the last step is held to that; the mount
// points before it are root's.
static int
OpenCgroup(const char *directory)
{
    OpenHow how = {O_PATH | O_DIRECTORY | O_CLOEXEC, 0, kResolveNoSymlinks};
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, directory, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS)
        fd = open(directory, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// The cgroup as it is now, and the owner of its cgroup.procs.
static bool
StatCgroup(const std::string &directory, Cgroup *cgroup, uid_t *owner)
{
    int dir = OpenCgroup(directory.c_str());
    struct stat info, procs;
    bool read = dir >= 0 && fstat(dir, &info) == 0 &&
                fstatat(dir, "cgroup.procs", &procs, AT_SYMLINK_NOFOLLOW) == 0;
    int error = read ? EINVAL : errno;
    if (dir >= 0)
        close(dir);
    errno = error;
    if (!read || !S_ISREG(procs.st_mode))
        return false;
    *cgroup = Cgroup{directory, info.st_dev, info.st_ino};
    *owner = procs.st_uid;
    return true;
}

static std::string
ParentCgroup(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// At or below the cgroup path.
static bool
Within(const std::string &path, const std::string &ancestor)
{
    return ancestor == "/" || path == ancestor ||
           (path.compare(0, ancestor.size(), ancestor) == 0 && path[ancestor.size()] == '/');
}

// The cgroup, then, when its cgroup.procs belongs to the process's own
// user, each ancestor whose cgroup.procs she owns too, up to the first she
// does not: the subtree delegated to her, where she could have moved the
// process herself. A cgroup of another user stands alone. One of root's in
// root's own (an empty session scope the service manager removed): each
// ancestor of root's follows it, each as binding as before; in a user's,
// she could have removed it to shed its limits, and it stands alone. The
// chain never leaves the mounted part. caller is the caller's own cgroup
// there.
static int
DelegatedChain(CgroupLine cgroup, const std::vector<MountLine> &mounts, uid_t user,
               const std::string &caller, std::vector<Cgroup> *chain)
{
    Cgroup one;
    uid_t owner = 0, next_owner = 0;
    if (!StatCgroup(CgroupDirectory(cgroup, mounts), &one, &owner))
        return errno != 0 ? errno : EIO;
    chain->push_back(one);
    while ((owner == 0 || owner == user) && cgroup.path != "/") {
        cgroup.path = ParentCgroup(cgroup.path);
        std::string directory = CgroupDirectory(cgroup, mounts);
        if (directory.empty() || !StatCgroup(directory, &one, &next_owner) || next_owner != owner)
            break;
        one.holds_caller = !caller.empty() && Within(caller, cgroup.path);
        chain->push_back(one);
    }
    return 0;
}

// The cgroups the process is in that differ from the caller's: every one
// must be reachable through the mounts and joinable by the caller.
static int
ReadCgroups(int proc_dir, uid_t user, std::vector<std::vector<Cgroup>> *cgroups)
{
    std::vector<std::string> lines, own, mount_lines;
    if (!ReadLines(proc_dir, "cgroup", &lines) || !ReadLines(AT_FDCWD, "/proc/self/cgroup", &own))
        return errno != 0 ? errno : EIO;
    if (lines == own)
        return 0;
    if (!ReadLines(AT_FDCWD, "/proc/self/mountinfo", &mount_lines))
        return errno != 0 ? errno : EIO;
    std::vector<MountLine> mounts(mount_lines.size());
    for (size_t i = 0; i < mount_lines.size(); i++)
        if (!ParseMountLine(mount_lines[i], &mounts[i]))
            return EINVAL;
    for (const std::string &line : lines) {
        CgroupLine cgroup, mine;
        if (!ParseCgroupLine(line, &cgroup))
            return EINVAL;
        auto same_hierarchy = [&](const std::string &text) {
            return ParseCgroupLine(text, &mine) && mine.hierarchy == cgroup.hierarchy &&
                   mine.controllers == cgroup.controllers;
        };
        auto own_line = std::find_if(own.begin(), own.end(), same_hierarchy);
        if (own_line != own.end() && ParseCgroupLine(*own_line, &mine) && mine.path == cgroup.path)
            continue;
        std::string directory = CgroupDirectory(cgroup, mounts);
        if (directory.empty())
            return ENOENT;
        std::string common;
        if (cgroup.controllers.empty() && own_line != own.end()) {
            CgroupLine ancestor = cgroup;
            ancestor.path = CommonAncestor(cgroup.path, mine.path);
            common = CgroupDirectory(ancestor, mounts);
            if (!common.empty())
                common += "/cgroup.procs";
        }
        if (!MayJoin(directory + "/cgroup.procs", common))
            return EPERM;
        cgroups->emplace_back();
        std::string caller = own_line != own.end() ? mine.path : "";
        int error = DelegatedChain(cgroup, mounts, user, caller, &cgroups->back());
        if (error != 0)
            return error;
    }
    return 0;
}

static bool
Has(const StatusFacts &facts, int capability)
{
    return (facts.cap_effective >> capability & 1) != 0;
}

// Signals glibc keeps for itself, between 31 and SIGRTMIN.
static uint64_t
ReservedSignals()
{
    uint64_t reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; sig++)
        reserved |= uint64_t{1} << (sig - 1);
    return reserved;
}

// What the relaunch could not give back with the caller's rights, or
// null. The relaunch applies limits before scheduling, so the process's
// own RLIMIT_NICE and RLIMIT_RTPRIO count there.
static const char *
CannotGiveBack(const Attributes &wanted, const Caller &caller)
{
    const StatusFacts &facts = caller.facts;
    for (size_t r = 0; r < wanted.limits.size(); r++)
        if (wanted.limits[r].rlim_max > caller.limits[r].rlim_max && !Has(facts, kCapSysResource))
            return "a hard limit above the caller's";
    rlim_t nice_limit = wanted.limits[RLIMIT_NICE].rlim_cur;
    if (wanted.nice < caller.nice && !Has(facts, kCapSysNice) && nice_limit != RLIM_INFINITY &&
        static_cast<rlim_t>(20 - wanted.nice) > nice_limit)
        return "a nice value below the caller's";
    int policy = wanted.sched_policy & ~SCHED_RESET_ON_FORK;
    rlim_t rt_limit = wanted.limits[RLIMIT_RTPRIO].rlim_cur;
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && !Has(facts, kCapSysNice) &&
        rt_limit != RLIM_INFINITY && static_cast<rlim_t>(wanted.sched_priority) > rt_limit)
        return "a real-time priority";
    // Leaving SCHED_IDLE takes the right to the nice value it has then.
    if ((caller.sched_policy & ~SCHED_RESET_ON_FORK) == SCHED_IDLE && policy != SCHED_IDLE &&
        !Has(facts, kCapSysNice) && nice_limit != RLIM_INFINITY &&
        static_cast<rlim_t>(20 - caller.nice) > nice_limit)
        return "a policy other than the caller's SCHED_IDLE";
    if (wanted.ioprio >> kIoprioClassShift == kIoprioClassRealTime && !Has(facts, kCapSysNice) &&
        !Has(facts, kCapSysAdmin))
        return "a real-time I/O priority";
    if (std::atoi(wanted.oom_score_adj.data()) < caller.oom_score_adj &&
        !Has(facts, kCapSysResource))
        return "an oom_score_adj below the caller's";
    if ((facts.cap_bounding & ~wanted.cap_bounding) != 0 && !Has(facts, kCapSetpcap))
        return "a smaller capability bounding set";
    if ((wanted.cap_bounding & ~facts.cap_bounding) != 0)
        return "a capability bounding set the caller does not have";
    if (facts.no_new_privs && !wanted.no_new_privs)
        return "no_new_privs off";
    if ((wanted.cap_ambient & ~facts.cap_permitted) != 0)
        return "ambient capabilities the caller does not hold";
    return nullptr;
}

// What no caller could copy, or null: a seccomp filter cannot be read
// back, a SCHED_DEADLINE process cannot fork, and sigaction cannot set the
// signals glibc keeps for itself.
// A filter cannot be read back, but none is lost where the process has
// exactly the caller's: inside a container every process has the filters of
// its PID namespace's init, which all there inherit and none can shed, so
// as many as init has, for both, are init's.
static bool
SameSeccomp(const Attributes &attributes, const Caller &caller)
{
    if (attributes.seccomp != caller.facts.seccomp)
        return false;
    if (attributes.seccomp == 0)
        return true;
    std::string status;
    StatusFacts init;
    return attributes.seccomp == 2 && attributes.seccomp_filters > 0 &&
           ReadFile("/proc/1/status", &status) && ParseStatusFacts(status, &init) &&
           init.seccomp == 2 && init.seccomp_filters == attributes.seccomp_filters &&
           init.seccomp_filters == caller.facts.seccomp_filters;
}

static const char *
CannotCopy(const Attributes &attributes, const Caller &caller)
{
    if (!SameSeccomp(attributes, caller))
        return "seccomp filters other than the caller's";
    if ((attributes.sched_policy & ~SCHED_RESET_ON_FORK) == SCHED_DEADLINE)
        return "SCHED_DEADLINE";
    if (((attributes.ignored_signals | caller.facts.ignored_signals) & ReservedSignals()) != 0)
        return "an ignored signal the C library reserves";
    return nullptr;
}

static int
ReadCaller(Caller *caller)
{
    std::string status, oom;
    if (!ReadFile("/proc/self/status", &status) || !ReadFile("/proc/self/oom_score_adj", &oom))
        return errno != 0 ? errno : EIO;
    if (!ParseStatusFacts(status, &caller->facts) ||
        !ParseInt(Trimmed(oom), &caller->oom_score_adj))
        return EINVAL;
    for (size_t r = 0; r < caller->limits.size(); r++)
        if (getrlimit(static_cast<int>(r), &caller->limits[r]) != 0)
            return errno;
    caller->sched_policy = sched_getscheduler(0);
    if (caller->sched_policy < 0)
        return errno;
    errno = 0;
    caller->nice = getpriority(PRIO_PROCESS, 0);
    return errno;
}

// The per-thread facts come from the thread proc_dir names (the leader, or
// a live thread once the leader has exited).
static int
ReadScheduling(int proc_dir, Attributes *attributes)
{
    std::string stat;
    pid_t tid = 0;
    if (!ReadFileAt(proc_dir, "stat", &stat))
        return errno;
    if (!ParseStatNice(stat, &tid, &attributes->nice))
        return EINVAL;
    attributes->sched_policy = sched_getscheduler(tid);
    struct sched_param param = {};
    if (attributes->sched_policy < 0 || sched_getparam(tid, &param) != 0 ||
        sched_getaffinity(tid, sizeof attributes->affinity, &attributes->affinity) != 0)
        return errno;
    attributes->sched_priority = param.sched_priority;
    long ioprio = syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    if (ioprio < 0)
        return errno;
    attributes->ioprio = static_cast<int>(ioprio);
    return 0;
}

// Not the caller's: a tool run under setarch -R must not start a daemon
// without address randomization. Where it cannot be read (it takes the
// right to trace the process), the default.
static void
ReadPersonality(int proc_dir, Attributes *attributes)
{
    std::string text;
    attributes->personality =
        ReadFileAt(proc_dir, "personality", &text) ? std::strtoul(text.c_str(), nullptr, 16) : 0;
}

static int
ReadRestrictions(int proc_dir, Attributes *attributes)
{
    std::string status, oom, last_cap;
    StatusFacts facts;
    if (!ReadFileAt(proc_dir, "status", &status) || !ReadFileAt(proc_dir, "oom_score_adj", &oom) ||
        !ReadFile("/proc/sys/kernel/cap_last_cap", &last_cap))
        return errno != 0 ? errno : EIO;
    int oom_value = 0;
    oom = Trimmed(oom);
    if (!ParseStatusFacts(status, &facts) || !ParseInt(oom, &oom_value) ||
        oom.size() >= attributes->oom_score_adj.size() ||
        !ParseInt(Trimmed(last_cap), &attributes->last_cap) || attributes->last_cap > 63)
        return EINVAL;
    attributes->seccomp = facts.seccomp;
    attributes->seccomp_filters = facts.seccomp_filters;
    std::memcpy(attributes->oom_score_adj.data(), oom.c_str(), oom.size() + 1);
    attributes->no_new_privs = facts.no_new_privs;
    attributes->cap_bounding = facts.cap_bounding;
    attributes->cap_inheritable = facts.cap_inheritable;
    attributes->cap_ambient = facts.cap_ambient;
    attributes->ignored_signals = facts.ignored_signals;
    return 0;
}

// A fact that could not be read names itself, with its errno.
static Refusal
Unread(int error, const char *fact, const char **step, int *error_out)
{
    *step = fact;
    *error_out = error;
    return Refusal::Inaccessible;
}

Refusal
ReadAttributes(int proc_dir, uid_t uid, Attributes *attributes, const char **step, int *error)
{
    *attributes = Attributes();
    *step = "";
    *error = 0;
    std::string limits;
    if (!ReadFileAt(proc_dir, "limits", &limits))
        return Unread(errno, "limits", step, error);
    if (!ParseLimits(limits, &attributes->limits))
        return Unread(EINVAL, "limits", step, error);
    int failed = ReadScheduling(proc_dir, attributes);
    if (failed != 0)
        return Unread(failed, "scheduling", step, error);
    failed = ReadRestrictions(proc_dir, attributes);
    if (failed != 0)
        return Unread(failed, "status", step, error);
    ReadPersonality(proc_dir, attributes);
    Caller caller;
    failed = ReadCaller(&caller);
    if (failed != 0)
        return Unread(failed, "the caller's own attributes", step, error);
    const char *what = CannotCopy(*attributes, caller);
    failed = what != nullptr ? 0 : ReadCgroups(proc_dir, uid, &attributes->cgroups);
    if (what == nullptr && failed == EPERM)
        what = "a cgroup the caller may not join";
    else if (failed != 0)
        return Unread(failed, "cgroups", step, error);
    if (what == nullptr)
        what = CannotGiveBack(*attributes, caller);
    *step = what != nullptr ? what : "";
    return what != nullptr ? Refusal::Restricted : Refusal::None;
}

// Everything the caller's dispositions set goes back to the default; then
// exactly what the process ignored is ignored again.
static int
ResetSignals(uint64_t ignored)
{
    uint64_t reserved = ReservedSignals();
    for (int sig = 1; sig <= 64; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP || (reserved >> (sig - 1) & 1) != 0)
            continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = (ignored >> (sig - 1) & 1) != 0 ? SIG_IGN : SIG_DFL;
        if (sigaction(sig, &action, nullptr) != 0)
            return -1;
    }
    return 0;
}

// Removed since the check, or another made since under its name.
static bool
Gone(int error)
{
    return error == ENOENT || error == ENODEV;
}

static bool
SameCgroup(int dir, const Cgroup &cgroup)
{
    struct stat info;
    if (fstat(dir, &info) != 0)
        return false;
    if (info.st_dev == cgroup.dev && info.st_ino == cgroup.ino)
        return true;
    errno = ENOENT;
    return false;
}

static bool
StillThere(const Cgroup &cgroup)
{
    int dir = OpenCgroup(cgroup.directory.c_str());
    bool same = dir >= 0 && SameCgroup(dir, cgroup);
    if (dir >= 0)
        close(dir);
    return same;
}

// -1 with errno set when the cgroup checked could not be joined.
static int
JoinIfSame(const Cgroup &cgroup)
{
    int dir = OpenCgroup(cgroup.directory.c_str());
    if (dir < 0)
        return -1;
    int fd = SameCgroup(dir, cgroup)
                 ? openat(dir, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                 : -1;
    ssize_t written = fd >= 0 ? write(fd, "0", 1) : -1;
    int error = errno;
    if (fd >= 0)
        close(fd);
    close(dir);
    errno = error;
    return written == 1 ? 0 : -1;
}

// A cgroup removed since the check (its user may remove her own once the
// stop emptied it) is joined at the nearest ancestor of its chain that is
// still there, never above the chain: the process stays under the limits
// its user could not lift, or does not come back. ENOENT when all have gone.
static int
JoinNearest(const std::vector<Cgroup> &chain)
{
    for (const Cgroup &cgroup : chain) {
        if (cgroup.holds_caller && StillThere(cgroup))
            return 0;
        if (JoinIfSame(cgroup) == 0)
            return 0;
        if (!Gone(errno))
            return -1;
    }
    errno = ENOENT;
    return -1;
}

static int
JoinCgroups(const std::vector<std::vector<Cgroup>> &cgroups)
{
    for (const std::vector<Cgroup> &chain : cgroups)
        if (JoinNearest(chain) != 0)
            return -1;
    return 0;
}

static int
SetLimits(const Attributes &attributes)
{
    for (size_t r = 0; r < attributes.limits.size(); r++) {
        struct rlimit limit = attributes.limits[r];
        if (r == RLIMIT_NOFILE)
            limit.rlim_cur = limit.rlim_max;
        if (setrlimit(static_cast<int>(r), &limit) != 0)
            return -1;
    }
    return 0;
}

static int
WriteOomScoreAdj(const char *text)
{
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t length = std::strlen(text);
    ssize_t written = write(fd, text, length);
    int error = errno;
    close(fd);
    errno = error;
    return written == static_cast<ssize_t>(length) ? 0 : -1;
}

// Only the bits it lacked are dropped, so a caller with nothing to drop
// needs no right for it.
static int
DropBounding(uint64_t keep, int last_cap)
{
    for (int cap = 0; cap <= last_cap; cap++)
        if ((keep >> cap & 1) == 0 && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 &&
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return -1;
    return 0;
}

static int
StepFailed(const char **step, const char *name)
{
    *step = name;
    return -1;
}

int
ApplyRestrictions(const Attributes &attributes, const char **step)
{
    struct sched_param param = {};
    param.sched_priority = attributes.sched_priority;
    *step = "";
    if (ResetSignals(attributes.ignored_signals) != 0)
        return StepFailed(step, "signals");
    if (personality(attributes.personality) == -1)
        return StepFailed(step, "personality");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return StepFailed(step, "ambient capabilities");
    if (JoinCgroups(attributes.cgroups) != 0)
        return StepFailed(step, "cgroup");
    if (SetLimits(attributes) != 0)
        return StepFailed(step, "rlimit");
    if (sched_setscheduler(0, attributes.sched_policy, &param) != 0)
        return StepFailed(step, "scheduling");
    if (setpriority(PRIO_PROCESS, 0, attributes.nice) != 0)
        return StepFailed(step, "nice");
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, attributes.ioprio) != 0)
        return StepFailed(step, "ioprio");
    if (WriteOomScoreAdj(attributes.oom_score_adj.data()) != 0)
        return StepFailed(step, "oom_score_adj");
    if (sched_setaffinity(0, sizeof attributes.affinity, &attributes.affinity) != 0)
        return StepFailed(step, "affinity");
    if (DropBounding(attributes.cap_bounding, attributes.last_cap) != 0)
        return StepFailed(step, "bounding set");
    if (attributes.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return StepFailed(step, "no_new_privs");
    return 0;
}

// After the identity: the inheritable set the process had (as far as the
// caller holds it), and its ambient set raised from a permitted set cut
// down to just that. A root process keeps its permitted set: exec gives it
// the bounding set anyway.
static int
SetCapabilities(const Attributes &attributes)
{
    CapHeader header = {kCapVersion3, 0};
    std::array<CapData, 2> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0)
        return -1;
    std::array<CapData, 2> wanted = data;
    for (size_t i = 0; i < data.size(); i++) {
        auto word = [&](uint64_t bits) { return static_cast<uint32_t>(bits >> (32 * i)); };
        uint32_t held = data[i].inheritable | data[i].permitted;
        wanted[i].inheritable = word(attributes.cap_inheritable) & held &
                                (data[i].inheritable | word(attributes.cap_bounding));
        if (geteuid() != 0)
            wanted[i].permitted = data[i].permitted & word(attributes.cap_ambient);
        wanted[i].effective = data[i].effective & wanted[i].permitted;
    }
    if (std::memcmp(wanted.data(), data.data(), sizeof data) == 0)
        return 0;
    return syscall(SYS_capset, &header, wanted.data()) == 0 ? 0 : -1;
}

int
ApplyAttributes(const Attributes &attributes, const char **step)
{
    *step = "";
    if (SetCapabilities(attributes) != 0)
        return StepFailed(step, "capabilities");
    for (int cap = 0; cap <= attributes.last_cap; cap++)
        if ((attributes.cap_ambient >> cap & 1) != 0 &&
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return StepFailed(step, "ambient capabilities");
    if (attributes.cap_ambient != 0 && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        return StepFailed(step, "keepcaps");
    return 0;
}

int
ApplyDescriptorLimit(const Attributes &attributes, const char **step)
{
    *step = "";
    if (setrlimit(RLIMIT_NOFILE, &attributes.limits[RLIMIT_NOFILE]) != 0)
        return StepFailed(step, "rlimit");
    return 0;
}
