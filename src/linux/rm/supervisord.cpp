// supervisord's XML-RPC interface on the Unix socket it listens on. The
// calls are written and read by xmlrpc-c; each goes over one HTTP/1.0
// request, through the socket file that was checked. A restart is its own
// client's: the program stopped, then started, each waited for by
// supervisord. A supervisord of another user's is spoken to by a child
// with that user's rights alone: whatever runs as that user may have taken
// it over, and its replies are read where they can harm no one else.
#include "supervisord.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "as_user.h"
#include "clock.h"
#include "listeners.h"
#include "log.h"
#include "proc.h"
#include "refusal.h"
#include "rm_limits.h"
#include "supervisors.h"
#include "trust.h"

namespace {

// A reply larger than this is not supervisord's.
const size_t max_reply = 1u << 20;
// For a call while checking, or a look at the program's state.
const int check_ms = 5000;
// supervisord's process state RUNNING.
const int state_running = 20;

enum class Method { AllInfo, Info, Stop, Start };

// What one call learnt: small and fixed, the same whether read here or
// reported by a child with the supervisor's user's rights (plain numbers:
// whatever bytes a child sends are a valid answer).
struct Answer {
    int answered = 0; // a reply came and was read, no fault
    int done = 0;     // stopProcess's or startProcess's result
    int state = -1;   // getProcessInfo's
    pid_t pid = -1;
    char name[256] = {}; // getAllProcessInfo's program with the main PID
    char why[256] = {};
};

} // namespace

// supervisord binds its socket as "PATH.PID" and renames it to PATH: the
// kernel keeps the name it was bound with. The peer is checked on connect,
// so a path that leads elsewhere by now is never talked to.
static std::string
RenamedPath(const std::string &bound)
{
    size_t dot = bound.rfind('.');
    if (dot == std::string::npos || dot + 1 == bound.size() ||
        bound.find_first_not_of("0123456789", dot + 1) != std::string::npos)
        return bound;
    return bound.substr(0, dot);
}

// The path of the Unix socket the supervisor listens on, from its own
// descriptors; "" for none.
static std::string
SocketOf(const Supervised &program)
{
    std::vector<ino_t> inodes;
    std::vector<Listener> dump;
    if (!SocketInodes(program.supervisor_dir, &inodes) || !DumpListeners(&dump))
        return "";
    for (const Listener &listener : HeldBy(dump, inodes)) {
        if (listener.kind != SocketKind::UnixStream || listener.name.empty() ||
            listener.name[0] != '/')
            continue;
        struct stat info;
        return stat(listener.name.c_str(), &info) == 0 ? listener.name : RenamedPath(listener.name);
    }
    return "";
}

// Connected to the path, a Unix socket of a listener of the supervisor's
// user, by the deadline; -1 otherwise. (The listener's PID would not do:
// supervisord listens before it forks away.)
static int
Connect(const std::string &path, uid_t user, long deadline)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    long left = deadline - MonotonicMs();
    if (path.size() >= sizeof address.sun_path || left <= 0)
        return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval limit = {left / 1000, (left % 1000) * 1000L};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != user) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket file, reached through folders only the supervisor's user or
// root controls, and its user's; held.
static Refusal
HoldSocket(Supervised *program, std::string *why)
{
    Walk walk;
    int error = WalkPath(program->socket, program->supervisor_uid, &walk);
    Refusal refusal = Refusal::None;
    if (error != 0 || walk.missing || !S_ISSOCK(walk.info.st_mode)) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " has no socket at " +
               program->socket;
        refusal = Refusal::SupervisorRefused;
    } else if (!walk.guarded || walk.info.st_uid != program->supervisor_uid) {
        *why = program->socket + ", the socket of its supervisor " + DescribeSupervisor(*program) +
               ", could be replaced by " + AnyoneBut(program->supervisor_uid);
        refusal = Refusal::SupervisorRefused;
    } else {
        program->socket_file = walk.fd;
        walk.fd = -1;
    }
    CloseWalk(&walk);
    return refusal;
}

