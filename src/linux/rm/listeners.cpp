// Listening sockets: sock_diag dumps (NETLINK_SOCK_DIAG, as ss reads them)
// matched against the "socket:[N]" links of a process's fd folder, and the
// rule for which of their addresses a restarted program binds again.
#include "listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "platform.h"
#include "proc.h"

namespace {

// The socket states as sock_diag's bitmasks count them (TCP_LISTEN, TCP_CLOSE).
const unsigned listen_states = 1u << TCP_LISTEN;
// TCP_CLOSE is 7, so the mask is 128. The kernel keeps an unconnected UDP socket in this state,
// and connect() moves it to TCP_ESTABLISHED, which the mask leaves out.
const unsigned bound_states = 1u << TCP_CLOSE;
// A dump's part is at most 32 KiB less overhead (netlink_recvmsg caps it).
const size_t receive_size = 32768;
// Bounds each receive, not the dump as a whole: a reply in many parts may take longer in all.
const time_t receive_timeout_seconds = 2;

// Any family but AF_INET counts as 16 bytes, so callers must sort out the Unix kinds before they
// ask.
size_t
AddressLength(int family)
{
    return family == AF_INET ? 4 : 16;
}

bool
IsUnix(SocketKind kind)
{
    return kind == SocketKind::UnixStream || kind == SocketKind::UnixSeqpacket;
}

// One netlink socket for the dumps of a call, closed with it.
class DiagSocket {
public:
    // A failed socket() leaves fd_ at -1 with errno set; the constructor reports nothing, so the
    // user checks fd() before the first dump.
    DiagSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    DiagSocket(const DiagSocket &) = delete;
    DiagSocket &operator=(const DiagSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Called for each message of a dump that is not its end.
using OnMessage = void (*)(const nlmsghdr *message, std::vector<Listener> *listeners);

// Without a limit, a reply that never comes would block the dump for good.
bool
SetReceiveTimeout(int fd)
{
    struct timeval limit = {receive_timeout_seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

bool
SendRequest(int fd, const void *request, size_t size)
{
    // The zeroed nl_pid is the address of the kernel itself.
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = RetryOnEintr([&] {
        return sendto(fd, request, size, 0, reinterpret_cast<const sockaddr *>(&kernel),
                      sizeof kernel);
    });
    if (sent < 0)
        return false;
    // A short send sets no errno, so one is chosen here: callers of a failed dump find the reason
    // in errno.
    if (static_cast<size_t>(sent) != size) {
        errno = EIO;
        return false;
    }
    return true;
}

// One datagram of the reply; a receive that timed out reads as ETIMEDOUT.
ssize_t
ReceivePart(int fd, char *buffer, size_t size)
{
    // With MSG_TRUNC, recv returns the datagram's full length even when the buffer is smaller, so
    // a cut-off part shows as got > size and is refused instead of parsed.
    ssize_t got = RetryOnEintr([&] { return recv(fd, buffer, size, MSG_TRUNC); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = ETIMEDOUT;
    // A receive that failed with -1 passes both tests and is returned below with its errno kept.
    if (got == 0 || got > static_cast<ssize_t>(size)) {
        errno = got == 0 ? EIO : EMSGSIZE;
        return -1;
    }
    return got;
}

// The error an NLMSG_ERROR or NLMSG_DONE carries, 0 for none.
int
ReplyError(const nlmsghdr *message)
{
    // Too short to hold a code: an error message is still an error, while an end without a code is
    // a plain end.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
        return message->nlmsg_type == NLMSG_ERROR ? EIO : 0;
    int error = 0;
    std::memcpy(&error, NLMSG_DATA(message), sizeof error);
    // The kernel sends errno values negated: -13 comes back as 13, EACCES.
    return error < 0 ? -error : 0;
}

// Netlink's 4-byte alignment, in size_t: the UAPI macros count in int.
size_t
Align(size_t length)
{
    // Rounds up to the next multiple of four: 17 gives 20, and 16 stays 16.
    return (length + 3) & ~size_t{3};
}

// 1 when the dump is done, 0 when more parts follow, -1 on an error.
int
ReadPart(const char *buffer, size_t length, uint32_t seq, OnMessage on_message,
         std::vector<Listener> *listeners)
{
    // The condition makes sure a whole header lies within the part before its fields are read.
    for (size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
        auto message = reinterpret_cast<const nlmsghdr *>(buffer + at);
        // A length below the header's own size could keep the loop in place, and one beyond the
        // rest of the part would read past it. Either ends this part, and Dump goes on to the
        // next.
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > length - at)
            break;
        // Moved on before the message is looked at, so that the continue below cannot visit it
        // again. Padding may carry it past length, which ends the loop.
        at += Align(message->nlmsg_len);
        if (message->nlmsg_seq != seq)
            continue; // a late part of an earlier dump
        if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) {
            int error = ReplyError(message);
            if (error == 0 && message->nlmsg_type == NLMSG_DONE)
                return 1;
            // An NLMSG_ERROR with code 0 is an acknowledgement. DumpHeader's flags request none,
            // so it counts as a failure here and not as the end of the dump.
            errno = error != 0 ? error : EIO;
            return -1;
        }
        on_message(message, listeners);
    }
    return 0;
}

// Sends the request, then receives parts until ReadPart meets the end or an error. Listeners added
// before a failure stay in the list, so on false it may be incomplete and errno holds the reason.
bool
Dump(int fd, uint32_t seq, const void *request, size_t size, OnMessage on_message,
     std::vector<Listener> *listeners)
{
    if (!SendRequest(fd, request, size))
        return false;
    std::vector<char> buffer(receive_size);
    for (;;) {
        ssize_t got = ReceivePart(fd, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        int state = ReadPart(buffer.data(), static_cast<size_t>(got), seq, on_message, listeners);
        if (state != 0)
            return state > 0;
    }
}

// A TCP socket in LISTEN or a UDP socket in CLOSE (bound, not connected)
// with a port; the dump's filter asked for that state only.
void
AddInet(const nlmsghdr *message, SocketKind kind, int state, std::vector<Listener> *listeners)
{
    // The length must cover the whole struct, or the copy below would read beyond the message.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return;
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(message), sizeof found);
    // Port 0 means no port is bound, so there is no address a restarted program could take up
    // again.
    if (found.idiag_state != state || found.id.idiag_sport == 0)
        return;
    if (found.idiag_family != AF_INET && found.idiag_family != AF_INET6)
        return;
    Listener listener;
    listener.kind = kind;
    listener.family = found.idiag_family;
    // An IPv4 address fills just the first 4 bytes of the field, which is why SameAddress compares
    // by AddressLength too.
    std::memcpy(listener.address, found.id.idiag_src, AddressLength(found.idiag_family));
    // The dump gives the port in network byte order. Port 8080 is the bytes 1F 90, which a
    // little-endian machine would read as 36895 without the conversion.
    listener.port = ntohs(found.id.idiag_sport);
    // The number in the "socket:[N]" links; HeldBy joins the dump to a process by it.
    listener.inode = found.idiag_inode;
    listeners->push_back(listener);
}

// An OnMessage is a bare function pointer and carries no state, so the kind and the expected state
// are fixed in one wrapper per protocol.
void
OnTcpMessage(const nlmsghdr *message, std::vector<Listener> *listeners)
{
    AddInet(message, SocketKind::Tcp, TCP_LISTEN, listeners);
}

void
OnUdpMessage(const nlmsghdr *message, std::vector<Listener> *listeners)
{
    AddInet(message, SocketKind::Udp, TCP_CLOSE, listeners);
}

// The header of a sock_diag dump request of that length.
nlmsghdr
DumpHeader(size_t length, uint32_t seq)
{
    nlmsghdr header = {};
    header.nlmsg_len = static_cast<uint32_t>(length);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket instead of one, in a reply that ends with the
    // NLMSG_DONE that ReadPart looks for.
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = seq;
    return header;
}

bool
DumpInet(int fd, uint32_t seq, int family, int protocol, std::vector<Listener> *listeners)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request = {};
    // The netlink header is 16 bytes, so the body follows without padding, where the kernel
    // expects it, and sizeof request is the message's true length.
    request.header = DumpHeader(sizeof request, seq);
    request.body.sdiag_family = static_cast<uint8_t>(family);
    request.body.sdiag_protocol = static_cast<uint8_t>(protocol);
    // Any protocol but TCP is handled as UDP, here and in the choice of callback below.
    request.body.idiag_states = protocol == IPPROTO_TCP ? listen_states : bound_states;
    OnMessage on_message = protocol == IPPROTO_TCP ? OnTcpMessage : OnUdpMessage;
    return Dump(fd, seq, &request, sizeof request, on_message, listeners);
}

// The name as the kernel stored it: a path up to its NUL, or '@' and the
// bytes of an abstract name, which may hold anything.
std::string
UnixName(const char *bytes, size_t length)
{
    if (length == 0)
        return std::string();
    // The stored bytes "\0foo", length 4, become "@foo". Built by length, so further NULs within
    // the name are kept.
    if (bytes[0] == '\0')
        return '@' + std::string(bytes + 1, length - 1);
    // strnlen stops at the attribute's end if the path comes without a NUL.
    return std::string(bytes, strnlen(bytes, length));
}

std::string
UnixNameAttribute(const nlmsghdr *message)
{
    const char *data = static_cast<const char *>(NLMSG_DATA(message));
    // The payload's length after the netlink header. The caller must have checked that the message
    // holds a unix_diag_msg, or this unsigned subtraction could wrap.
    const size_t end = message->nlmsg_len - Align(sizeof(nlmsghdr));
    const size_t header = Align(sizeof(nlattr));
    // The attributes start behind the fixed struct, each a small header with its data, padded to
    // four bytes.
    for (size_t at = Align(sizeof(unix_diag_msg)); at + header <= end;) {
        nlattr attribute;
        std::memcpy(&attribute, data + at, sizeof attribute);
        // The same guard as in ReadPart: a zero length would not advance, and one past the end
        // would read beyond the message.
        if (attribute.nla_len < header || attribute.nla_len > end - at)
            break;
        // The top two bits of the type are flags and must be masked off before the comparison.
        if ((attribute.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_NAME)
            return UnixName(data + at + header, attribute.nla_len - header);
        at += Align(attribute.nla_len);
    }
    return std::string();
}

void
OnUnixMessage(const nlmsghdr *message, std::vector<Listener> *listeners)
{
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        return;
    unix_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(message), sizeof found);
    // The state is checked again although the request filters by it; the type is checked only
    // here.
    if (found.udiag_state != TCP_LISTEN ||
        (found.udiag_type != SOCK_STREAM && found.udiag_type != SOCK_SEQPACKET))
        return;
    Listener listener;
    listener.kind =
        found.udiag_type == SOCK_STREAM ? SocketKind::UnixStream : SocketKind::UnixSeqpacket;
    listener.family = AF_UNIX;
    listener.name = UnixNameAttribute(message);
    listener.inode = found.udiag_ino;
    // Unix listeners are compared by name alone, so two nameless ones would pass for the same
    // address.
    if (!listener.name.empty())
        listeners->push_back(listener);
}

// One dump for both types: unix_diag has no filter by type.
bool
DumpUnix(int fd, uint32_t seq, std::vector<Listener> *listeners)
{
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request = {};
    request.header = DumpHeader(sizeof request, seq);
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = listen_states;
    // Without this flag the kernel sends no name attribute, and OnUnixMessage would drop every
    // socket as nameless.
    request.body.udiag_show = UDIAG_SHOW_NAME;
    return Dump(fd, seq, &request, sizeof request, OnUnixMessage, listeners);
}

// "socket:[N]" as the fd folder's links read.
bool
ParseSocketLink(const std::string &link, ino_t *inode)
{
    const char prefix[] = "socket:[";
    const size_t prefix_length = sizeof prefix - 1;
    // The shortest link that passes is "socket:[7]": 8 characters of prefix, one digit and the
    // bracket.
    if (link.size() < prefix_length + 2 || link.compare(0, prefix_length, prefix) != 0 ||
        link.back() != ']')
        return false;
    const char *digits = link.c_str() + prefix_length;
    // strtoull would accept leading spaces and a sign, and would turn "-1" into a huge inode.
    if (*digits < '0' || *digits > '9')
        return false;
    char *end = nullptr;
    // Overflow shows only as ERANGE in errno, and a value left from an earlier call would be taken
    // for it.
    errno = 0;
    unsigned long long value = std::strtoull(digits, &end, 10);
    // Parsing must stop right at the closing bracket, so "socket:[12x]" is refused.
    if (errno != 0 || end != link.c_str() + link.size() - 1)
        return false;
    *inode = static_cast<ino_t>(value);
    return true;
}

bool
IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// number appears in text with no digit right before or after it.
bool
HoldsWholeNumber(const std::string &text, const std::string &number)
{
    // The search resumes one character on, so overlapping matches are seen. For 80 in "8080:80",
    // the match at 0 has a digit after it, the one at 2 a digit before it, and the one at 5 stands
    // alone: true.
    for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
        size_t after = at + number.size();
        bool digit_before = at > 0 && IsDigit(text[at - 1]);
        bool digit_after = after < text.size() && IsDigit(text[after]);
        if (!digit_before && !digit_after)
            return true;
    }
    return false;
}

// The kernel's autobind name, "%05x" of a counter.
bool
IsAutobindName(const std::string &name)
{
    // '@' and five lowercase hex digits: "@0001f" fits, "@main1" does not.
    if (name.size() != 6 || name[0] != '@')
        return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

// A port outside the ephemeral range counts as chosen by the program. One inside, both ends
// included, may have been the kernel's pick, so an argument must name it: with 32768 to 60999,
// port 8080 is stable at once, and 40000 only with an argument such as "--port=40000".
bool
IsStablePort(uint16_t port, const std::vector<std::string> &argv, const PortRange &range)
{
    if (port < range.low || port > range.high)
        return true;
    const std::string number = std::to_string(port);
    return std::any_of(argv.begin(), argv.end(), [&number](const std::string &argument) {
        return HoldsWholeNumber(argument, number);
    });
}

// A name that holds the process's own PID changes with the next start: "/run/app.4242.sock" is not
// stable for PID 4242, but is for PID 424. A pid of 0 or less skips this test.
bool
IsStableName(const std::string &name, pid_t pid)
{
    if (name.empty() || IsAutobindName(name))
        return false;
    return pid <= 0 || !HoldsWholeNumber(name, std::to_string(pid));
}

// Reads two numbers with white space between, such as "32768 60999"; strtoul skips the space, and
// what follows the second is ignored. On false the range is left as it was.
bool
ParsePortRange(const std::string &text, PortRange *range)
{
    char *end = nullptr;
    unsigned long low = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str())
        return false;
    const char *rest = end;
    unsigned long high = std::strtoul(rest, &end, 10);
    // With high at most 65535 and low no greater, both fit the 16-bit fields below.
    if (end == rest || low == 0 || low > high || high > 65535)
        return false;
    range->low = static_cast<uint16_t>(low);
    range->high = static_cast<uint16_t>(high);
    return true;
}

} // namespace

// Whether any of like (all kinds without it) is of that kind and family
// (AF_UNIX for both Unix kinds).
static bool
Wants(const std::vector<Listener> *like, int family, int protocol)
{
    // An empty like, unlike a null one, wants nothing: DumpWanted then succeeds with an empty
    // list. For AF_UNIX the protocol is not looked at.
    return like == nullptr || std::any_of(like->begin(), like->end(), [&](const Listener &one) {
               if (family == AF_UNIX)
                   return IsUnix(one.kind);
               SocketKind kind = protocol == IPPROTO_TCP ? SocketKind::Tcp : SocketKind::Udp;
               return one.kind == kind && one.family == family;
           });
}

// One dump per kind and family wanted, on one netlink socket.
static bool
DumpWanted(const std::vector<Listener> *like, std::vector<Listener> *listeners)
{
    listeners->clear();
    DiagSocket diag;
    if (diag.fd() < 0 || !SetReceiveTimeout(diag.fd()))
        return false;
    const struct {
        int family, protocol;
    } dumps[] = {{AF_INET, IPPROTO_TCP},
                 {AF_INET6, IPPROTO_TCP},
                 {AF_INET, IPPROTO_UDP},
                 {AF_INET6, IPPROTO_UDP}};
    // Each dump sent gets its own number, by which ReadPart tells its messages from leftovers on
    // the shared socket. A dump that is not wanted uses up none, as the && stops before seq++.
    uint32_t seq = 1;
    for (const auto &dump : dumps)
        if (Wants(like, dump.family, dump.protocol) &&
            !DumpInet(diag.fd(), seq++, dump.family, dump.protocol, listeners))
            return false;
    return !Wants(like, AF_UNIX, 0) || DumpUnix(diag.fd(), seq, listeners);
}

bool
DumpListeners(std::vector<Listener> *listeners)
{
    return DumpWanted(nullptr, listeners);
}

bool
DumpListenersLike(const std::vector<Listener> &like, std::vector<Listener> *listeners)
{
    return DumpWanted(&like, listeners);
}

// A stream socket answers through SO_ACCEPTCONN. UDP has no listening state, so there a bound port
// without a peer counts, the same rule the UDP dump follows.
bool
IsListeningSocket(int fd)
{
    int accepting = 0, type = 0;
    socklen_t size = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0)
        return false; // not a socket
    size = sizeof type;
    // Ends here for all but datagram sockets: true for one that accepts, false for any other type
    // or one whose type cannot be read.
    if (accepting != 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_DGRAM)
        return accepting != 0;
    struct sockaddr_storage own = {}, peer = {};
    socklen_t own_size = sizeof own, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_size) != 0)
        return false;
    // Left in network byte order, since it is only compared with 0. A Unix datagram socket gets 0
    // and so does not count.
    uint16_t port = own.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&own)->sin_port
                    : own.ss_family == AF_INET6
                        ? reinterpret_cast<const sockaddr_in6 *>(&own)->sin6_port
                        : 0;
    // Only ENOTCONN shows that there is no peer; another failure of getpeername proves nothing and
    // gives false.
    return port != 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0 &&
           errno == ENOTCONN;
}

