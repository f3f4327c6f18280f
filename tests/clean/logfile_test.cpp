/*
 * Checks the log file and the result displays of the cleaning program. Each fixture test starts
 * from clean_reset with a fixed clock and search path, so expected texts can hold exact dates. The
 * usual path is open_named, log_header, log_entry for a game, show_results and close_log, with
 * search_totals carrying the counts shared by the entries and the results. Other tests replace
 * calls in host to force failures, or run in a child process where a failed write is meant to end
 * the program. The last group drives the screen panels and the question for a new log name.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/exclude.h"
#include "clean/logdialog.h"
#include "clean/logfile.h"
#include "clean/outfile.h"
#include "clean/panels.h"
#include "clean/results.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/objects.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/tree.h"

namespace {
// The fields run day, month, year, hour, minute, second: the expected texts turn this value into
// 09:05:03 and Mar/7/2003. Single digits show that the time is padded with zeros and the day is
// not.
const DateTime MARCH_7 = {7, 3, 2003, 9, 5, 3};

// Fixture for the tests that need a scratch directory and known program state. The program keeps
// its log, totals and settings in globals, so both SetUp and TearDown reset them; a test that
// stops at a fatal assertion still passes through TearDown.
class logfile_test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The C locale: month, day, year with "/" and ":".
        setenv("LC_ALL", "C", 1);
        clean_screen();
    }
    void SetUp() override {
        clean_reset();
        set_fixed_time(&MARCH_7);
        // The path is allocated with mystrdup because some tests release it with myfree before
        // they put their own in its place. A string literal here would break that pairing.
        tsettings.search_path = mystrdup("/data/games");
    }
    void TearDown() override {
        screenactive = 0;
        clean_reset();
    }
    // Opens the file and makes it the program's current log. The fatal assertion returns from this
    // helper alone, so the calling test goes on after a failure here.
    void open_named(const std::string &rel) {
        use_log(open_log(tree.path(rel).c_str()), tree.path(rel).c_str());
        ASSERT_NE(log_file(), nullptr);
    }
    // Reads the log by its name, as another process would see it. The flush comes first because
    // text still in the stdio buffer is not in the file yet; with no log open, the file is read as
    // it stands.
    std::string log_bytes(const std::string &rel) {
        if (log_file()) std::fflush(log_file());
        return tree.read(rel);
    }
    TempTree tree;
};

// The record starts zeroed, and only the fields the tests look at are filled. Its file_count of 6
// is what the game panel shows; the log's "Files found" comes from the count given to log_entry
// instead, as the seven-file test shows.
VerifyRecord ember_record() {
    VerifyRecord record{};
    std::strcpy(record.description, "Ember Quest");
    std::strcpy(record.exe_name, "ember.exe");
    record.File_length = 40000;
    record.files.file_count = 6;
    return record;
}

// The log entry of a game of `count` files, numbered as the totals have it.
void log_entry(const FileEntry *exe, const VerifyRecord *record, std::uint32_t count,
               std::uint64_t total_size, std::uint32_t deleted, std::uint64_t deleted_size,
               FileEntry *const *files, const char *directory) {
    // Each file is marked Left even when deleted is not zero: the two deletion lines of the entry
    // follow the numbers passed in. The vector lives until this function returns, long enough for
    // the log_game call that borrows it.
    std::vector<FileFate> fates(count, FileFate::Left);
    GameRecord game = {search_totals.games_found,
                       exe,
                       record,
                       directory,
                       files,
                       fates.data(),
                       count,
                       total_size,
                       deleted,
                       deleted_size};
    log_game(&game);
}

// Keeps the entries and the pointer array that log_entry wants. The pointers are taken in a second
// loop, when owned has its final size, so they cannot refer to entries that moved during growth.
// Nothing may be added to owned later, and a copy of the struct would still point into the
// original.
struct GameEntries {
    std::vector<OwnedEntry> owned;
    std::vector<FileEntry *> pointers;
    explicit GameEntries(const std::vector<std::pair<const char *, std::uint32_t>> &files) {
        owned.reserve(files.size());
        for (const auto &f : files) owned.emplace_back(f.first, f.second);
        for (OwnedEntry &o : owned) pointers.push_back(&o.entry);
    }
};

// One country setting with its expected text. In the cases below, order 0 gives month, day, year;
// 1 gives day, month, year; 2 gives year, month, day.
struct DateCase {
    int order;
    const char *date_sep, *time_sep;
    DateTime when;
    const char *text;
};

// Calls the formatter with a country and time passed in, so neither the host's locale nor the
// fixture's clock matters. The cases also cover an empty separator, one of two characters and a
// year of five digits.
TEST(time_date_text, follows_the_country_order_and_separators) {
    const DateCase cases[] = {
        {1, ".", ":", MARCH_7, "Time: 09:05:03    Date: 7.Mar.2003"},
        {2, "-", ":", MARCH_7, "Time: 09:05:03    Date: 2003-Mar-7"},
        {0, "/", ":", MARCH_7, "Time: 09:05:03    Date: Mar/7/2003"},
        {0, "/", ".", {31, 12, 1999, 23, 59, 58}, "Time: 23.59.58    Date: Dec/31/1999"},
        {1, "", "::", {1, 1, 12345, 0, 0, 0}, "Time: 00::00::00    Date: 1Jan12345"},
        // An order the host never gives reads as month, day, year.
        {7, "/", ":", MARCH_7, "Time: 09:05:03    Date: Mar/7/2003"},
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.text);
        CountryInfo country{c.order, {}, {}};
        std::strcpy(country.date_sep, c.date_sep);
        std::strcpy(country.time_sep, c.time_sep);
        // The returned text belongs to the caller. Comparing the allocation total before the call
        // and after myfree shows that the formatter keeps no working memory of its own.
        long before = mallocspace;
        char *text = time_date_text_of(&country, &c.when);
        EXPECT_STREQ(text, c.text);
        myfree(text);
        EXPECT_EQ(mallocspace, before);
    }
    // Out-of-range fields with the longest separators used here. No exact text is expected, only
    // that the call returns a string of at most 99 characters.
    DateTime odd = {40, 13, -5, 99, 99, 99};
    CountryInfo country{0, "///", ":::"};
    char *text = time_date_text_of(&country, &odd);
    EXPECT_LE(std::strlen(text), 99u);
    myfree(text);
}

TEST_F(logfile_test, a_search_with_seven_files_is_logged_byte_for_byte) {
    open_named("purgix.log");
    // Seven files, because six names fill a row and the seventh must open a second one. The sizes
    // add up to the total passed below: 40000 + 20 + 5 + 300 + 400 + 1000 + 7 = 41732.
    GameEntries game({{"EMBER.EXE", 40000},
                      {"Ember.Dat", 20},
                      {"README.TXT", 5},
                      {"level1.dat", 300},
                      {"level2.dat", 400},
                      {"music.snd", 1000},
                      {"a_very_long_name.cfg", 7}});
    VerifyRecord record = ember_record();

    log_header();
    // The header is on disk before any game is found.
    EXPECT_EQ(tree.read("purgix.log"),
              "\nPURGIX log file.    Time: 09:05:03    Date: Mar/7/2003\n\n");
    // In field order: programs checked, files checked, games found, game files, game bytes, games
    // deleted, files deleted, bytes deleted. The two deleted files stand for EMBER.EXE and
    // Ember.Dat, 40000 + 20 = 40020 bytes.
    search_totals = {5, 12, 1, 7, 41732, 1, 2, 40020};
    log_entry(&game.owned[0].entry, &record, 7, 41732, 2, 40020, game.pointers.data(),
              "/data/Games/Ember/");
    std::string stdout_text;
    {
        // With the screen inactive, show_results prints its summary on standard output as well as
        // writing it to the log. The capture keeps that copy for its own comparison.
        StdoutCapture capture;
        show_results(test_run());
        stdout_text = capture.finish();
    }
    // 72 times U+2500, in UTF-8.
    std::string rule;
    for (int i = 0; i < 72; i++) rule += "\xE2\x94\x80";
    // Read straight from the file while the log is still open, with no flush by the test, so the
    // entry and the results must already have left the stdio buffer.
    EXPECT_EQ(tree.read("purgix.log"),
              "\nPURGIX log file.    Time: 09:05:03    Date: Mar/7/2003\n\n"
              "Game count        : 1\n"
              "Game found        : /data/Games/Ember/EMBER.EXE\n"
              "Description       : Ember Quest\n"
              "Exe size          : 40000 Bytes\n"
              "Files found       : 7\n"
              "Total game size   : 41732 Bytes\n"
              "Game file names   :\n"
              " EMBER.EXE    Ember.Dat    README.TXT   level1.dat   level2.dat   music.snd    \n"
              " a_very_long_name.cfg\n"
              "Files deleted     : 2\n"
              "Files deleted size: 40020 Bytes\n"
              "\n"
              "\n  SEARCH FINAL RESULTS\n\n"
              "Search Path           : /data/games\n"
              "Exe/Com files checked : 5\n"
              "Total files checked   : 12\n"
              "Games found           : 1\n"
              "Total games size      : 41732 Bytes\n"
              "Total games files     : 7\n"
              "Games deleted         : 1\n"
              "Files deleted         : 2\n"
              "Total bytes deleted   : 40020\n" +
                  rule + "\n");
    // The console copy is shorter than the log's: it has no search path and no count of programs
    // checked, and its labels are padded to a narrower column.
    EXPECT_EQ(stdout_text, "Total files checked : 12\n"
                           "Games found         : 1\n"
                           "Total games size    : 41732 Bytes\n"
                           "Total games files   : 7\n"
                           "Games deleted       : 1\n"
                           "Files deleted       : 2\n"
                           "Total bytes deleted : 40020\n");
    EXPECT_EQ(close_log(), 1);
    EXPECT_TRUE(tree.exists("purgix.log"));
}

// Covers the optional parts of an entry. With nothing deleted both deletion lines are absent, and
// with no files the names heading goes too. "Exe size" stays at the record's 40000 although the
// files total only 21 bytes: the log does not cap it as the game panel does.
TEST_F(logfile_test, entries_leave_out_names_and_deletions_they_do_not_have) {
    open_named("purgix.log");
    VerifyRecord record = ember_record();
    GameEntries six({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}});
    search_totals.games_found = 3;
    log_entry(&six.owned[0].entry, &record, 6, 21, 0, 0, six.pointers.data(), "/g/");
    search_totals.games_found = 4;
    log_entry(&six.owned[0].entry, &record, 0, 0, 0, 0, six.pointers.data(), "/h/");
    // A name is padded to 13 columns, so a one-letter name is followed by 12 blanks. Six names
    // fill the row exactly, and the row must end there without starting an empty second one.
    std::string pad(12, ' ');
    EXPECT_EQ(log_bytes("purgix.log"), "Game count        : 3\n"
                                       "Game found        : /g/a\n"
                                       "Description       : Ember Quest\n"
                                       "Exe size          : 40000 Bytes\n"
                                       "Files found       : 6\n"
                                       "Total game size   : 21 Bytes\n"
                                       "Game file names   :\n"
                                       " a" +
                                           pad + "b" + pad + "c" + pad + "d" + pad + "e" + pad +
                                           "f" + pad +
                                           "\n"
                                           "\n"
                                           "Game count        : 4\n"
                                           "Game found        : /h/a\n"
                                           "Description       : Ember Quest\n"
                                           "Exe size          : 40000 Bytes\n"
                                           "Files found       : 0\n"
                                           "Total game size   : 0 Bytes\n"
                                           "\n");
}

TEST_F(logfile_test, two_searches_in_one_run_share_the_log) {
    open_named("run.log");
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 10}});
    for (int search = 0; search < 2; search++) {
        // Clearing the totals starts the numbering again at 1. That is why "Game count : 3" is
        // expected twice and "Game count : 4" not at all.
        search_totals = SearchTotals{};
        log_header();
        for (int found = 1; found <= 3; found++) {
            search_totals.games_found = found;
            log_entry(&game.owned[0].entry, &record, 1, 10, 0, 0, game.pointers.data(), "/g/");
        }
        StdoutCapture capture;
        show_results(test_run());
    }
    std::string log = log_bytes("run.log");
    // Counts matches by searching again one byte past the last hit until find reports npos.
    auto count_of = [&](const std::string &needle) {
        int n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos;
             at = log.find(needle, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count_of("PURGIX log file."), 2);
    EXPECT_EQ(count_of("SEARCH FINAL RESULTS"), 2);
    EXPECT_EQ(count_of("Game count        : 3\n"), 2);
    EXPECT_EQ(count_of("Game count        : 4"), 0);
    std::string rule;
    for (int i = 0; i < 72; i++) rule += "\u2500";
    EXPECT_EQ(count_of(rule + "\n"), 2);
    // The first results must come before the last header. This shows that the second search was
    // added after the first and did not start the file again.
    EXPECT_LT(log.find("SEARCH FINAL RESULTS"), log.rfind("PURGIX log file."));
    // A text file of this host: line ends are LF alone.
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

// close_log returns 1 when it closed a log and 0 when none was open. A log this run created is
// deleted at close if nothing was written to it, so a run without a search leaves no empty file
// behind.
TEST_F(logfile_test, an_empty_log_is_removed_at_close_and_a_written_one_kept) {
    EXPECT_EQ(close_log(), 0) << "no log open";
    open_named("empty.log");
    EXPECT_EQ(close_log(), 1);
    EXPECT_EQ(log_file(), nullptr);
    EXPECT_FALSE(tree.exists("empty.log"));
    open_named("kept.log");
    log_header();
    EXPECT_EQ(close_log(), 1);
    EXPECT_TRUE(tree.exists("kept.log"));
    EXPECT_EQ(close_log(), 0) << "closed once only";

    // A file that took the log's name meanwhile is not the log.
    open_named("moved.log");
    ASSERT_EQ(rename(tree.path("moved.log").c_str(), tree.path("elsewhere.log").c_str()), 0);
    // The open log now lives under elsewhere.log, and an unrelated empty file holds its old name.
    // Since nothing was written, close_log would want to remove the log; it has to tell the two
    // files apart by identity, as deleting by name would take the wrong one.
    tree.put_file("moved.log", "");
    EXPECT_EQ(close_log(), 1);
    EXPECT_TRUE(tree.exists("moved.log"));
}

TEST_F(logfile_test, an_earlier_log_stays_whole_until_the_run_writes_its_first_line) {
    struct Case {
        const char *what;
        const char *earlier; // null: no file before
        bool named, written;
        bool exists;
        const char *begins; // what the file then begins with
    };
    // Two of these cases end with an empty file and differ only in who made it. An empty log from
    // an earlier run stays, while the one this run created is removed. Each case that writes must
    // lose the old text, whichever of the two open calls was used.
    const Case cases[] = {
        {"earlier log, nothing written", "yesterday\n", true, false, true, "yesterday\n"},
        {"earlier default log, nothing written", "yesterday\n", false, false, true, "yesterday\n"},
        {"earlier log, a search", "yesterday\n", true, true, true, "\nPURGIX log file."},
        {"earlier empty log, nothing written", "", true, false, true, ""},
        {"no earlier log, nothing written", nullptr, true, false, false, ""},
        {"no earlier log, a search", nullptr, false, true, true, "\nPURGIX log file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clean_reset();
        tree.remove("run.log");
        if (c.earlier) tree.put_file("run.log", c.earlier);
        std::string path = tree.path("run.log");
        // open_log takes a name the user gave and open_default_log the program's own choice.
        // Neither may empty the file: the check just below still finds the earlier text, which
        // goes only when log_header writes.
        use_log(c.named ? open_log(path.c_str()) : open_default_log(path.c_str()), path.c_str());
        ASSERT_NE(log_file(), nullptr);
        if (c.earlier) {
            EXPECT_EQ(tree.read("run.log"), c.earlier) << "left as it was at the open";
        }
        if (c.written) log_header();
        close_log();
        ASSERT_EQ(tree.exists("run.log"), c.exists);
        if (!c.exists) continue;
        std::string now = tree.read("run.log");
        // rfind with position 0 can match only at the start, so this tests that the file begins
        // with the expected text without searching the rest.
        EXPECT_EQ(now.rfind(c.begins, 0), 0u) << now;
        if (c.written) {
            EXPECT_EQ(now.find("yesterday"), std::string::npos) << "replaced whole";
        }
    }
}

// Another run that made the file removes it, empty, just before it lets go
// of its lock: here, between the open and the lock.
std::string removed_at_lock;
// Calls counted since the test last set it to zero. It is a global, like the path above, because
// the replacement function has no other place to keep state.
int fstat_calls = 0;
int fstat_removing(int fd, struct stat *st) {
    // The name goes just before the real fstat, so this second call already reports a link count
    // of 0 for a file that had one name. Later calls remove nothing, which lets a file opened
    // again keep its name.
    if (++fstat_calls == 2) unlink(removed_at_lock.c_str());
    return fstat(fd, st);
}

TEST_F(logfile_test, a_file_removed_before_its_lock_is_opened_again_under_its_name) {
    for (bool report : {false, true}) {
        SCOPED_TRACE(report ? "the report" : "the log");
        removed_at_lock = tree.path(report ? "r.json" : "r.log");
        tree.put_file(report ? "r.json" : "r.log", "");
        fstat_calls = 0;
        host.fstat = fstat_removing;
        std::FILE *log = report ? nullptr : open_log(removed_at_lock.c_str());
        int fd = report ? open_output_file(removed_at_lock.c_str(), false) : fileno(log);
        // The real call is put back before the first assertion, so a failed check cannot leave the
        // removing version installed.
        host.fstat = fstat;
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // An unlinked file stays writable through its descriptor but has a link count of 0. A
        // count above 0 means the descriptor returned belongs to a file that can still be found by
        // name.
        EXPECT_GT(st.st_nlink, 0u) << "written into a file with no name, the text is lost";
        // fclose also closes the descriptor that fileno gave, so close is called only for the
        // report, whose descriptor has no stream around it.
        if (log)
            std::fclose(log);
        else
            close(fd);
    }
}

TEST_F(logfile_test, a_file_the_program_reads_is_never_opened_as_an_output) {
    tree.put_file("keep.txt", "quill.exe\n");
    tree.put_file("empty.txt", "");
    // A hard link is the same file under a second name. Refusing it as well requires a comparison
    // of the files themselves, since the names do not match.
    ASSERT_EQ(link(tree.path("keep.txt").c_str(), tree.path("other-name.txt").c_str()), 0);
    load_exclude_list(tree.path("keep.txt").c_str());
    load_exclude_list(tree.path("empty.txt").c_str()); // read too, though it names nothing
    for (const char *rel : {"keep.txt", "other-name.txt", "empty.txt"}) {
        SCOPED_TRACE(rel);
        // Cleared first so that the ETXTBSY checked below must come from this open and not from an
        // earlier call.
        errno = 0;
        EXPECT_EQ(open_log(tree.path(rel).c_str()), nullptr);
        EXPECT_EQ(errno, ETXTBSY);
        EXPECT_EQ(open_output_file(tree.path(rel).c_str(), false), -1) << "the report's open";
    }
    EXPECT_EQ(tree.read("keep.txt"), "quill.exe\n");
    // The menu's Set Log File says it cannot and asks again.
    std::string out;
    {
        // One name is fed and then the input ends. The refused name leads to a second question,
        // and the end of input leaves that dialog with no log open.
        StdinFeed keys(tree.path("keep.txt") + "\n");
        StdoutCapture capture;
        set_log_file();
        out = capture.finish();
    }
    EXPECT_NE(out.find("Can't open log file"), std::string::npos) << out;
    EXPECT_EQ(log_file(), nullptr);
    EXPECT_EQ(tree.read("keep.txt"), "quill.exe\n");
}

int unlink_calls = 0;
// Stands in for unlinkat: it counts the call and fails with EPERM. Even if the code under test
// tried to delete the device, nothing would happen to the machine running the tests.
int refuse_unlink(int, const char *, int) {
    unlink_calls++;
    errno = EPERM;
    return -1;
}

TEST_F(logfile_test, a_device_named_as_the_log_is_never_removed) {
    unlink_calls = 0;
    host.unlinkat = refuse_unlink;
    use_log(open_log("/dev/null"), nullptr);
    ASSERT_NE(log_file(), nullptr);
    // Nothing was written, the condition under which a newly created regular log is deleted. The
    // device must be closed without even an attempt at that.
    EXPECT_EQ(close_log(), 1);
    EXPECT_EQ(unlink_calls, 0);
}

int refuse_open(int, const char *, int, mode_t) {
    errno = EACCES;
    return -1;
}

TEST_F(logfile_test, a_log_that_cannot_be_opened_gives_none) {
    tree.put_dir("adir");
    tree.put_fifo("fifo");
    // A missing directory, a directory, a FIFO without a reader and an empty name. A plain open of
    // such a FIFO for writing would block until a reader came, and the test would hang.
    for (const std::string &path :
         {tree.path("nodir/x.log"), tree.path("adir"), tree.path("fifo"), std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(open_log(path.c_str()), nullptr) << "no reader: the open must not wait";
    }
    host.openat = refuse_open;
    EXPECT_EQ(open_log(tree.path("denied.log").c_str()), nullptr);
    EXPECT_FALSE(tree.exists("denied.log"));

    // Without a log every writer is silent and the console is unchanged.
    platform_reset_calls();
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 10}});
    StdoutCapture capture;
    log_header();
    log_entry(&game.owned[0].entry, &record, 1, 10, 1, 10, game.pointers.data(), "/g/");
    show_results(test_run());
    EXPECT_EQ(capture.finish().rfind("Total files checked : 0\n", 0), 0u);
}

TEST_F(logfile_test, a_log_is_never_reached_through_a_link_nor_emptied_unless_regular) {
    tree.put_file("victim.txt", "someone else's words\n");
    tree.put_symlink("link.log", tree.path("victim.txt"));
    tree.put_symlink("dangling.log", tree.path("created-through-link.txt"));
    tree.put_file("old.log", "an earlier run\n");
    tree.put_fifo("fifo.log");
    // A FIFO can be opened for writing without waiting only while a reader exists. Opening the
    // read end with O_NONBLOCK returns at once although there is no writer yet, so it must come
    // before the cases and stay open through them.
    int reader = open(tree.path("fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char *rel;
        bool named, opens;
    };
    // Links are refused by both open calls, whether or not the target exists. The FIFO separates
    // the two: accepted when the user named it, refused as the default log, which must be a
    // regular file.
    const Case cases[] = {
        {"link.log", true, false},      {"link.log", false, false}, {"dangling.log", true, false},
        {"dangling.log", false, false}, {"old.log", true, true},    {"old.log", false, true},
        {"fifo.log", true, true},       {"fifo.log", false, false}, {"new.log", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rel) + (c.named ? " named" : " default"));
        std::string path = tree.path(c.rel);
        std::FILE *file = c.named ? open_log(path.c_str()) : open_default_log(path.c_str());
        EXPECT_EQ(file != nullptr, c.opens);
        // Closed with plain fclose and never handed to use_log, so close_log's removal of empty
        // files does not take part. That is why new.log can still be read, empty, below.
        if (file) std::fclose(file);
        EXPECT_EQ(tree.read("victim.txt"), "someone else's words\n");
        EXPECT_FALSE(tree.exists("created-through-link.txt"));
        if (c.opens && std::string(c.rel) == "old.log") {
            EXPECT_EQ(tree.read(c.rel), "an earlier run\n") << "emptied at its first write only";
        }
        if (c.opens && std::string(c.rel) == "new.log") {
            EXPECT_EQ(tree.read(c.rel), "");
        }
    }
    close(reader);
    // A device named by the user is taken as it is, never emptied or removed.
    std::FILE *null = open_log("/dev/null");
    ASSERT_NE(null, nullptr);
    std::fclose(null);
    EXPECT_EQ(open_default_log("/dev/null"), nullptr);
}

TEST_F(logfile_test, names_are_logged_as_text_never_as_control) {
    open_named("names.log");
    VerifyRecord record = ember_record();
    // CP437: 0x82 is e acute, 0x1B and 0x7F are controls whatever the screen shows.
    std::strcpy(record.description, "Caf\x82 \x1B[2J\x7F end");
    std::string long_name;
    while (long_name.size() + 2 <= 255) long_name += "\xC3\xA9"; // 127 e acute, 254 bytes
    // The loop stops at 254 bytes, and this one makes 255, the usual Linux limit for a file name.
    // That is 128 characters, well past the 13 columns, so the name must appear uncut.
    long_name += "x";
    // Each control character or invalid byte becomes one "?", and so does the two-byte control
    // U+009B. Its literal is split because a hex escape takes in all hex digits that follow and
    // would swallow the 2. The expected row further down splits its two question marks for a
    // similar reason: together with "(" they form a trigraph in older C++ standards.
    GameEntries game({{"EMBER.EXE", 1},
                      {"a\x1B]0;owned\x07.dat", 1},
                      {"cr\rlf\nx.dat", 1},
                      {"bad\xFF\xC3(.dat", 1},
                      {"\xC3\xA9t\xC3\xA9.dat", 1},
                      {"c1\xC2\x9B"
                       "2J.dat",
                       1},
                      {long_name.c_str(), 1}});
    search_totals.games_found = 1;
    // The directory holds a line feed followed by text shaped like a log line. If it were written
    // raw, the log would show a second, forged "Game found" line; the check for that text at the
    // start of a line must find nothing.
    log_entry(&game.owned[0].entry, &record, 7, 7, 0, 0, game.pointers.data(),
              "/g/\x1B[2J\nGame found        : forged/");
    myfree(tsettings.search_path);
    tsettings.search_path = mystrdup("/g/\r\x1B[31m");
    StdoutCapture capture;
    show_results(test_run());
    capture.finish();
    std::string log = log_bytes("names.log");
    EXPECT_NE(log.find("Game found        : /g/?[2J?Game found        : forged/EMBER.EXE\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nGame found        : forged"), std::string::npos);
    EXPECT_NE(log.find("Description       : Caf\xC3\xA9 ?[2J? end\n"), std::string::npos) << log;
    // Names pad to 13 characters, not bytes ("été.dat" is 7 characters in 9
    // bytes); a longer one is written whole, as "%-13s" would.
    EXPECT_NE(log.find("\n EMBER.EXE    a?]0;owned?.datcr?lf?x.dat  bad?"
                       "?(.dat   "
                       "\xC3\xA9t\xC3\xA9.dat      c1?2J.dat    \n " +
                       long_name + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Search Path           : /g/??[31m\n"), std::string::npos) << log;
    for (char c : log) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the
        // comparison with 0x20. The cast gives their real value.
        auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 || b == '\n') << "control byte " << int(b);
        EXPECT_NE(b, 0x7F);
    }
}

// What a run prints when its log is on a device that is always full, or
// in a file that outgrows the file-size limit after a few entries.
struct WriteFailCase {
    const char *what;
    const char *log;          // null: a file in the tree
    rlim_t size_limit;        // 0: none
    int entries_before_fatal; // entries that return before the run ends
};

TEST_F(logfile_test, a_failed_log_write_ends_the_run_after_the_game_in_hand) {
    // Worked size for the limit of 400: the header takes 57 bytes and an entry here 219. After one
    // entry the file has 276 bytes; a second would bring it to 495, so entry 1 returns and entry 2
    // ends the run. On /dev/full the header itself already fails, marked by -1.
    const WriteFailCase cases[] = {
        {"/dev/full", "/dev/full", 0, -1},
        {"file-size limit", nullptr, 400, 1},
    };
    for (const WriteFailCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.log && access(c.log, W_OK) != 0) continue;
        std::string name = c.log ? c.log : tree.path("limited.log");
        ChildResult r = run_in_child([&] {
            // Passing RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. The signals
            // are set up before the limit so that the write can fail with an error and the program
            // can print its message.
            platform_install_signals();
            if (c.size_limit) {
                // Both the soft and the hard limit are lowered, which an ordinary process cannot
                // undo. This happens only in the child, so the test process keeps its own limits.
                struct rlimit limit = {c.size_limit, c.size_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            use_log(open_log(name.c_str()), name.c_str());
            // A separate exit code tells a log that never opened from the fatal write error, which
            // exits with 1.
            if (!log_file()) std::_Exit(3);
            VerifyRecord record = ember_record();
            GameEntries game({{"EMBER.EXE", 10}, {"ember.dat", 20}});
            log_header();
            std::printf("header done\n");
            // Far more entries than either case survives. If the failure went unnoticed, the loop
            // would end and the child would exit with 0, failing the check on the exit code.
            for (int i = 1; i <= 20; i++) {
                search_totals.games_found = i;
                log_entry(&game.owned[0].entry, &record, 2, 30, 0, 0, game.pointers.data(), "/g/");
                std::printf("entry %d done\n", i);
            }
            std::_Exit(0);
        });
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.err, "\aFatal error:  Can't write log file  " + name + "\n") << r.out;
        EXPECT_EQ(r.out.find("header done") != std::string::npos, c.entries_before_fatal >= 0)
            << r.out;
        for (int i = 1; i <= 3; i++) {
            bool returned = r.out.find("entry " + std::to_string(i) + " done") != std::string::npos;
            EXPECT_EQ(returned, i <= c.entries_before_fatal) << i << "\n" << r.out;
        }
    }
}

TEST_F(logfile_test, a_failed_log_write_on_the_way_out_does_not_change_the_exit) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ChildResult r = run_in_child([] {
        use_log(open_log("/dev/full"), "/dev/full");
        // The log write fails inside the exit handler, when the program is already leaving.
        // Treating it as fatal there would cut the handler short and replace the exit code, so
        // log_entry has to return, the last line has to be printed and the code has to stay 5.
        platform_set_exit_handler([] {
            VerifyRecord record = ember_record();
            GameEntries game({{"EMBER.EXE", 10}});
            log_entry(&game.owned[0].entry, &record, 1, 10, 1, 10, game.pointers.data(), "/g/");
            std::printf("handler finished\n");
        });
        platform_exit(5);
    });
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_NE(r.out.find("handler finished"), std::string::npos) << r.out;
}

TEST_F(logfile_test, a_failed_standard_output_ends_the_run_on_standard_error) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The child's descriptor 2 is pointed at a file in the tree, so the message is read from there
    // after the child ends.
    std::string err = tree.path("stderr.txt");
    ChildResult r = run_in_child([&] {
        int full = open("/dev/full", O_WRONLY);
        int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(full, 1);
        dup2(errfd, 2);
        showtext(statusfield, "Searching...");
        log_header(); // no log: only the console is checked
        // _Exit does not flush stdio buffers, so the failure has to be detected by the calls
        // above. If they missed it, the child would end with 0.
        std::_Exit(0);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(tree.read("stderr.txt"), "\aFatal error:  Can't write standard output\n");
}

TEST_F(logfile_test, texts_are_never_formats) {
    open_named("odd.log");
    VerifyRecord record = ember_record();
    // Percent signs go into the description, file name, directory and search path. Used as a
    // format, "%n" would write to memory and "%s" would read a missing argument, so each text must
    // come out unchanged.
    std::strcpy(record.description, "%s%n%x 100%");
    GameEntries game({{"%n%n.exe", 1}});
    myfree(tsettings.search_path);
    tsettings.search_path = mystrdup("/%s/%n");
    search_totals.games_found = 1;
    log_entry(&game.owned[0].entry, &record, 1, 1, 0, 0, game.pointers.data(), "/%d/");
    StdoutCapture capture;
    show_results(test_run());
    std::string log = log_bytes("odd.log");
    EXPECT_NE(log.find("Game found        : /%d/%n%n.exe\n"), std::string::npos);
    EXPECT_NE(log.find("Description       : %s%n%x 100%\n"), std::string::npos);
    EXPECT_NE(log.find(" %n%n.exe     \n"), std::string::npos);
    EXPECT_NE(log.find("Search Path           : /%s/%n\n"), std::string::npos);
}

TEST_F(logfile_test, a_long_path_is_logged_whole) {
    open_named("long.log");
    std::string dir = "/";
    // The loop builds a path of 471 characters: the leading slash, ten parts of 11 and thirty of
    // 12. It is checked whole, so a short fixed buffer on the way to the log would show.
    for (int i = 0; i < 40; i++) dir += "directory" + std::to_string(i) + "/";
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 1}});
    log_entry(&game.owned[0].entry, &record, 1, 1, 0, 0, game.pointers.data(), dir.c_str());
    EXPECT_NE(log_bytes("long.log").find("Game found        : " + dir + "EMBER.EXE\n"),
              std::string::npos);
}

// The text of a field's cells, blanks at the end removed.
std::string field_text(const TextField *field) {
    std::string text;
    for (int x = field->x; x < field->x + field->width; x++)
        text += static_cast<char>(con_cell(x, field->y).ch);
    // For a field of blanks find_last_not_of gives npos, and adding 1 wraps to 0, so the whole
    // text is erased and an empty string is returned.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

TEST_F(logfile_test, the_game_panel_shows_the_smaller_exe_size) {
    VerifyRecord record = ember_record();
    OwnedEntry exe("EMBER.EXE", 40000);
    struct Case {
        std::uint32_t total;
        const char *exe_size;
    };
    // The panel shows the smaller of the record's exe length, 40000, and the game's total size. A
    // total of 50 gives "50 Bytes"; a total of 50000 leaves 40000.
    for (const Case &c : {Case{50, "50 Bytes"}, Case{50000, "40000 Bytes"}}) {
        SCOPED_TRACE(c.total);
        StdoutCapture capture;
        show_game_panel(&exe.entry, &record, c.total);
        EXPECT_EQ(capture.finish(), std::string("EMBER.EXE\nEmber Quest\n") + c.exe_size + "\n6\n" +
                                        std::to_string(c.total) + " Bytes\n");
    }

    // On the screen a 20-character description loses its last character.
    screenactive = 1;
    con_textmode();
    std::strcpy(record.description, "Twenty chars exactly");
    ASSERT_EQ(std::strlen(record.description), 20u);
    show_game_panel(&exe.entry, &record, 50);
    EXPECT_EQ(field_text(valuefields[0]), "EMBER.EXE");
    EXPECT_EQ(field_text(valuefields[1]), "Twenty chars exactl");
    EXPECT_EQ(field_text(valuefields[2]), "50 Bytes");
    EXPECT_EQ(field_text(valuefields[3]), "6");
    EXPECT_EQ(field_text(valuefields[4]), "50 Bytes");
}

TEST_F(logfile_test, the_search_panel_shows_the_counters) {
    // Eight different values, so each printed number identifies its counter: games found, games
    // deleted, files deleted and bytes deleted. The other four counters are not on this panel.
    search_totals = {1, 2, 3, 4, 5, 6, 7, 8};
    StdoutCapture capture;
    show_search_panel(test_run());
    EXPECT_EQ(capture.finish(), "3\n6\n7\n8 Bytes\n/data/games\n");
}

TEST_F(logfile_test, results_on_the_screen_wait_for_a_key_and_hand_it_on_whole) {
    tsettings.batch = 0;
    screenactive = 1;
    con_textmode();
    search_totals = {1, 22, 3, 4, 555, 6, 77, 888};
    struct Case {
        std::string keys;
        int first, second;
    };
    // A special key arrives as two codes, 0 and then 59, the code of ";". The string needs its
    // explicit length because the zero would otherwise end it. show_results waits for a key but
    // must give back both codes, so that the next reader sees the key as typed.
    for (const Case &c : {Case{std::string("\0;", 2), 0, 59}, Case{"L", 'L', -1}}) {
        SCOPED_TRACE(c.first);
        clean_reset();
        tsettings.batch = 0;
        screenactive = 1;
        StdinFeed keys(c.keys);
        show_results(test_run());
        EXPECT_EQ(field_text(statusfield).find("Displaying search results") != std::string::npos,
                  true)
            << field_text(statusfield);
        EXPECT_EQ(con_readkey(), c.first);
        if (c.second >= 0) {
            EXPECT_EQ(con_readkey(), c.second);
        }
        // Nothing may be left once the key has been read again: it is handed on once, without a
        // duplicate.
        EXPECT_EQ(con_keywaiting(), 0);
    }
    // The totals are set again because clean_reset ran in the loop. The five fields then show
    // files checked, games found, game bytes, files deleted and bytes deleted, in that order.
    search_totals = {1, 22, 3, 4, 555, 6, 77, 888};
    StdinFeed keys("x");
    show_results(test_run());
    EXPECT_EQ(field_text(valuefields[0]), "22");
    EXPECT_EQ(field_text(valuefields[1]), "3");
    EXPECT_EQ(field_text(valuefields[2]), "555 Bytes");
    EXPECT_EQ(field_text(valuefields[3]), "77");
    EXPECT_EQ(field_text(valuefields[4]), "888 Bytes");
}

struct LogFileCase {
    const char *what;
    bool old_written;
    std::string typed; // words fed to the name question
    bool switched;     // the new log is now open
    bool old_kept;     // the old file is still there
    bool message;      // "Can't open log file" was shown
    const char *new_name = "new.log";
};

TEST_F(logfile_test, set_log_file_switches_logs_by_name) {
    const std::string dir = tree.root();
    // A switch closes the old log, so an old log that is still empty disappears and a written one
    // stays. The same file reached by another path is no switch at all. In "bad name, then a good
    // one" the space ends the first answer and the second name answers the repeated question;
    // where the typed text runs out, the dialog is left as with Esc.
    const LogFileCase cases[] = {
        // Another case is another file here: a new log, the old one left.
        {"same name in other case", true, dir + "/OLD.LOG\n", true, true, false, "OLD.LOG"},
        {"same name in other case, old empty", false, dir + "/OLD.LOG\n", true, false, false,
         "OLD.LOG"},
        {"same file by another path", true, dir + "/./old.log\n", false, true, false},
        {"new name, old empty", false, dir + "/new.log\n", true, false, false},
        {"new name, old written", true, dir + "/new.log\n", true, true, false},
        {"bad name, then a good one", false, dir + "/nodir/x.log " + dir + "/new.log\n", true,
         false, true},
        {"bad name, then Esc", true, dir + "/nodir/x.log\n", false, true, true},
        {"Esc", false, "", false, true, false},
    };
    for (const LogFileCase &c : cases) {
        SCOPED_TRACE(c.what);
        clean_reset();
        tree.remove("new.log");
        tree.remove("OLD.LOG");
        tree.remove("old.log");
        open_named("old.log");
        std::FILE *old = log_file();
        if (c.old_written) log_header();
        long before = mallocspace;
        std::string out;
        {
            StdinFeed keys(c.typed);
            StdoutCapture capture;
            set_log_file();
            out = capture.finish();
        }
        EXPECT_EQ(out.rfind("Enter file name:\n", 0), 0u) << out;
        EXPECT_EQ(out.find("Can't open log file") != std::string::npos, c.message) << out;
        EXPECT_EQ(tree.exists("old.log"), c.old_kept);
        ASSERT_NE(log_file(), nullptr);
        if (c.switched) {
            EXPECT_STREQ(log_file_name(), (dir + "/" + c.new_name).c_str());
            EXPECT_TRUE(tree.exists(c.new_name));
            // Switching only opens the new file. It stays empty until log_header or an entry
            // writes to it.
            EXPECT_EQ(tree.read(c.new_name), "");
        } else {
            // The same stream must still be in use. Closing the old log and opening it again would
            // lose an empty one at the close, and memory taken for the question must have been
            // released too.
            EXPECT_EQ(log_file(), old);
            EXPECT_STREQ(log_file_name(), (dir + "/old.log").c_str());
            EXPECT_EQ(mallocspace, before);
            EXPECT_FALSE(tree.exists("OLD.LOG"));
            if (c.old_written) {
                EXPECT_NE(log_bytes("old.log").find("PURGIX log file."), std::string::npos);
            }
        }
    }
}

TEST_F(logfile_test, set_log_file_opens_the_old_name_when_no_log_is_open) {
    // The log's name is set but no stream is open. Typing that same name must still open the file;
    // matching names alone do not mean the log is already in use.
    use_log(nullptr, tree.path("purgix.log").c_str());
    StdinFeed keys(tree.path("purgix.log") + "\n");
    StdoutCapture capture;
    set_log_file();
    capture.finish();
    ASSERT_NE(log_file(), nullptr);
    EXPECT_TRUE(tree.exists("purgix.log"));
}
} // namespace
