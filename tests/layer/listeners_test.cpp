// Listening sockets: real sockets of every kind opened by the test process
// in its network namespace, found again by a sock_diag dump matched against
// its own fd folder; and the rules for stable addresses, on tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "listeners.h"
#include "proc.h"
#include "temp_dir.h"

namespace {

// A descriptor closed with the test.
class Fd {
public:
    // Takes ownership of the descriptor. A failed open's -1 can be handed straight in: it means
    // nothing is held, and the destructor then skips close.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Two objects holding one number would close it twice, and the second close could hit a
    // descriptor opened in between under the same number.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Gives the key that ties a descriptor to its entry in the dump: for a socket, fstat reports the
// inode number that sock_diag and the /proc fd links also use. Returns 0 when fstat fails, as it
// does for fd -1.
ino_t
InodeOf(int fd)
{
    struct stat info = {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Reads back the port the kernel picked at bind, in host byte order, since InetSocket never asks
// for a particular one. Returns 0 on failure, which no bound internet socket has as its port.
uint16_t
PortOf(int fd)
{
    // sockaddr_storage is large enough for either family, so the family can be looked at after the
    // call to decide which layout to read.
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// A socket bound to the loopback address on a port the kernel chooses.
int
InetSocket(int family, int type)
{
    // SOCK_CLOEXEC is a flag or-ed into the type, so the descriptor is never open without it, not
    // even between two calls.
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Zeroed, and the port is left that way in both branches: binding to port 0 is what makes the
    // kernel choose a free one.
    sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to a port on the IPv4 loopback address. The address is built as a sockaddr_in whatever
// family says, so family has to be AF_INET. On a datagram socket this sends nothing and just fixes
// the peer.
bool
ConnectTo(int fd, int family, uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = static_cast<sa_family_t>(family);
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// A Unix socket bound to a path, to '@' and an abstract name, or with
// name "" to the name the kernel chooses (autobind).
int
UnixSocket(int type, const std::string &name)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // With the length covering the family field alone, bind on Linux autobinds: the kernel picks
    // an abstract name of five hex digits. A name given below replaces this length.
    socklen_t length = sizeof(sa_family_t);
    if (!name.empty()) {
        // There is no bounds check, so name has to fit in sun_path, with room left for the closing
        // NUL if it is a path.
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        // An abstract name is delimited by length, not by a NUL, so a trailing zero would become
        // part of it. With sun_path at offset 2, "@ab" gives 2 + 3 + 0 = 5, its '@' already turned
        // into the leading NUL, while the path "/a" gives 2 + 2 + 1 = 5 including its terminator.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                        (name[0] == '@' ? 0 : 1));
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Wraps a socket-making call: a -1 passes through untouched, and when listen fails the descriptor
// is closed here, so the caller owns either a listening socket or nothing.
int
Listening(int fd)
{
    if (fd >= 0 && listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Listener
Inet(SocketKind kind, const char *address, uint16_t port)
{
    Listener listener;
    listener.kind = kind;
    listener.family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
    inet_pton(listener.family, address, listener.address);
    listener.port = port;
    return listener;
}

// Builds an expected Unix listener. An abstract name is written with a leading '@', as in
// UnixSocket, and "" stands for a socket without a name.
Listener
Unix(SocketKind kind, const std::string &name)
{
    Listener listener;
    listener.kind = kind;
    listener.family = AF_UNIX;
    listener.name = name;
    return listener;
}

// Used for failure messages. The switch has no default; the "?" is reached by a value outside the
// four enumerators.
const char *
KindName(SocketKind kind)
{
    switch (kind) {
    case SocketKind::Tcp:
        return "tcp";
    case SocketKind::Udp:
        return "udp";
    case SocketKind::UnixStream:
        return "unix stream";
    case SocketKind::UnixSeqpacket:
        return "unix seqpacket";
    }
    return "?";
}

// What the test process holds of the dump now.
std::vector<Listener>
HeldBySelf()
{
    std::vector<Listener> dump;
    EXPECT_TRUE(DumpListeners(&dump)) << std::strerror(errno);
    // SocketInodes takes an open process folder rather than a PID. This descriptor is itself open
    // during the scan, but it is a directory and so adds no socket.
    int self = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<ino_t> inodes;
    EXPECT_TRUE(SocketInodes(self, &inodes)) << std::strerror(errno);
    close(self);
    return HeldBy(dump, inodes);
}

// The result points into listeners, so it is valid only while that vector lives unchanged. nullptr
// means no entry has the inode.
const Listener *
WithInode(const std::vector<Listener> &listeners, ino_t inode)
{
    for (const Listener &listener : listeners)
        if (listener.inode == inode)
            return &listener;
    return nullptr;
}

TEST(Listeners, DumpFindsWhatTheProcessListensOn)
{
    TempDir dir("/tmp/cyclewright-listeners");
    ASSERT_FALSE(dir.path.empty()) << std::strerror(errno);
    // The part of the path after its last dash. Abstract names live in the network namespace and
    // not in the temporary folder, so they need something unique in the name itself to keep two
    // runs apart.
    const std::string unique = dir.path.substr(dir.path.rfind('-') + 1);
    // Listeners the process held before the test opened its own, inherited ones for instance. The
    // last check subtracts them.
    std::set<ino_t> before;
    for (const Listener &listener : HeldBySelf())
        before.insert(listener.inode);

    Fd tcp4(Listening(InetSocket(AF_INET, SOCK_STREAM)));
    Fd tcp6(Listening(InetSocket(AF_INET6, SOCK_STREAM)));
    // No Listening call here: UDP has no listen state, and a socket that is bound but not
    // connected is what the dump should report.
    Fd udp4(InetSocket(AF_INET, SOCK_DGRAM));
    const std::string stream_path = dir.path + "/stream.sock";
    Fd stream(Listening(UnixSocket(SOCK_STREAM, stream_path)));
    const std::string seqpacket_path = dir.path + "/seqpacket.sock";
    Fd seqpacket(Listening(UnixSocket(SOCK_SEQPACKET, seqpacket_path)));
    const std::string abstract_name = "@cyclewright-listeners-" + unique;
    Fd abstract(Listening(UnixSocket(SOCK_STREAM, abstract_name)));
    ASSERT_GE(tcp4.get(), 0) << std::strerror(errno);
    ASSERT_GE(udp4.get(), 0) << std::strerror(errno);
    ASSERT_GE(stream.get(), 0) << std::strerror(errno);
    ASSERT_GE(seqpacket.get(), 0) << std::strerror(errno);
    ASSERT_GE(abstract.get(), 0) << std::strerror(errno);

    struct Case {
        const char *what;
        int fd;
        Listener expected;
    };
    std::vector<Case> cases = {
        {"tcp v4", tcp4.get(), Inet(SocketKind::Tcp, "127.0.0.1", PortOf(tcp4.get()))},
        {"udp v4", udp4.get(), Inet(SocketKind::Udp, "127.0.0.1", PortOf(udp4.get()))},
        {"unix stream", stream.get(), Unix(SocketKind::UnixStream, stream_path)},
        {"unix seqpacket", seqpacket.get(), Unix(SocketKind::UnixSeqpacket, seqpacket_path)},
        {"abstract", abstract.get(), Unix(SocketKind::UnixStream, abstract_name)},
    };
    // IPv6 may be missing on the machine, so a failed tcp6 drops its case instead of failing the
    // test, which is why the assertions above leave it out.
    if (tcp6.get() >= 0)
        cases.push_back({"tcp v6", tcp6.get(), Inet(SocketKind::Tcp, "::1", PortOf(tcp6.get()))});
    else
        std::printf("no IPv6 loopback here (%s): the v6 case is left out\n", std::strerror(errno));

    // Sockets that do not listen, and one that does on a name the kernel chose.
    Fd client(InetSocket(AF_INET, SOCK_STREAM));
    // The kernel completes the handshake into the listen backlog, so one thread can connect first
    // and accept afterwards without blocking.
    ASSERT_TRUE(ConnectTo(client.get(), AF_INET, PortOf(tcp4.get()))) << std::strerror(errno);
    Fd accepted(accept4(tcp4.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Fd connected_udp(InetSocket(AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(ConnectTo(connected_udp.get(), AF_INET, PortOf(udp4.get())))
        << std::strerror(errno);
    Fd dgram(UnixSocket(SOCK_DGRAM, dir.path + "/dgram.sock"));
    Fd bound_tcp(InetSocket(AF_INET, SOCK_STREAM));
    Fd autobound(Listening(UnixSocket(SOCK_STREAM, "")));
    ASSERT_GE(accepted.get(), 0) << std::strerror(errno);
    ASSERT_GE(dgram.get(), 0) << std::strerror(errno);
    ASSERT_GE(bound_tcp.get(), 0) << std::strerror(errno);
    ASSERT_GE(autobound.get(), 0) << std::strerror(errno);

    // The full dump, not narrowed to this process. The sockets that do not listen are looked up
    // here, so their absence cannot be put down to the matching in HeldBy.
    std::vector<Listener> dump;
    ASSERT_TRUE(DumpListeners(&dump)) << std::strerror(errno);
    const std::vector<Listener> held = HeldBySelf();
    std::set<ino_t> wanted;
    for (const Case &c : cases) {
        wanted.insert(InodeOf(c.fd));
        const Listener *found = WithInode(held, InodeOf(c.fd));
        ASSERT_NE(found, nullptr) << c.what << " " << DescribeAddress(c.expected);
        EXPECT_EQ(found->kind, c.expected.kind) << c.what << ": " << KindName(found->kind);
        EXPECT_EQ(found->family, c.expected.family) << c.what;
        // Compares the whole array, so for IPv4 the bytes after the first four have to agree too.
        EXPECT_EQ(std::memcmp(found->address, c.expected.address, sizeof found->address), 0)
            << c.what << ": " << DescribeAddress(*found);
        EXPECT_EQ(found->port, c.expected.port) << c.what;
        EXPECT_EQ(found->name, c.expected.name) << c.what;
        EXPECT_TRUE(SameAddress(*found, c.expected)) << c.what;
        EXPECT_EQ(DescribeAddress(*found), DescribeAddress(c.expected)) << c.what;
    }

    const struct {
        const char *what;
        int fd;
    } not_listening[] = {
        {"connected tcp", client.get()},        {"accepted tcp", accepted.get()},
        {"connected udp", connected_udp.get()}, {"unix dgram", dgram.get()},
        {"bound tcp", bound_tcp.get()},
    };
    for (const auto &c : not_listening)
        EXPECT_EQ(WithInode(dump, InodeOf(c.fd)), nullptr) << c.what << " is in the dump";

    const Listener *chosen = WithInode(held, InodeOf(autobound.get()));
    ASSERT_NE(chosen, nullptr) << "the autobound listener is not in the dump";
    wanted.insert(chosen->inode);
    EXPECT_EQ(chosen->kind, SocketKind::UnixStream);
    // '@' and the five hex digits of an autobind name, six characters in all. The digits are
    // checked from index 1 on.
    ASSERT_EQ(chosen->name.size(), 6u) << chosen->name;
    EXPECT_EQ(chosen->name[0], '@');
    EXPECT_EQ(chosen->name.find_first_not_of("0123456789abcdef", 1), std::string::npos)
        << chosen->name;
    EXPECT_FALSE(IsStable(*chosen, getpid(), {}, EphemeralPorts())) << chosen->name;

    // Exactly those: nothing else the process holds is new since it began.
    std::set<ino_t> found;
    // Comparing sets catches both directions: a wanted listener that is missing, and an extra one
    // such as the accepted or the connected socket.
    for (const Listener &listener : held)
        if (before.count(listener.inode) == 0)
            found.insert(listener.inode);
    EXPECT_EQ(found, wanted);
}

TEST(Listeners, SocketInodesOfProcessAndThread)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd first(pair[0]), second(pair[1]);
    // The duplicate gives one socket two entries in the fd folder, which the duplicate check below
    // relies on. It is opened before either scan, so both scans see the same descriptors.
    Fd copy(fcntl(first.get(), F_DUPFD_CLOEXEC, 0));
    Fd self(open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A thread's folder under task has an fd folder of its own. Threads share the process's
    // descriptor table, so both scans have to give the same list.
    const std::string task = "/proc/self/task/" + std::to_string(gettid());
    Fd thread(open(task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(thread.get(), 0) << std::strerror(errno);

    std::vector<ino_t> of_process, of_thread;
    ASSERT_TRUE(SocketInodes(self.get(), &of_process)) << std::strerror(errno);
    ASSERT_TRUE(SocketInodes(thread.get(), &of_thread)) << std::strerror(errno);
    EXPECT_EQ(of_process, of_thread);
    EXPECT_TRUE(std::is_sorted(of_process.begin(), of_process.end()));
    EXPECT_EQ(std::adjacent_find(of_process.begin(), of_process.end()), of_process.end())
        << "a socket held twice is there once";
    for (int fd : {first.get(), second.get()})
        EXPECT_TRUE(std::binary_search(of_process.begin(), of_process.end(), InodeOf(fd)));

    TempDir dir("/tmp/cyclewright-listeners");
    Fd no_fd_folder(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Filled beforehand to show that a failed call empties the output rather than leaving old
    // inodes in it. The temporary folder has no fd entry, hence ENOENT.
    std::vector<ino_t> none = {1};
    EXPECT_FALSE(SocketInodes(no_fd_folder.get(), &none));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(none.empty());
}

TEST(Listeners, HeldByKeepsTheDumpsOrder)
{
    std::vector<Listener> dump = {Unix(SocketKind::UnixStream, "/a"),
                                  Unix(SocketKind::UnixStream, "/b"),
                                  Unix(SocketKind::UnixStream, "/c")};
    // The dump's inodes run 30, 10, 20, while the list passed to HeldBy is ascending, as
    // SocketInodes returns it. The result must be /a then /c: sorting by inode would swap them.
    // Inode 5 matches nothing and is ignored.
    dump[0].inode = 30;
    dump[1].inode = 10;
    dump[2].inode = 20;
    std::vector<Listener> held = HeldBy(dump, {5, 20, 30});
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].name, "/a");
    EXPECT_EQ(held[1].name, "/c");
    EXPECT_TRUE(HeldBy(dump, {}).empty());
}

TEST(Listeners, EphemeralPortsAsTheKernelHasThem)
{
    PortRange range = EphemeralPorts();
    std::string text;
    ASSERT_TRUE(ReadFile("/proc/sys/net/ipv4/ip_local_port_range", &text));
    unsigned low = 0, high = 0;
    // The kernel separates the two numbers with a tab; the space in the format matches any
    // whitespace.
    ASSERT_EQ(std::sscanf(text.c_str(), "%u %u", &low, &high), 2) << text;
    EXPECT_EQ(range.low, low);
    EXPECT_EQ(range.high, high);
}

TEST(ListenersStable, PortsAndNames)
{
    const PortRange range = EphemeralPorts();
    ASSERT_TRUE(range.low > 1 || range.high < 65535) << "no port outside the range";
    // The ports follow the machine's own range. With 32768 to 60999, outside is 32767 and inside
    // is 32768 + 28231 / 2 = 46883. A range starting at 1 has no usable port below it, so the one
    // above its end is taken.
    const uint16_t outside = static_cast<uint16_t>(range.low > 1 ? range.low - 1 : range.high + 1);
    const uint16_t inside = static_cast<uint16_t>(range.low + (range.high - range.low) / 2);
    const std::string in = std::to_string(inside);
    // Names count as unstable when they hold this number as a whole: "agent.1234" and
    // "/run/1234/s" do, while "agent.12345" has a longer number and stays stable.
    const pid_t pid = 1234;
    using Args = std::vector<std::string>;
    // A port inside the range is stable only if argv names it as a complete number. With 46883,
    // "--port=46883" and "-p46883" count, but "146883", "468830" and "046883" do not. In
    // "--ports=146883,46883" the first hit is rejected for the digit before it, and the search has
    // to go on to the second. Unix names of '@' and exactly five hex digits are taken as
    // autobound; four or six digits are not.
    struct Case {
        const char *what;
        Listener listener;
        Args argv;
        bool stable;
    } cases[] = {
        {"below the range", Inet(SocketKind::Tcp, "0.0.0.0", outside), {}, true},
        {"udp below the range", Inet(SocketKind::Udp, "0.0.0.0", outside), {}, true},
        {"in the range", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"server"}, false},
        {"udp in the range", Inet(SocketKind::Udp, "::", inside), {}, false},
        {"argument", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"server", in}, true},
        {"--port=", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"s", "--port=" + in}, true},
        {"host:port", Inet(SocketKind::Udp, "127.0.0.1", inside), {"s", "127.0.0.1:" + in}, true},
        {"-p", Inet(SocketKind::Tcp, "::", inside), {"s", "-p" + in}, true},
        {"digit before", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"s", "1" + in}, false},
        {"digit after", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"s", in + "0"}, false},
        {"leading zero", Inet(SocketKind::Tcp, "0.0.0.0", inside), {"s", "--port=0" + in}, false},
        {"later in the argument",
         Inet(SocketKind::Tcp, "0.0.0.0", inside),
         {"s", "--ports=1" + in + "," + in},
         true},
        {"path", Unix(SocketKind::UnixStream, "/run/app/app.sock"), {}, true},
        {"path with the pid", Unix(SocketKind::UnixStream, "/tmp/ssh-XXXX/agent.1234"), {}, false},
        {"pid as a folder", Unix(SocketKind::UnixSeqpacket, "/run/1234/s"), {}, false},
        {"longer number", Unix(SocketKind::UnixStream, "/tmp/agent.12345"), {}, true},
        {"abstract", Unix(SocketKind::UnixStream, "@app-control"), {}, true},
        {"abstract with the pid", Unix(SocketKind::UnixStream, "@app-1234"), {}, false},
        {"autobind", Unix(SocketKind::UnixStream, "@0a1f3"), {}, false},
        {"autobind digits", Unix(SocketKind::UnixSeqpacket, "@00012"), {}, false},
        {"six hex digits", Unix(SocketKind::UnixStream, "@0a1f30"), {}, true},
        {"four hex digits", Unix(SocketKind::UnixStream, "@0a1f"), {}, true},
        {"unnamed", Unix(SocketKind::UnixStream, ""), {}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsStable(c.listener, pid, c.argv, range), c.stable)
            << c.what << ": " << DescribeAddress(c.listener) << ", range " << range.low << "-"
            << range.high;

    // The example port 8080, in a range given here that holds it.
    Listener web = Inet(SocketKind::Tcp, "0.0.0.0", 8080);
    // 8080 lies below 32768, so it is stable with no arguments at all. In 8000 to 9000 it needs
    // one: "18080" fails because of the leading 1, while the letter in "-p8080" is no digit and so
    // ends the number.
    EXPECT_TRUE(IsStable(web, pid, {}, PortRange{32768, 60999}));
    EXPECT_FALSE(IsStable(web, pid, {"s", "18080"}, PortRange{8000, 9000}));
    EXPECT_TRUE(IsStable(web, pid, {"s", "-p8080"}, PortRange{8000, 9000}));
}

TEST(Listeners, SameAddress)
{
    Listener web = Inet(SocketKind::Tcp, "127.0.0.1", 8080);
    Listener again = web;
    again.inode = 99;
    EXPECT_TRUE(SameAddress(web, again)) << "the inode is not part of the address";
    EXPECT_FALSE(SameAddress(web, Inet(SocketKind::Tcp, "127.0.0.1", 8081)));
    EXPECT_FALSE(SameAddress(web, Inet(SocketKind::Tcp, "0.0.0.0", 8080)));
    EXPECT_FALSE(SameAddress(web, Inet(SocketKind::Udp, "127.0.0.1", 8080)));
    EXPECT_FALSE(SameAddress(Inet(SocketKind::Tcp, "0.0.0.0", 80), Inet(SocketKind::Tcp, "::", 80)))
        << "v4 and v6 are two sockets";
    EXPECT_TRUE(SameAddress(Inet(SocketKind::Tcp, "::1", 80), Inet(SocketKind::Tcp, "::1", 80)));
    EXPECT_FALSE(SameAddress(Inet(SocketKind::Tcp, "::1", 80), Inet(SocketKind::Tcp, "::2", 80)));

    Listener path = Unix(SocketKind::UnixStream, "/run/x.sock");
    Listener moved = path;
    moved.inode = 7;
    EXPECT_TRUE(SameAddress(path, moved));
    EXPECT_FALSE(SameAddress(path, Unix(SocketKind::UnixStream, "/run/y.sock")));
    EXPECT_FALSE(SameAddress(path, Unix(SocketKind::UnixSeqpacket, "/run/x.sock")))
        << "a stream client cannot connect to a seqpacket socket";
    // The '@' is significant: one is an abstract name, the other a relative path.
    EXPECT_FALSE(
        SameAddress(Unix(SocketKind::UnixStream, "@x"), Unix(SocketKind::UnixStream, "x")));
    EXPECT_FALSE(SameAddress(web, Unix(SocketKind::UnixStream, "")));
}

TEST(Listeners, DescribeAddress)
{
    // IPv6 addresses go in brackets because the port would otherwise read as one more group:
    // fe80::1:2 with port 65535 would become fe80::1:2:65535. UDP is marked with a suffix and TCP
    // is not, and the two Unix kinds print the bare name, so the text alone does not tell stream
    // from seqpacket.
    const struct {
        Listener listener;
        const char *text;
    } cases[] = {
        {Inet(SocketKind::Tcp, "127.0.0.1", 8080), "127.0.0.1:8080"},
        {Inet(SocketKind::Tcp, "::1", 8080), "[::1]:8080"},
        {Inet(SocketKind::Udp, "0.0.0.0", 53), "0.0.0.0:53 (udp)"},
        {Inet(SocketKind::Udp, "::", 53), "[::]:53 (udp)"},
        {Inet(SocketKind::Tcp, "::ffff:10.0.0.1", 443), "[::ffff:10.0.0.1]:443"},
        {Inet(SocketKind::Tcp, "fe80::1:2", 65535), "[fe80::1:2]:65535"},
        {Unix(SocketKind::UnixStream, "/run/x.sock"), "/run/x.sock"},
        {Unix(SocketKind::UnixSeqpacket, "/run/y.sock"), "/run/y.sock"},
        {Unix(SocketKind::UnixStream, "@name"), "@name"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DescribeAddress(c.listener), c.text);
}

} // namespace