bool
SocketInodes(int proc_dir, std::vector<ino_t> *inodes)
{
    inodes->clear();
    int fd_dir = openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0)
        return false;
    // On success the stream owns fd_dir and closedir closes it; on failure it is still ours to
    // close, with errno kept across the close.
    DIR *folder = fdopendir(fd_dir);
    if (folder == nullptr) {
        int error = errno;
        close(fd_dir);
        errno = error;
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, because reading and parsing the links may set it.
    errno = 0;
    while (const dirent *entry = readdir(folder)) {
        ino_t inode = 0;
        // Links to files, pipes and the like fail the parse and are passed over.
        if (entry->d_name[0] != '.' && ParseSocketLink(ReadLink(entry->d_name, fd_dir), &inode))
            inodes->push_back(inode);
        errno = 0;
    }
    int error = errno;
    closedir(folder);
    // HeldBy searches this list by halves and needs it sorted. Duplicated descriptors share one
    // inode, which is kept once.
    std::sort(inodes->begin(), inodes->end());
    inodes->erase(std::unique(inodes->begin(), inodes->end()), inodes->end());
    errno = error;
    return error == 0;
}

// inodes must be sorted, as SocketInodes leaves them. The result keeps the dump's order.
std::vector<Listener>
HeldBy(const std::vector<Listener> &dump, const std::vector<ino_t> &inodes)
{
    std::vector<Listener> held;
    for (const Listener &listener : dump)
        if (std::binary_search(inodes.begin(), inodes.end(), listener.inode))
            held.push_back(listener);
    return held;
}

