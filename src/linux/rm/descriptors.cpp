// What a forked copy of the tool keeps open.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform.h"

void
CloseAllBut(std::vector<int> keep)
{
    // Sorted, the gaps close in one pass: keeping 5 and 8 closes 3-4, 6-7, then 9 upwards.
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        // Skips negative numbers, the standard streams and duplicates.
        if (fd < 3 || static_cast<unsigned>(fd) < from)
            continue;
        if (static_cast<unsigned>(fd) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0u);
}

void
DetachStandardStreams()
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; fd++)
        if (null < 0 || dup2(null, fd) < 0)
            close(fd);
    // At 2 or below, null is itself a standard stream and must stay open.
    if (null > 2)
        close(null);
}
