// Listings, prefixes, the executables-first order and the search-path test.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/mymalloc.h"
#include "host/platform.h"
#include "search/dirlist.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"

using Names = std::vector<std::string>;

// gtest builds a new fixture for each test, so each has a tree of its own. platform_reset_calls
// runs last because some tests put their own functions into host, and the next test must not
// inherit them.
class dirlist_test : public ::testing::Test {
  protected:
    void SetUp() override { search_reset(); }
    void TearDown() override { platform_reset_calls(); }
    TempTree tree;
};

TEST_F(dirlist_test, one_read_gives_regular_files_and_real_directories_only) {
    tree.put_file("GAME.EXE", "x");
    tree.put_file("Readme.Txt");
    tree.put_file(".hidden");
    tree.put_dir("Sub");
    tree.put_dir(".dotdir");
    // Links are left out whatever they point to, a file, a directory or nothing. The pipe is left
    // out too, although its name ends in .exe.
    tree.put_symlink("link.exe", "GAME.EXE");
    tree.put_symlink("linkdir", "Sub");
    tree.put_symlink("dangling", "nowhere");
    tree.put_fifo("pipe.exe");
    DirFd dir(tree.root());

    Listing files{}, subdirs{};
    list_directory(dir.fd(), &files, &subdirs, false);
    EXPECT_EQ(disk_names(files), (Names{".hidden", "GAME.EXE", "Readme.Txt"}));
    EXPECT_EQ(lowered_names(files), (Names{".hidden", "game.exe", "readme.txt"}));
    EXPECT_EQ(disk_names(subdirs), (Names{".dotdir", "Sub"}));
    EXPECT_EQ(lowered_names(subdirs), (Names{".dotdir", "sub"}));
    // A file gets 0x20, and a leading dot in its name adds 0x02, which makes 0x22.
    for (std::uint32_t i = 0; i < files.count; i++) {
        const FileEntry &e = files.entries[i];
        SCOPED_TRACE(e.diskname);
        // Typed from the directory alone: nothing but the name is known.
        EXPECT_EQ(e.attrib, e.diskname[0] == '.' ? 0x22 : 0x20);
        EXPECT_EQ(e.size, 0u);
        EXPECT_EQ(e.date, 0u);
        EXPECT_EQ(e.time, 0u);
    }
    // The leading dot adds nothing for a directory: .dotdir gets the same 0x10 as Sub.
    for (std::uint32_t i = 0; i < subdirs.count; i++) EXPECT_EQ(subdirs.entries[i].attrib, 0x10);
    free_listing(&files);
    free_listing(&subdirs);
}

TEST_F(dirlist_test, files_of_a_found_game_carry_size_date_and_read_only_bit) {
    tree.put_file("Game.exe", std::string(1234, 'g'));
    tree.put_file("save.dat", "abc");
    tree.put_file(".cfg", "");
    tree.make_readonly("save.dat");
    tree.put_dir("sub");
    tree.put_symlink("link.dat", "save.dat");
    // 5 June 1995, 14:30:10 local time.
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so month 5 is June. A tm_isdst of -1 leaves it
    // to mktime to find out whether summer time applied, so the result is 14:30:10 local time in
    // whichever zone the test runs.
    tm.tm_year = 95;
    tm.tm_mon = 5;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = 10;
    tm.tm_isdst = -1;
    struct timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.path("Game.exe").c_str(), times, 0), 0);
    DirFd dir(tree.root());

    Listing files{};
    list_files(dir.fd(), &files);
    ASSERT_EQ(files.count, 3u);
    for (std::uint32_t i = 0; i < files.count; i++) {
        const FileEntry &e = files.entries[i];
        std::string name = e.diskname;
        SCOPED_TRACE(name);
        if (name == "Game.exe") {
            EXPECT_STREQ(e.name, "game.exe");
            EXPECT_EQ(e.size, 1234u);
            EXPECT_EQ(e.attrib, 0x20);
            // A DOS date has the years since 1980 from bit 9 up, the month from bit 5 and the day
            // below: 7680 + 192 + 5 = 7877.
            EXPECT_EQ(e.date, ((1995 - 1980) << 9) | (6 << 5) | 5);
            // A DOS time counts seconds in twos, so 10 is stored as 5: 28672 + 960 + 5 = 29637.
            EXPECT_EQ(e.time, (14 << 11) | (30 << 5) | 5);
        } else if (name == "save.dat") {
            EXPECT_EQ(e.size, 3u);
            EXPECT_EQ(e.attrib, 0x21);
        } else {
            EXPECT_EQ(name, ".cfg");
            EXPECT_EQ(e.attrib, 0x22);
        }
    }
    free_listing(&files);
}