// If the file cannot be read or parsed, the range keeps the values PortRange starts with.
PortRange
EphemeralPorts()
{
    PortRange range;
    std::string text;
    if (ReadFile("/proc/sys/net/ipv4/ip_local_port_range", &text))
        ParsePortRange(text, &range);
    return range;
}

// The pid matters only for Unix names, argv and range only for ports.
bool
IsStable(const Listener &listener, pid_t pid, const std::vector<std::string> &argv,
         const PortRange &range)
{
    if (IsUnix(listener.kind))
        return IsStableName(listener.name, pid);
    return IsStablePort(listener.port, argv, range);
}

bool
SameAddress(const Listener &a, const Listener &b)
{
    if (a.kind != b.kind)
        return false;
    if (IsUnix(a.kind))
        return a.name == b.name;
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, AddressLength(a.family)) == 0;
}

std::string
DescribeAddress(const Listener &listener)
{
    if (IsUnix(listener.kind))
        return listener.name;
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(listener.family, listener.address, text, sizeof text);
    std::string port = std::to_string(listener.port);
    std::string address = listener.family == AF_INET6 ? "[" + std::string(text) + "]:" + port
                                                      : std::string(text) + ":" + port;
    return listener.kind == SocketKind::Udp ? address + " (udp)" : address;
}

