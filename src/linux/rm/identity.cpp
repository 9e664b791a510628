// Whether the caller can take a recorded process's identity: decided
// before anything is touched, from the caller's own facts read once.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "attributes.h"
#include "proc.h"
#include "rm_layer.h"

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