TEST_F(dirlist_test, empty_and_unreadable_directories_give_empty_listings) {
    tree.put_dir("empty");
    DirFd dir(tree.path("empty"));
    long before = mallocspace;
    Listing files{}, subdirs{};
    list_directory(dir.fd(), &files, &subdirs, false);
    EXPECT_EQ(files.count, 0u);
    EXPECT_EQ(subdirs.count, 0u);
    EXPECT_NE(files.entries, nullptr); // still a block the caller releases
    free_listing(&files);
    free_listing(&subdirs);

    // A descriptor that cannot be read gives the same result as an empty directory. Both listings
    // must still be released, or mallocspace would not return to its first value.
    list_directory(-1, &files, &subdirs, true);
    EXPECT_EQ(files.count, 0u);
    EXPECT_EQ(subdirs.count, 0u);
    free_listing(&files);
    free_listing(&subdirs);
    EXPECT_EQ(mallocspace, before);
}

TEST_F(dirlist_test, listings_grow_in_steps_of_32_and_have_no_limit) {
    struct Case {
        std::uint32_t files;
        std::uint32_t capacity;
    };
    // Steps of 32 up to 2,976 entries, then by half again in steps of 32.
    for (const Case c : {Case{31, 32}, Case{32, 64}, Case{33, 64}, Case{2975, 2976},
                         Case{2976, 4480}, Case{5000, 6720}}) {
        // The block grows as soon as the count reaches its capacity: 31 files stay in 32 entries,
        // 32 files already take 64. From 2,976 on, half again is rounded up to a multiple of 32:
        // 4,464 becomes 4,480, and the next step is 6,720.
        SCOPED_TRACE(c.files);
        TempTree many;
        for (std::uint32_t i = 0; i < c.files; i++)
            many.put_file("File" + std::to_string(i) + ".Dat");
        DirFd dir(many.root());
        Listing files{};
        list_directory(dir.fd(), &files, nullptr, false);
        ASSERT_EQ(files.count, c.files);
        EXPECT_EQ(files.capacity, c.capacity);
        // A directory is read in no fixed order, so the entries are matched by the number in their
        // names. As the count equals the number of files, finding each number rules out both lost
        // and doubled entries.
        std::vector<bool> seen(c.files);
        for (std::uint32_t i = 0; i < files.count; i++) {
            unsigned n = 0;
            char tail[8] = "";
            ASSERT_EQ(std::sscanf(files.entries[i].diskname, "File%u.%7s", &n, tail), 2);
            ASSERT_LT(n, c.files);
            EXPECT_STREQ(tail, "Dat");
            EXPECT_EQ(std::string(files.entries[i].name), "file" + std::to_string(n) + ".dat");
            seen[n] = true;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(c.files));
        free_listing(&files);
    }
}

TEST_F(dirlist_test, relisting_reuses_blocks_and_starts_from_the_top) {
    tree.put_file("a.exe");
    tree.put_file("b.txt");
    tree.put_dir("d");
    TempTree other;
    for (int i = 0; i < 100; i++) other.put_file("longer-name-" + std::to_string(i));
    DirFd dir(tree.root()), big(other.root());

    Listing files{}, subdirs{};
    // The larger directory comes first, so its block has room for the small ones read afterwards.
    // An unchanged pointer shows that relisting took no new block, and the names show that nothing
    // of the old content is left.
    list_directory(big.fd(), &files, &subdirs, false);
    EXPECT_EQ(files.count, 100u);
    FileEntry *entries = files.entries;
    relist_directory(dir.fd(), &files, &subdirs, false);
    EXPECT_EQ(files.entries, entries);
    EXPECT_EQ(disk_names(files), (Names{"a.exe", "b.txt"}));
    EXPECT_EQ(disk_names(subdirs), (Names{"d"}));
    // The same descriptor again, as for a found game's directory.
    relist_directory(dir.fd(), &files, &subdirs, false);
    // The read before left this descriptor at its end. Unless relisting goes back to the start,
    // this one would find no entries.
    EXPECT_EQ(disk_names(files), (Names{"a.exe", "b.txt"}));
    free_listing(&files);
    free_listing(&subdirs);
}