// Sends the request and reads the reply to its end, both by the deadline.
static bool
Exchange(int fd, const std::string &request, long deadline, std::string *reply)
{
    for (size_t sent = 0; sent < request.size();) {
        long left = deadline - MonotonicMs();
        if (left <= 0 || WaitWritable(fd, static_cast<int>(left)) != 1)
            return false;
        ssize_t wrote =
            send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        sent += wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
    char buffer[16384];
    for (;;) {
        long left = deadline - MonotonicMs();
        if (left <= 0 || WaitReadable(fd, static_cast<int>(left)) != 1)
            return false;
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (got > 0)
            reply->append(buffer, static_cast<size_t>(got));
        if (reply->size() > max_reply)
            return false;
    }
}

static std::string
Serialize(const char *method, xmlrpc_value *params)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block *body = xmlrpc_mem_block_new(&env, 0);
    if (!env.fault_occurred)
        xmlrpc_serialize_call(&env, body, method, params);
    std::string text;
    if (!env.fault_occurred)
        text.assign(static_cast<const char *>(xmlrpc_mem_block_contents(body)),
                    xmlrpc_mem_block_size(body));
    if (body != nullptr)
        xmlrpc_mem_block_free(body);
    xmlrpc_env_clean(&env);
    return text;
}

// The XML of an HTTP reply with status 200; "" with *why otherwise. A
// declaration ("<!DOCTYPE", "<!ENTITY") has no place in an XML-RPC reply:
// entities defined there can make a few hundred bytes expand to gigabytes
// in the parser.
static std::string
BodyOf(const std::string &reply, std::string *why)
{
    size_t end = reply.find("\r\n\r\n");
    int status =
        reply.compare(0, 7, "HTTP/1.") == 0 && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
    if (status == 200 && end != std::string::npos && reply.find("<!", end) == std::string::npos)
        return reply.substr(end + 4);
    if (status == 200 && end != std::string::npos)
        *why = "its reply carries an XML declaration (<!), which is refused";
    else
        *why = status == 401 ? "supervisord asks for a user name and password"
                             : "supervisord answered HTTP " + std::to_string(status);
    return "";
}

// One call with its parameters (released here) through the socket at the
// path, by the deadline: its result, the caller's to release, or null with
// *why.
static xmlrpc_value *
Call(const Supervised &program, const std::string &path, const char *method, xmlrpc_value *params,
     long deadline, std::string *why)
{
    std::string xml = params != nullptr ? Serialize(method, params) : "";
    if (params != nullptr)
        xmlrpc_DECREF(params);
    std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(xml.size()) + "\r\n\r\n" + xml;
    std::string reply;
    int fd = xml.empty() ? -1 : Connect(path, program.supervisor_uid, deadline);
    bool exchanged = fd >= 0 && Exchange(fd, request, deadline, &reply);
    if (fd >= 0)
        close(fd);
    if (!exchanged) {
        *why = reply.size() > max_reply
                   ? "its reply is larger than " + std::to_string(max_reply >> 20) + " MB"
                   : "no answer from supervisord on " + program.socket;
        *why = std::string(method) + ": " + *why;
        return nullptr;
    }
    std::string body = BodyOf(reply, why);
    if (body.empty()) {
        *why = std::string(method) + ": " + *why;
        return nullptr;
    }
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *result = nullptr;
    int fault_code = 0;
    const char *fault = nullptr;
    xmlrpc_parse_response2(&env, body.data(), body.size(), &result, &fault_code, &fault);
    if (env.fault_occurred)
        *why = std::string(method) + ": its reply cannot be read: " + env.fault_string;
    else if (fault != nullptr)
        *why = std::string(method) + ": " + fault;
    std::free(const_cast<char *>(fault));
    xmlrpc_env_clean(&env);
    return result;
}

static xmlrpc_value *
Params(const char *format, const std::string &name = "")
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *params = name.empty() ? xmlrpc_build_value(&env, format)
                                        : xmlrpc_build_value(&env, format, name.c_str(), 1);
    if (env.fault_occurred)
        params = nullptr;
    xmlrpc_env_clean(&env);
    return params;
}

static int
IntMember(xmlrpc_value *info, const char *key)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *value = nullptr;
    int number = -1;
    xmlrpc_struct_find_value(&env, info, key, &value);
    if (!env.fault_occurred && value != nullptr)
        xmlrpc_read_int(&env, value, &number);
    if (value != nullptr)
        xmlrpc_DECREF(value);
    bool failed = env.fault_occurred;
    xmlrpc_env_clean(&env);
    return failed ? -1 : number;
}