// indices picks positions in listeners, such as those ListeningAgain puts in missing: {2, 0}
// describes the third, then the first. Each must be within the list; null describes all of them.
std::string
DescribeAddresses(const std::vector<Listener> &listeners, const std::vector<size_t> *indices)
{
    std::string text;
    for (size_t at = 0; at < (indices != nullptr ? indices->size() : listeners.size()); at++) {
        size_t i = indices != nullptr ? (*indices)[at] : at;
        text += (text.empty() ? "" : ", ") + DescribeAddress(listeners[i]);
    }
    return text;
}

// The sockets among dump that a pinned process holds now.
static std::vector<Listener>
HeldByProcess(const PinnedProcess &process, const std::vector<Listener> &dump)
{
    std::vector<ino_t> inodes;
    if (process.dir < 0 || !SocketInodes(process.dir, &inodes))
        return {};
    return HeldBy(dump, inodes);
}

// Its arguments are read only for a port in the ephemeral range, the one
// case that needs them.
static bool
IsStableFor(const Listener &listener, pid_t pid, const PinnedProcess &process,
            const PortRange &range)
{
    // With no arguments given, this passes stable Unix names and ports outside the range.
    if (IsStable(listener, pid, {}, range))
        return true;
    std::string cmdline;
    // Arguments cannot change the verdict on a Unix name, so it ends there. If they cannot be
    // read, the port counts as unstable.
    return listener.family != AF_UNIX && ReadFileAt(process.dir, "cmdline", &cmdline) &&
           IsStable(listener, pid, SplitNulList(cmdline), range);
}

