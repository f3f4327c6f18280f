// The search walk: its order, its counters, what it passes over, trees deeper
// than a path can name, Esc, and the lines of a batch run.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/exclude.h"
#include "clean/logfile.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/keys.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"
#include "walk/walk.h"

using Names = std::vector<std::string>;

namespace {
// Names in the directory in the order the platform lists them: the order the
// walk must keep.
Names listed_order(const std::string &path) {
    // The names stay in the order readdir gives them and are not sorted, since that order is what
    // the walk is compared with. The two dot entries are left out, as they are no members of the
    // tree.
    Names names;
    DIR *dir = opendir(path.c_str());
    while (const struct dirent *d = readdir(dir))
        if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) names.push_back(d->d_name);
    closedir(dir);
    return names;
}

// Takes its list by value, so the caller's recorded order survives. It serves where the order
// among siblings belongs to the platform and only the set of names matters.
Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

DatabasePlan ember_database() {
    DatabasePlan plan;
    plan.games.push_back(
        make_game("Ember Quest", "EMBER.EXE", 40000, "11 22 33 44 55 66", "A1 B2 C3 D4 E5 F6"));
    return plan;
}

// Games are numbered from 1 here, so game 1 reads plan.games[0]. A failure throws, so that no test
// goes on with bytes that match no game.
std::vector<std::uint8_t> standin(const DatabasePlan &plan, int game) {
    std::vector<std::uint8_t> bytes;
    if (!standin_bytes(plan.games[static_cast<std::size_t>(game - 1)], bytes))
        throw std::runtime_error("no stand-in");
    return bytes;
}

class walk_test : public WalkFixture {};
} // namespace

TEST_F(walk_test, depth_first_with_every_directorys_files_before_its_subdirectories) {
    tree.put_file("a.exe");
    tree.put_file("b.txt");
    tree.put_file("s1/c.exe");
    tree.put_file("s1/s1x/d.exe");
    tree.put_file("s2/e.exe");
    tsettings.batch = 0; // every file is shown, in the walk's order
    OpenRecorder opens;
    std::string out = walk();

    // Whether s1 or s2 is listed first depends on the file system, so the expected order is built
    // from the real listing. Only names starting with s are kept, which drops a.exe and b.txt.
    Names subdirs = listed_order(tree.root());
    subdirs.erase(std::remove_if(subdirs.begin(), subdirs.end(),
                                 [](const std::string &n) { return n[0] != 's'; }),
                  subdirs.end());
    // In both orders s1x follows s1 directly: the walk finishes a subdirectory's whole branch
    // before it turns to the next sibling.
    bool s1_first = subdirs.front() == "s1";
    EXPECT_EQ(opens.sampled, s1_first ? (Names{"a.exe", "c.exe", "d.exe", "e.exe"})
                                      : (Names{"a.exe", "e.exe", "c.exe", "d.exe"}));
    EXPECT_EQ(opens.directories,
              s1_first ? (Names{"s1", "s1x", "s2"}) : (Names{"s2", "s1", "s1x"}));
    std::string r = tree.root() + "/";
    Names shown =
        s1_first
            ? Names{r + "a.exe", r + "b.txt", r + "s1/c.exe", r + "s1/s1x/d.exe", r + "s2/e.exe"}
            : Names{r + "a.exe", r + "b.txt", r + "s2/e.exe", r + "s1/c.exe", r + "s1/s1x/d.exe"};
    EXPECT_EQ(text_lines(out), shown);
    // All five files count. b.txt is the one that does not count as an executable, which leaves
    // four.
    EXPECT_EQ(search_totals.files_checked, 5);
    EXPECT_EQ(search_totals.exe_com_checked, 4);
}