static std::string
StringMember(xmlrpc_value *info, const char *key)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *value = nullptr;
    const char *text = nullptr;
    xmlrpc_struct_find_value(&env, info, key, &value);
    if (!env.fault_occurred && value != nullptr)
        xmlrpc_read_string(&env, value, &text);
    if (value != nullptr)
        xmlrpc_DECREF(value);
    std::string copy = !env.fault_occurred && text != nullptr ? text : "";
    std::free(const_cast<char *>(text));
    xmlrpc_env_clean(&env);
    return copy;
}

// The program that getAllProcessInfo shows with the PID, as "group:name".
static std::string
ProgramWithPid(xmlrpc_value *all, pid_t pid)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int size = xmlrpc_value_type(all) == XMLRPC_TYPE_ARRAY ? xmlrpc_array_size(&env, all) : 0;
    std::string name;
    for (int i = 0; i < size && name.empty() && !env.fault_occurred; i++) {
        xmlrpc_value *info = nullptr;
        xmlrpc_array_read_item(&env, all, static_cast<unsigned>(i), &info);
        if (info == nullptr)
            break;
        if (xmlrpc_value_type(info) == XMLRPC_TYPE_STRUCT && IntMember(info, "pid") == pid)
            name = StringMember(info, "group") + ":" + StringMember(info, "name");
        xmlrpc_DECREF(info);
    }
    xmlrpc_env_clean(&env);
    return name == ":" ? "" : name;
}

static const char *
MethodName(Method method)
{
    switch (method) {
    case Method::AllInfo:
        return "supervisor.getAllProcessInfo";
    case Method::Info:
        return "supervisor.getProcessInfo";
    case Method::Stop:
        return "supervisor.stopProcess";
    case Method::Start:
        return "supervisor.startProcess";
    }
    return "?";
}

static xmlrpc_value *
ParamsOf(Method method, const std::string &name)
{
    switch (method) {
    case Method::AllInfo:
        return Params("()");
    case Method::Info:
        return Params("(s)", name);
    case Method::Stop:
    case Method::Start:
        return Params("(sb)", name);
    }
    return nullptr;
}