TEST_F(dirlist_test, prefixes_keep_case_and_end_in_slash) {
    struct Case {
        const char *path;
        const char *prefix;
    };
    // A slash is added only where the path does not end in one, so "/" stays as it is. An empty
    // path gives "/", but a null path gives an empty prefix of length 0, as tested at the end.
    for (const Case c : {Case{"/Data/Games", "/Data/Games/"}, Case{"/Data/Games/", "/Data/Games/"},
                         Case{"/", "/"}, Case{"", "/"}, Case{"rel", "rel/"}}) {
        SCOPED_TRACE(c.path);
        std::size_t n = 99;
        char *prefix = make_dir_prefix(c.path, &n);
        EXPECT_STREQ(prefix, c.prefix);
        EXPECT_EQ(n, std::strlen(c.prefix));
        // Room for a name of 12 characters and its NUL behind it.
        std::memcpy(prefix + n, "abcdefgh.exe", 13);
        // The name was written over the prefix's own NUL. The block is therefore longer than the
        // prefix needs, and n is the place where a name begins.
        EXPECT_EQ(std::string(prefix), std::string(c.prefix) + "abcdefgh.exe");
        myfree(prefix);
    }
    std::size_t n = 99;
    char *none = make_dir_prefix(nullptr, &n);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(n, 0u);
    myfree(none);
}

TEST_F(dirlist_test, executables_come_first_in_listing_order) {
    struct Case {
        Names names;
        std::uint32_t executables;
        Names order;
    };
    // The extension runs from the first dot: that of a.b.exe is .b.exe, so it does not count,
    // while .exe alone does. Executables keep their order, the others need not. The first case is
    // what results when each executable changes places with the first entry that is not one:
    // game.exe with notes.txt, then setup.com with notes.txt again.
    const Case cases[] = {
        {{"notes.txt", "game.exe", "data.dat", "setup.com"},
         2,
         {"game.exe", "setup.com", "data.dat", "notes.txt"}},
        {{"x.ex", "x.bat", "noext", "x.exe.bak", "a.b.exe", ".x.exe", "x.exes"},
         0,
         {"x.ex", "x.bat", "noext", "x.exe.bak", "a.b.exe", ".x.exe", "x.exes"}},
        {{"x.com", "y.exe", ".exe"}, 3, {"x.com", "y.exe", ".exe"}},
        {{}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names.empty() ? "" : c.names[0]);
        Listing listing{};
        // One element more than the names need gives the empty case real storage to point at. The
        // entries belong to this vector, so the listing must not be handed to free_listing.
        std::vector<FileEntry> entries(c.names.size() + 1);
        for (std::size_t i = 0; i < c.names.size(); i++)
            entries[i].name = entries[i].diskname = c.names[i].c_str();
        listing.entries = entries.data();
        listing.count = static_cast<std::uint32_t>(c.names.size());
        std::vector<FileEntry *> pointers(c.names.size() + 1);
        EXPECT_EQ(executables_first(listing.count, pointers.data(), &listing), c.executables);
        Names order;
        for (std::size_t i = 0; i < c.names.size(); i++) order.push_back(pointers[i]->name);
        EXPECT_EQ(order, c.order);
    }
}

TEST_F(dirlist_test, executable_test_uses_the_lowered_name) {
    tree.put_file("GAME.EXE");
    tree.put_file("Setup.Com");
    tree.put_file("README");
    DirFd dir(tree.root());
    Listing files{};
    list_directory(dir.fd(), &files, nullptr, false);
    std::vector<FileEntry *> pointers(files.count);
    EXPECT_EQ(executables_first(files.count, pointers.data(), &files), 2u);
    free_listing(&files);
}

// The listing of a search that shows no names keeps exactly the files the
// full listing would put first, and counts every other regular file.
TEST_F(dirlist_test, executables_only_listing_keeps_what_the_full_one_would_put_first) {
    // Twelve files, four of them executables by the rule of the first dot, so others has to come
    // out as 8. The directory, the link and the pipe added below have matching extensions but
    // belong to neither figure.
    const Names names = {"GAME.EXE", "Setup.CoM", "x.ex",  "x.exe.bak", "a.b.exe", ".x.exe",
                         ".EXE",     "x.exes",    "noext", "x.",        "read.me", "tool.com"};
    for (const std::string &name : names) tree.put_file(name);
    tree.put_dir("Sub.exe");
    tree.put_symlink("link.exe", "GAME.EXE");
    tree.put_fifo("pipe.com");
    DirFd dir(tree.root());

    Listing all{}, subdirs{};
    list_directory(dir.fd(), &all, nullptr, false);
    std::vector<FileEntry *> pointers(all.count);
    std::uint32_t executables = executables_first(all.count, pointers.data(), &all);
    Names expected;
    for (std::uint32_t i = 0; i < executables; i++) expected.push_back(pointers[i]->diskname);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, (Names{".EXE", "GAME.EXE", "Setup.CoM", "tool.com"}));

    Listing files{};
    // relist_executables fills listings that exist already, so both are made first.
    make_listing(&files);
    make_listing(&subdirs);
    std::uint32_t others = 99;
    DirFd fresh(tree.root());
    relist_executables(fresh.fd(), &files, &subdirs, &others);
    Names kept = disk_names(files);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(others, all.count - executables);
    EXPECT_EQ(disk_names(subdirs), (Names{"Sub.exe"}));
    for (std::uint32_t i = 0; i < files.count; i++) {
        std::string lowered = files.entries[i].diskname;
        for (char &c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        EXPECT_EQ(files.entries[i].name, lowered);
    }
    free_listing(&all);
    free_listing(&files);
    free_listing(&subdirs);
}

