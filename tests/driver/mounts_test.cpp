#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "driver/mounts.h"
#include "tests/support/tree.h"

namespace {
DirId id_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return DirId{st.st_dev, st.st_ino};
}

std::vector<std::string> points(const std::vector<MountEntry> &mounts) {
    std::vector<std::string> out;
    for (const MountEntry &m : mounts) out.push_back(m.root + " at " + m.point);
    return out;
}
} // namespace

TEST(parse_mountinfo, reads_root_and_point_unescaped_and_keeps_the_top_mount) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:1 /srv/games\\040old /mnt/with\\040blank rw - ext4 /dev/sda1 rw\n"
        "31 22 0:40 / /mnt/t rw - tmpfs tmpfs rw\n"
        "32 31 8:1 /home /mnt/t rw - ext4 /dev/sda1 rw\n"
        "bad line\n"
        "33 22 8:1 relative /mnt/x rw - ext4 /dev/sda1 rw\n"
        "34 22 8:1 /a\\134b\\011c /mnt/y\n";
    EXPECT_EQ(points(parse_mountinfo(text)),
              (std::vector<std::string>{"/ at /", "/srv/games old at /mnt/with blank",
                                        "/home at /mnt/t", "/a\\b\tc at /mnt/y"}));
}

// The mounts are simulated: the temp tree stands for a file system mounted
// at its root, and each further "mount point" is a directory of its own in
// it, which is all the search can tell of a bind mount.
TEST(mounts_inside, finds_the_mounts_that_show_a_skipped_directory_again) {
    TempTree tree;
    for (const char *dir : {"keep/inner/deep", "other", "deeper", "beside", "up", "t", "t2"})
        tree.put_dir(dir);
    const std::string keep = tree.path("keep");
    const std::string fs_keep = "/keep"; // as the simulated file system has it
    struct Case {
        const char *what;
        std::vector<MountEntry> extra;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"no other mount", {}, {}},
        {"a directory below it shown elsewhere",
         {{fs_keep + "/inner", tree.path("other")}},
         {"other"}},
        {"the skipped directory itself shown elsewhere",
         {{fs_keep, tree.path("other")}},
         {"other"}},
        {"deeper still", {{fs_keep + "/inner/deep", tree.path("deeper")}}, {"deeper"}},
        {"a name that only begins the same", {{fs_keep + "er", tree.path("beside")}}, {}},
        {"a directory above it", {{"/", tree.path("up")}}, {}},
        {"through a mount shown from inside it, in turn",
         {{fs_keep + "/inner", tree.path("other")}, {fs_keep + "/inner", tree.path("t")}},
         {"other", "t"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MountEntry> mounts = {{"/", "/"}, {"/", tree.root()}};
        mounts.insert(mounts.end(), c.extra.begin(), c.extra.end());
        DirId skipped = id_of(keep);
        const char *paths[] = {keep.c_str()};
        std::vector<DirId> got = mounts_inside(mounts, &skipped, paths, 1);
        std::vector<std::string> names;
        for (const DirId &id : got)
            for (const char *dir : {"other", "deeper", "beside", "up", "t", "t2"}) {
                DirId want = id_of(tree.path(dir));
                if (want.dev == id.dev && want.ino == id.ino) names.push_back(dir);
            }
        EXPECT_EQ(names, c.found);
        EXPECT_EQ(got.size(), c.found.size()) << "nothing else, and not the skipped directory";
    }
}
