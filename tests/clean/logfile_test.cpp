#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/logfile.h"
#include "host/console.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "driver/settings.h"
#include "screen/layout.h"
#include "screen/objects.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/tree.h"

namespace {
const DateTime MARCH_7 = {7, 3, 2003, 9, 5, 3};

class LogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The C locale: month, day, year with "/" and ":".
        setenv("LC_ALL", "C", 1);
        clean_screen();
    }
    void SetUp() override {
        clean_reset();
        set_fixed_time(&MARCH_7);
        settings.search_path = mystrdup("/data/games");
    }
    void TearDown() override {
        screenactive = 0;
        clean_reset();
    }
    void open_named(const std::string &rel) {
        settings.log_file = open_log(tree.path(rel).c_str());
        ASSERT_NE(settings.log_file, nullptr);
        settings.log_file_name = mystrdup(tree.path(rel).c_str());
    }
    std::string log_bytes(const std::string &rel) {
        if (settings.log_file) std::fflush(settings.log_file);
        return tree.read(rel);
    }
    TempTree tree;
};

VerifyRecord ember_record() {
    VerifyRecord record{};
    std::strcpy(record.description, "Ember Quest");
    std::strcpy(record.exe_name, "ember.exe");
    record.File_length = 40000;
    record.files.file_count = 6;
    return record;
}

struct GameEntries {
    std::vector<OwnedEntry> owned;
    std::vector<FileEntry *> pointers;
    explicit GameEntries(const std::vector<std::pair<const char *, std::uint32_t>> &files) {
        owned.reserve(files.size());
        for (const auto &f : files) owned.emplace_back(f.first, f.second);
        for (OwnedEntry &o : owned) pointers.push_back(&o.entry);
    }
};

struct DateCase {
    int order;
    const char *date_sep, *time_sep;
    DateTime when;
    const char *text;
};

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
        long before = mallocspace;
        char *text = time_date_text_of(&country, &c.when);
        EXPECT_STREQ(text, c.text);
        myfree(text);
        EXPECT_EQ(mallocspace, before);
    }
    DateTime odd = {40, 13, -5, 99, 99, 99};
    CountryInfo country{0, "///", ":::"};
    char *text = time_date_text_of(&country, &odd);
    EXPECT_LE(std::strlen(text), 99u);
    myfree(text);
}

TEST_F(LogTest, a_search_with_seven_files_is_logged_byte_for_byte) {
    open_named("purgix.log");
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
              "\r\nPURGIX log file.    Time: 09:05:03    Date: Mar/7/2003\r\n\r\n");
    search_totals = {5, 12, 1, 7, 41732, 1, 2, 40020};
    log_game(&game.owned[0].entry, &record, 7, 41732, 2, 40020, game.pointers.data(),
             "/data/Games/Ember/");
    std::string stdout_text;
    {
        StdoutCapture capture;
        show_results();
        stdout_text = capture.finish();
    }
    const std::string rule(72, '\xC4');
    EXPECT_EQ(tree.read("purgix.log"),
              "\r\nPURGIX log file.    Time: 09:05:03    Date: Mar/7/2003\r\n\r\n"
              "Game count        : 1\r\n"
              "Game found        : /data/Games/Ember/EMBER.EXE\r\n"
              "Description       : Ember Quest\r\n"
              "Exe size          : 40000 Bytes\r\n"
              "Files found       : 7\r\n"
              "Total game size   : 41732 Bytes\r\n"
              "Game file names   :\r\n"
              " EMBER.EXE    Ember.Dat    README.TXT   level1.dat   level2.dat   music.snd    \r\n"
              " a_very_long_name.cfg\r\n"
              "Files deleted     : 2\r\n"
              "Files deleted size: 40020 Bytes\r\n"
              "\r\n"
              "\r\n  SEARCH FINAL RESULTS\r\n\r\n"
              "Search Path           : /data/games\r\n"
              "Exe/Com files checked : 5\r\n"
              "Total files checked   : 12\r\n"
              "Games found           : 1\r\n"
              "Total games size      : 41732 Bytes\r\n"
              "Total games files     : 7\r\n"
              "Games deleted         : 1\r\n"
              "Files deleted         : 2\r\n"
              "Total bytes deleted   : 40020\r\n" +
                  rule + "\r\n");
    EXPECT_EQ(stdout_text, "Total files checked : 12\n"
                           "Games found         : 1\n"
                           "Total games size    : 41732 Bytes\n"
                           "Total games files   : 7\n"
                           "Games deleted       : 1\n"
                           "Files deleted       : 2\n"
                           "Total bytes deleted : 40020\n");
    EXPECT_EQ(close_log(settings.log_file_name), 1);
    EXPECT_TRUE(tree.exists("purgix.log"));
}

