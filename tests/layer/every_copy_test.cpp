// By path, every running copy: an old copy of a replaced program is found
// wherever it runs (a mount namespace or root directory of its own, an
// overlay, a path through links), and a plain process comes back where it
// ran. A root whose own file at that path is another one is not affected.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "find.h"
#include "fixture_process.h"
#include "proc.h"
#include "run_binary.h"

namespace {

enum class Place {
    MountNamespace,         // unshare -m with a private tmpfs of its own
    Chroot,                 // a root directory of its own, the caller's mounts
    ChrootInMountNamespace, // both
    Overlay,                // an overlay mount; the old file stays in its lower layer
    SbinInMountNamespace,   // started as /sbin/NAME where /sbin leads to usr/sbin
    SymlinkInChroot,        // started through an absolute symlink inside its root
    LiterallyDeleted,       // a file whose real name ends in " (deleted)", in a mount namespace
};

const char *
PlaceName(Place place)
{
    switch (place) {
    case Place::MountNamespace:
        return "MountNamespace";
    case Place::Chroot:
        return "Chroot";
    case Place::ChrootInMountNamespace:
        return "ChrootInMountNamespace";
    case Place::Overlay:
        return "Overlay";
    case Place::SbinInMountNamespace:
        return "SbinInMountNamespace";
    case Place::SymlinkInChroot:
        return "SymlinkInChroot";
    case Place::LiterallyDeleted:
        return "LiterallyDeleted";
    }
    return "?";
}

// What a process runs in, as /proc shows it.
struct Where {
    struct stat mounts = {};
    struct stat root = {};
};

bool
ReadWhere(pid_t pid, Where *where)
{
    std::string proc = "/proc/" + std::to_string(pid);
    return stat((proc + "/ns/mnt").c_str(), &where->mounts) == 0 &&
           stat((proc + "/root").c_str(), &where->root) == 0;
}

bool
Same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int
Shell(const std::string &command)
{
    return std::system(command.c_str());
}

class EveryCopy : public ProcessTest {
protected:
    std::vector<std::string> mounts; // made in the caller's namespace, undone at the end
    std::string sbin_copy;

    void SetUp() override
    {
        ProcessTest::SetUp();
        if (getuid() != 0)
            GTEST_SKIP() << "needs root for namespaces, chroot and mounts";
    }

    void TearDown() override
    {
        KillMarker(marker);
        for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
        if (!sbin_copy.empty())
            unlink(sbin_copy.c_str());
        ProcessTest::TearDown();
    }

    // A root of its own holding the fixture as /app and what it links.
    std::string Jail()
    {
        std::string jail = dir + "/jail";
        EXPECT_EQ(Shell("mkdir -p '" + jail + "/private' && cp '" + app + "' '" + jail +
                        "/app' && for lib in $(ldd '" + app + "' | grep -o '/[^ ]*'); do " +
                        "mkdir -p '" + jail + "'$(dirname $lib) && cp $lib '" + jail +
                        "'$lib; done"),
                  0);
        return jail;
    }

    // Replaced as dpkg replaces a file: a copy beside it, renamed over it.
    void Replace(const std::string &path)
    {
        std::string fresh = path + ".dpkg-new";
        ASSERT_EQ(Shell("cp '" + app + "' '" + fresh + "' && mv '" + fresh + "' '" + path + "'"),
                  0);
    }

    FixtureOptions Wrapped(const std::string &executable, std::vector<std::string> args)
    {
        FixtureOptions options = Options();
        options.executable = executable;
        options.args = std::move(args);
        return options;
    }

    FixtureOptions InMountNamespace(const std::string &script)
    {
        return Wrapped("/usr/bin/unshare",
                       {"--mount", "--propagation", "private", "/bin/sh", "-c", script});
    }

