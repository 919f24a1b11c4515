// The mounts as mountinfo lists them: escaped names undone, the mount that holds a path, and the
// folders an overlay is made of, in each way the kernel writes them.
#include "platform/mount_table.hpp"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace varnel::platform {
namespace {

// The malformed line gives no entry, so the indexes used below pass over it: mounts[4] is /merged,
// mounts[5] /merged2 and mounts[6] /plain. /home/a is listed twice, as 0:46 and then 0:47, one
// mount on top of the other.
const char* const table =
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 28 0:45 / /home/a\\040b rw,relatime shared:5 master:2 - tmpfs none rw\n"
    "41 28 0:46 / /home/a rw - tmpfs none rw\n"
    "42 41 0:47 / /home/a rw - tmpfs none rw\n"
    "not a mountinfo line\n"
    "43 28 0:48 / /merged rw - overlay overlay "
    "rw,lowerdir=/l1:/l\\:2::/data,upperdir=/up\\054per,workdir=/w\n"
    "44 28 0:49 / /merged2 rw - overlay overlay rw,lowerdir+=/l1,lowerdir+=/l2,datadir+=/d,upperdir=/u\n"
    "45 28 0:50 / /plain rw - fuse.sshfs host: rw,user_id=0\n";

TEST(MountTable, LinesAreReadWithTheirEscapesUndone) {
    const std::vector<MountEntry> mounts = parse_mount_table(table);
    ASSERT_EQ(mounts.size(), 7u);
    EXPECT_EQ(mounts[0].device, ::makedev(254, 0));
    EXPECT_EQ(mounts[1].mount_point, "/home/a b") << "optional fields before the dash are passed over";
    EXPECT_EQ(mounts[1].type, "tmpfs");
    EXPECT_EQ(mounts[6].type, "fuse.sshfs");
}

TEST(MountTable, ThePathIsHeldByTheLatestMountOnItsLongestFolder) {
    const std::vector<MountEntry> mounts = parse_mount_table(table);
    struct Case {
        const char* path;
        unsigned minor;  // of the holding mount's device; 0 for the root's
    };
    // Of the two mounts on /home/a the later, 47, wins. Whole folder names must match: /home/ab
    // falls to the root, and /home/a b/c to 45 rather than to /home/a.
    for (const Case& c : {Case{"/home/a/x", 47}, Case{"/home/a", 47}, Case{"/home/ab", 0},
                          Case{"/home/a b/c", 45}, Case{"/etc", 0}, Case{"/merged", 48}}) {
        SCOPED_TRACE(c.path);
        const MountEntry* holding = mount_holding(mounts, c.path);
        ASSERT_NE(holding, nullptr);
        EXPECT_EQ(holding->device, c.minor == 0 ? ::makedev(254, 0) : ::makedev(0, c.minor));
    }
    EXPECT_EQ(mount_holding(mounts, "relative/path"), nullptr);
}

TEST(MountTable, AnOverlayIsMadeOfItsUpperThenItsLowerFolders) {
    const std::vector<MountEntry> mounts = parse_mount_table(table);
    // \054 is a comma inside a name and not the end of the option, and the escaped colon in /l\:2
    // does not split it. The double colon before /data leaves no empty layer, and workdir is not a
    // layer.
    EXPECT_EQ(overlay_layers(mounts[4]), (std::vector<std::string>{"/up,per", "/l1", "/l:2", "/data"}));
    // With one option per folder, upperdir is written last yet still leads the result.
    EXPECT_EQ(overlay_layers(mounts[5]), (std::vector<std::string>{"/u", "/l1", "/l2", "/d"}));
    EXPECT_EQ(overlay_layers(mounts[6]), std::vector<std::string>{}) << "no overlay";
}

}  // namespace
}  // namespace varnel::platform