TEST_F(LogTest, entries_leave_out_names_and_deletions_they_do_not_have) {
    open_named("purgix.log");
    VerifyRecord record = ember_record();
    GameEntries six({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}});
    search_totals.games_found = 3;
    log_game(&six.owned[0].entry, &record, 6, 21, 0, 0, six.pointers.data(), "/g/");
    search_totals.games_found = 4;
    log_game(&six.owned[0].entry, &record, 0, 0, 0, 0, six.pointers.data(), "/h/");
    std::string pad(12, ' ');
    EXPECT_EQ(log_bytes("purgix.log"), "Game count        : 3\r\n"
                                       "Game found        : /g/a\r\n"
                                       "Description       : Ember Quest\r\n"
                                       "Exe size          : 40000 Bytes\r\n"
                                       "Files found       : 6\r\n"
                                       "Total game size   : 21 Bytes\r\n"
                                       "Game file names   :\r\n"
                                       " a" +
                                           pad + "b" + pad + "c" + pad + "d" + pad + "e" + pad +
                                           "f" + pad +
                                           "\r\n"
                                           "\r\n"
                                           "Game count        : 4\r\n"
                                           "Game found        : /h/a\r\n"
                                           "Description       : Ember Quest\r\n"
                                           "Exe size          : 40000 Bytes\r\n"
                                           "Files found       : 0\r\n"
                                           "Total game size   : 0 Bytes\r\n"
                                           "\r\n");
}

TEST_F(LogTest, two_searches_in_one_run_share_the_log) {
    open_named("run.log");
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 10}});
    for (int search = 0; search < 2; search++) {
        search_totals = SearchTotals{};
        log_header();
        for (int found = 1; found <= 3; found++) {
            search_totals.games_found = found;
            log_game(&game.owned[0].entry, &record, 1, 10, 0, 0, game.pointers.data(), "/g/");
        }
        StdoutCapture capture;
        show_results();
    }
    std::string log = log_bytes("run.log");
    auto count_of = [&](const std::string &needle) {
        int n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos;
             at = log.find(needle, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count_of("PURGIX log file."), 2);
    EXPECT_EQ(count_of("SEARCH FINAL RESULTS"), 2);
    EXPECT_EQ(count_of("Game count        : 3\r\n"), 2);
    EXPECT_EQ(count_of("Game count        : 4"), 0);
    EXPECT_EQ(count_of(std::string(72, '\xC4') + "\r\n"), 2);
    EXPECT_LT(log.find("SEARCH FINAL RESULTS"), log.rfind("PURGIX log file."));
    // Every line end is CR LF.
    for (std::size_t i = 0; i < log.size(); i++)
        if (log[i] == '\n') {
            ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << i;
        }
}

TEST_F(LogTest, an_empty_log_is_removed_at_close_and_a_written_one_kept) {
    EXPECT_EQ(close_log("whatever.log"), 0) << "no log open";
    open_named("empty.log");
    EXPECT_EQ(close_log(settings.log_file_name), 1);
    EXPECT_EQ(settings.log_file, nullptr);
    EXPECT_FALSE(tree.exists("empty.log"));

    myfree(settings.log_file_name);
    open_named("kept.log");
    log_header();
    EXPECT_EQ(close_log(settings.log_file_name), 1);
    EXPECT_TRUE(tree.exists("kept.log"));
    EXPECT_EQ(close_log(settings.log_file_name), 0) << "closed once only";

    // A file that took the log's name meanwhile is not the log.
    myfree(settings.log_file_name);
    open_named("moved.log");
    ASSERT_EQ(rename(tree.path("moved.log").c_str(), tree.path("elsewhere.log").c_str()), 0);
    tree.put_file("moved.log", "");
    EXPECT_EQ(close_log(settings.log_file_name), 1);
    EXPECT_TRUE(tree.exists("moved.log"));
}

int unlink_calls = 0;
int refuse_unlink(int, const char *, int) {
    unlink_calls++;
    errno = EPERM;
    return -1;
}

TEST_F(LogTest, a_device_named_as_the_log_is_never_removed) {
    unlink_calls = 0;
    host.unlinkat = refuse_unlink;
    settings.log_file = open_log("/dev/null");
    ASSERT_NE(settings.log_file, nullptr);
    EXPECT_EQ(close_log("/dev/null"), 1);
    EXPECT_EQ(unlink_calls, 0);
}

int refuse_open(int, const char *, int, mode_t) {
    errno = EACCES;
    return -1;
}

TEST_F(LogTest, a_log_that_cannot_be_opened_gives_none) {
    tree.put_dir("adir");
    tree.put_fifo("fifo");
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
    log_game(&game.owned[0].entry, &record, 1, 10, 1, 10, game.pointers.data(), "/g/");
    show_results();
    EXPECT_EQ(capture.finish().rfind("Total files checked : 0\n", 0), 0u);
}

TEST_F(LogTest, a_full_disk_is_ignored) {
    settings.log_file = std::fopen("/dev/full", "wb");
    if (!settings.log_file) GTEST_SKIP() << "no /dev/full";
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 10}});
    StdoutCapture capture;
    log_header();
    for (int i = 0; i < 200; i++)
        log_game(&game.owned[0].entry, &record, 1, 10, 1, 10, game.pointers.data(), "/g/");
    show_results();
    EXPECT_EQ(close_log("/dev/full"), 1);
}