static bool
Known(const std::vector<Listener> &known, const Listener &listener)
{
    return std::any_of(known.begin(), known.end(),
                       [&](const Listener &other) { return SameAddress(other, listener); });
}

// A found process whose parent was found too is a worker: what it listens
// on, its master opened for it (nginx's workers), as for a plain process.
static bool
IsWorker(const PinnedProcess &process, const std::vector<pid_t> &found)
{
    // Only the direct parent is looked up: a process whose grandparent alone was found is no
    // worker.
    ProcStat stat;
    return process.dir >= 0 && ReadStatAt(process.dir, &stat) &&
           std::find(found.begin(), found.end(), stat.ppid) != found.end();
}

// The stable addresses one found process listens on, all read through
// one pin; none when it is a worker or exited meanwhile.
static std::vector<Listener>
StableListenersOf(pid_t pid, const std::vector<pid_t> &found, const std::vector<Listener> &dump,
                  const PortRange &range)
{
    PinnedProcess process = PinProcessDir(pid);
    std::vector<Listener> stable;
    if (!IsWorker(process, found))
        for (const Listener &listener : HeldByProcess(process, dump))
            if (IsStableFor(listener, pid, process, range))
                stable.push_back(listener);
    // Checked after the reads and before the unpin: a process that exited midway may have shown
    // only part of its sockets, so the whole result is dropped.
    if (!StillAlive(process))
        stable.clear();
    Unpin(&process);
    return stable;
}

