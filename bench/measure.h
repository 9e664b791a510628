// What every benchmark here measures with: the monotonic clock, the median
// of its rounds, and a loopback port that nothing listens on.
#ifndef CYCLEWRIGHT_BENCH_MEASURE_H
#define CYCLEWRIGHT_BENCH_MEASURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

inline double
NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double
Median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

inline struct sockaddr_in
Loopback(int port)
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The first port in [from, to) that nothing is bound to on loopback; 0 for
// none.
inline int
FreeLoopbackPort(int from, int to)
{
    for (int port = from; port < to; port++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = Loopback(port);
        bool free_port =
            fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        if (free_port)
            return port;
    }
    return 0;
}

#endif
