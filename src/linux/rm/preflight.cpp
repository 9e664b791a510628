// Whether a recorded process can be started again exactly, decided before
// anything is touched.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "proc.h"
#include "rm_layer.h"

bool
ExecutableTrusted(const Recipe &)
{
    return true;
}

// Effective capabilities are the low and high words of CapEff.
static bool
CallerHasCapability(int capability)
{
    std::string status;
    if (!ReadFile("/proc/self/status", &status))
        return false;
    size_t at = status.find("\nCapEff:\t");
    if (at == std::string::npos)
        return false;
    uint64_t bits = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return (bits >> capability) & 1;
}

bool
CanTakeIdentity(const Recipe &recipe)
{
    const int cap_setgid = 6, cap_setuid = 7;
    if (CallerHasCapability(cap_setuid) && CallerHasCapability(cap_setgid))
        return true;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != recipe.uid || euid != recipe.uid || rgid != recipe.gid || egid != recipe.gid)
        return false;
    std::vector<gid_t> ours(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    if (getgroups(static_cast<int>(ours.size()), ours.data()) != static_cast<int>(ours.size()))
        return false;
    std::vector<gid_t> theirs = recipe.groups;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    return ours == theirs;
}

int
PreflightAsUser(const Recipe &, const char **step)
{
    *step = "";
    return 0;
}