TEST_F(dirlist_test, path_exists_for_enterable_directories_only) {
    tree.put_dir("Games");
    tree.put_file("file.txt");
    tree.put_symlink("via-link", "Games");
    // The working directory is compared after each case, because a test that entered the directory
    // to try it would leave the whole process there.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    struct Case {
        std::string path;
        int result;
    };
    // Links are followed, upper and lower case differ, and a closing slash does not make a
    // directory of a file.
    const Case cases[] = {
        {tree.path("Games"), 1},
        {tree.path("Games") + "/", 1},
        {tree.path("via-link"), 1},
        {tree.path("missing"), 0},
        {tree.path("file.txt"), 0},
        {tree.path("file.txt") + "/", 0},
        {tree.path("Games/../Games"), 1},
        {tree.path("games"), 0},
        {"/", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_exists(c.path.c_str()), c.result);
        char after[4096];
        ASSERT_NE(getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before);
    }
    EXPECT_EQ(path_exists(nullptr), 0);
}

TEST_F(dirlist_test, path_exists_refuses_a_directory_that_cannot_be_entered) {
    tree.put_dir("locked");
    // 0600 lacks the execute bit, the one that entering a directory needs. The right to read it is
    // not enough.
    chmod(tree.path("locked").c_str(), 0600);
    if (geteuid() == 0) {
        // Root enters every directory; the refusal comes through the seam.
        host.faccessat = [](int, const char *, int, int) {
            errno = EACCES;
            return -1;
        };
    }
    EXPECT_EQ(path_exists(tree.path("locked").c_str()), 0);
}

TEST_F(dirlist_test, a_signal_ends_a_long_listing_on_the_main_thread_only) {
    for (int i = 0; i < 50; i++) tree.put_file("f" + std::to_string(i) + ".exe");
    // The signal comes while the directory is being read.
    auto signalled = [](int fd, void *buf, size_t count) -> ssize_t {
        // raise returns after the signal's handler has run, so the signal has already arrived when
        // the real read hands over its entries.
        raise(SIGINT);
        return getdents64(fd, buf, count);
    };
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "scan_directory" : "relist_directory");
        // The signal ends the process, so each round runs in a child. Its exit code is 128 plus
        // the signal's number.
        ChildResult r = run_in_child([&] {
            platform_install_signals();
            platform_set_exit_handler([] { std::printf("closed"); });
            host.getdents = signalled;
            int fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
            if (scan) {
                // Another thread reads the whole directory regardless.
                bool whole = false;
                std::thread other([&] {
                    DirScan record{};
                    record.limit = 1u << 20;
                    std::vector<char> buffer(4096);
                    // whole needs both a true result and the full 50 executables, so a scan that
                    // stopped early but reported success would still print "cut;".
                    whole = scan_directory(fd, true, &record, buffer.data(), buffer.size()) &&
                            record.executables == 50;
                    free_scan(&record);
                });
                // The join comes before whole is read, so the two threads do not use it at the
                // same time.
                other.join();
                std::printf(whole ? "whole;" : "cut;");
                DirScan record{};
                record.limit = 1u << 20;
                std::vector<char> buffer(4096);
                // Both scans share one descriptor, and the other thread has read it to the end.
                // Without going back, this scan would start where no entries are left.
                lseek(fd, 0, SEEK_SET);
                scan_directory(fd, true, &record, buffer.data(), buffer.size());
            } else {
                Listing files, dirs;
                make_listing(&files);
                make_listing(&dirs);
                relist_directory(fd, &files, &dirs, false, true);
            }
            // Printed only if the call above came back, and then the output compared below would
            // no longer match.
            std::printf("not reached");
        });
        EXPECT_EQ(r.exit_code, 128 + SIGINT);
        EXPECT_EQ(r.out, scan ? "whole;closed" : "closed");
    }
}