TEST_F(walk_test, counts_listed_files_and_opens_only_the_executables) {
    for (const char *name : {"one.exe", "TWO.COM", "Three.Exe"}) tree.put_file(name, "MZ");
    // These ten are counted as files but never opened. Besides the plain other extensions, .x.exe
    // and a.b.exe are passed over too, although both end in .exe.
    for (const char *name : {".hidden", ".x.exe", "x.exe.bak", "readme", "a.b.exe", "io.sys",
                             "x.ex", "run.bat", "DATA.DAT", "notes.txt"})
        tree.put_file(name);
    tree.put_dir("empty.exe"); // a directory is no file
    tree.put_symlink("link.exe", "one.exe");
    tree.put_symlink("dangling.com", "nowhere");
    tree.put_fifo("pipe.exe");
    OpenRecorder opens;
    EXPECT_EQ(walk(), "");
    // The 3 executables and the 10 other names make 13. The directory, both links and the fifo add
    // nothing, whatever their extension.
    EXPECT_EQ(search_totals.files_checked, 13);
    EXPECT_EQ(search_totals.exe_com_checked, 3);
    EXPECT_EQ(sorted(opens.sampled), (Names{"TWO.COM", "Three.Exe", "one.exe"}));

    // The counters add up over the tree.
    tree.put_file("empty.exe/inner.com");
    tree.put_file("empty.exe/inner.txt");
    // The totals keep growing from walk to walk, so they are cleared before the tree is counted
    // again: 13 + 2 files and 3 + 1 executables.
    search_totals = SearchTotals{};
    walk();
    EXPECT_EQ(search_totals.files_checked, 15);
    EXPECT_EQ(search_totals.exe_com_checked, 4);

    // Near the top of their range they stop there instead of wrapping.
    search_totals.files_checked = INT64_MAX - 5;
    walk();
    // Only 5 of the 15 files still fit below the limit; the other ten leave the counter where it
    // is.
    EXPECT_EQ(search_totals.files_checked, INT64_MAX);
}

TEST_F(walk_test, excluded_games_are_identified_but_not_handled) {
    DatabasePlan plan = ember_database();
    DbFixture db(plan);
    tree.put_bytes("Games/EMBER.EXE", standin(plan, 1));
    // The list lies beside Games, not in it, so the walk of Games does not count it. Its lower
    // case entry has to match the upper case name on disk.
    tree.put_file("exclude.lst", "ember.exe\n");
    // The round without exclusion comes first and shows that the game is recognised at all.
    // Without it, zero games found in the second round would prove nothing.
    for (bool excluded : {false, true}) {
        SCOPED_TRACE(excluded);
        clear_exclude_list();
        if (excluded) load_exclude_list(tree.path("exclude.lst").c_str());
        search_totals = SearchTotals{};
        OpenRecorder opens;
        walk(tree.path("Games"));
        // The file is sampled in both rounds: exclusion takes effect after the file has been read,
        // and only games_found tells the rounds apart.
        EXPECT_EQ(opens.sampled, Names{"EMBER.EXE"});
        EXPECT_EQ(search_totals.exe_com_checked, 1);
        EXPECT_EQ(search_totals.games_found, excluded ? 0 : 1);
    }
}

