#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "clean/report.h"
#include "driver/settings.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "search/identify.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/screen_dump.h"
#include "tests/support/tree.h"

namespace {
using Names = std::vector<std::string>;

// The tests name a game by its place in this plan, counted from 1: record_of(1) is Ember Quest, 2
// Bare Game, 3 Case Game and 4 Many Game. A new game therefore goes at the end, or the numbers in
// the tests have to change with it.
DatabasePlan game_database() {
    DatabasePlan plan;
    // The game's own name list also holds its executable and a name that
    // matches nothing.
    plan.games.push_back(make_game("Ember Quest", "ember.exe", 40000, "11 22 33 44 55 66",
                                   "AA BB CC DD EE FF",
                                   {"ember.dat", "readme.txt", "ember.exe", "missing.cfg"}));
    // Has no name list, so a collection for it can take nothing but the executable.
    plan.games.push_back(
        make_game("Bare Game", "bare.exe", 1000, "21 22 23 24 25 26", "31 32 33 34 35 36"));
    // Names stored in mixed case, its executable's among them.
    plan.games.push_back(make_game("Case Game", "Case.Exe", 500, "41 42 43 44 45 46",
                                   "51 52 53 54 55 56", {"Case.Dat", "NOTES.TXT", "case.exe"}));
    // A game of many files, for deletion in batches.
    plan.games.push_back(make_game(
        "Many Game", "many.exe", 300, "61 62 63 64 65 66", "71 72 73 74 75 76",
        {"d00.dat", "d01.dat", "d02.dat", "d03.dat", "d04.dat", "d05.dat", "d06.dat", "d07.dat",
         "d08.dat", "d09.dat", "d10.dat", "d11.dat", "d12.dat", "d13.dat", "d14.dat", "d15.dat",
         "d16.dat", "d17.dat", "d18.dat", "d19.dat", "d20.dat", "d21.dat", "d22.dat", "d23.dat"}));
    return plan;
}

// Holds one game directory, its neighbours and an open database. The neighbours carry names from
// the game's list in a subdirectory and in a sibling directory, and one unlisted file lies beside
// the game, so a deletion that reaches too far shows up in a missing file.
class gamefiles_test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { clean_screen(); }
    // Tests with several cases call this again after removing "games", so each case starts from
    // the same files and from cleared totals. The game's own files are 100, 20 and 5 bytes, which
    // gives the 125 found in many checks, and lets a byte count tell which file was left out.
    // Tests that set no mode rely on clean_reset leaving a batch clean without /Y.
    void SetUp() override {
        clean_reset();
        tree.put_file("games/ember/EMBER.EXE", std::string(100, 'e'));
        tree.put_file("games/ember/Ember.Dat", std::string(20, 'd'));
        tree.put_file("games/ember/README.TXT", std::string(5, 'r'));
        tree.put_file("games/ember/notes.txt", std::string(7, 'n'));
        tree.put_file("games/ember/sub/ember.dat", "s");
        tree.put_file("games/other/ember.dat", "o");
        tree.put_file("games/other/readme.txt", "o");
        // The closing slash matters: a shown path is this prefix with the bare name put right
        // behind it.
        prefix = tree.path("games/ember") + "/";
        record = record_of(1);
    }
    void TearDown() override { clean_reset(); }

    // Looks in games/ember alone, so tests that use another directory ask the tree directly.
    bool game_exists(const char *name) { return tree.exists(std::string("games/ember/") + name); }
    // Every file outside the game's own three.
    void expect_others_untouched() {
        for (const char *rel : {"games/ember/notes.txt", "games/ember/sub/ember.dat",
                                "games/other/ember.dat", "games/other/readme.txt"}) {
            SCOPED_TRACE(rel);
            EXPECT_TRUE(tree.exists(rel));
        }
    }

    TempTree tree;
    DbFixture db{game_database()};
    std::string prefix;
    VerifyRecord record{};
    // Stands for the directory entry the search would have identified, so its name is spelt as on
    // disk, not as in the database.
    OwnedEntry exe{"EMBER.EXE", 100};
};

TEST_F(gamefiles_test, collection_takes_the_exe_once_and_listed_names_in_any_case) {
    long before = mallocspace;
    DirFd dir(tree.path("games/ember"));
    GameFiles files{};
    // The list also names ember.exe, which is the identified executable again, and missing.cfg,
    // which is not on disk. Three entries remain, with 100 + 20 + 5 = 125 bytes; sub/ember.dat is
    // not among them, because subdirectories are not entered.
    collect_game_files(dir.fd(), &exe.entry, &record, &files);
    EXPECT_EQ(taken_names(files), (Names{"EMBER.EXE", "Ember.Dat", "README.TXT"}));
    EXPECT_EQ(files.count, 3u);
    EXPECT_EQ(files.total_size, 125u);
    free_game_files(&files);
    EXPECT_EQ(mallocspace, before);

    // Without a name list only the executable belongs to the game.
    VerifyRecord bare = record_of(2);
    tree.put_file("games/bare/BARE.EXE", std::string(30, 'b'));
    tree.put_file("games/bare/bare.dat", "x");
    OwnedEntry bare_exe("BARE.EXE", 30);
    DirFd bare_dir(tree.path("games/bare"));
    // Collects into the same GameFiles again, which is allowed once free_game_files has given back
    // what the first collection held.
    collect_game_files(bare_dir.fd(), &bare_exe.entry, &bare, &files);
    EXPECT_EQ(taken_names(files), (Names{"BARE.EXE"}));
    EXPECT_EQ(files.total_size, 30u);
    free_game_files(&files);
}

// One directory and what a game should take from it. taken has to be in byte order, since it is
// compared with a sorted list: capitals come before small letters, so "Readme.TXT" stands before
// "ember.dat".
struct CaseVariantCase {
    const char *what;
    std::uint32_t game;
    const char *exe; // the identified entry, as on disk
    Names present;   // the directory's files besides the executable
    Names taken;     // what the game takes, sorted
};