    // Starts a copy in the place; *target is the path the caller names,
    // *file the file an upgrade replaces.
    pid_t StartIn(Place place, std::string *target, std::string *file)
    {
        *target = *file = app;
        switch (place) {
        case Place::MountNamespace:
            mkdir((dir + "/private").c_str(), 0755);
            return Start(InMountNamespace("mount -t tmpfs tmpfs '" + dir + "/private' && : > '" +
                                          dir + "/private/seen' && exec '" + app + "' " + marker));
        case Place::Chroot: {
            std::string jail = Jail();
            *target = *file = jail + "/app";
            return Start(Wrapped("/usr/sbin/chroot", {jail, "/app", marker}));
        }
        case Place::ChrootInMountNamespace: {
            std::string jail = Jail();
            *target = *file = jail + "/app";
            return Start(InMountNamespace("mount -t tmpfs tmpfs '" + jail +
                                          "/private' && exec /usr/sbin/chroot '" + jail +
                                          "' /app " + marker));
        }
        case Place::Overlay: {
            for (const char *part : {"/lower", "/upper", "/work", "/merged"})
                mkdir((dir + part).c_str(), 0755);
            Shell("cp '" + app + "' '" + dir + "/lower/app'");
            std::string merged = dir + "/merged";
            std::string options =
                "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
            if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
                return -1;
            mounts.push_back(merged);
            *target = *file = merged + "/app";
            return Start(Wrapped(*target, {marker}));
        }
        case Place::SbinInMountNamespace: {
            char link[16] = {0};
            if (readlink("/sbin", link, sizeof link - 1) <= 0 || std::string(link) != "usr/sbin")
                return -1;
            std::string name = "cw-" + marker.substr(marker.size() - 12);
            sbin_copy = "/usr/sbin/" + name;
            Shell("cp '" + app + "' '" + sbin_copy + "'");
            *target = "/sbin/" + name;
            *file = sbin_copy;
            mkdir((dir + "/private").c_str(), 0755);
            return Start(InMountNamespace("mount -t tmpfs tmpfs '" + dir + "/private' && exec " +
                                          *target + " " + marker));
        }
        case Place::SymlinkInChroot: {
            // "/app" leads to the jail's own file only inside the jail.
            std::string jail = Jail();
            EXPECT_EQ(symlink("/app", (jail + "/current").c_str()), 0);
            *target = *file = jail + "/app";
            return Start(Wrapped("/usr/sbin/chroot", {jail, "/current", marker}));
        }
        case Place::LiterallyDeleted:
            *target = *file = dir + "/app (deleted)";
            Shell("cp '" + app + "' '" + *file + "'");
            mkdir((dir + "/private").c_str(), 0755);
            return Start(InMountNamespace("mount -t tmpfs tmpfs '" + dir + "/private' && exec '" +
                                          *file + "' " + marker));
        }
        return -1;
    }
};

class EveryPlace : public EveryCopy, public testing::WithParamInterface<Place> {};

// An upgrade (or, for a real file named "... (deleted)", none) and a
// restart by path: the one copy comes back on the file at the path, in its
// own mount namespace and root.
TEST_P(EveryPlace, OldCopyComesBackOnTheNewFileWhereItRan)
{
    Place place = GetParam();
    std::string target, file;
    pid_t old = StartIn(place, &target, &file);
    if (old < 0)
        GTEST_SKIP() << "this machine cannot make the place";
    Where before;
    ASSERT_TRUE(ReadWhere(old, &before));
    if (place != Place::LiterallyDeleted)
        Replace(file);
    struct stat now;
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{old});

    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {target});
    EXPECT_EQ(run.out, SucceededLine(target));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsRunning(old));
    std::vector<pid_t> copies = FindByMarker(marker);
    ASSERT_EQ(copies.size(), 1u) << "one copy comes back";
    ProcInfo info;
    ASSERT_TRUE(ReadProcInfo(copies[0], &info));
    EXPECT_EQ(info.exe_ino, now.st_ino) << info.exe;
    Where after;
    ASSERT_TRUE(ReadWhere(copies[0], &after));
    EXPECT_TRUE(Same(after.mounts, before.mounts)) << "in its own mount namespace";
    EXPECT_TRUE(Same(after.root, before.root)) << "under its own root";
    if (place == Place::MountNamespace) {
        struct stat seen;
        EXPECT_EQ(
            stat(("/proc/" + std::to_string(copies[0]) + "/root" + dir + "/private/seen").c_str(),
                 &seen),
            0)
            << "it sees its private folder";
    }
}

INSTANTIATE_TEST_SUITE_P(Places, EveryPlace,
                         testing::Values(Place::MountNamespace, Place::Chroot,
                                         Place::ChrootInMountNamespace, Place::Overlay,
                                         Place::SbinInMountNamespace, Place::SymlinkInChroot,
                                         Place::LiterallyDeleted),
                         [](const testing::TestParamInfo<Place> &param) {
                             return std::string(PlaceName(param.param));
                         });