TEST_F(LogTest, texts_are_never_formats) {
    open_named("odd.log");
    VerifyRecord record = ember_record();
    std::strcpy(record.description, "%s%n%x 100%");
    GameEntries game({{"%n%n.exe", 1}});
    myfree(settings.search_path);
    settings.search_path = mystrdup("/%s/%n");
    search_totals.games_found = 1;
    log_game(&game.owned[0].entry, &record, 1, 1, 0, 0, game.pointers.data(), "/%d/");
    StdoutCapture capture;
    show_results();
    std::string log = log_bytes("odd.log");
    EXPECT_NE(log.find("Game found        : /%d/%n%n.exe\r\n"), std::string::npos);
    EXPECT_NE(log.find("Description       : %s%n%x 100%\r\n"), std::string::npos);
    EXPECT_NE(log.find(" %n%n.exe     \r\n"), std::string::npos);
    EXPECT_NE(log.find("Search Path           : /%s/%n\r\n"), std::string::npos);
}

TEST_F(LogTest, a_long_path_is_logged_whole) {
    open_named("long.log");
    std::string dir = "/";
    for (int i = 0; i < 40; i++) dir += "directory" + std::to_string(i) + "/";
    VerifyRecord record = ember_record();
    GameEntries game({{"EMBER.EXE", 1}});
    log_game(&game.owned[0].entry, &record, 1, 1, 0, 0, game.pointers.data(), dir.c_str());
    EXPECT_NE(log_bytes("long.log").find("Game found        : " + dir + "EMBER.EXE\r\n"),
              std::string::npos);
}

// The text of a field's cells, blanks at the end removed.
std::string field_text(const TextField *field) {
    std::string text;
    for (int x = field->x; x < field->x + field->width; x++)
        text += static_cast<char>(con_cell(x, field->y).ch);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

TEST_F(LogTest, the_game_panel_shows_the_smaller_exe_size) {
    VerifyRecord record = ember_record();
    OwnedEntry exe("EMBER.EXE", 40000);
    struct Case {
        std::uint32_t total;
        const char *exe_size;
    };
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

TEST_F(LogTest, the_search_panel_shows_the_counters) {
    search_totals = {1, 2, 3, 4, 5, 6, 7, 8};
    StdoutCapture capture;
    show_search_panel();
    EXPECT_EQ(capture.finish(), "3\n6\n7\n8 Bytes\n/data/games\n");
}

TEST_F(LogTest, results_on_the_screen_wait_for_a_key_and_hand_it_on_whole) {
    settings.batch = 0;
    screenactive = 1;
    con_textmode();
    search_totals = {1, 22, 3, 4, 555, 6, 77, 888};
    struct Case {
        std::string keys;
        int first, second;
    };
    for (const Case &c : {Case{std::string("\0;", 2), 0, 59}, Case{"L", 'L', -1}}) {
        SCOPED_TRACE(c.first);
        clean_reset();
        settings.batch = 0;
        screenactive = 1;
        StdinFeed keys(c.keys);
        show_results();
        EXPECT_EQ(field_text(statusfield).find("Displaying search results") != std::string::npos,
                  true)
            << field_text(statusfield);
        EXPECT_EQ(con_readkey(), c.first);
        if (c.second >= 0) {
            EXPECT_EQ(con_readkey(), c.second);
        }
        EXPECT_EQ(con_keywaiting(), 0);
    }
    search_totals = {1, 22, 3, 4, 555, 6, 77, 888};
    StdinFeed keys("x");
    show_results();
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
};

TEST_F(LogTest, set_log_file_switches_logs_by_name) {
    const std::string dir = tree.root();
    const LogFileCase cases[] = {
        {"same name in other case", false, dir + "/OLD.LOG\n", false, true, false},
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
        tree.remove("old.log");
        open_named("old.log");
        std::FILE *old = settings.log_file;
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
        ASSERT_NE(settings.log_file, nullptr);
        if (c.switched) {
            EXPECT_STREQ(settings.log_file_name, (dir + "/new.log").c_str());
            EXPECT_TRUE(tree.exists("new.log"));
            EXPECT_EQ(tree.read("new.log"), "");
        } else {
            EXPECT_EQ(settings.log_file, old);
            EXPECT_STREQ(settings.log_file_name, (dir + "/old.log").c_str());
            EXPECT_EQ(mallocspace, before);
            EXPECT_FALSE(tree.exists("OLD.LOG"));
            if (c.old_written) {
                EXPECT_NE(log_bytes("old.log").find("PURGIX log file."), std::string::npos);
            }
        }
    }
}

TEST_F(LogTest, set_log_file_opens_the_old_name_when_no_log_is_open) {
    settings.log_file_name = mystrdup(tree.path("purgix.log").c_str());
    StdinFeed keys(tree.path("purgix.log") + "\n");
    StdoutCapture capture;
    set_log_file();
    capture.finish();
    ASSERT_NE(settings.log_file, nullptr);
    EXPECT_TRUE(tree.exists("purgix.log"));
}
} // namespace
