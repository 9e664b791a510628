// The Restart Manager's readers of /proc text, on samples.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "rm_layer.h"
#include "units.h"

namespace {

// Only the quick first test: the manager decides which unit it is.
TEST(CgroupClassifier, AnyServiceComponent)
{
    struct Case {
        const char *text;
        bool service;
    } cases[] = {
        {"0::/system.slice/nginx.service\n", true},
        {"0::/system.slice/nginx.service/worker\n", true}, // Delegate=yes
        {"0::/user.slice/user-1000.slice/session-3.scope\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-foo-42.scope\n",
         true},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/pipewire.service\n", true},
        {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/\n", true},
        {"4:memory:/process_api/d439bf7b\n0::/\n", false},
        {"0::/\n", false},
        {"0::/.service\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InServiceCgroup(c.text), c.service) << c.text;
}

TEST(StatusIds, RealIdsGroupsAndUmask)
{
    const std::string status = "Name:\tapp\nUmask:\t0027\nState:\tS (sleeping)\n"
                               "Uid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\n"
                               "FDSize:\t64\nGroups:\t4 24 100 \n";
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    mode_t umask = 0;
    ASSERT_TRUE(ParseStatusIds(status, &uid, &gid, &groups, &umask));
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(gid, 100u);
    EXPECT_EQ(groups, (std::vector<gid_t>{4, 24, 100}));
    EXPECT_EQ(umask, 027u);

    ASSERT_TRUE(ParseStatusIds("Umask:\t0022\nUid:\t0 0 0 0\nGid:\t0 0 0 0\nGroups:\t\n", &uid,
                               &gid, &groups, &umask));
    EXPECT_TRUE(groups.empty());
    EXPECT_FALSE(
        ParseStatusIds("Uid:\t0 0 0 0\nGid:\t0 0 0 0\nGroups:\t\n", &uid, &gid, &groups, &umask))
        << "no umask: an old kernel, the recipe would be incomplete";
}

TEST(NulList, SplitsArgvAndEnvironment)
{
    EXPECT_EQ(SplitNulList(std::string("a\0b c\0\0d\0", 9)),
              (std::vector<std::string>{"a", "b c", "", "d"}));
    EXPECT_EQ(SplitNulList(std::string("no-terminator")),
              std::vector<std::string>{"no-terminator"});
    EXPECT_TRUE(SplitNulList("").empty());
}

TEST(Maps, DeviceInodeAndPath)
{
    dev_t dev = 0;
    ino_t ino = 0;
    std::string_view path;
    ASSERT_TRUE(ParseMapsLine("7f3c1a000000-7f3c1a022000 r--p 00000000 fd:01 1234567    "
                              "/usr/lib/x86_64-linux-gnu/libc.so.6",
                              &dev, &ino, &path));
    EXPECT_EQ(dev, makedev(0xfd, 0x01));
    EXPECT_EQ(ino, 1234567u);
    EXPECT_EQ(path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    ASSERT_TRUE(
        ParseMapsLine("55d0c8a00000-55d0c8a02000 r-xp 00002000 103:02 42 /opt/my app (deleted)",
                      &dev, &ino, &path));
    EXPECT_EQ(dev, makedev(0x103, 0x02));
    EXPECT_EQ(path, "/opt/my app (deleted)");
    ASSERT_TRUE(
        ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 00:00 0 ", &dev, &ino, &path));
    EXPECT_EQ(ino, 0u);
    EXPECT_EQ(path, "");
    EXPECT_FALSE(ParseMapsLine("garbage", &dev, &ino, &path));
    EXPECT_FALSE(ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 00:00", &dev, &ino, &path));
    EXPECT_FALSE(
        ParseMapsLine("7ffd5a1e0000-7ffd5a201000 rw-p 00000000 zz:00 5", &dev, &ino, &path));
}

// The kernel's mark counts only for a file with no links left: a real file
// may carry the same words in its name.
TEST(Links, DeletedSuffix)
{
    struct Case {
        const char *link;
        unsigned long nlink;
        const char *path;
        bool deleted;
    } cases[] = {
        {"/opt/app (deleted)", 0, "/opt/app", true},
        {"/opt/app (deleted)", 1, "/opt/app (deleted)", false},
        {"/opt/app", 0, "/opt/app", false},
        {"/opt/app", 1, "/opt/app", false},
        {" (deleted)", 0, " (deleted)", false},
    };
    for (const Case &c : cases) {
        bool deleted = !c.deleted;
        EXPECT_EQ(StripDeleted(c.link, c.nlink, &deleted), c.path) << c.link << " " << c.nlink;
        EXPECT_EQ(deleted, c.deleted) << c.link << " " << c.nlink;
    }
}

} // namespace