// However many games a directory holds, it is read once by the walk and
// at most once more for the files of all its games together; a name that
// every game lists is deleted once and then no game's any more.
TEST_F(walk_test, a_directory_is_listed_once_for_all_its_games) {
    const int most = 24;
    DatabasePlan plan;
    for (int g = 0; g < most; g++) {
        char main_hex[32], verify_hex[32], exe[16], dat[16], description[16];
        // The last byte sets the games apart: it runs from 01 for game 0 to 18 (hex) for game 23.
        // The executable's size, 3000 + g, differs as well.
        std::snprintf(main_hex, sizeof main_hex, "10 20 30 40 50 %02X", g + 1);
        std::snprintf(verify_hex, sizeof verify_hex, "A0 B0 C0 D0 E0 %02X", g + 1);
        std::snprintf(exe, sizeof exe, "G%02d.EXE", g);
        std::snprintf(dat, sizeof dat, "G%02d.DAT", g);
        std::snprintf(description, sizeof description, "Game %02d", g);
        GamePlan game =
            make_game(description, exe, static_cast<std::uint32_t>(3000 + g), main_hex, verify_hex);
        // Each game has a data file of its own and shares COMMON.TXT with all the others. With its
        // executable that makes three files a game.
        game.files = {dat, "COMMON.TXT"};
        plan.games.push_back(game);
    }
    DbFixture db(plan);
    // A search counts COMMON.TXT for each game, so 24 games give 3 * 24 = 72 files. Cleaning
    // deletes it with the first game, and the others are left with two files each: 2 * 24 + 1 =
    // 49. One listing is the walk's own; the second comes only when the directory holds a game.
    const struct {
        int games;
        RunMode mode;
        int listings;
        std::int64_t files; // the games' files, as counted
    } cases[] = {
        {0, RunMode::SearchAndLog, 1, 0},
        {1, RunMode::SearchAndLog, 2, 3},
        {most, RunMode::SearchAndLog, 2, 3 * most},
        {1, RunMode::SearchAndClean, 2, 3},
        {most, RunMode::SearchAndClean, 2, 2 * most + 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.games) + (c.mode == RunMode::SearchAndClean ? " clean" : ""));
        // Every case gets a fresh directory, d0 to d4, because the cleaning cases delete files
        // that the next case would need.
        std::string dir = "d" + std::to_string(n++);
        // These files belong to no game. They make the directory large, and file7.txt shows at the
        // end that cleaning leaves such files alone.
        for (int f = 0; f < 200; f++) tree.put_file(dir + "/file" + std::to_string(f) + ".txt");
        tree.put_file(dir + "/COMMON.TXT", "c");
        for (int g = 0; g < c.games; g++) {
            char name[16];
            std::snprintf(name, sizeof name, "G%02d", g);
            tree.put_bytes(dir + "/" + name + ".EXE", standin(plan, g + 1));
            tree.put_file(dir + "/" + name + ".DAT", "d");
        }
        search_reset();
        tsettings.mode = c.mode;
        tsettings.yes_to_all = 1;
        int listings = 0;
        {
            // The counter lives only around the walk, so the file checks further down are not
            // counted. Its result is copied out before the scope ends.
            HostCounter counter;
            walk(tree.path(dir));
            listings = counter.counts().listings;
        }
        EXPECT_EQ(listings, c.listings);
        EXPECT_EQ(search_totals.games_found, c.games);
        EXPECT_EQ(search_totals.games_files, c.files);
        bool clean = c.mode == RunMode::SearchAndClean;
        EXPECT_EQ(search_totals.files_deleted, clean ? c.files : 0);
        // The shared file must go when at least one game is cleaned, and must stay after a mere
        // search.
        EXPECT_EQ(tree.exists(dir + "/COMMON.TXT"), !(clean && c.games > 0));
        EXPECT_TRUE(tree.exists(dir + "/file7.txt"));
    }
}

TEST_F(walk_test, links_fifos_and_loops_are_neither_counted_nor_entered) {
    TempTree outside;
    outside.put_file("far.exe");
    outside.put_file("far.txt");
    tree.put_file("sub/real.exe");
    // Both links lead back into the tree. A walk that followed them would enter the same
    // directories again and again.
    tree.put_symlink("sub/up", "..");
    tree.put_symlink("sub/self", ".");
    tree.put_symlink("away", outside.root());
    tree.put_symlink("far.exe", outside.path("far.exe"));
    // Opening a fifo for reading blocks until a writer comes, so a walk that tried to sample this
    // one would hang.
    tree.put_fifo("x.exe");
    tree.put_fifo("sub/y.com");
    OpenRecorder opens;
    EXPECT_EQ(walk(), "");
    EXPECT_EQ(opens.directories, Names{"sub"});
    EXPECT_EQ(opens.sampled, Names{"real.exe"});
    EXPECT_EQ(search_totals.files_checked, 1);
    EXPECT_EQ(search_totals.exe_com_checked, 1);
}

