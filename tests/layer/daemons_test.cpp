// Real daemons from Debian, started by hand as root as an administrator
// would, outside any service manager, each on loopback on a port of its
// own with its configuration in a folder of the test's, and restarted by
// PID or by path: a success is a daemon that serves again, and a relaunch
// that leaves nothing serving is a failed restart however it exited.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "fixture_process.h"
#include "proc.h"
#include "restart_manager.h"
#include "rm_limits.h"
#include "run_binary.h"

namespace {

const std::vector<std::string> shell_environment = {"LANG=C.UTF-8",
                                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

class Daemons : public testing::Test {
protected:
    std::string dir;     // its configuration
    std::string run_dir; // its pidfile, in a folder below /run only root may write
    std::string marker;  // an argument every process of the daemon carries
    uint16_t port = 0;
    std::vector<int> clients; // connections the test holds open
    RmLimits saved_limits;

    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to start the daemons as an administrator does";
        saved_limits = LayerLimits();
        LayerLimits().settle_ms = 200;
        LayerLimits().ready_ms = 5000;
        LayerLimits().shutdown_ms = 5000;
        dir = MakeTempDir("/tmp/cyclewright-restart");
        ASSERT_FALSE(dir.empty());
        run_dir = MakeTempDir("/run/cyclewright-daemons");
        ASSERT_FALSE(run_dir.empty());
        port = FreePort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        for (int client : clients)
            close(client);
        if (!marker.empty())
            KillMarker(marker);
        if (getuid() == 0)
            LayerLimits() = saved_limits;
        for (const std::string &folder : {dir, run_dir})
            RemoveTempDir(folder);
    }

    std::string Loopback(const char *kind) const
    {
        return std::string(kind) + ":127.0.0.1:" + std::to_string(port);
    }

    // Started as from root's shell in cwd; once it listens, the PID its
    // pidfile names, or without one the only process with the marker; or -1.
    pid_t StartDaemon(const std::string &binary, const std::vector<std::string> &args,
                      const std::string &pidfile, const std::string &cwd = "")
    {
        EXPECT_EQ(RunDetached(binary, args, shell_environment, cwd), 0) << binary;
        std::string tcp = Loopback("tcp");
        if (!WaitUntil([&] { return !ListeningInodes(tcp).empty(); }))
            return -1;
        pid_t pid = -1;
        WaitUntil([&] {
            if (!pidfile.empty()) {
                pid = std::atoi(ReadText(pidfile).c_str());
            } else {
                std::vector<pid_t> found = FindByMarker(marker);
                pid = found.size() == 1 ? found[0] : -1;
            }
            return pid > 0 && IsRunning(pid);
        });
        return pid > 0 && IsRunning(pid) ? pid : -1;
    }

    // A connection to its port held open, and the first line it sent,
    // or "" when none came in time.
    std::string Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return "";
        clients.push_back(fd);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)
            return "";
        std::string line;
        struct pollfd entry = {fd, POLLIN, 0};
        char buffer[256];
        while (line.find('\n') == std::string::npos && poll(&entry, 1, 5000) > 0) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<size_t>(got));
        }
        return line.substr(0, line.find('\n') + 1);
    }

    std::vector<pid_t> Others(pid_t old)
    {
        std::vector<pid_t> now = FindByMarker(marker);
        now.erase(std::remove(now.begin(), now.end(), old), now.end());
        return now;
    }
};

bool
Installed(const char *binary)
{
    return access(binary, X_OK) == 0;
}

// Every process running the file, whoever started it, ascending.
std::vector<pid_t>
RunningFrom(const std::string &executable)
{
    return ProcessesWhere([&](pid_t pid) { return ExecutableOf(pid) == executable; });
}

// Its master re-executes itself with a word in its environment that it is
// a master waiting for workers; a relaunch carries that word, finds no
// worker of its own and exits 0, leaving nothing.
TEST_F(Daemons, HaproxyMasterWorkerThatComesBackAsNothingIs352)
{
    if (!Installed("/usr/sbin/haproxy"))
        GTEST_SKIP() << "haproxy is not installed (scripts/install-deps daemons)";
    std::string config = dir + "/haproxy.cfg";
    marker = config;
    WriteText(config, "defaults\n"
                      "    mode tcp\n"
                      "    timeout connect 1s\n"
                      "    timeout client 5s\n"
                      "    timeout server 5s\n"
                      "frontend front\n"
                      "    bind 127.0.0.1:" +
                          std::to_string(port) +
                          "\n"
                          "    default_backend back\n"
                          "backend back\n"
                          "    server one 127.0.0.1:9\n");
    std::string pidfile = run_dir + "/haproxy.pid";
    pid_t master =
        StartDaemon("/usr/sbin/haproxy", {"-W", "-D", "-f", config, "-p", pidfile}, pidfile);
    ASSERT_GT(master, 0);
    ASSERT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 2; }))
        << "its master and one worker";

    EXPECT_EQ(RestartByPid(master), static_cast<DWORD>(ERROR_FAIL_RESTART));
    EXPECT_FALSE(IsRunning(master));
    EXPECT_TRUE(ListeningInodes(Loopback("tcp")).empty()) << "nothing serves its port";
}

