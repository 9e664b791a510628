// Prints the PIDs of the processes that use FILE, one a line: what fuser
// answers, found the way the Restart Manager finds them. The benchmark
// times it against fuser.
#include <cstdio>

#include "find.h"

int
main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: find_users FILE\n");
        return 2;
    }
    RmTargets targets;
    targets.files = {argv[1]};
    for (const Found &found : FindAffected(targets))
        std::printf("%d\n", static_cast<int>(found.pid));
    return 0;
}