// Between the listing and the open a directory is replaced by a link to one
// outside the tree: the open must refuse the link, not follow it.
TEST_F(walk_test, a_directory_swapped_for_a_link_before_its_open_is_not_entered) {
    TempTree outside;
    outside.put_file("far.exe");
    // If the link were followed, this subdirectory would turn up among the opened directories and
    // its file among the sampled ones.
    outside.put_file("deeper/farther.exe");
    tree.put_file("near.exe");
    tree.put_file("sub/mine.exe");
    tsettings.batch = 0; // every file is shown, in the walk's order
    OpenRecorder opens;
    // The recorder makes the swap when the walk comes to open sub, which is after the listing has
    // already reported a real directory.
    opens.swap = "sub";
    opens.swap_to = outside.root();
    std::string out = walk();
    EXPECT_TRUE(opens.swap.empty()); // the swap did happen
    // The attempt on sub is recorded even though it is refused. Neither mine.exe, which went away
    // with the old directory, nor anything behind the link may appear after it.
    EXPECT_EQ(opens.directories, Names{"sub"});
    EXPECT_EQ(opens.sampled, Names{"near.exe"});
    EXPECT_EQ(text_lines(out), Names{tree.path("near.exe")});
    EXPECT_EQ(search_totals.files_checked, 1);
    EXPECT_EQ(search_totals.exe_com_checked, 1);
}

TEST_F(walk_test, paths_keep_their_case_on_screen_and_in_the_log) {
    DatabasePlan plan;
    plan.games.push_back(
        make_game("Doom", "DOOM.EXE", 30000, "01 02 03 04 05 06", "06 05 04 03 02 01"));
    DbFixture db(plan);
    tree.put_bytes("Data/Games/DOOM.EXE", standin(plan, 1));
    tree.put_file("Data/Games/ReadMe.TXT");
    std::string log = tree.path("walk.log");
    use_log(std::fopen(log.c_str(), "w"), nullptr);
    tsettings.batch = 0;
    // The walk starts at Data, so walk.log, which lies in the root and is being written meanwhile,
    // is not part of what it lists.
    std::string out = walk(tree.path("Data"));
    // The log is given up before it is read back below: lines still waiting in a stdio buffer
    // would be missing from the file.
    use_log(nullptr, nullptr);
    std::string game = tree.path("Data/Games/DOOM.EXE");
    Names lines = text_lines(out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), game), lines.end()) << out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), tree.path("Data/Games/ReadMe.TXT")),
              lines.end());
    EXPECT_NE(tree.read("walk.log").find("Game found        : " + game + "\n"), std::string::npos)
        << tree.read("walk.log");
    EXPECT_EQ(search_totals.games_found, 1);
}

TEST_F(walk_test, directories_that_cannot_be_read_or_vanish_are_skipped_silently) {
    TempTree graveyard;
    struct Case {
        const char *what;
        int error; // 0: the directory is moved away just before it is opened
    };
    // Running out of descriptors is no reason to pass a directory over:
    // walk_limits_test.cpp.
    for (const Case c :
         {Case{"no permission", EACCES}, Case{"gone", ENOENT}, Case{"vanished", 0}}) {
        SCOPED_TRACE(c.what);
        // Each case builds its own tree, as the last one moves b away for good.
        TempTree t;
        t.put_file("a/x.exe");
        t.put_file("b/y.exe");
        t.put_file("b/deeper/w.exe");
        t.put_file("c/z.exe");
        search_totals = SearchTotals{};
        OpenRecorder opens;
        // An error number makes the open of b fail while b stays in place. With 0 the directory is
        // really moved into the graveyard, so the open fails by itself.
        if (c.error)
            opens.fail("b", c.error, true);
        else {
            opens.vanish = "b";
            opens.graveyard = graveyard.path(std::string("b-") + std::to_string(c.error) + c.what);
        }
        EXPECT_EQ(walk(t.root()), "");
        // Both y.exe and the deeper w.exe are lost with b. The names are sorted because the
        // platform decides whether a or c comes first.
        EXPECT_EQ(sorted(opens.sampled), (Names{"x.exe", "z.exe"}));
        EXPECT_EQ(search_totals.files_checked, 2);
    }
}