// Started as root, it drops to its own user; its relaunch, as that user,
// forks and exits 0 while the child that would serve dies.
TEST_F(Daemons, TinyproxyWhoseRelaunchedChildDiesIs352)
{
    if (!Installed("/usr/bin/tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps daemons)";
    struct passwd *user = getpwnam("tinyproxy");
    if (user == nullptr)
        GTEST_SKIP() << "no tinyproxy user";
    std::string logs = dir + "/log";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), user->pw_uid, user->pw_gid), 0);
    std::string config = dir + "/tinyproxy.conf";
    marker = config;
    std::string pidfile = run_dir + "/tinyproxy.pid";
    WriteText(config, "User tinyproxy\n"
                      "Group tinyproxy\n"
                      "Port " +
                          std::to_string(port) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Timeout 60\n"
                          "MaxClients 10\n"
                          "PidFile \"" +
                          pidfile +
                          "\"\n"
                          "LogFile \"" +
                          logs + "/tinyproxy.log\"\n");
    pid_t old = StartDaemon("/usr/bin/tinyproxy", {"-c", config}, pidfile);
    ASSERT_GT(old, 0);
    ASSERT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(old, &info));
    ASSERT_EQ(info.uid, user->pw_uid);

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_FAIL_RESTART));
    EXPECT_FALSE(IsRunning(old));
    EXPECT_TRUE(WaitUntil([&] { return Others(old).empty(); }, 5000)) << "nothing of it runs on";
}

// It forks away as its own user and runs on: a success once it listens
// again, with its pidfile, which it cannot write itself as that user,
// naming the child that runs on.
TEST_F(Daemons, DnsmasqThatForksAwayComesBackListeningWithItsPidfile)
{
    if (!Installed("/usr/sbin/dnsmasq"))
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps daemons)";
    const char *user = getpwnam("dnsmasq") != nullptr ? "dnsmasq" : "nobody";
    std::string config = dir + "/dnsmasq.conf";
    WriteText(config, std::string("no-resolv\nno-hosts\nuser=") + user + "\n");
    std::string pidfile = run_dir + "/dnsmasq.pid";
    marker = "--pid-file=" + pidfile;
    pid_t old = StartDaemon("/usr/sbin/dnsmasq",
                            {"--conf-file=" + config, "--port=" + std::to_string(port),
                             "--listen-address=127.0.0.1", "--bind-interfaces", marker},
                            pidfile);
    ASSERT_GT(old, 0);
    ASSERT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    ASSERT_TRUE(ListensOn(old, Loopback("udp")));

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(IsRunning(old));
    std::vector<pid_t> now = Others(old);
    ASSERT_EQ(now.size(), 1u) << "the child it forked away, alone";
    EXPECT_TRUE(ListensOn(now[0], Loopback("udp")));
    EXPECT_TRUE(ListensOn(now[0], Loopback("tcp")));
    EXPECT_EQ(ReadText(pidfile), std::to_string(now[0]) + "\n");
}

