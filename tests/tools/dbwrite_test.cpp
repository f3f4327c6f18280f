#include <csignal>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/stamptable.h"
#include "tests/support/child.h"
#include "tests/support/db_fixture.h"
#include "tools/dbread.h"
#include "tools/dbwrite.h"

namespace {

GamePlan game(int k, const char *main_hex, std::uint32_t length = 9000) {
    GamePlan g = make_game("Game", "G.EXE", length, main_hex, "EE EE EE EE EE 00");
    g.description = "Game " + std::to_string(k);
    g.verify_stamp.b[5] = static_cast<std::uint8_t>(k);
    return g;
}

TEST(write_database, chains_run_from_the_highest_number_down) {
    DatabasePlan plan;
    const char *stamps[] = {"A", "B", "A", "C", "A", "B", "A"};
    for (int k = 1; k <= 7; k++)
        plan.games.push_back(game(k, stamps[k - 1][0] == 'A'   ? "AA AA AA AA AA AA"
                                     : stamps[k - 1][0] == 'B' ? "BB BB BB BB BB BB"
                                                               : "CC CC CC CC CC CC"));
    plan.games[4].deleted = true; // game 5 drops out of the A chain
    std::vector<std::uint16_t> links = game_links(plan);
    EXPECT_EQ(links, (std::vector<std::uint16_t>{0, 0, 1, 0, 0, 2, 3}));

    DbFixture db(plan);
    Stamp a = make_stamp("AA AA AA AA AA AA");
    std::vector<std::uint32_t> met;
    for (std::uint32_t g = stamp_table_game(&a); g != 0 && met.size() < 10;) {
        met.push_back(g);
        VerifyRecord r;
        read_verify_record(g, &r);
        g = r.next_game;
    }
    EXPECT_EQ(met, (std::vector<std::uint32_t>{7, 3, 1}));
    VerifyRecord r;
    read_verify_record(5, &r);
    EXPECT_EQ(r.next_game, 0) << "a deleted game keeps its record but no link";
    EXPECT_EQ(database_header.deleted_count, 1);
    EXPECT_TRUE(check_database(db.dir()).empty());
}

TEST(write_database, duplicates_and_counts) {
    DatabasePlan plan;
    plan.games.push_back(game(1, "01 01 01 01 01 01"));
    plan.games.push_back(game(2, "02 02 02 02 02 02"));
    plan.games.push_back(plan.games[0]); // same stamps and length: duplicate
    plan.games.push_back(plan.games[0]); // again
    plan.games.back().length += 1;       // ...but another length: a game of its own
    plan.games.push_back(plan.games[1]); // duplicate of 2, named differently
    plan.games.back().description = "Other name";
    plan.games.push_back(plan.games[1]);
    plan.games.back().deleted = true; // deleted wins over duplicate
    EXPECT_EQ(game_kinds(plan), (std::vector<char>{'g', 'g', 'u', 'g', 'u', 'd'}));
    EXPECT_EQ(game_links(plan), (std::vector<std::uint16_t>{0, 0, 0, 1, 0, 0}));

    DbFixture db(plan);
    EXPECT_EQ(database_header.game_count, 6);
    EXPECT_EQ(database_header.duplicate_count, 2);
    EXPECT_EQ(database_header.deleted_count, 1);
    EXPECT_EQ(stamp_table_used(stamp_table), 2u);
    Stamp one = make_stamp("01 01 01 01 01 01");
    EXPECT_EQ(stamp_table_game(&one), 4);

    plan.duplicate_count = 9; // counts as written win
    plan.deleted_count = 0;
    TempTree tree;
    ASSERT_EQ(write_database(plan, tree.root()), "");
    DatabasePlan back;
    ASSERT_EQ(read_database(tree.root(), &back), "");
    EXPECT_EQ(back.duplicate_count, 9);
    EXPECT_EQ(back.deleted_count, 0);
}

TEST(write_database, refuses_what_the_format_cannot_hold) {
    struct Case {
        const char *name;
        void (*change)(DatabasePlan &);
        const char *error;
    };
    const Case cases[] = {
        {"long description", [](DatabasePlan &s) { s.games[0].description = std::string(21, 'd'); },
         "game 1 (ddddddddddddddddddddd): description over 20 characters"},
        {"long exe name", [](DatabasePlan &s) { s.games[0].exe_name = "ABCDEFGHI.EXE"; },
         "game 1 (Game 1): bad executable name \"ABCDEFGHI.EXE\""},
        {"NUL in an exe name",
         [](DatabasePlan &s) { s.games[0].exe_name = std::string("A\0B", 3); },
         "game 1 (Game 1): bad executable name \"A\\x00B\""},
        {"NUL in a description",
         [](DatabasePlan &s) { s.games[0].description = std::string("A\0B", 3); },
         "game 1 (A\\x00B): description holds a NUL"},
        {"long file name", [](DatabasePlan &s) { s.games[0].files = {"abcdefghi.dat"}; },
         "game 1 (Game 1): bad file name \"abcdefghi.dat\""},
        {"link past the last game", [](DatabasePlan &s) { s.games[0].next = 2; },
         "game 1 (Game 1): next 2 is past the last game 1"},
        {"link to a deleted game",
         [](DatabasePlan &s) {
             s.games.push_back(s.games[0]);
             s.games[0].deleted = true;
             s.games[1].next = 1;
         },
         "game 2 (Game 1): next 1 links to a deleted game"},
        {"deleted game indexed",
         [](DatabasePlan &s) {
             s.games[0].deleted = true;
             s.games[0].indexed = 1;
         },
         "game 1 (Game 1): a deleted game cannot be indexed"},
        {"deleted game linked",
         [](DatabasePlan &s) {
             s.games.push_back(s.games[0]);
             s.games[0].deleted = true;
             s.games[0].next = 2;
         },
         "game 1 (Game 1): a deleted game is in no chain"},
        {"long description shown cut",
         [](DatabasePlan &s) { s.games[0].description = std::string(200, 'x'); },
         "game 1 "
         "(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...)"},
        {"read-only name not listed", [](DatabasePlan &s) { s.games[0].readonly_files = {"x"}; },
         "game 1 (Game 1): read-only name \"x\" is not listed"},
        {"too many names", [](DatabasePlan &s) { s.games[0].files.assign(5042, "n"); },
         "game 1 (Game 1): too many file names (at most 5041)"},
        {"too many games", [](DatabasePlan &s) { s.games.resize(65536, s.games[0]); },
         "too many games: 65536 (at most 65535)"},
        {"overlays full",
         [](DatabasePlan &s) {
             s.games.resize(31, s.games[0]);
             for (GamePlan &g : s.games) g.files.assign(5041, "n");
         },
         "too many file names: the 30 files overlays are full at game 31 (Game 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DatabasePlan plan;
        plan.games.push_back(game(1, "01 02 03 04 05 06"));
        c.change(plan);
        TempTree tree;
        std::string error = write_database(plan, tree.root());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(tree.exists("purgix.cfg")) << "nothing is written";
    }
}

TEST(write_database, lists_fill_overlays_in_order) {
    DatabasePlan plan;
    for (int k = 1; k <= 4; k++) {
        plan.games.push_back(game(k, "01 02 03 04 05 06"));
        plan.games.back().main_stamp.b[0] = static_cast<std::uint8_t>(k);
        plan.games.back().files.assign(2000, "n" + std::to_string(k));
    }
    plan.games[2].files.clear();
    DbFixture db(plan);
    struct Want {
        std::uint16_t count;
        std::uint8_t overlay;
        std::uint32_t offset;
    };
    // 2,000 names take 26,000 bytes: two fit under 65,535, a third does not.
    const Want want[] = {{2000, 0, 0}, {2000, 0, 26000}, {0, 0, 0}, {2000, 1, 0}};
    for (int k = 1; k <= 4; k++) {
        SCOPED_TRACE(k);
        VerifyRecord r;
        read_verify_record(static_cast<std::uint32_t>(k), &r);
        EXPECT_EQ(r.files.file_count, want[k - 1].count);
        EXPECT_EQ(r.files.overlay_number, want[k - 1].overlay);
        EXPECT_EQ(r.files.list_offset, want[k - 1].offset);
        if (r.files.file_count) {
            std::vector<char> names(r.files.file_count * 13u);
            read_file_names(&r.files, names.data());
            EXPECT_STREQ(&names[13 * 1999], ("n" + std::to_string(k)).c_str());
        }
    }
    EXPECT_EQ(database_header.last_overlay, 1);
    EXPECT_EQ(database_header.last_overlay_files, 2000);
    EXPECT_TRUE(check_database(db.dir()).empty());
}

// Sorted because readdir promises no order and callers compare the whole list. A directory that
// cannot be opened gives an empty list, hence the test of d before each readdir.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

DatabasePlan named_games(int overlays) {
    DatabasePlan plan;
    for (int k = 1; k <= overlays; k++) {
        plan.games.push_back(game(k, "01 02 03 04 05 06"));
        plan.games.back().main_stamp.b[0] = static_cast<std::uint8_t>(k);
        plan.games.back().files.assign(4000, "n" + std::to_string(k)); // 52,000 bytes each
    }
    return plan;
}

TEST(write_database, replaces_planted_links_and_never_writes_through_them) {
    TempTree outside, db;
    outside.put_file("victim", "precious");
    // Opening one of these names for writing would follow the link and overwrite the victim
    // outside the directory. That file keeps its text only if the links themselves are replaced.
    for (const char *name : {"purgix.cfg", "main.ovl", "verify.ovl", "files0.ovl"})
        db.put_symlink(name, outside.path("victim"));
    db.put_symlink("files1.ovl", outside.path("victim")); // stale: removed, the link only
    ASSERT_EQ(write_database(named_games(1), db.root()), "");
    EXPECT_EQ(outside.read("victim"), "precious");
    for (const char *name : {"purgix.cfg", "main.ovl", "verify.ovl", "files0.ovl"}) {
        struct stat st;
        // lstat looks at the entry itself. stat would follow a link to the victim, a regular file,
        // and the check would pass with the link still in place.
        ASSERT_EQ(lstat(db.path(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(names_in(db.root()),
              (std::vector<std::string>{"files0.ovl", "main.ovl", "purgix.cfg", "verify.ovl"}))
        << "no temporary file is left";
    EXPECT_TRUE(check_database(db.root()).empty());
}

TEST(write_database, removes_overlays_the_new_database_does_not_use) {
    TempTree db;
    ASSERT_EQ(write_database(named_games(3), db.root()), "");
    EXPECT_TRUE(db.exists("files2.ovl"));
    db.put_dir("files7.ovl"); // not a file of any database
    db.put_file("notes.txt", "mine");
    // One game needs files0.ovl alone, so files1.ovl and files2.ovl from the first write must go.
    // files7.ovl has a fitting name but is a directory, so it stays, as does notes.txt.
    ASSERT_EQ(write_database(named_games(1), db.root()), "");
    EXPECT_EQ(names_in(db.root()),
              (std::vector<std::string>{"files0.ovl", "files7.ovl", "main.ovl", "notes.txt",
                                        "purgix.cfg", "verify.ovl"}));
    EXPECT_TRUE(check_database(db.root()).empty());
}

TEST(write_database, a_failed_write_leaves_the_old_database_whole) {
    TempTree db;
    ASSERT_EQ(write_database(named_games(1), db.root()), "");
    std::vector<std::string> before;
    for (const std::string &name : names_in(db.root())) before.push_back(db.read(name));

    // A directory under a database name is seen before anything is written.
    TempTree blocked;
    blocked.put_dir("main.ovl");
    EXPECT_EQ(write_database(named_games(1), blocked.root()),
              "can't write " + blocked.root() + "/main.ovl: a directory has its name");
    EXPECT_EQ(names_in(blocked.root()), (std::vector<std::string>{"main.ovl"}));
    // The root has no parent to build beside; it is refused with the reason.
    EXPECT_EQ(write_database(named_games(1), "/"),
              "can't open /: the root directory cannot hold a database");

    // A disk that fills up: the file size limit stops the first big write.
    ChildResult r = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20000, 20000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::fputs(write_database(named_games(2), db.root()).c_str(), stdout);
    });
    EXPECT_EQ(r.out.rfind("can't write " + db.root() + "/files0.ovl: File too large", 0), 0u)
        << r.out;
    std::vector<std::string> after;
    for (const std::string &name : names_in(db.root())) after.push_back(db.read(name));
    EXPECT_EQ(after, before) << "the old files, and no temporary ones";
    EXPECT_EQ(names_in(db.root()).size(), 4u);
}

TEST(standin_bytes, stamps_land_where_sampling_reads) {
    struct Case {
        std::uint32_t length;
        bool ok;
    };
    // Below 57 bytes, and at 62 to 69, both stamps would be sampled from
    // overlapping places.
    const Case cases[] = {{200000, true}, {0x806, true}, {0x805, true}, {1500, true}, {500, true},
                          {0x306, true},  {70, true},    {69, false},   {62, false},  {57, true},
                          {40, false},    {6, false},    {5, false},    {0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        GamePlan g = make_game("G", "G.EXE", c.length, "4D 5A 90 00 03 00", "12 34 56 78 9A BC");
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(standin_bytes(g, bytes), c.ok);
        if (!c.ok) continue;
        ASSERT_EQ(bytes.size(), c.length);
        for (auto [start, want] : {std::pair{MAIN_STAMP_OFFSET, g.main_stamp},
                                   std::pair{VERIFY_STAMP_OFFSET, g.verify_stamp}}) {
            std::uint32_t offset = start;
            Stamp got;
            EXPECT_EQ(sample_stamp_bytes(bytes.data(), bytes.size(), &offset, 6, got.b), SampleOk);
            EXPECT_EQ(format_stamp(got), format_stamp(want));
        }
    }
    // Stamps that sampling cannot give back.
    GamePlan same = make_game("G", "G.EXE", 6, "01 02 03 04 05 06", "01 02 03 04 05 06");
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(standin_bytes(same, bytes)) << "one place, one stamp";
    GamePlan blank = make_game("G", "G.EXE", 9000, "00 00 00 00 00 00", "01 02 03 04 05 06");
    EXPECT_FALSE(standin_bytes(blank, bytes)) << "a blank sample is passed over";
}

// A stamp is exactly 12 hex digits in either case, with spaces or tabs between bytes but not
// inside one. "4D5A 9000 0300" breaks after whole bytes and passes; "4 D5A90000300" splits the
// first byte and fails, as do 11 or 13 digits and a 0x prefix.
TEST(parse_stamp, forms) {
    struct Case {
        const char *text;
        bool ok;
    };
    const Case cases[] = {
        {"4D5A90000300", true},           {"4d 5a 90 00 03 00", true}, {"  4D5A 9000 0300 ", true},
        {"4D\t5A\t90\t00\t03\t00", true}, {"4D5A9000030", false},      {"4D5A900003000", false},
        {"4 D5A90000300", false},         {"4D5A90000G00", false},     {"", false},
        {"0x4D5A90000300", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Stamp s;
        ASSERT_EQ(parse_stamp(c.text, &s), c.ok);
        if (c.ok) {
            EXPECT_EQ(format_stamp(s), "4D 5A 90 00 03 00");
        }
    }
}

} // namespace