TEST_F(walk_test, an_unreadable_directory_is_skipped_as_a_user) {
    // Permission bits do not stop root, so chmod could not lock the directory. The test above gets
    // the same EACCES from the recorder instead.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every directory; the seam test covers it";
    tree.put_file("a/x.exe");
    tree.put_file("locked/y.exe");
    chmod(tree.path("locked").c_str(), 0);
    OpenRecorder opens;
    EXPECT_EQ(walk(), "");
    EXPECT_EQ(opens.sampled, Names{"x.exe"});
}

TEST_F(walk_test, a_file_that_will_not_open_is_reported_once_and_a_vanished_one_not_at_all) {
    TempTree graveyard;
    tree.put_file("locked.exe", "MZ");
    tree.put_file("gone.exe", "MZ");
    tree.put_file("fine.exe", "MZ");
    OpenRecorder opens;
    opens.fail("locked.exe", EACCES, false);
    opens.vanish = "gone.exe";
    opens.graveyard = graveyard.path("gone.exe");
    // The one message belongs to locked.exe. For gone.exe, which no longer exists when it is
    // opened, nothing is printed.
    EXPECT_EQ(walk(), "\aCan't open file !\n");
    // Counting does not depend on a successful open: the locked and the vanished file are both
    // included.
    EXPECT_EQ(search_totals.exe_com_checked, 3);
    EXPECT_EQ(search_totals.files_checked, 3);
}

TEST_F(walk_test, trees_deeper_than_a_path_can_name_are_walked_whole) {
    DatabasePlan plan = ember_database();
    DbFixture db(plan);
    const int depth = 80;
    const std::string name(60, 'D'); // 80 x 61 bytes: past PATH_MAX
    // Every level holds f.txt and x.exe, and the deepest one also Ember.exe. That gives 2 * 80 + 1
    // = 161 files, 81 of them executables.
    make_chain(tree.root(), depth, name, {"f.txt", "x.exe"}, "Ember.exe", standin(plan, 1));
    // Even the widest window is smaller than the 80 levels, so in each round the walk has to let
    // go of directories and find its way back to them.
    for (std::uint32_t window : {64u, 4u, 1u}) {
        SCOPED_TRACE(window);
        walk_set_open_window(window);
        search_totals = SearchTotals{};
        tsettings.batch = 0;
        int before = open_descriptors();
        OpenRecorder opens;
        std::string out = walk();
        // Descriptors closed and reopened on the way must balance out: none may be left open after
        // the walk.
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(search_totals.files_checked, 2 * depth + 1);
        EXPECT_EQ(search_totals.exe_com_checked, depth + 1);
        EXPECT_EQ(search_totals.games_found, 1);
        Names lines;
        // The output also holds lines that are not paths, such as those about the game found.
        // rfind with position 0 tests whether a line starts with the root.
        for (const std::string &line : text_lines(out))
            if (line.rfind(tree.root(), 0) == 0) lines.push_back(line);
        // This has to stop the test on failure, because the last three lines are taken by position
        // further down.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * depth + 1));
        std::string deepest = tree.root();
        for (int i = 0; i < depth; i++) deepest += "/" + name;
        ASSERT_GT(deepest.size(), 4096u);
        // The deepest directory's executables come before its other file.
        Names last(lines.end() - 3, lines.end() - 1);
        // The two executables may come in either order, so they are sorted. Comparing inside
        // EXPECT_TRUE keeps paths of nearly 5000 bytes out of a failure message.
        EXPECT_TRUE(sorted(last) == (Names{deepest + "/Ember.exe", deepest + "/x.exe"}));
        EXPECT_TRUE(lines.back() == deepest + "/f.txt");
    }
    // The deepest entries have no path that a system call would accept, so the chain needs its own
    // way of removal.
    remove_deep(tree.path(name));
}