// The text, cut to fit, always terminated.
template <size_t size>
static void
CopyText(char (&to)[size], const std::string &text)
{
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

// What the result says for the method, into the answer.
static void
ReadResult(const Supervised &program, Method method, xmlrpc_value *result, Answer *answer,
           std::string *why)
{
    if (method == Method::AllInfo) {
        std::string name = ProgramWithPid(result, program.main);
        if (name.size() >= sizeof answer->name)
            *why = "its program's name is too long";
        else
            CopyText(answer->name, name);
    } else if (method == Method::Info) {
        answer->state = IntMember(result, "state");
        answer->pid = IntMember(result, "pid");
    } else {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_bool done = 0;
        xmlrpc_read_bool(&env, result, &done);
        answer->done = !env.fault_occurred && done ? 1 : 0;
        xmlrpc_env_clean(&env);
    }
}

// One call through the socket at the path, read into the answer.
static void
Ask(const Supervised &program, Method method, const std::string &path, long deadline,
    Answer *answer)
{
    std::string why;
    xmlrpc_value *result =
        Call(program, path, MethodName(method), ParamsOf(method, program.name), deadline, &why);
    if (result != nullptr) {
        ReadResult(program, method, result, answer, &why);
        xmlrpc_DECREF(result);
    }
    answer->answered = result != nullptr && why.empty() ? 1 : 0;
    CopyText(answer->why, why);
}

// A supervisor run by another user than the caller is that user's
// program, whatever its executable.
static bool
OfAnotherUser(const Supervised &program)
{
    return program.supervisor_uid != geteuid();
}

// Asked by a child with the supervisor's user's rights, which reaches the
// socket by its path in the supervisor's own root: nothing of the
// caller's is near what the reply makes of the parser.
static void
AskAsItsUser(const Supervised &program, Method method, long deadline, Answer *answer)
{
    UserRights rights;
    std::string why;
    bool read =
        ReadRights(program.supervisor_dir, &rights) && PidfdAlive(program.supervisor_pidfd) &&
        RunAsUser(
            rights, deadline,
            [&](void *reply) {
                Ask(program, method, program.socket, deadline, static_cast<Answer *>(reply));
            },
            answer, sizeof *answer, &why);
    CloseRights(&rights);
    answer->name[sizeof answer->name - 1] = '\0';
    answer->why[sizeof answer->why - 1] = '\0';
    if (!read) {
        *answer = Answer();
        CopyText(answer->why, std::string(MethodName(method)) + ": " +
                                  (why.empty() ? "its user's rights cannot be read" : why));
    }
}

// One call, by the deadline; false with answer->why when no reply was read.
static bool
CallSupervisord(const Supervised &program, Method method, long deadline, Answer *answer)
{
    *answer = Answer();
    if (OfAnotherUser(program))
        AskAsItsUser(program, method, deadline, answer);
    else
        Ask(program, method, "/proc/self/fd/" + std::to_string(program.socket_file), deadline,
            answer);
    if (answer->answered != 0 && !PidfdAlive(program.supervisor_pidfd)) {
        answer->answered = 0;
        CopyText(answer->why, std::string(MethodName(method)) + ": supervisord exited");
    }
    return answer->answered != 0;
}

Refusal
CheckSupervisord(Supervised *program, std::string *why)
{
    program->socket = SocketOf(*program);
    if (program->socket.empty()) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " listens on no Unix socket";
        return Refusal::SupervisorRefused;
    }
    Refusal refusal = HoldSocket(program, why);
    if (refusal != Refusal::None)
        return refusal;
    Answer answer;
    if (!CallSupervisord(*program, Method::AllInfo, MonotonicMs() + check_ms, &answer)) {
        *why = "its supervisor " + DescribeSupervisor(*program) + ": " + answer.why;
        return Refusal::SupervisorRefused;
    }
    program->name = answer.name;
    if (program->name.empty()) {
        *why = "its supervisor " + DescribeSupervisor(*program) + " names no program PID " +
               std::to_string(program->main);
        return Refusal::SupervisorRefused;
    }
    return Refusal::None;
}

// A call whose result must be true.
static bool
CallTrue(const Supervised &program, Method method, long deadline, std::string *why)
{
    Answer answer;
    if (!CallSupervisord(program, method, deadline, &answer)) {
        *why = answer.why;
        return false;
    }
    if (answer.done == 0)
        *why = std::string(MethodName(method)) + " did not succeed";
    return answer.done != 0;
}

// The program's PID while supervisord reports it running; -1 otherwise.
static pid_t
RunningPid(const Supervised &program, long deadline)
{
    Answer answer;
    long until = std::min(deadline, MonotonicMs() + check_ms);
    if (!CallSupervisord(program, Method::Info, until, &answer) || answer.state != state_running)
        return -1;
    return answer.pid > 0 ? answer.pid : -1;
}

bool
StopThroughSupervisord(Supervised *program, long stop_by, std::string *why)
{
    if (!PidfdAlive(program->main_pidfd)) {
        LogInfo("PID %d (%s) exited since it was checked; left to its supervisor %s", program->main,
                program->exe_path.c_str(), DescribeSupervisor(*program).c_str());
    } else {
        LogInfo("%s: asked to restart PID %d (%s)", DescribeSupervisor(*program).c_str(),
                program->main, program->exe_path.c_str());
        program->restart_requested = true;
        program->asked_at = BootTimeNow();
        if (!CallTrue(*program, Method::Stop, stop_by, why))
            return false;
    }
    program->stopped = true;
    return true;
}

bool
StartThroughSupervisord(Supervised *program, const RmLimits &limits, long ready_by,
                        std::string *why)
{
    if (program->restart_requested && !CallTrue(*program, Method::Start, ready_by, why))
        return false;
    return AwaitNewMain(
        program, limits, ready_by, [&](long until) { return RunningPid(*program, until); }, why);
}

// The stop has the shutdown's limit; the start and the wait for the new
// process share what the restart's limit leaves.
bool
RestartThroughSupervisord(Supervised *program, const RmLimits &limits, std::string *why)
{
    return StopThroughSupervisord(program, MonotonicMs() + limits.shutdown_ms, why) &&
           StartThroughSupervisord(program, limits, MonotonicMs() + limits.ready_ms, why);
}
