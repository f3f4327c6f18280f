#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/tree.h"

namespace {
class exclude_test : public ::testing::Test {
  protected:
    void SetUp() override { clean_reset(); }
    void TearDown() override { clean_reset(); }
    // Writes over the previous list.txt, so a test may load several lists in turn. The result is
    // the number of words the load accepted.
    std::uint32_t load(const std::string &content) {
        tree.put_file("list.txt", content);
        return load_exclude_list(tree.path("list.txt").c_str());
    }
    TempTree tree;
};

TEST_F(exclude_test, nothing_is_excluded_without_a_list) {
    for (const char *name : {"game.exe", "", "x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_excluded(name), 0);
    }
}

TEST_F(exclude_test, names_compare_ignoring_ascii_case_only) {
    const std::string twenty = "mygamelauncher01.exe";
    ASSERT_EQ(twenty.size(), 20u);
    std::string words =
        std::string("keep.exe\tSAVE.DAT\r\n  data.cfg\v\fdir/sub.exe\n") + twenty + " keep.exe\n";
    EXPECT_EQ(load(words), 6u);
    struct Case {
        const char *name;
        int excluded;
    };
    const Case cases[] = {
        {"keep.exe", 1},  {"data.cfg", 1},  {"mygamelauncher01.exe", 1},
        {"save.dat", 1}, // an entry spelt as the disk spells it meets the lowered name
        {"SAVE.DAT", 1},  {"Save.Dat", 1},  {"KEEP.EXE", 1},
        {"sAve.dat ", 0}, {"sub.exe", 0},   {"dir/sub.exe", 1},
        {"keep.ex", 0},   {"keep.exe2", 0}, {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_excluded(c.name), c.excluded);
    }
    // Beyond ASCII bytes stay as they are: no locale decides what a byte means.
    EXPECT_EQ(load("\xC3\x84RGER.EXE\n"), 1u);
    EXPECT_EQ(is_excluded("\xC3\x84rger.exe"), 1);
    EXPECT_EQ(is_excluded("\xC3\xA4rger.exe"), 0);
}

TEST_F(exclude_test, words_up_to_255_bytes_are_held_whole_and_longer_ones_skipped) {
    const std::string longest(255, 'a'), too_long(256, 'b'), far_too_long(5000, 'c');
    EXPECT_EQ(load("first.exe " + longest + "\n" + too_long + " middle.exe\n" + far_too_long +
                   "\nlast.exe"),
              4u);
    EXPECT_EQ(is_excluded(longest.c_str()), 1);
    EXPECT_EQ(is_excluded(longest.substr(0, 254).c_str()), 0);
    EXPECT_EQ(is_excluded(too_long.c_str()), 0);
    EXPECT_EQ(is_excluded(too_long.substr(0, 255).c_str()), 0);
    EXPECT_EQ(is_excluded(far_too_long.substr(0, 255).c_str()), 0);
    for (const char *name : {"first.exe", "middle.exe", "last.exe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_excluded(name), 1);
    }
}

TEST_F(exclude_test, control_z_and_nul_bytes_belong_to_their_word) {
    std::string words = "game.exe\x1a other.exe";
    words += std::string(" abc\0def", 8) + "\n";
    EXPECT_EQ(load(words), 3u);
    EXPECT_EQ(is_excluded("game.exe"), 0);
    EXPECT_EQ(is_excluded("game.exe\x1a"), 1);
    EXPECT_EQ(is_excluded("other.exe"), 1);
    // A word with a NUL in it is no name, nor the part before the NUL.
    EXPECT_EQ(is_excluded("abc"), 0);
}

TEST_F(exclude_test, a_list_saved_with_a_byte_order_mark_protects_its_first_name) {
    // As a Windows editor saves UTF-8 text: a mark ahead of the first name.
    load("\xEF\xBB\xBFSLATE.EXE\r\nslate.dat \xEF\xBB\xBFother.exe\r\n");
    struct Case {
        const char *name;
        int excluded;
    };
    const Case cases[] = {
        {"slate.exe", 1},
        {"\xEF\xBB\xBFslate.exe", 1}, // the word as written still counts
        {"slate.dat", 1},
        {"other.exe", 0}, // a mark inside the text is part of its word
        {"\xEF\xBB\xBFother.exe", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_excluded(c.name), c.excluded);
    }
}

TEST_F(exclude_test, an_empty_file_keeps_the_list_and_a_later_list_replaces_it) {
    EXPECT_EQ(load("one.exe two.exe\n"), 2u);
    EXPECT_EQ(load(""), 0u);
    EXPECT_EQ(load(" \t\r\n\v\f "), 0u);
    EXPECT_EQ(is_excluded("one.exe"), 1);
    EXPECT_EQ(load("three.exe\n"), 1u);
    EXPECT_EQ(is_excluded("one.exe"), 0);
    EXPECT_EQ(is_excluded("three.exe"), 1);
}

TEST_F(exclude_test, a_long_list_is_held_whole_without_leaking) {
    long before = mallocspace;
    std::string words;
    for (int i = 0; i < 20000; i++) words += "f" + std::to_string(i) + ".dat\n";
    EXPECT_EQ(load(words), 20000u);
    for (int i : {0, 5040, 5041, 19999}) {
        std::string name = "f" + std::to_string(i) + ".dat";
        SCOPED_TRACE(name);
        EXPECT_EQ(is_excluded(name.c_str()), 1);
    }
    EXPECT_EQ(is_excluded("f20000.dat"), 0);
    clear_exclude_list();
    EXPECT_EQ(mallocspace, before);
}

// R_OK refused while the file exists: what a normal user meets with a file
// of mode 0000 (root is never refused, so the seam stands in).
int refuse_read(int dirfd, const char *name, int mode, int flags) {
    if (mode == R_OK) {
        errno = EACCES;
        return -1;
    }
    // Other probes reach the real call, so the file is still found and the message is the one for
    // reading, not the one for a missing file.
    return faccessat(dirfd, name, mode, flags);
}

TEST_F(exclude_test, a_list_that_cannot_be_opened_is_fatal) {
    tree.put_file("list.txt", "x.exe\n");
    tree.put_dir("adir");
    tree.put_file("utf16le.txt", std::string("\xFF\xFEx\0.\0e\0x\0e\0\n\0", 14));
    tree.put_file("utf16be.txt", std::string("\xFE\xFF\0x\0.\0e\0x\0e\0\n", 14));
    struct Case {
        std::string path;
        bool refuse;
        const char *text;
    };
    const Case cases[] = {
        {tree.path("missing.txt"), false, "Can't find exclude list file "},
        {tree.path("list.txt"), true, "Can't read exclude list file "},
        {tree.path("adir"), false, "Can't open exclude list file "},
        // Opens as a regular file, and its first read fails (EIO): a list
        // cut short by a read error would protect fewer files than it names.
        {"/proc/self/mem", false, "Can't read exclude list file "},
        // Saved as UTF-16 (both byte orders): no word could match a name.
        {tree.path("utf16le.txt"), false, "Can't read exclude list file "},
        {tree.path("utf16be.txt"), false, "Can't read exclude list file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ChildResult r = run_in_child([&] {
            if (c.refuse) host.faccessat = refuse_read;
            load_exclude_list(c.path.c_str());
        });
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(std::string("Fatal error: ") + c.text), std::string::npos) << r.err;
    }
}

TEST_F(exclude_test, an_unreadable_list_is_fatal_for_a_normal_user) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
    tree.put_file("list.txt", "x.exe\n");
    chmod(tree.path("list.txt").c_str(), 0);
    std::string path = tree.path("list.txt");
    ChildResult r = run_in_child([&] { load_exclude_list(path.c_str()); });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Fatal error: Can't read exclude list file "), std::string::npos);
}
} // namespace