TEST_F(walk_test, ten_thousand_levels_with_few_descriptors) {
    const int depth = 10000;
    make_chain(tree.root(), depth, "d", {"f"});
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // The process may open only 100 descriptors more than it has now. A walk that kept one open
    // for each of the 10000 levels would run out early.
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int before = open_descriptors();
    // The allocation total must come back to this value, which shows that whatever the walk
    // allocated for its levels has been released.
    long held = mallocspace;
    walk();
    // The old limit is restored before anything is checked, so that neither the removal nor later
    // tests run short of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(search_totals.files_checked, depth);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(mallocspace, held);
    remove_deep(tree.path("d"));
}

TEST_F(walk_test, a_directory_found_again_by_name_or_lost_is_handled_safely) {
    // A small tree of three levels, three subdirectories each.
    for (const char *a : {"p", "q", "r"})
        for (const char *b : {"p", "q", "r"})
            for (const char *c : {"p", "q", "r"})
                tree.put_file(std::string(a) + "/" + b + "/" + c + "/" + a + b + c + ".exe");
    Names expected;
    {
        // An undisturbed walk supplies the reference order. Its recorder ends with the scope,
        // before another one is set up.
        OpenRecorder plain;
        walk();
        expected = plain.sampled;
    }
    ASSERT_EQ(expected.size(), 27u);

    // ".." leads elsewhere: the walk comes back by the names it recorded.
    TempTree elsewhere;
    // The setting holds for both blocks below. With so small a window the walk has to reopen
    // parents, which is the step being disturbed.
    walk_set_open_window(1);
    {
        OpenRecorder opens;
        // Opening ".." succeeds but yields the wrong directory, so the walk must notice that it is
        // not the one it left. The full list in the old order shows that nothing was lost or
        // visited twice.
        opens.dotdot_instead = elsewhere.root();
        walk();
        EXPECT_EQ(opens.sampled, expected);
    }
    // Neither way back reaches the directory that was left: the rest of it is
    // passed over, the rest of the tree is not.
    {
        OpenRecorder opens;
        // The way up fails outright, and once p has been moved the recorded names lead nowhere
        // either.
        opens.fail("..", ENOENT, true);
        opens.vanish = "pqr.exe"; // inside p/q/r, p is moved away
        opens.vanish_from = tree.path("p");
        opens.graveyard = elsewhere.path("p");
        EXPECT_EQ(walk(), "");
        Names kept;
        bool moved = false;
        // Everything up to and including pqr.exe is kept, since the flag is set only after that
        // name is added. Later names in p are dropped, while those in q and r stay wherever they
        // come in the order.
        for (const std::string &n : expected) {
            if (n[0] != 'p' || !moved) kept.push_back(n);
            if (n == "pqr.exe") moved = true;
        }
        EXPECT_EQ(opens.sampled, kept);
        EXPECT_LT(kept.size(), expected.size());
    }
}

TEST_F(walk_test, escape_asks_and_no_goes_on) {
    tree.put_file("one.exe");
    tree.put_file("two.txt");
    tree.put_file("sub/three.exe");
    // The key pushed last is read first: the walk meets Esc, and the n then answers its question.
    // The other way round the n would be no answer to anything.
    con_pushkey('n', -1);
    con_pushkey(KEYCODE_ESC, -1);
    OpenRecorder opens;
    std::string out = walk();
    EXPECT_NE(out.find("Terminate Purgix ? [y/n]"), std::string::npos) << out;
    EXPECT_EQ(search_totals.files_checked, 3);
    // one.exe and three.exe are both sampled, so the walk really went on into sub after the
    // answer.
    EXPECT_EQ(opens.sampled.size(), 2u);
}

