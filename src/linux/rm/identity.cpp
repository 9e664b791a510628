// Whether the caller can take a recorded process's identity, and whether
// that identity could do again what the process did: decided before
// anything is touched.
#include "identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "attributes.h"
#include "listeners.h"
#include "proc.h"
#include "recipe.h"

// The caller's effective capabilities do not change during a run.
static uint64_t
CallerCapabilities()
{
    // CapEff alone is wanted: it counts wherever the other fields stand.
    static const uint64_t bits = [] {
        std::string status;
        StatusFacts facts;
        if (ReadFile("/proc/self/status", &status))
            ParseStatusFacts(status, &facts);
        return facts.cap_effective;
    }();
    return bits;
}

// The relaunch changes identity when the caller is root by either id; it
// needs both capabilities for that, also to set the very groups it has.
static bool
ChangesIdentity()
{
    return getuid() == 0 || geteuid() == 0;
}

// A caller whose real and effective ids differ (a set-user-ID start) is
// refused: its real user did not have the rights the relaunch would use.
bool
CanTakeIdentity(const Recipe &recipe)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != euid || rgid != egid)
        return false;
    const int cap_setgid = 6, cap_setuid = 7;
    if (ChangesIdentity())
        return (CallerCapabilities() >> cap_setuid & 1) != 0 &&
               (CallerCapabilities() >> cap_setgid & 1) != 0;
    if (ruid != recipe.uid || rgid != recipe.gid)
        return false;
    std::vector<gid_t> ours(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    if (getgroups(static_cast<int>(ours.size()), ours.data()) != static_cast<int>(ours.size()))
        return false;
    std::vector<gid_t> theirs = recipe.groups;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    return ours == theirs;
}

// The lowest port anyone may bind; below it only CAP_NET_BIND_SERVICE.
static int
UnprivilegedPortStart()
{
    std::string text;
    if (!ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", &text))
        return 1024; // the kernel's own default, and all there was before 4.11
    return std::atoi(text.c_str());
}

// The file's own capabilities (security.capability, as capabilities(7)
// lays it out) put CAP_NET_BIND_SERVICE in the permitted set at exec. A
// version 3 entry counts only for the root of the caller's namespace.
static bool
FileGrants(int exe_fd, int cap, uint64_t inheritable)
{
    std::string link = "/proc/self/fd/" + std::to_string(exe_fd);
    unsigned char data[24] = {};
    ssize_t size = getxattr(link.c_str(), "security.capability", data, sizeof data);
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
               static_cast<uint32_t>(data[at + 2]) << 16 |
               static_cast<uint32_t>(data[at + 3]) << 24;
    };
    if (size < 12)
        return false;
    uint32_t version = word(0) & 0xff000000u;
    if (version == 0x03000000u && (size < 24 || word(20) != 0))
        return false;
    if (version != 0x01000000u && version != 0x02000000u && version != 0x03000000u)
        return false;
    uint32_t bit = 1u << cap;
    return (word(4) & bit) != 0 || (word(8) & bit & static_cast<uint32_t>(inheritable)) != 0;
}

// What the relaunch holds after its exec: as root, the bounding set; as
// anyone else, its ambient set, or what a set-user-ID-root or capable file
// grants where no_new_privs does not stop that.
static bool
KeepsCapability(const Recipe &recipe, int cap)
{
    uint64_t bit = uint64_t{1} << cap;
    if ((recipe.attributes.cap_bounding & bit) == 0)
        return false;
    if (recipe.uid == 0 || (recipe.attributes.cap_ambient & bit) != 0)
        return true;
    struct stat file;
    if (recipe.attributes.no_new_privs || recipe.exe_fd < 0 || fstat(recipe.exe_fd, &file) != 0)
        return false;
    if ((file.st_mode & S_ISUID) != 0 && file.st_uid == 0)
        return true;
    return FileGrants(recipe.exe_fd, cap, recipe.attributes.cap_inheritable);
}

std::string
UserName(uid_t uid)
{
    struct passwd *entry = getpwuid(uid);
    std::string id = "uid " + std::to_string(uid);
    return entry != nullptr ? id + " (" + entry->pw_name + ")" : id;
}

std::string
PortsItCannotBind(const Recipe &recipe)
{
    const int cap_net_bind_service = 10;
    std::vector<Listener> privileged;
    for (const Listener &listener : recipe.listeners)
        if (listener.kind == SocketKind::Tcp || listener.kind == SocketKind::Udp)
            privileged.push_back(listener);
    // Most processes listen on no port: the sysctl is read only for those that do.
    int start = privileged.empty() ? 0 : UnprivilegedPortStart();
    privileged.erase(std::remove_if(privileged.begin(), privileged.end(),
                                    [&](const Listener &one) { return one.port >= start; }),
                     privileged.end());
    if (privileged.empty() || KeepsCapability(recipe, cap_net_bind_service))
        return "";
    return "it listens on " + DescribeAddresses(privileged) + ", below port " +
           std::to_string(start) + ", which " + UserName(recipe.uid) +
           " could not bind again without CAP_NET_BIND_SERVICE";
}