// Root's process in a chroot another user owns: whoever owns the root
// decides what a relaunch there loads (its libraries, the file that ran),
// so it is refused untouched, also by PID with nothing replaced.
TEST_F(EveryCopy, RootThatAnotherUserOwnsIsRefusedUntouched)
{
    std::string jail = Jail();
    ASSERT_EQ(chown(jail.c_str(), nobody, nobody), 0);
    pid_t pid = Start(Wrapped("/usr/sbin/chroot", {jail, "/app", marker}));
    ASSERT_GT(pid, 0);
    std::string pid_text = std::to_string(pid);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {pid_text});
    EXPECT_EQ(run.out, ShutdownFailedLine(pid_text));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
}

// A copy in a mount namespace of its own that exits after the limit is
// relaunched by the keeper, which holds the same namespace and root, there.
TEST_F(EveryCopy, LateExitComesBackWhereItRanThroughTheKeeper)
{
    LayerLimits().shutdown_ms = 200;
    LayerLimits().late_exit_ms = 20000;
    mkdir((dir + "/private").c_str(), 0755);
    pid_t old = Start(InMountNamespace("mount -t tmpfs tmpfs '" + dir + "/private' && exec '" +
                                       app + "' " + marker + " --exit-delay 3000"));
    ASSERT_GT(old, 0);
    Where before;
    ASSERT_TRUE(ReadWhere(old, &before));
    RM_UNIQUE_PROCESS process = {static_cast<DWORD>(old), {0, 0}};
    ASSERT_TRUE(StartTimeOf(old, &process.ProcessStartTime));
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    ASSERT_EQ(RmRegisterResources(session, 0, nullptr, 1, &process, 0, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RmShutdown(session, 0, nullptr), ERROR_FAIL_SHUTDOWN);
    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    EXPECT_TRUE(IsRunning(old)) << "still in its slow shutdown";
    std::vector<pid_t> copies;
    EXPECT_TRUE(WaitUntil([&] {
        copies = FindByMarker(marker);
        return copies.size() == 1 && copies[0] != old;
    }));
    Where after;
    ASSERT_TRUE(!copies.empty() && ReadWhere(copies[0], &after));
    EXPECT_TRUE(Same(after.mounts, before.mounts)) << "in its own mount namespace";
}

// Its root holds a copy of its own at the caller's path, upgraded there:
// that is another file than the caller's, so nothing the caller names is
// running, and the process is left alone.
TEST_F(EveryCopy, RootWhoseOwnFileAtThePathIsAnotherIsNotAffected)
{
    std::string jail = Jail();
    std::string inside = jail + app;
    ASSERT_EQ(Shell("mkdir -p '" + jail + dir + "' && cp '" + app + "' '" + inside + "'"), 0);
    pid_t pid = Start(Wrapped("/usr/sbin/chroot", {jail, app, marker}));
    ASSERT_GT(pid, 0);
    Replace(inside);
    EXPECT_EQ(ReadLink("/proc/" + std::to_string(pid) + "/exe"), inside + " (deleted)");

    RmTargets targets;
    targets.files = {app};
    ScanCounts counts;
    EXPECT_TRUE(FindAffected(targets, ScanRules(), &counts).empty());
    EXPECT_EQ(counts.other_roots, 1u);
    BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
    EXPECT_EQ(run.out, SucceededLine(app));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
}

// A plain process in any other namespace comes back through its own
// container's tools, never through the tool: refused, untouched, by path
// as by PID.
TEST_F(EveryCopy, OtherNamespacesAreRefusedUntouched)
{
    struct Case {
        const char *name;
        std::vector<std::string> wrapper;
    } cases[] = {
        {"net", {"/usr/bin/unshare", "--mount", "--net"}},
        {"uts", {"/usr/bin/unshare", "--mount", "--uts"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args(c.wrapper.begin() + 1, c.wrapper.end());
        args.push_back(app);
        args.push_back(marker);
        pid_t pid = Start(Wrapped(c.wrapper[0], args));
        ASSERT_GT(pid, 0);
        Replace(app);
        BinaryRun run = RunBinary(CYCLEWRIGHT_BINARY, {app});
        EXPECT_EQ(run.out, ShutdownFailedLine(app));
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(FindByMarker(marker), std::vector<pid_t>{pid});
        KillMarker(marker);
    }
}

} // namespace