TEST_F(walk_test, escape_and_yes_ends_the_program) {
    tree.put_file("one.exe");
    // With 0 the question is printed and the y answers it. With 1 the program ends without asking.
    // The exit code is 1 both times.
    for (int yes_to_all : {0, 1}) {
        SCOPED_TRACE(yes_to_all);
        // Ending the program here would end the whole test run, so the walk takes place in a child
        // process.
        ChildResult r = run_in_child([&] {
            tsettings.yes_to_all = yes_to_all;
            con_pushkey('y', -1);
            con_pushkey(KEYCODE_ESC, -1);
            walk_directory(test_run(), tree.root().c_str());
            // This line is printed only if the walk returns, and its absence shows that the
            // program ended inside it.
            std::printf("walk went on\n");
        });
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out.find("walk went on"), std::string::npos);
        EXPECT_EQ(r.out.find("Terminate") != std::string::npos, yes_to_all == 0) << r.out;
    }
}

TEST_F(walk_test, a_batch_run_prints_its_lines_and_ends_with_code_zero) {
    DatabasePlan plan = ember_database();
    DbFixture db(plan);
    tree.put_bytes("full/Games/EMBER.EXE", standin(plan, 1));
    tree.put_file("full/Games/notes.txt", "hello");
    tree.put_file("full/setup.com");
    tree.put_dir("empty");
    // The totals the full tree gives, from a walk that does not end the program.
    walk(tree.path("full"));
    // These measured totals become the expected ones for the batch run, so no game size has to be
    // written down here.
    SearchTotals full = search_totals;
    ASSERT_EQ(full.games_found, 1);
    struct Case {
        const char *dir;
        SearchTotals totals;
    };
    for (const Case &c : {Case{"full", full}, Case{"empty", SearchTotals{}}}) {
        SCOPED_TRACE(c.dir);
        search_totals = SearchTotals{1, 2, 3, 4, 5, 6, 7, 8}; // a run starts from zero
        ChildResult r = run_in_child([&] {
            tsettings.batch = 1;
            // The path is a temporary string that is gone after this statement, so the setting
            // gets a copy of its own.
            tsettings.search_path = mystrdup(tree.path(c.dir).c_str());
            run_search(test_run());
            std::printf("run_search returned\n");
        });
        const SearchTotals &t = c.totals;
        char results[512];
        std::snprintf(results, sizeof results,
                      "Total files checked : %" PRId64 "\nGames found         : %" PRId64 "\n"
                      "Total games size    : %" PRId64 " Bytes\nTotal games files   : %" PRId64 "\n"
                      "Games deleted       : %" PRId64 "\nFiles deleted       : %" PRId64 "\n"
                      "Total bytes deleted : %" PRId64 "\n",
                      t.files_checked, t.games_found, t.games_size, t.games_files, t.games_deleted,
                      t.files_deleted, t.bytes_deleted);
        EXPECT_EQ(r.exit_code, 0);
        // The whole output is compared, so a path line, a question or the line after run_search
        // would each make this fail.
        EXPECT_EQ(r.out, std::string("Searching...\n   Search complete !\n\a") + results);
    }
}

TEST_F(walk_test, each_interactive_run_starts_from_zero) {
    tree.put_file("one.exe");
    tree.put_file("two.txt");
    tsettings.batch = 0;
    tsettings.search_path = mystrdup(tree.root().c_str());
    // A key that only a wait reads (the walk's polls see none) ends the results.
    static const ConsoleBackend keys = {
        [] { return static_cast<int>('x'); }, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The console is given the address of the table, which is static and so outlives this call.
    con_install(&keys, nullptr);
    // The second run is the one that matters: totals carried over from the first would read 4
    // files and 2 executables.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        con_reset_input();
        StdoutCapture capture;
        run_search(test_run());
        std::string out = capture.finish();
        EXPECT_EQ(search_totals.files_checked, 2);
        EXPECT_EQ(search_totals.exe_com_checked, 1);
        EXPECT_NE(out.find("Searching..."), std::string::npos);
        // This heading belongs to interactive runs; the exact output expected of a batch run has
        // no such line.
        EXPECT_NE(out.find("Now checking:"), std::string::npos);
        EXPECT_NE(out.find("   Search complete !"), std::string::npos);
    }
}