// On a disk that tells case apart, names that differ only in case are
// different files: each listed name takes at most one of them.
TEST_F(gamefiles_test, case_variants_take_at_most_one_entry_per_name) {
    // The rows follow one order of choice for a listed name: an entry spelt exactly as listed
    // wins; failing that, a single entry that differs only in case is taken; two or more such
    // entries are ambiguous and none is taken. The identified executable is fixed beforehand, so
    // its variants stay even where the list names the executable too.
    const CaseVariantCase cases[] = {
        {"the exe's variants stay", 1, "EMBER.EXE", {"ember.exe", "Ember.Exe"}, {"EMBER.EXE"}},
        {"a lower-case exe keeps its capital twin", 1, "ember.exe", {"EMBER.EXE"}, {"ember.exe"}},
        {"the spelling of the list wins",
         1,
         "EMBER.EXE",
         {"readme.txt", "README.TXT", "Readme.txt"},
         {"EMBER.EXE", "readme.txt"}},
        {"two variants, neither spelt as listed: none",
         1,
         "EMBER.EXE",
         {"README.TXT", "Readme.Txt"},
         {"EMBER.EXE"}},
        {"a single variant is the file",
         1,
         "EMBER.EXE",
         {"README.TXT", "EMBER.DAT"},
         {"EMBER.DAT", "EMBER.EXE", "README.TXT"}},
        {"variants of one name, others alone",
         1,
         "EMBER.EXE",
         {"Ember.Dat", "EMBER.DAT", "ember.dat", "Readme.TXT", "notes.txt"},
         {"EMBER.EXE", "Readme.TXT", "ember.dat"}},
        {"mixed-case stored names match as stored",
         3,
         "CASE.EXE",
         {"Case.Dat", "case.dat", "CASE.DAT", "notes.txt", "Case.Exe"},
         {"CASE.EXE", "Case.Dat", "notes.txt"}},
        {"mixed-case stored names, no exact one",
         3,
         "CASE.EXE",
         {"case.dat", "CASE.DAT"},
         {"CASE.EXE"}},
        {"the exe spelt as the database spells it",
         3,
         "Case.Exe",
         {"CASE.EXE", "case.exe"},
         {"Case.Exe"}},
    };
    int n = 0;
    for (const CaseVariantCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = "cases/" + std::to_string(n++);
        std::uint64_t expect_size = 0;
        std::uint32_t length = 1;
        // Sizes 1, 2, 4, ... tell from the total which files were taken.
        auto put = [&](const std::string &name) {
            // In the row "variants of one name, others alone" the sizes are EMBER.EXE 1, Ember.Dat
            // 2, EMBER.DAT 4, ember.dat 8, Readme.TXT 16 and notes.txt 32. The taken ones add up
            // to 1 + 8 + 16 = 25, a sum no other choice of files gives.
            tree.put_file(dir + "/" + name, std::string(length, 'x'));
            for (const std::string &t : c.taken)
                if (t == name) expect_size += length;
            length *= 2;
        };
        put(c.exe);
        for (const std::string &name : c.present) put(name);

        VerifyRecord game = record_of(c.game);
        OwnedEntry exe_entry(c.exe);
        DirFd fd(tree.path(dir));
        GameFiles files{};
        collect_game_files(fd.fd(), &exe_entry.entry, &game, &files);
        EXPECT_EQ(taken_names(files), c.taken);
        EXPECT_EQ(files.total_size, expect_size);

        // A clean deletes what was taken and nothing else, and counts it so.
        clean_reset();
        // Without this the clean could stop at a question, and no keyboard input is fed here.
        tsettings.yes_to_all = 1;
        std::string prefix_of = tree.path(dir) + "/";
        {
            StdoutCapture capture;
            // This call is not given the files collected above; it makes its own collection from
            // the descriptor. The disk and the totals therefore check the choice a second time,
            // independently of the first result.
            handle_found_game(test_run(), &exe_entry.entry, &game, prefix_of.c_str(), fd.fd());
        }
        free_game_files(&files);
        for (const std::string &name : c.present) {
            bool taken = std::find(c.taken.begin(), c.taken.end(), name) != c.taken.end();
            EXPECT_EQ(tree.exists(dir + "/" + name), !taken) << name;
        }
        EXPECT_FALSE(tree.exists(dir + "/" + c.exe));
        // Files found and files deleted are separate counters. They agree here because nothing in
        // these directories is read-only, excluded or refused.
        EXPECT_EQ(search_totals.games_files, static_cast<std::int64_t>(c.taken.size()));
        EXPECT_EQ(search_totals.files_deleted, static_cast<std::int64_t>(c.taken.size()));
        EXPECT_EQ(search_totals.games_size, static_cast<std::int64_t>(expect_size));
        EXPECT_EQ(search_totals.bytes_deleted, static_cast<std::int64_t>(expect_size));
    }
}