// Adds to what listeners already holds. When several sockets share an address, the first one met
// is recorded, and its inode is the one ListeningAgain later compares.
void
RecordStableListeners(const std::vector<pid_t> &found, const std::vector<Listener> &dump,
                      const PortRange &range, std::vector<Listener> *listeners)
{
    for (pid_t pid : found)
        for (const Listener &listener : StableListenersOf(pid, found, dump, range))
            if (!Known(*listeners, listener))
                listeners->push_back(listener);
}

// The processes are read only once every address has a listening socket
// again: until then the dump alone tells what is missing.
bool
ListeningAgain(const std::vector<Listener> &listeners,
               const std::function<std::vector<pid_t>()> &processes, bool same_socket_counts,
               std::vector<size_t> *missing)
{
    // Emptied first, so false with nothing missing means that the dump itself failed.
    missing->clear();
    std::vector<Listener> dump;
    if (!DumpListenersLike(listeners, &dump))
        return false;
    std::vector<bool> covered(listeners.size(), false);
    for (size_t i = 0; i < listeners.size(); i++) {
        const Listener &old = listeners[i];
        bool bound = false;
        for (const Listener &now : dump) {
            bound = bound || SameAddress(now, old);
            // With same_socket_counts, the old socket, still listening under its inode and
            // address, covers its entry whichever process holds it.
            covered[i] = covered[i] ||
                         (same_socket_counts && now.inode == old.inode && SameAddress(now, old));
        }
        if (!bound)
            missing->push_back(i);
    }
    // At this point missing lists the addresses that no socket listens on.
    if (!missing->empty())
        return false;
    for (pid_t pid : processes()) {
        PinnedProcess process = PinProcessDir(pid);
        std::vector<Listener> held = HeldByProcess(process, dump);
        // Sockets count only if their holder outlived the reading of them; one about to vanish
        // would report a restart as complete too early.
        if (StillAlive(process))
            for (const Listener &socket : held)
                for (size_t i = 0; i < listeners.size(); i++)
                    covered[i] = covered[i] || SameAddress(socket, listeners[i]);
        Unpin(&process);
    }
    // Here missing takes on a second meaning: the address is bound, but none of the given
    // processes holds it. If 80 and 443 are both bound and only 80 is held by one of them, the
    // index of 443 is reported.
    for (size_t i = 0; i < covered.size(); i++)
        if (!covered[i])
            missing->push_back(i);
    return missing->empty();
}