// Started from its folder by a relative path, it daemonizes into "/",
// where the same path names the system's own copy: the relaunch must run
// the file it was running, not whatever its argv[0] names today.
TEST_F(Daemons, MemcachedStartedByARelativePathComesBackRunningTheSameFile)
{
    if (!Installed("/usr/bin/memcached"))
        GTEST_SKIP() << "memcached is not installed (scripts/install-deps daemons)";
    struct passwd *account = getpwnam("nobody");
    if (account == nullptr)
        GTEST_SKIP() << "no nobody user";
    std::string bin = dir + "/bin", copy = bin + "/memcached";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
        std::ifstream in("/usr/bin/memcached", std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    struct stat copied;
    ASSERT_EQ(stat(copy.c_str(), &copied), 0);
    // As nobody it cannot write the file in a folder of root's: the path
    // only marks it, and it is found by that.
    std::string pidfile = run_dir + "/memcached.pid";
    marker = pidfile;
    pid_t old = StartDaemon(
        "bin/memcached",
        {"-u", "nobody", "-l", "127.0.0.1", "-p", std::to_string(port), "-d", "-P", pidfile}, "",
        dir);
    ASSERT_GT(old, 0);
    ASSERT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    ProcInfo before;
    ASSERT_TRUE(ReadProcInfo(old, &before));
    ASSERT_FALSE(before.argv.empty());
    ASSERT_EQ(before.argv[0], "bin/memcached");
    ASSERT_EQ(before.cwd, "/") << "-d leaves its folder, and there argv[0] names its copy";
    ASSERT_EQ(before.exe_ino, copied.st_ino);

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(IsRunning(old));
    std::vector<pid_t> now = Others(old);
    ASSERT_EQ(now.size(), 1u);
    ProcInfo after;
    ASSERT_TRUE(ReadProcInfo(now[0], &after));
    EXPECT_EQ(after.exe, copy);
    EXPECT_EQ(after.exe_ino, copied.st_ino);
    EXPECT_EQ(after.uid, account->pw_uid);
    EXPECT_TRUE(ListensOn(now[0], Loopback("tcp")));
}

// Started as root on a port below 1024, it binds and then drops to its
// user for good: a relaunch as that user could not bind the port again,
// so it is refused before anything is stopped.
TEST_F(Daemons, LighttpdOnAPrivilegedPortThatDroppedToItsUserIsRefusedUntouched)
{
    if (!Installed("/usr/sbin/lighttpd"))
        GTEST_SKIP() << "lighttpd is not installed (scripts/install-deps daemons)";
    struct passwd *user = getpwnam("www-data");
    if (user == nullptr)
        GTEST_SKIP() << "no www-data user";
    port = FreePrivilegedPort();
    ASSERT_NE(port, 0) << "no free port below 1024";
    std::string www = dir + "/www", logs = dir + "/log";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), user->pw_uid, user->pw_gid), 0);
    std::string config = dir + "/lighttpd.conf";
    marker = config;
    std::string pidfile = run_dir + "/lighttpd.pid";
    WriteText(config, "server.document-root = \"" + www +
                          "\"\n"
                          "server.port = " +
                          std::to_string(port) +
                          "\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.username = \"www-data\"\n"
                          "server.groupname = \"www-data\"\n"
                          "server.pid-file = \"" +
                          pidfile +
                          "\"\n"
                          "server.errorlog = \"" +
                          logs + "/error.log\"\n");
    BinaryRun check = RunBinary("/usr/sbin/lighttpd", {"-tt", "-f", config});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    pid_t old = StartDaemon("/usr/sbin/lighttpd", {"-f", config}, pidfile);
    ASSERT_GT(old, 0);
    ASSERT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(old, &info));
    ASSERT_EQ(info.uid, user->pw_uid);
    ASSERT_TRUE(
        FileHasLine("/proc/" + std::to_string(old) + "/status", "CapEff:\t0000000000000000"))
        << "it holds the port without the right to bind it";
    FILETIME started;
    ASSERT_TRUE(StartTimeOf(old, &started));
    std::vector<ino_t> sockets = ListeningInodes(Loopback("tcp"));

    EXPECT_EQ(RestartByPid(old), static_cast<DWORD>(ERROR_FAIL_SHUTDOWN));
    ASSERT_TRUE(IsRunning(old)) << "it was stopped";
    FILETIME still;
    ASSERT_TRUE(StartTimeOf(old, &still));
    EXPECT_TRUE(SameStart(still, started));
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});
    EXPECT_EQ(ListeningInodes(Loopback("tcp")), sockets);
    EXPECT_TRUE(ListensOn(old, Loopback("tcp")));
}

// With a client connected its master has a child per connection and that
// child one of its own, in a network namespace and root of their own.
// By path all of them are found; the master comes back and serves anew.
TEST_F(Daemons, VsftpdWithAConnectedClientRestarts)
{
    if (!Installed("/usr/sbin/vsftpd"))
        GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps daemons)";
    // By path every vsftpd on the machine is restarted, not only this one.
    std::vector<pid_t> foreign = RunningFrom("/usr/sbin/vsftpd");
    if (!foreign.empty())
        GTEST_SKIP() << "another vsftpd runs, PID " << foreign[0];
    std::string ftp = dir + "/ftp", empty = dir + "/empty";
    ASSERT_EQ(mkdir(ftp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    std::string config = dir + "/vsftpd.conf";
    marker = config;
    WriteText(config, "listen=YES\n"
                      "listen_ipv6=NO\n"
                      "listen_address=127.0.0.1\n"
                      "listen_port=" +
                          std::to_string(port) +
                          "\n"
                          "background=YES\n"
                          "anonymous_enable=YES\n"
                          "anon_root=" +
                          ftp +
                          "\n"
                          "secure_chroot_dir=" +
                          empty +
                          "\n"
                          "local_enable=NO\n"
                          "write_enable=NO\n");
    pid_t old = StartDaemon("/usr/sbin/vsftpd", {config}, "");
    ASSERT_GT(old, 0);
    ASSERT_EQ(Connect().substr(0, 4), "220 ");
    ASSERT_TRUE(WaitUntil([&] { return FindByMarker(marker).size() == 3; }, 5000))
        << "its master, the connection's child and that child's own";
    std::vector<pid_t> mine = FindByMarker(marker);
    ASSERT_EQ(RunningFrom("/usr/sbin/vsftpd"), mine) << "another vsftpd started meanwhile";

    EXPECT_EQ(RestartInProcess(0, "/usr/sbin/vsftpd"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(IsRunning(old));
    std::vector<pid_t> listening;
    for (pid_t pid : Others(old))
        if (ListensOn(pid, Loopback("tcp")))
            listening.push_back(pid);
    ASSERT_EQ(listening.size(), 1u) << "one new master";
    EXPECT_EQ(std::find(mine.begin(), mine.end(), listening[0]), mine.end());
    EXPECT_EQ(Connect().substr(0, 4), "220 ");
}

} // namespace