// Every counter of a run takes one policy: 64-bit, stopping at the top.
TEST(add_count, adds_in_64_bits_and_stops_at_the_top) {
    // The rows cover the 32-bit limits, signed and unsigned, and the top of the counter: from
    // INT64_MAX - 5, adding 5 lands exactly on the top and adding 6 stays there. The amount
    // UINT64_MAX is larger than a signed counter can hold; converted to signed first it would be
    // -1 and lower the count.
    const struct {
        std::int64_t start;
        std::uint64_t amount;
        std::int64_t sum;
    } cases[] = {
        {0, 3000033017u, 3000033017},
        {2147483647, 1, 2147483648},
        {4294967295, 4294967295u, 8589934590},
        {INT64_MAX - 5, 4, INT64_MAX - 1},
        {INT64_MAX - 5, 5, INT64_MAX},
        {INT64_MAX - 5, 6, INT64_MAX},
        {INT64_MAX, 1, INT64_MAX},
        {0, UINT64_MAX, INT64_MAX},
        {7, 0, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        std::int64_t counter = c.start;
        add_count(&counter, c.amount);
        EXPECT_EQ(counter, c.sum);
    }
}

// Sizes past 2 and 4 GiB (sparse files) come out exact in the game's
// total, the panels, the log entry and the run's counters.
TEST_F(gamefiles_test, sizes_past_four_gigabytes_are_exact) {
    // The two sizes are 3221225472 and 5368709120 bytes; with the 100 bytes of the executable the
    // total is 8589934692. The first alone passes the signed 32-bit limit, the second the unsigned
    // one.
    const std::uint64_t dat = 3ull << 30, readme = 5ull << 30;
    const std::uint64_t total = 100 + dat + readme; // 8589934692
    // Growing a file with truncate writes no data, so gigabytes of size cost next to no disk space
    // on a file system with sparse files.
    ASSERT_EQ(truncate(tree.path("games/ember/Ember.Dat").c_str(), static_cast<off_t>(dat)), 0);
    ASSERT_EQ(truncate(tree.path("games/ember/README.TXT").c_str(), static_cast<off_t>(readme)), 0);
    // The panels are wanted in the output, so the run is a search on the screen, not in batch, and
    // the single "y" below answers its delete question.
    tsettings.mode = RunMode::Search;
    tsettings.batch = 0;
    use_log(open_log(tree.path("purgix.log").c_str()), nullptr);
    // Starting at the unsigned 32-bit maximum makes the addition itself cross that limit:
    // 4294967295 + 8589934692 = 12884901987.
    search_totals.games_size = 4294967295; // two earlier games' worth
    std::string out;
    {
        StdinFeed keys("y");
        StdoutCapture capture;
        DirFd dir(tree.path("games/ember"));
        handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
        out = capture.finish();
    }
    std::string bytes = std::to_string(total) + " Bytes\n";
    // The game panel's total, then the status panel's bytes deleted.
    std::size_t panel = out.find("Ember Quest\n40000 Bytes\n4\n" + bytes);
    EXPECT_NE(panel, std::string::npos) << out;
    EXPECT_NE(out.find(bytes, panel + 1), std::string::npos) << out;
    EXPECT_EQ(search_totals.games_size, static_cast<std::int64_t>(4294967295 + total));
    EXPECT_EQ(search_totals.bytes_deleted, static_cast<std::int64_t>(total));
    // The log is a buffered stream, so its last lines may not be in the file yet when the test
    // reads it by name.
    std::fflush(log_file());
    std::string log = tree.read("purgix.log");
    EXPECT_NE(log.find("Total game size   : 8589934692 Bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("Files deleted size: 8589934692 Bytes"), std::string::npos) << log;
}

// Settings and keys for one run, with what it should do. label is compared as spelt here, and the
// two spellings differ between a search and a clean on the screen, so they must not be brought
// into line in the test alone.
struct ModeCase {
    const char *what;
    RunMode mode;
    int batch;
    int yes_to_all;
    const char *keys;
    bool deletes;
    const char *label; // the activity label the game leaves, or null
};

TEST_F(gamefiles_test, each_mode_deletes_and_counts_as_it_should) {
    // In "q\rN" the first two keys are neither yes nor no and are passed over, and the capital N
    // counts as no. The /Y row feeds no keys at all, so the run must get through without reading
    // one.
    const ModeCase cases[] = {
        {"log only", RunMode::SearchAndLog, 1, 0, "", false, nullptr},
        {"clean in batch", RunMode::SearchAndClean, 1, 0, "", true, nullptr},
        {"clean on the screen", RunMode::SearchAndClean, 0, 0, "", true, "Now checking:"},
        {"search, yes", RunMode::Search, 0, 0, "y", true, "Now cheking:"},
        {"search, other keys then no", RunMode::Search, 0, 0, "q\rN", false, "Now cheking:"},
        {"search with /Y", RunMode::Search, 0, 1, "", true, "Now cheking:"},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        SetUp();
        tsettings.mode = c.mode;
        tsettings.batch = c.batch;
        tsettings.yes_to_all = c.yes_to_all;
        // A start value other than zero tells adding from overwriting: the check below expects 4 +
        // 1 = 5.
        search_totals.games_found = 4; // counters add to what the search has so far
        std::string out;
        {
            HostCounter counter;
            StdinFeed keys(c.keys);
            StdoutCapture capture;
            DirFd dir(tree.path("games/ember"));
            handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
            out = capture.finish();
            // Checked while the counter is still in scope. It is stronger than finding the files
            // in place afterwards, since it also rules out a change that was made and undone.
            if (!c.deletes) {
                EXPECT_EQ(counter.counts().changes(), 0);
            }
        }
        for (const char *name : {"EMBER.EXE", "Ember.Dat", "README.TXT"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(game_exists(name), !c.deletes);
        }
        expect_others_untouched();

        const SearchTotals &t = search_totals;
        // Found games, their files and their size count in every mode; the three deleted counters
        // move only when the run deletes. A declined or log-only game thus still adds 3 files and
        // 125 bytes to what was found.
        EXPECT_EQ(t.games_found, 5);
        EXPECT_EQ(t.games_files, 3);
        EXPECT_EQ(t.games_size, 125);
        EXPECT_EQ(t.games_deleted, c.deletes ? 1 : 0);
        EXPECT_EQ(t.files_deleted, c.deletes ? 3 : 0);
        EXPECT_EQ(t.bytes_deleted, c.deletes ? 125 : 0);

        bool asked = out.find("Delete game files [y/n] ?\n") != std::string::npos;
        // The question is expected in each Search row, the /Y one included: there its text is
        // still printed, but no key is waited for.
        EXPECT_EQ(asked, c.mode == RunMode::Search);
        if (c.label) {
            EXPECT_NE(out.find(std::string(c.label) + "\n"), std::string::npos) << out;
        }
        // Checked both ways, so a row that expects no label, or the other label, fails if this one
        // is printed.
        EXPECT_EQ(out.find("Now checking:") != std::string::npos,
                  c.label && !std::strcmp(c.label, "Now checking:"));
        EXPECT_EQ(out.find("Can't delete"), std::string::npos);
        EXPECT_EQ(out.find("read only"), std::string::npos);
    }
}

TEST_F(gamefiles_test, batch_clean_shows_each_path_under_deleting) {
    std::string out;
    {
        StdoutCapture capture;
        DirFd dir(tree.path("games/ember"));
        handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
        out = capture.finish();
    }
    // rfind with position 0 can match only at the start, so the heading must be the first thing
    // printed. The 10 below is the length of "Deleting:\n".
    ASSERT_EQ(out.rfind("Deleting:\n", 0), 0u) << out;
    // The lines are sorted because the test does not fix the order in which the files are deleted.
    EXPECT_EQ(sorted_lines(out.substr(10)),
              (Names{prefix + "EMBER.EXE", prefix + "Ember.Dat", prefix + "README.TXT"}));
}

// deleted says whether the read-only file is gone after the run, asked whether its question was
// printed. They are separate because /Y deletes without asking.
struct ReadOnlyCase {
    const char *what;
    int yes_to_all;
    const char *keys;
    bool deleted;
    bool asked;
};

TEST_F(gamefiles_test, read_only_files_are_asked_about_unless_yes_to_all) {
    const ReadOnlyCase cases[] = {
        {"yes", 0, "y", true, true},
        {"wrong keys, then yes", 0, "k\nY", true, true},
        {"no", 0, "n", false, true},
        {"/Y", 1, "", true, false},
    };
    for (const ReadOnlyCase &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        SetUp();
        // Has to come after SetUp, which writes the file afresh.
        tree.make_readonly("games/ember/README.TXT");
        tsettings.yes_to_all = c.yes_to_all;
        std::string out;
        {
            StdinFeed keys(c.keys);
            StdoutCapture capture;
            DirFd dir(tree.path("games/ember"));
            handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
            out = capture.finish();
        }
        EXPECT_EQ(game_exists("README.TXT"), !c.deleted);
        EXPECT_FALSE(game_exists("EMBER.EXE"));
        EXPECT_FALSE(game_exists("Ember.Dat"));
        EXPECT_EQ(out.find("README.TXT is read only, delete ? [y/n]") != std::string::npos, c.asked)
            << out;
        EXPECT_EQ(out.find("Can't delete"), std::string::npos) << out;
        EXPECT_EQ(search_totals.files_deleted, c.deleted ? 3 : 2);
        // README.TXT is 5 bytes, so declining it leaves 125 - 5 = 120 bytes deleted.
        EXPECT_EQ(search_totals.bytes_deleted, c.deleted ? 125 : 120);
        // The game counts as deleted even when the user keeps one of its files.
        EXPECT_EQ(search_totals.games_deleted, 1);
        // A declined file keeps its mode: it was never made writable.
        if (!c.deleted) {
            struct stat st;
            ASSERT_EQ(stat(tree.path("games/ember/README.TXT").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0444u);
        }
    }
}

// Reports a failure without stopping, as gtest's ASSERT macros work only in functions that return
// void. stat follows symbolic links, so for a link the result describes its target.
struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// What deleting a game's collected files did: the console, and what went.
struct Deletion {
    std::string out;
    std::uint32_t deleted;
    std::uint64_t size;
};
// Deletes the collected files as the test's run cleans, then releases them.
Deletion delete_collected(const std::string &prefix, int dirfd, GameFiles *files) {
    Deletion d{"", 0, 0};
    StdoutCapture capture;
    d.deleted = delete_file_list(test_run(), prefix.c_str(), dirfd, files, &d.size);
    free_game_files(files);
    d.out = capture.finish();
    return d;
}

// The file `path` leads to now, as a deletion is bound to it.
FileIdentity identity_now(const std::string &path) {
    struct stat st = stat_of(path);
    return file_identity(&st);
}

// A yes to the read-only question removes the game's name for the file and
// nothing more: a hard link to a file outside the tree leaves that file as it
// was, mode included; a file that cannot be deleted keeps its mode too.
TEST_F(gamefiles_test, a_yes_removes_the_name_and_never_changes_a_mode) {
    const struct {
        const char *what;
        const char *keys;
        bool unlink_fails;
        bool removed;
    } cases[] = {
        {"yes", "y", false, true},
        {"no", "n", false, false},
        {"yes, but the name cannot go", "y", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        tree.remove("outside");
        SetUp();
        tree.put_file("outside/shared.txt", "outside content");
        tree.make_readonly("outside/shared.txt");
        tree.remove("games/ember/README.TXT");
        // A hard link shares one inode with the outside file, and with it the mode. A chmod made
        // through the game's name to ease the deletion would therefore show on outside/shared.txt.
        // The SetUp copy is removed first, because link refuses a name that already exists.
        ASSERT_EQ(link(tree.path("outside/shared.txt").c_str(),
                       tree.path("games/ember/README.TXT").c_str()),
                  0);
        struct stat before = stat_of(tree.path("outside/shared.txt"));
        if (c.unlink_fails)
            host.unlinkat = [](int dirfd, const char *name, int flags) {
                // Refuses the one name under test and passes the others on, so the rest of the
                // game is still deleted and the count comes to 2.
                if (!std::strcmp(name, "README.TXT")) {
                    errno = EACCES;
                    return -1;
                }
                return unlinkat(dirfd, name, flags);
            };
        std::string out;
        {
            StdinFeed keys(c.keys);
            StdoutCapture capture;
            DirFd dir(tree.path("games/ember"));
            handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
            out = capture.finish();
        }
        EXPECT_NE(out.find("README.TXT is read only, delete ? [y/n]"), std::string::npos) << out;
        EXPECT_EQ(game_exists("README.TXT"), !c.removed);
        EXPECT_EQ(out.find("Can't delete README.TXT") != std::string::npos, c.unlink_fails) << out;
        struct stat after = stat_of(tree.path("outside/shared.txt"));
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mode & 07777, 0444u);
        EXPECT_EQ(after.st_ino, before.st_ino);
        // Two names point at the inode before the run. One is left after a real removal, and both
        // remain when the user declines or the unlink fails.
        EXPECT_EQ(after.st_nlink, c.removed ? 1u : 2u);
        EXPECT_EQ(tree.read("outside/shared.txt"), "outside content");
        if (!c.removed) {
            EXPECT_EQ(stat_of(tree.path("games/ember/README.TXT")).st_mode & 07777, 0444u);
        }
        EXPECT_EQ(search_totals.files_deleted, c.removed ? 3 : 2);
        // The replaced unlinkat must not outlast its case.
        platform_reset_calls();
    }
}

// What a game's file may have become after it was taken. Each leaves the
// name leading to another file than the one shown: another inode, the same
// one with another size or modification time, none, or a link.
enum class Change { Vanished, Replaced, Rewritten, Touched, Link };
const char *const change_names[] = {"vanished", "replaced", "rewritten", "touched", "link"};

void change_file(TempTree &tree, const std::string &rel, Change change) {
    std::string p = tree.path(rel);
    switch (change) {
    case Change::Vanished:
        tree.remove(rel);
        break;
    case Change::Replaced: // another file of the very same size
        tree.put_file(rel + ".new", std::string(static_cast<std::size_t>(stat_of(p).st_size), 'n'));
        ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
        break;
    case Change::Rewritten: // the same inode, another size
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
        tree.put_file(rel, "rewritten, longer than before");
        break;
    case Change::Touched: { // the same inode and size, a later modification time
        struct stat st = stat_of(p);
        struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        times[1].tv_sec += 10;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        break;
    }
    case Change::Link:
        tree.remove(rel);
        tree.put_file("outside/target.dat", "keep");
        tree.put_symlink(rel, tree.path("outside/target.dat"));
        break;
    }
}

// The file under the name after the change: still there, as the change left it.
void expect_changed_file_kept(TempTree &tree, const std::string &rel, Change change,
                              const std::string &before) {
    struct stat st;
    bool there = lstat(tree.path(rel).c_str(), &st) == 0;
    EXPECT_EQ(there, change != Change::Vanished);
    if (change == Change::Link) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(tree.read("outside/target.dat"), "keep");
    }
    if (change == Change::Replaced) {
        EXPECT_EQ(tree.read(rel), std::string(before.size(), 'n'));
    }
    if (change == Change::Rewritten) {
        EXPECT_EQ(tree.read(rel), "rewritten, longer than before");
    }
    if (change == Change::Touched) {
        EXPECT_EQ(tree.read(rel), before);
    }
}

// Runs `change` once, at the first key the program reads: while the first
// question is up.
std::function<void()> at_first_question(std::function<void()> change) {
    auto done = std::make_shared<bool>(false);
    return [done, change] {
        if (*done) return;
        *done = true;
        change();
    };
}

// "Delete game files [y/n] ?" is answered about the files on the panel:
// whatever of them is no longer that file when the yes comes stays, is
// reported as not deleted without a question, and the log and the counts
// say what was really deleted.
TEST_F(gamefiles_test, the_delete_question_is_about_the_files_shown) {
    const struct {
        const char *what;
        std::vector<std::pair<const char *, Change>> changes;
        bool readonly; // README.TXT read-only: a question, were it asked
    } cases[] = {
        {"the executable and a data file replaced",
         {{"EMBER.EXE", Change::Replaced}, {"Ember.Dat", Change::Replaced}},
         false},
        {"the executable rewritten, a data file touched",
         {{"EMBER.EXE", Change::Rewritten}, {"README.TXT", Change::Touched}},
         false},
        {"a data file rewritten", {{"Ember.Dat", Change::Rewritten}}, false},
        {"a read-only data file replaced by a writable one",
         {{"README.TXT", Change::Replaced}},
         true},
        {"a read-only data file touched", {{"README.TXT", Change::Touched}}, true},
        {"a read-only data file vanished", {{"README.TXT", Change::Vanished}}, true},
        {"a read-only data file swapped for a link", {{"README.TXT", Change::Link}}, true},
    };
    const std::pair<const char *, std::uint64_t> sizes[] = {
        {"EMBER.EXE", 100}, {"Ember.Dat", 20}, {"README.TXT", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        tree.remove("outside");
        tree.remove("purgix.log");
        clean_reset();
        SetUp();
        if (c.readonly) tree.make_readonly("games/ember/README.TXT");
        tsettings.mode = RunMode::Search;
        // Questions as plain lines answered from the keys: one asked where
        // none should be takes a key rather than waiting for a screen.
        tsettings.batch = 1;
        use_log(open_log(tree.path("purgix.log").c_str()), nullptr);
        std::map<std::string, std::string> before;
        for (const auto &[name, size] : sizes)
            before[name] = tree.read(std::string("games/ember/") + name);
        script_keys("yyyy");
        script_on_present(at_first_question([&] {
            for (const auto &[name, change] : c.changes)
                change_file(tree, std::string("games/ember/") + name, change);
        }));
        std::string out;
        {
            StdoutCapture capture;
            DirFd dir(tree.path("games/ember"));
            handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
            out = capture.finish();
        }
        EXPECT_EQ(script_left(), 3u) << "only the game's question took a key";
        EXPECT_EQ(out.find("read only"), std::string::npos) << out;
        std::uint32_t gone = 0;
        std::uint64_t gone_size = 0;
        for (const auto &file : sizes) {
            const char *name = file.first;
            std::uint64_t size = file.second;
            SCOPED_TRACE(name);
            std::string rel = std::string("games/ember/") + name;
            auto changed = std::find_if(c.changes.begin(), c.changes.end(), [&](const auto &ch) {
                return !std::strcmp(ch.first, name);
            });
            if (changed == c.changes.end()) {
                EXPECT_FALSE(game_exists(name));
                gone++;
                gone_size += size;
                continue;
            }
            expect_changed_file_kept(tree, rel, changed->second, before[name]);
            EXPECT_NE(out.find(std::string("Can't delete ") + name + "\n"), std::string::npos)
                << out;
        }
        expect_others_untouched();
        EXPECT_EQ(search_totals.files_deleted, gone);
        EXPECT_EQ(search_totals.bytes_deleted, static_cast<std::int64_t>(gone_size));
        std::fflush(log_file());
        std::string log = tree.read("purgix.log");
        EXPECT_NE(log.find("Files deleted     : " + std::to_string(gone) + "\n" +
                           "Files deleted size: " + std::to_string(gone_size) + " Bytes\n"),
                  std::string::npos)
            << log;
    }
}

// While the read-only question about one file waits in a batch clean, the
// game's other files change: none of them gets a question (which would use
// up an answer meant for a later one), none of them goes, each is reported.
// The asked file itself, changed under its own question, stays too.
TEST_F(gamefiles_test, files_changed_at_a_read_only_question_stay_unasked) {
    for (Change change :
         {Change::Vanished, Change::Replaced, Change::Rewritten, Change::Touched, Change::Link}) {
        for (bool asked_one_too : {false, true}) {
            SCOPED_TRACE(change_names[static_cast<int>(change)]);
            SCOPED_TRACE(asked_one_too ? "the asked file changed too" : "the others changed");
            tree.remove("games");
            tree.remove("outside");
            clean_reset();
            SetUp();
            // Every file asks, so the first question comes before anything went.
            for (const char *name : {"EMBER.EXE", "Ember.Dat", "README.TXT"})
                tree.make_readonly(std::string("games/ember/") + name);
            DirFd dir(tree.path("games/ember"));
            GameFiles files{};
            collect_game_files(dir.fd(), &exe.entry, &record, &files);
            ASSERT_EQ(files.count, 3u);
            std::string first = files.taken[0]->diskname;
            std::map<std::string, std::string> before;
            for (std::uint32_t i = 0; i < files.count; i++)
                before[files.taken[i]->diskname] =
                    tree.read(std::string("games/ember/") + files.taken[i]->diskname);
            script_keys("yyyy");
            script_on_present(at_first_question([&] {
                for (const auto &[name, content] : before)
                    if (name != first || asked_one_too)
                        change_file(tree, "games/ember/" + name, change);
            }));
            Deletion d = delete_collected(prefix, dir.fd(), &files);
            const std::string &out = d.out;
            EXPECT_EQ(script_left(), 3u) << out;
            EXPECT_EQ(out.find("is read only"), out.rfind("is read only")) << out;
            EXPECT_NE(out.find(first + " is read only, delete ? [y/n]"), std::string::npos) << out;
            for (const auto &[name, content] : before) {
                SCOPED_TRACE(name);
                std::string rel = "games/ember/" + name;
                if (name == first && !asked_one_too) {
                    EXPECT_FALSE(tree.exists(rel));
                    continue;
                }
                expect_changed_file_kept(tree, rel, change, content);
                EXPECT_NE(out.find("Can't delete " + name + "\n"), std::string::npos) << out;
            }
            EXPECT_EQ(d.deleted, asked_one_too ? 0u : 1u);
            EXPECT_EQ(d.size, asked_one_too ? 0u : before[first].size());
            expect_others_untouched();
        }
    }
}

// The executable goes only while it is the file that was identified: a copy
// put under its name after the sampling (the same bytes, another inode) is
// not what was found. Without the identity the collection's look binds it.
TEST_F(gamefiles_test, the_executable_is_bound_to_the_file_identified) {
    for (bool identified : {true, false}) {
        SCOPED_TRACE(identified ? "identity from identification" : "identity from collection");
        tree.remove("games");
        clean_reset();
        SetUp();
        Stamp main = make_stamp("11 22 33 44 55 66"), verify = make_stamp("AA BB CC DD EE FF");
        tree.put_exe("games/ember/EMBER.EXE", 40000, main.b, verify.b);
        DirFd dir(tree.path("games/ember"));
        VerifyRecord found{};
        FileIdentity sampled{};
        ASSERT_EQ(identify_game(dir.fd(), &exe.entry, &found, &sampled), IdMatch);
        tree.put_file("copy", tree.read("games/ember/EMBER.EXE"));
        ASSERT_EQ(
            std::rename(tree.path("copy").c_str(), tree.path("games/ember/EMBER.EXE").c_str()), 0);
        tsettings.yes_to_all = 1;
        std::string out;
        {
            StdoutCapture capture;
            GameDirectory games;
            open_game_directory(&games, dir.fd());
            handle_found_game(test_run(), &exe.entry, &found, prefix.c_str(), &games,
                              identified ? &sampled : nullptr);
            close_game_directory(&games);
            out = capture.finish();
        }
        EXPECT_EQ(game_exists("EMBER.EXE"), identified);
        EXPECT_EQ(out.find("Can't delete EMBER.EXE\n") != std::string::npos, identified) << out;
        EXPECT_FALSE(game_exists("Ember.Dat"));
        EXPECT_FALSE(game_exists("README.TXT"));
        EXPECT_EQ(search_totals.files_deleted, identified ? 2 : 3);
        EXPECT_EQ(search_totals.games_size, 40025);
    }
}

// The program's own files under a game's listed names: the open log, each
// kind of database file, the exclude list. They stay, whatever name or mode
// they have here, and are reported as not deleted without a question.
TEST_F(gamefiles_test, the_programs_own_files_are_never_deleted) {
    // The way README.TXT becomes one of the program's own files in a case: the log is opened under
    // that very name, linked to it, or replaced by a link to a database file or by the loaded
    // exclude list.
    enum class Own { LogItself, LogLink, Database, ExcludeList };
    const struct {
        const char *what;
        Own own;
        const char *db_file; // for Own::Database
        bool readonly;
    } cases[] = {
        {"the open log under a listed name", Own::LogItself, nullptr, false},
        {"a hard link to the open log", Own::LogLink, nullptr, false},
        {"the verify file, held open", Own::Database, "verify.ovl", false},
        {"the files overlay, held open", Own::Database, "files0.ovl", false},
        {"the header, read and closed", Own::Database, "purgix.cfg", false},
        {"the main index, read-only", Own::Database, "main.ovl", true},
        {"the exclude list", Own::ExcludeList, nullptr, false},
        {"the exclude list, read-only", Own::ExcludeList, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        tree.remove("purgix.log");
        clean_reset();
        SetUp();
        std::string own = tree.path("games/ember/README.TXT");
        tree.remove("games/ember/README.TXT");
        if (c.own == Own::LogItself) {
            use_log(open_log(own.c_str()), nullptr);
        } else if (c.own == Own::LogLink) {
            use_log(open_log(tree.path("purgix.log").c_str()), nullptr);
            ASSERT_EQ(link(tree.path("purgix.log").c_str(), own.c_str()), 0);
        } else if (c.own == Own::Database) {
            // The hard link gives a database file a name that says nothing about it, so it can be
            // recognised only by the file behind the name. Both temporary places must lie on one
            // file system, or link fails.
            ASSERT_EQ(link(db.path(c.db_file).c_str(), own.c_str()), 0);
        } else {
            tree.put_file("games/ember/README.TXT", "notes.txt\n");
            load_exclude_list(own.c_str());
        }
        ASSERT_TRUE(game_exists("README.TXT"));
        // For a linked file this changes the mode of the original too, since both names share one
        // inode. That is why the mode is put back to 0644 at the end of the case.
        if (c.readonly) tree.make_readonly("games/ember/README.TXT");
        std::string before = tree.read("games/ember/README.TXT");
        std::string out;
        {
            StdinFeed keys(""); // a question would end the keyboard input
            StdoutCapture capture;
            DirFd dir(tree.path("games/ember"));
            handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
            out = capture.finish();
        }
        EXPECT_TRUE(game_exists("README.TXT"));
        // An open log may be written to during the run, so its content is not compared.
        if (c.own != Own::LogItself && c.own != Own::LogLink) {
            EXPECT_EQ(tree.read("games/ember/README.TXT"), before);
        }
        EXPECT_FALSE(game_exists("EMBER.EXE"));
        EXPECT_FALSE(game_exists("Ember.Dat"));
        EXPECT_NE(out.find("Can't delete README.TXT\n"), std::string::npos) << out;
        // Holds for the read-only rows as well: the program's own files are sorted out before the
        // read-only question could come up.
        EXPECT_EQ(out.find("read only"), std::string::npos) << out;
        // The protected file still counts as one of the game's 3 files; only the deleted counters
        // leave it out. What remains is 100 + 20 = 120 bytes, whatever size the file has in the
        // case.
        EXPECT_EQ(search_totals.games_files, 3);
        EXPECT_EQ(search_totals.files_deleted, 2);
        EXPECT_EQ(search_totals.bytes_deleted, 120);
        if (c.readonly) chmod(own.c_str(), 0644);
    }
    // Nothing of the database was lost on the way.
    for (const char *name : {"purgix.cfg", "main.ovl", "verify.ovl", "files0.ovl"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(access(db.path(name).c_str(), F_OK), 0);
    }
}

TEST_F(gamefiles_test, excluded_names_are_never_touched) {
    // An entry in any case of A to Z protects the file however the disk
    // spells it; a name that is not listed still goes.
    tree.put_file("exclude.txt", "ember.dat\nREADME.TXT\n");
    load_exclude_list(tree.path("exclude.txt").c_str());
    std::string out;
    {
        StdoutCapture capture;
        DirFd dir(tree.path("games/ember"));
        handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
        out = capture.finish();
    }
    EXPECT_TRUE(game_exists("Ember.Dat"));
    EXPECT_TRUE(game_exists("README.TXT"));
    EXPECT_FALSE(game_exists("EMBER.EXE"));
    EXPECT_EQ(out.find("Ember.Dat"), std::string::npos) << "an excluded file is not shown";
    EXPECT_EQ(out.find("README.TXT"), std::string::npos) << "an excluded file is not shown";
    EXPECT_EQ(search_totals.games_files, 3);
    EXPECT_EQ(search_totals.games_size, 125);
    EXPECT_EQ(search_totals.files_deleted, 1);
    EXPECT_EQ(search_totals.bytes_deleted, 100);

    // The excluded file is not even looked at.
    OwnedEntry dat("Ember.Dat", 20);
    tree.make_readonly("games/ember/Ember.Dat");
    DirFd dir(tree.path("games/ember"));
    HostCounter counter;
    StdoutCapture capture;
    FileIdentity dat_now = identity_now(tree.path("games/ember/Ember.Dat"));
    EXPECT_EQ(delete_game_file(test_run()->mode, &dat.entry, &dat_now, prefix.c_str(), dir.fd()),
              0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(counter.counts().total(), 0);
}

TEST_F(gamefiles_test, a_long_executable_name_on_the_list_is_protected) {
    const char *launcher = "mygamelauncher01.exe";
    ASSERT_EQ(std::strlen(launcher), 20u);
    // The identified executable now has a name that is not in the database. It belongs to the game
    // because it was identified, and the exclude list must still hold it back under all 20
    // characters of that name.
    ASSERT_EQ(rename(tree.path("games/ember/EMBER.EXE").c_str(),
                     tree.path(std::string("games/ember/") + launcher).c_str()),
              0);
    tree.put_file("exclude.txt", std::string(launcher) + "\n");
    load_exclude_list(tree.path("exclude.txt").c_str());
    OwnedEntry exe20(launcher, 100);
    {
        StdoutCapture capture;
        DirFd dir(tree.path("games/ember"));
        handle_found_game(test_run(), &exe20.entry, &record, prefix.c_str(), dir.fd());
    }
    EXPECT_TRUE(game_exists(launcher));
    EXPECT_FALSE(game_exists("Ember.Dat"));
    // The protected launcher is counted among the 3 files found; the two listed files are the ones
    // deleted.
    EXPECT_EQ(search_totals.games_files, 3);
    EXPECT_EQ(search_totals.files_deleted, 2);
}

TEST_F(gamefiles_test, a_log_only_search_never_reaches_the_files) {
    tsettings.mode = RunMode::SearchAndLog;
    tree.make_readonly("games/ember/README.TXT");
    DirFd dir(tree.path("games/ember"));
    GameFiles files{};
    collect_game_files(dir.fd(), &exe.entry, &record, &files);
    HostCounter counter;
    StdinFeed keys("yyy"); // were a question asked, it would be answered yes
    StdoutCapture capture;
    std::uint64_t size = 1;
    EXPECT_EQ(delete_file_list(test_run(), prefix.c_str(), dir.fd(), &files, &size), 0u);
    EXPECT_EQ(size, 0u);
    for (std::uint32_t i = 0; i < files.count; i++)
        EXPECT_EQ(delete_game_file(test_run()->mode, files.taken[i], &files.identities[i],
                                   prefix.c_str(), dir.fd()),
                  0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(counter.counts().total(), 0);
    free_game_files(&files);
    EXPECT_TRUE(game_exists("EMBER.EXE"));
}

// Fails for the executable alone, as a read-only file system would, and deletes other names for
// real.
int refuse_exe_unlink(int dirfd, const char *name, int flags) {
    if (!std::strcmp(name, "EMBER.EXE")) {
        errno = EROFS;
        return -1;
    }
    return unlinkat(dirfd, name, flags);
}

TEST_F(gamefiles_test, a_failed_deletion_is_reported_and_the_rest_go_on) {
    host.unlinkat = refuse_exe_unlink;
    std::string out;
    {
        StdoutCapture capture;
        DirFd dir(tree.path("games/ember"));
        handle_found_game(test_run(), &exe.entry, &record, prefix.c_str(), dir.fd());
        out = capture.finish();
    }
    EXPECT_TRUE(game_exists("EMBER.EXE"));
    EXPECT_FALSE(game_exists("Ember.Dat"));
    EXPECT_FALSE(game_exists("README.TXT"));
    EXPECT_NE(out.find("Can't delete EMBER.EXE\n"), std::string::npos) << out;
    EXPECT_EQ(search_totals.games_deleted, 1);
    EXPECT_EQ(search_totals.files_deleted, 2);
    // The 20 and 5 bytes of the two files that went; the 100 of the refused executable are left
    // out, while the game still counts as deleted.
    EXPECT_EQ(search_totals.bytes_deleted, 25);
}

TEST_F(gamefiles_test, names_are_filled_in_never_used_as_formats) {
    const char *name = "%s%n%x.DAT";
    tree.put_file(std::string("games/ember/") + name, "x");
    tree.make_readonly(std::string("games/ember/") + name);
    OwnedEntry odd(name, 1);
    host.unlinkat = [](int, const char *, int) {
        errno = EACCES;
        return -1;
    };
    DirFd dir(tree.path("games/ember"));
    StdinFeed keys("y");
    StdoutCapture capture;
    FileIdentity odd_now = identity_now(tree.path(std::string("games/ember/") + name));
    EXPECT_EQ(delete_game_file(test_run()->mode, &odd.entry, &odd_now, prefix.c_str(), dir.fd()),
              0);
    std::string out = capture.finish();
    EXPECT_NE(out.find("%s%n%x.DAT is read only, delete ? [y/n]"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't delete %s%n%x.DAT\n"), std::string::npos) << out;
    EXPECT_NE(out.find(prefix + name + "\n"), std::string::npos) << out;
}

// What a collected name may have become by the time it is deleted.
enum class Swap { Symlink, Fifo, Directory };

TEST_F(gamefiles_test, only_regular_files_are_deleted) {
    const struct {
        const char *what;
        Swap swap;
    } cases[] = {{"link", Swap::Symlink}, {"fifo", Swap::Fifo}, {"directory", Swap::Directory}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("games");
        tree.remove("outside");
        SetUp();
        tree.put_file("outside/target.dat", "keep");
        tree.make_readonly("outside/target.dat");
        tsettings.yes_to_all = 1;
        DirFd dir(tree.path("games/ember"));
        GameFiles files{};
        collect_game_files(dir.fd(), &exe.entry, &record, &files);
        tree.remove("games/ember/Ember.Dat");
        if (c.swap == Swap::Symlink)
            tree.put_symlink("games/ember/Ember.Dat", tree.path("outside/target.dat"));
        if (c.swap == Swap::Fifo) tree.put_fifo("games/ember/Ember.Dat");
        if (c.swap == Swap::Directory) tree.put_file("games/ember/Ember.Dat/inner", "i");
        Deletion d = delete_collected(prefix, dir.fd(), &files);
        EXPECT_EQ(d.deleted, 2u);
        EXPECT_NE(d.out.find("Can't delete Ember.Dat\n"), std::string::npos) << d.out;
        EXPECT_TRUE(game_exists("Ember.Dat"));
        EXPECT_EQ(tree.read("outside/target.dat"), "keep");
        struct stat st;
        ASSERT_EQ(stat(tree.path("outside/target.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u) << "a link's target keeps its mode";
        if (c.swap == Swap::Directory) {
            EXPECT_TRUE(tree.exists("games/ember/Ember.Dat/inner"));
        }
    }
}

TEST_F(gamefiles_test, a_directory_swapped_for_a_link_cannot_redirect_the_deletion) {
    tree.put_file("outside/EMBER.EXE", "outside");
    tree.put_file("outside/Ember.Dat", "outside");
    tree.put_file("outside/README.TXT", "outside");
    DirFd dir(tree.path("games/ember"));
    GameFiles files{};
    collect_game_files(dir.fd(), &exe.entry, &record, &files);
    ASSERT_EQ(files.count, 3u);

    // Between identification and deletion the game's directory moves away
    // and a link to another directory takes its name.
    ASSERT_EQ(rename(tree.path("games/ember").c_str(), tree.path("games/moved").c_str()), 0);
    tree.put_symlink("games/ember", tree.path("outside"));

    EXPECT_EQ(delete_collected(prefix, dir.fd(), &files).deleted, 3u);
    for (const char *name : {"EMBER.EXE", "Ember.Dat", "README.TXT"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tree.read(std::string("outside/") + name), "outside");
        EXPECT_FALSE(tree.exists(std::string("games/moved/") + name));
    }
    EXPECT_TRUE(tree.exists("games/moved/notes.txt"));
}

// Two games of one directory whose lists share names, one of them in two
// case variants on disk.
DatabasePlan sharing_database() {
    DatabasePlan plan;
    plan.games.push_back(make_game("Alder", "ALDER.EXE", 3000, "61 62 63 64 65 66",
                                   "71 72 73 74 75 76", {"COMMON.DAT", "alder.dat"}));
    // Common.Dat is spelt like neither COMMON.DAT nor common.dat on disk, so what Birch takes
    // depends on how many of the two are left. alder.dat is also on Alder's list.
    plan.games.push_back(make_game("Birch", "BIRCH.EXE", 3000, "81 82 83 84 85 86",
                                   "91 92 93 94 95 96", {"Common.Dat", "birch.dat", "alder.dat"}));
    return plan;
}

// The games of a directory share one listing of it. What one game deleted
// is gone for the next, as a fresh listing would show: an entry listed by
// both is reported and deleted once, and a case variant that was one of two
// becomes the only one, so the next game's case-blind name takes it.
TEST(shared_listing, later_games_see_the_directory_as_earlier_ones_left_it) {
    clean_screen();
    clean_reset();
    TempTree tree;
    DbFixture db{sharing_database()};
    const Names disk = {"ALDER.EXE",  "BIRCH.EXE", "COMMON.DAT",
                        "common.dat", "alder.dat", "birch.dat"};
    // In a clean, Alder deletes COMMON.DAT and alder.dat, so Birch finds common.dat as the only
    // variant and no alder.dat. In a log-only run nothing goes: both variants remain, Birch takes
    // neither, and alder.dat is taken by both games. Sharing the listing may change the number of
    // listings, never the files.
    const struct {
        const char *what;
        RunMode mode;
        bool shared;
        Names alder, birch; // what each takes, sorted
        int listings;
    } cases[] = {
        {"clean, one listing",
         RunMode::SearchAndClean,
         true,
         {"ALDER.EXE", "COMMON.DAT", "alder.dat"},
         {"BIRCH.EXE", "birch.dat", "common.dat"},
         1},
        {"clean, a listing each",
         RunMode::SearchAndClean,
         false,
         {"ALDER.EXE", "COMMON.DAT", "alder.dat"},
         {"BIRCH.EXE", "birch.dat", "common.dat"},
         2},
        {"log only, one listing",
         RunMode::SearchAndLog,
         true,
         {"ALDER.EXE", "COMMON.DAT", "alder.dat"},
         {"BIRCH.EXE", "alder.dat", "birch.dat"},
         1},
        {"log only, a listing each",
         RunMode::SearchAndLog,
         false,
         {"ALDER.EXE", "COMMON.DAT", "alder.dat"},
         {"BIRCH.EXE", "alder.dat", "birch.dat"},
         2},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = "dir" + std::to_string(n++);
        // Sizes 1, 2, 4, ... tell from a game's size which files it took.
        std::uint64_t length = 1;
        // The bit for a name is its place in disk, so the files must be written in that order.
        // Alder's take is 1 + 4 + 16 = 21; Birch's is 2 + 8 + 32 = 42 in a clean and 2 + 16 + 32 =
        // 50 in a log-only run.
        auto size_of = [&](const Names &names) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < disk.size(); i++)
                if (std::find(names.begin(), names.end(), disk[i]) != names.end()) sum += 1u << i;
            return sum;
        };
        for (const std::string &name : disk) {
            tree.put_file(dir + "/" + name, std::string(length, 'x'));
            length *= 2;
        }
        clean_reset();
        tsettings.mode = c.mode;
        tsettings.yes_to_all = 1;
        std::string prefix = tree.path(dir) + "/";
        DirFd fd(tree.path(dir));
        OwnedEntry alder("ALDER.EXE"), birch("BIRCH.EXE");
        VerifyRecord alder_record = record_of(1), birch_record = record_of(2);
        std::uint64_t alder_size = 0;
        int listings = 0;
        {
            StdoutCapture capture;
            HostCounter counter;
            GameDirectory games;
            // Opened in each case, also where it is not used. Those cases still expect 2 listings,
            // one for each game, so opening alone must not list the directory.
            open_game_directory(&games, fd.fd());
            if (c.shared) {
                handle_found_game(test_run(), &alder.entry, &alder_record, prefix.c_str(), &games);
                // The total is read between the two games; Birch's share is what it grows by
                // afterwards.
                alder_size = static_cast<std::uint64_t>(search_totals.games_size);
                handle_found_game(test_run(), &birch.entry, &birch_record, prefix.c_str(), &games);
            } else {
                handle_found_game(test_run(), &alder.entry, &alder_record, prefix.c_str(), fd.fd());
                alder_size = static_cast<std::uint64_t>(search_totals.games_size);
                handle_found_game(test_run(), &birch.entry, &birch_record, prefix.c_str(), fd.fd());
            }
            close_game_directory(&games);
            listings = counter.counts().listings;
        }
        EXPECT_EQ(listings, c.listings);
        EXPECT_EQ(alder_size, size_of(c.alder));
        EXPECT_EQ(static_cast<std::uint64_t>(search_totals.games_size) - alder_size,
                  size_of(c.birch));
        // A file taken by both games counts twice: a log-only run gives 3 + 3 = 6, with alder.dat
        // in both halves.
        EXPECT_EQ(search_totals.games_files,
                  static_cast<std::int64_t>(c.alder.size() + c.birch.size()));
        bool clean = c.mode == RunMode::SearchAndClean;
        EXPECT_EQ(search_totals.files_deleted,
                  clean ? static_cast<std::int64_t>(c.alder.size() + c.birch.size()) : 0);
        // In a clean the two games together take all six files, so the directory ends empty; a
        // log-only run leaves all six.
        for (const std::string &name : disk)
            EXPECT_EQ(tree.exists(dir + "/" + name), !clean) << name;
    }
    // A plain TEST has no fixture to clean up, so the shared state is reset by hand.
    clean_reset();
}
} // namespace

namespace {
// Two digits with a leading zero, to match d00.dat to d23.dat on the fourth game's list; k must
// stay within 0 to 23.
std::string many_name(int k) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d.dat", k);
    return name;
}

// What one run over the many-file game left: the console, the counts and
// the names still in its directory.
struct ManyOutcome {
    std::string out;
    std::int64_t files_deleted;
    std::int64_t bytes_deleted;
    Names left;
    bool operator==(const ManyOutcome &) const = default;
};

// A batch clean unlinks the question-free files of a game together; one file
// after another (as with a report, or where messages wait for a key) must
// come to the same:
// the same questions in the same order, the same messages where they were,
// the same files gone, whatever the answers.
TEST_F(gamefiles_test, batched_deletion_deletes_as_one_by_one_does) {
    const struct {
        const char *what;
        int yes_to_all;
        const char *keys;
    } cases[] = {
        {"answered y, n, y, n", 0, "ynyn"}, {"answered n, y, n, y", 0, "nyny"}, {"/Y", 1, ""}};
    VerifyRecord many = record_of(4);
    OwnedEntry many_exe("MANY.EXE", 300);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ManyOutcome outcome[2];
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "batched" : "one by one, a report open");
            clean_reset();
            if (run == 0) {
                ASSERT_EQ(report_open(tree.path("report.json").c_str(), ""), 1);
            }
            tree.remove("games");
            tree.remove("purgix.log");
            tree.put_file("games/many/MANY.EXE", std::string(300, 'm'));
            for (int k = 0; k < 24; k++)
                tree.put_file("games/many/" + many_name(k), std::string(k + 1, 'x'));
            tree.put_file("games/many/keep.txt", "k");
            // Questions in the middle and at the end, between decided files.
            for (int k : {5, 6, 17, 23}) tree.make_readonly("games/many/" + many_name(k));
            // Own files: the open log, writable, under one listed name; a
            // read-only link to the database under another.
            use_log(open_log(tree.path("purgix.log").c_str()), nullptr);
            tree.remove("games/many/d10.dat");
            ASSERT_EQ(
                link(tree.path("purgix.log").c_str(), tree.path("games/many/d10.dat").c_str()), 0);
            tree.remove("games/many/d20.dat");
            ASSERT_EQ(link(db.path("main.ovl").c_str(), tree.path("games/many/d20.dat").c_str()),
                      0);
            tsettings.yes_to_all = c.yes_to_all;
            std::string dir_prefix = tree.path("games/many") + "/";
            {
                StdinFeed keys(c.keys);
                StdoutCapture capture;
                DirFd dir(tree.path("games/many"));
                GameFiles files{};
                collect_game_files(dir.fd(), &many_exe.entry, &many, &files);
                std::uint64_t size = 0;
                std::uint32_t deleted =
                    delete_file_list(test_run(), dir_prefix.c_str(), dir.fd(), &files, &size);
                free_game_files(&files);
                report_finish(0, "", 0);
                outcome[run].out = capture.finish();
                outcome[run].files_deleted = deleted;
                outcome[run].bytes_deleted = static_cast<std::int64_t>(size);
            }
            for (int k = 0; k < 24; k++)
                if (tree.exists("games/many/" + many_name(k)))
                    outcome[run].left.push_back(many_name(k));
            EXPECT_TRUE(tree.exists("games/many/keep.txt"));
            EXPECT_FALSE(tree.exists("games/many/MANY.EXE"));
            EXPECT_NE(outcome[run].out.find("Can't delete d10.dat\n"), std::string::npos);
            EXPECT_NE(outcome[run].out.find("Can't delete d20.dat\n"), std::string::npos);
        }
        EXPECT_EQ(outcome[0].out, outcome[1].out);
        EXPECT_EQ(outcome[0].files_deleted, outcome[1].files_deleted);
        EXPECT_EQ(outcome[0].bytes_deleted, outcome[1].bytes_deleted);
        EXPECT_EQ(outcome[0].left, outcome[1].left);
        std::size_t asked = 0;
        for (std::size_t at = 0;
             (at = outcome[1].out.find("is read only", at)) != std::string::npos; at++)
            asked++;
        EXPECT_EQ(asked, c.yes_to_all ? 0u : 4u) << outcome[1].out;
    }
    EXPECT_EQ(access(db.path("main.ovl").c_str(), F_OK), 0);
}

// At the first unlink of a batch every file of it is decided: the tree
// changes in that window, through the same seam the unlinks go through.
TempTree *swap_tree = nullptr;
std::vector<std::string> swapped_names;
int swap_at_first_unlink(int dirfd, const char *name, int flags) {
    if (swap_tree) {
        TempTree &t = *swap_tree;
        swap_tree = nullptr;
        // Three decided names other than the one going now.
        std::vector<std::string> names;
        for (int k = 1; names.size() < 3; k++)
            if (many_name(k) != name) names.push_back(many_name(k));
        t.remove("games/many/" + names[0]);
        t.put_symlink("games/many/" + names[0], t.path("outside/target.dat"));
        t.remove("games/many/" + names[1]);
        t.put_fifo("games/many/" + names[1]);
        // Another regular file under the name is not the file decided on either.
        t.put_file("games/many/newcomer", "new");
        EXPECT_EQ(std::rename(t.path("games/many/newcomer").c_str(),
                              t.path("games/many/" + names[2]).c_str()),
                  0);
        swapped_names = names;
    }
    return unlinkat(dirfd, name, flags);
}

// A name that became a link, a FIFO or another file after it was decided on
// is refused at the unlink: nothing it now names is touched, no question is
// asked, and it is reported as a file that could not go.
TEST_F(gamefiles_test, a_name_swapped_after_the_decision_is_refused) {
    VerifyRecord many = record_of(4);
    OwnedEntry many_exe("MANY.EXE", 300);
    tree.put_file("outside/target.dat", "keep");
    tree.put_file("games/many/MANY.EXE", std::string(300, 'm'));
    for (int k = 0; k < 24; k++) tree.put_file("games/many/" + many_name(k), "x");
    std::string dir_prefix = tree.path("games/many") + "/";
    swap_tree = &tree;
    swapped_names.clear();
    host.unlinkat = swap_at_first_unlink;
    std::string out;
    {
        StdinFeed keys(""); // a question would end the keyboard input
        StdoutCapture capture;
        DirFd dir(tree.path("games/many"));
        handle_found_game(test_run(), &many_exe.entry, &many, dir_prefix.c_str(), dir.fd());
        out = capture.finish();
    }
    platform_reset_calls();
    ASSERT_EQ(swapped_names.size(), 3u) << "the window was never reached";
    for (const std::string &name : swapped_names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tree.exists("games/many/" + name));
        EXPECT_NE(out.find("Can't delete " + name + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(tree.read("games/many/" + swapped_names[2]), "new");
    EXPECT_EQ(tree.read("outside/target.dat"), "keep");
    EXPECT_EQ(out.find("read only"), std::string::npos) << out;
    EXPECT_EQ(search_totals.files_deleted, 1 + 24 - 3);
    EXPECT_FALSE(tree.exists("games/many/MANY.EXE"));
}
} // namespace
