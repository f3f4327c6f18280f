#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "tests/support/db_fixture.h"
#include "tools/manifest.h"

namespace {

const char *const two_games = "# a comment\n"
                              "game: Ember Hollow\n"
                              "exe: EMBER.EXE\n"
                              "length: 0x1F40\n"
                              "main: 01 02 03 04 05 06\n"
                              "verify: a1a2a3a4a5a6\n"
                              "files: ember.dat readonly:ember.sav\n"
                              "files: ember.cfg\n"
                              "\n"
                              "  game:   \"  Spaced  \"  \r\n"
                              "exe: sp.com\n"
                              "length: 700\n"
                              "main: 11 11 11 11 11 11\n"
                              "verify: 22 22 22 22 22 22\n"
                              "deleted\n";

TEST(parse_manifest, reads_games) {
    DatabaseSpec plan;
    std::string error;
    ASSERT_TRUE(parse_manifest(two_games, "t.manifest", &plan, &error)) << error;
    ASSERT_EQ(plan.games.size(), 2u);
    const GameSpec &a = plan.games[0];
    EXPECT_EQ(a.description, "Ember Hollow");
    EXPECT_EQ(a.exe_name, "EMBER.EXE");
    EXPECT_EQ(a.length, 8000u);
    EXPECT_EQ(format_stamp(a.main_stamp), "01 02 03 04 05 06");
    EXPECT_EQ(format_stamp(a.verify_stamp), "A1 A2 A3 A4 A5 A6");
    EXPECT_EQ(a.files, (std::vector<std::string>{"ember.dat", "ember.sav", "ember.cfg"}));
    EXPECT_EQ(a.readonly_files, (std::vector<std::string>{"ember.sav"}));
    EXPECT_FALSE(a.deleted);
    const GameSpec &b = plan.games[1];
    EXPECT_EQ(b.description, "  Spaced  ");
    EXPECT_TRUE(b.deleted);
    EXPECT_TRUE(b.files.empty());
    EXPECT_EQ(plan.deleted_count, -1);
    EXPECT_EQ(plan.duplicate_count, -1);
}

TEST(parse_manifest, errors_name_file_and_line) {
    const std::string head = "game: One\nexe: ONE.EXE\nlength: 100\nmain: 010203040506\n"
                             "verify: 010203040506\n";
    struct Case {
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"exe: A.EXE\n", "m:1: \"exe\" before the first \"game:\" line"},
        {head + "colour: red\n", "m:6: unknown key \"colour\""},
        {head + "exe: TWO.EXE\n", "m:6: \"exe\" given twice for game \"One\""},
        {"game: Twenty-one characters\n", "m:1: description \"Twenty-one characters\" is over 20"},
        {"game: X\nexe: THIRTEEN.EXEX\n", "m:2: executable name \"THIRTEEN.EXEX\" must be 1 to 12"},
        {"game: X\nexe: a/b.exe\n", "m:2: executable name \"a/b.exe\""},
        {head + "files: ok.dat thirteen.dat1\n",
         "m:6: file name \"thirteen.dat1\" must be 1 to 12"},
        {head + "files: ..\n", "m:6: file name \"..\""},
        {"game: X\nlength: twelve\n", "m:2: length \"twelve\" is not a number"},
        {"game: X\nlength: 4294967296\n", "m:2: length \"4294967296\" is not a number"},
        {"game: X\nmain: 01 02 03 04 05\n", "m:2: main stamp \"01 02 03 04 05\" must be 12 hex"},
        {"game: X\nverify: 0102030405060\n", "m:2: verify stamp"},
        {"game: X\nverify: 0 102030405 06\n", "m:2: verify stamp"},
        {"\n\ngame: X\nexe: X.EXE\n\ngame: Y\n", "m:3: game \"X\" has no length: line"},
        {head + "game: Two\nexe: T.EXE\nlength: 1\nmain: 010203040506\n",
         "m:6: game \"Two\" has no verify: line"},
        {head + "files: readonly:\n", "m:6: file name \"\""},
        {head + "deleted: no\n", "m:6: \"deleted\" takes no value"},
        {head + "deleted-count: 1\n", "m:6: \"deleted-count\" belongs before the first game"},
        {"duplicate-count: -1\n", "m:1: duplicate-count must be a number from 0 to 65535"},
        {"game\n", "m:1: \"game\" needs a description"},
        {head + "exe\n", "m:6: \"exe\" given twice"},
        {"game: X\nexe\n", "m:2: \"exe\" needs a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DatabaseSpec plan;
        std::string error;
        EXPECT_FALSE(parse_manifest(c.text, "m", &plan, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(parse_manifest, refuses_too_many_games_and_names) {
    std::string text;
    for (int i = 0; i < 65536; i++)
        text += "game: g\nexe: g.exe\nlength: 9\nmain: 000000000001\nverify: 000000000001\n";
    DatabaseSpec plan;
    std::string error;
    EXPECT_FALSE(parse_manifest(text, "big", &plan, &error));
    EXPECT_EQ(error, "big:327676: too many games: a database holds at most 65535");

    std::string many =
        "game: g\nexe: g.exe\nlength: 9\nmain: 000000000001\nverify: 000000000001\nfiles:";
    for (int i = 0; i < 5042; i++) many += " n" + std::to_string(i);
    EXPECT_FALSE(parse_manifest(many, "many", &plan, &error));
    EXPECT_EQ(error, "many:6: too many file names for one game (at most 5041)");
}

TEST(format_manifest, parses_back_to_the_same_spec) {
    DatabaseSpec plan;
    std::string error;
    ASSERT_TRUE(parse_manifest(two_games, "t", &plan, &error)) << error;
    plan.games.push_back(plan.games[0]); // a duplicate
    plan.games.push_back(make_game("\"quoted\"", "Q.EXE", 1, "000000000000", "FFFFFFFFFFFF"));
    plan.games.push_back(make_game("", "E.EXE", 0, "000000000001", "FFFFFFFFFFFF"));
    for (int i = 0; i < 40; i++)
        plan.games.back().files.push_back("file" + std::to_string(i) + ".x");
    plan.deleted_count = 7;
    std::string text = format_manifest(plan);
    EXPECT_NE(text.find("# game 3: duplicate of game 1, not indexed\n"), std::string::npos) << text;
    DatabaseSpec back;
    ASSERT_TRUE(parse_manifest(text, "again", &back, &error)) << error << "\n" << text;
    ASSERT_EQ(back.games.size(), plan.games.size());
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        SCOPED_TRACE(i);
        const GameSpec &x = plan.games[i], &y = back.games[i];
        EXPECT_EQ(x.description, y.description);
        EXPECT_EQ(x.exe_name, y.exe_name);
        EXPECT_EQ(x.length, y.length);
        EXPECT_EQ(format_stamp(x.main_stamp), format_stamp(y.main_stamp));
        EXPECT_EQ(format_stamp(x.verify_stamp), format_stamp(y.verify_stamp));
        EXPECT_EQ(x.files, y.files);
        EXPECT_EQ(x.readonly_files, y.readonly_files);
        EXPECT_EQ(x.deleted, y.deleted);
    }
    EXPECT_EQ(back.deleted_count, 7);
    EXPECT_EQ(back.duplicate_count, -1);
    EXPECT_EQ(format_manifest(back), text);
}

TEST(sample_manifest, parses_and_fits_the_demo) {
    std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind("tests/tools/")) + "samples/sample.manifest");
    ASSERT_TRUE(in) << here;
    std::stringstream ss;
    ss << in.rdbuf();
    DatabaseSpec plan;
    std::string error;
    ASSERT_TRUE(parse_manifest(ss.str(), "sample.manifest", &plan, &error)) << error;
    std::vector<char> kinds = game_kinds(plan);
    int live = 0, readonly = 0;
    std::size_t most_files = 0;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        live += kinds[i] == 'g';
        readonly += !plan.games[i].readonly_files.empty();
        most_files = std::max(most_files, plan.games[i].files.size());
        std::vector<std::uint8_t> exe;
        if (kinds[i] == 'g') {
            EXPECT_TRUE(standin_bytes(plan.games[i], exe)) << i + 1;
        }
    }
    EXPECT_GE(live, 12);
    EXPECT_GE(readonly, 1);
    EXPECT_GE(most_files, 7u);
    std::vector<std::uint16_t> links = game_links(plan);
    EXPECT_GT(std::count_if(links.begin(), links.end(), [](std::uint16_t l) { return l != 0; }), 0)
        << "some games share a main stamp";
}

} // namespace
