// Listening sockets: what a process listened on before it stopped, read
// from a sock_diag dump matched against the socket inodes in its fd
// folder, and whether those addresses are listened on again.
#ifndef CYCLEWRIGHT_LINUX_RM_LISTENERS_H
#define CYCLEWRIGHT_LINUX_RM_LISTENERS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class SocketKind : uint8_t { Tcp, Udp, UnixStream, UnixSeqpacket };

// One listening socket: a TCP socket in LISTEN, a UDP socket bound and not
// connected, or a Unix stream or seqpacket socket in LISTEN with a name.
struct Listener {
    SocketKind kind = SocketKind::Tcp;
    int family = 0;                 // AF_INET, AF_INET6 or AF_UNIX
    unsigned char address[16] = {}; // AF_INET in the first 4 bytes, network order
    uint16_t port = 0;              // host order
    std::string name;               // AF_UNIX: the path, or '@' and the abstract name
    ino_t inode = 0;
};

// Every listening socket of the caller's network namespace, one dump per
// kind. False with errno when the kernel refused a dump.
bool DumpListeners(std::vector<Listener> *listeners);
// The same, only of the kinds and families among like: the cheaper poll
// while a relaunch is awaited.
bool DumpListenersLike(const std::vector<Listener> &like, std::vector<Listener> *listeners);
// A socket that listens (SO_ACCEPTCONN), or a UDP socket bound to a port
// and not connected.
bool IsListeningSocket(int fd);
// The inodes of the sockets a process holds ("socket:[N]" in its fd
// folder), sorted. False with errno when the folder cannot be read.
bool SocketInodes(int proc_dir, std::vector<ino_t> *inodes);
// The listeners among dump whose inode is in inodes (sorted).
std::vector<Listener> HeldBy(const std::vector<Listener> &dump, const std::vector<ino_t> &inodes);
// The kernel's ephemeral port range, net.ipv4.ip_local_port_range.
struct PortRange {
    uint16_t low = 32768;
    uint16_t high = 60999;
};
PortRange EphemeralPorts();
// An address a restarted program binds again: a port outside the
// ephemeral range, or in it when argv names that port; a Unix path that
// does not hold pid; an abstract name without it that the kernel did not
// choose (autobind).
bool IsStable(const Listener &listener, pid_t pid, const std::vector<std::string> &argv,
              const PortRange &range);
// The same kind, family, address and port, or the same Unix name.
bool SameAddress(const Listener &a, const Listener &b);
// The stable addresses the found processes listen on, as dump shows them,
// added to listeners; a worker's (its parent was found too) are its
// master's, which opened them, and are passed over.
void RecordStableListeners(const std::vector<pid_t> &found, const std::vector<Listener> &dump,
                           const PortRange &range, std::vector<Listener> *listeners);
// Every address is listened on again by one of the processes, which are
// read only once each address is bound; with same_socket_counts, also on the
// very socket it had. *missing: the indices of those that are not.
bool ListeningAgain(const std::vector<Listener> &listeners,
                    const std::function<std::vector<pid_t>()> &processes, bool same_socket_counts,
                    std::vector<size_t> *missing);
// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:53 (udp)", "/run/x.sock", "@name".
std::string DescribeAddress(const Listener &listener);
// Those of listeners at the indices (all of them without), joined by ", ".
std::string DescribeAddresses(const std::vector<Listener> &listeners,
                              const std::vector<size_t> *indices = nullptr);

#endif
