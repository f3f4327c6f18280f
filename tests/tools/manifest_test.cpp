#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "tests/support/db_fixture.h"
#include "tools/manifest.h"

namespace {

// Packs accepted variations into two games: a hex length, stamps with and without blanks, a second
// files: line that adds to the first, indentation and a CR at a line end. The quotes make the
// outer blanks of Spaced part of the value; what lies outside them is dropped.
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
    DatabasePlan plan;
    std::string error;
    ASSERT_TRUE((error = parse_manifest(two_games, "t.manifest", &plan)).empty()) << error;
    ASSERT_EQ(plan.games.size(), 2u);
    const GamePlan &a = plan.games[0];
    EXPECT_EQ(a.description, "Ember Hollow");
    EXPECT_EQ(a.exe_name, "EMBER.EXE");
    EXPECT_EQ(a.length, 8000u);
    EXPECT_EQ(format_stamp(a.main_stamp), "01 02 03 04 05 06");
    EXPECT_EQ(format_stamp(a.verify_stamp), "A1 A2 A3 A4 A5 A6");
    EXPECT_EQ(a.files, (std::vector<std::string>{"ember.dat", "ember.sav", "ember.cfg"}));
    EXPECT_EQ(a.readonly_files, (std::vector<std::string>{"ember.sav"}));
    EXPECT_FALSE(a.deleted);
    const GamePlan &b = plan.games[1];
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
        {head + "files: ..\n", "m:6: file name \"..\" must be 1 to 12 characters without "
                               "blanks, control characters or '/', and not \".\" or \"..\""},
        {"game: X\nexe: .\n", "m:2: executable name \".\" must be 1 to 12 characters without "
                              "blanks, control characters or '/', and not \".\" or \"..\""},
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
        // A control character is named as the reason, with the way to write it.
        {"game: X\nexe: A\x01"
         "B.EXE\n",
         "m:2: executable name \"A\\x01B.EXE\" holds a control character; write it as exe = "
         "\"...\" with escapes"},
        {head + "files: ok.dat a\x1b"
                "b\n",
         "m:6: file name \"a\\x1Bb\" holds a control character; write it as files = "},
        {head + "files: a\vb\n", "m:6: file name \"a\\x0Bb\" holds a control character"},
        {head + "files: a\fb c.dat\n", "m:6: file name \"a\\x0Cb\" holds a control character"},
        {head + std::string("files: a\0b\n", 11), "m:6: a NUL (\\x00) cannot be held"},
        {"\xEF\xBB\xBFgame: X\n", "m:1: the file begins with a UTF-8 byte order mark"},
        {"\xEF\xBB\xBF# a comment\n", "m:1: the file begins with a UTF-8 byte order mark"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DatabasePlan plan;
        std::string error;
        EXPECT_FALSE((error = parse_manifest(c.text, "m", &plan)).empty());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(parse_manifest, refuses_too_many_games_and_names) {
    std::string text;
    for (int i = 0; i < 65536; i++)
        text += "game: g\nexe: g.exe\nlength: 9\nmain: 000000000001\nverify: 000000000001\n";
    DatabasePlan plan;
    std::string error;
    EXPECT_FALSE((error = parse_manifest(text, "big", &plan)).empty());
    EXPECT_EQ(error, "big:327676: too many games: a database holds at most 65535");

    std::string many =
        "game: g\nexe: g.exe\nlength: 9\nmain: 000000000001\nverify: 000000000001\nfiles:";
    for (int i = 0; i < 5042; i++) many += " n" + std::to_string(i);
    EXPECT_FALSE((error = parse_manifest(many, "many", &plan)).empty());
    EXPECT_EQ(error, "many:6: too many file names for one game (at most 5041)");
}

TEST(format_manifest, parses_back_to_the_same_plan) {
    DatabasePlan plan;
    std::string error;
    ASSERT_TRUE((error = parse_manifest(two_games, "t", &plan)).empty()) << error;
    plan.games.push_back(plan.games[0]); // a duplicate
    plan.games.push_back(make_game("\"quoted\"", "Q.EXE", 1, "000000000000", "FFFFFFFFFFFF"));
    plan.games.push_back(make_game("", "E.EXE", 0, "000000000001", "FFFFFFFFFFFF"));
    for (int i = 0; i < 40; i++)
        plan.games.back().files.push_back("file" + std::to_string(i) + ".x");
    plan.deleted_count = 7;
    std::string text = format_manifest(plan);
    EXPECT_NE(text.find("# game 3: duplicate of game 1, not indexed\n"), std::string::npos) << text;
    DatabasePlan back;
    ASSERT_TRUE((error = parse_manifest(text, "again", &back)).empty()) << error << "\n" << text;
    ASSERT_EQ(back.games.size(), plan.games.size());
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        SCOPED_TRACE(i);
        const GamePlan &x = plan.games[i], &y = back.games[i];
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
    DatabasePlan plan;
    std::string error;
    ASSERT_TRUE((error = parse_manifest(ss.str(), "sample.manifest", &plan)).empty()) << error;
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

namespace {

DatabasePlan parsed(const std::string &text) {
    DatabasePlan plan;
    std::string error;
    EXPECT_TRUE((error = parse_manifest(text, "m", &plan)).empty()) << error;
    return plan;
}

const std::string stamps = "length: 100\nmain: 010203040506\nverify: 010203040506\n";

TEST(parse_manifest, plain_values_keep_their_old_meaning) {
    // Backslashes, quotes and '=' in plain values are text, as they always were.
    DatabasePlan plan =
        parsed("game: a\\nb = \"c\"\nexe: \"Q\".EXE\n" + stamps + "files: \"x \\t= readonly:\"y\n");
    ASSERT_EQ(plan.games.size(), 1u);
    const GamePlan &g = plan.games[0];
    EXPECT_EQ(g.description, "a\\nb = \"c\"");
    EXPECT_EQ(g.exe_name, "\"Q\".EXE");
    EXPECT_EQ(g.files, (std::vector<std::string>{"\"x", "\\t=", "\"y"}));
    EXPECT_EQ(g.readonly_files, (std::vector<std::string>{"\"y"}));
    EXPECT_EQ(g.next, -1);
    EXPECT_EQ(g.indexed, -1);
}

TEST(parse_manifest, exact_values_take_escapes) {
    DatabasePlan plan =
        parsed("game = \"Tab\\there \\\"q\\\" \\\\ \\x82\"\nexe = \"\"\n" + stamps +
               "files = \"a b\" readonly:\"readonly:c\" \"\\x1b[2J\"  \"\"\nfiles: d.dat\n"
               "indexed: no\nnext: 0\n");
    ASSERT_EQ(plan.games.size(), 1u);
    const GamePlan &g = plan.games[0];
    EXPECT_EQ(g.description, "Tab\there \"q\" \\ \x82");
    EXPECT_EQ(g.exe_name, "");
    EXPECT_EQ(g.files, (std::vector<std::string>{"a b", "readonly:c", "\x1b[2J", "", "d.dat"}));
    EXPECT_EQ(g.readonly_files, (std::vector<std::string>{"readonly:c"}));
    EXPECT_EQ(g.indexed, 0);
    EXPECT_EQ(g.next, 0);
    std::string text = format_manifest(plan);
    EXPECT_EQ(format_manifest(parsed(text)), text);
    EXPECT_NE(text.find("\nfiles = \"a b\" readonly:\"readonly:c\" \"\\x1B[2J\" \"\"\n"
                        "files: d.dat\n"),
              std::string::npos)
        << text;
}

TEST(parse_manifest, exact_form_errors) {
    const std::string head = "game: One\nexe: ONE.EXE\n" + stamps;
    struct Case {
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"game = Plain\n", "m:1: a value after '=' is written in double quotes"},
        {"game = \"open\n", "m:1: a quoted value has no closing '\"'"},
        {"game = \"a\\q\"\n", "m:1: unknown escape in a quoted value"},
        {"game = \"a\\x4\"\n", "m:1: unknown escape in a quoted value"},
        {"game = \"a\" \"b\"\n", "m:1: \"game =\" takes one quoted value"},
        {"game = \"a\"\"b\"\n", "m:1: quoted values are separated by blanks"},
        {"game = \"a\\x00b\"\n", "m:1: a NUL (\\x00) cannot be held in the database"},
        {"game = \n", "m:1: '=' needs a value in double quotes"},
        {"game = \"twenty-one characters\"\n",
         "m:1: description \"twenty-one characters\" is over"},
        {head + "exe = \"X\"\n", "m:6: \"exe\" given twice for game \"One\""},
        {head + "length = \"1\"\n", "m:6: \"length\" takes \"length: VALUE\""},
        {head + "colour = \"red\"\n", "m:6: unknown key \"colour\""},
        {"exe = \"A\"\n", "m:1: \"exe\" before the first \"game:\" line"},
        {head + "files = \"thirteen.char\"\n", "m:6: file name \"thirteen.char\" is over 12"},
        {head + "files = readonly:x\n", "m:6: a value after '=' is written in double quotes"},
        {head + "next: 2\n", "m:6: game 1 (One): next 2 is past the last game 1"},
        {head + "next: -1\n", "m:6: next \"-1\" is not a game number"},
        {head + "indexed: maybe\n", "m:6: indexed takes yes or no, not \"maybe\""},
        {head + "deleted\nindexed: yes\n", "m:7: game 1 (One): a deleted game cannot be indexed"},
        {"game: a\x01"
         "b\n",
         "m:1: description holds a control character; write it as game ="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DatabasePlan plan;
        std::string error;
        EXPECT_FALSE((error = parse_manifest(c.text, "m", &plan)).empty());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(parse_manifest, messages_quote_at_most_80_characters) {
    std::string value(5000, 'v');
    value[3] = '\x1b';
    struct Case {
        std::string text;
        std::string prefix;
        std::string quoted = "vvv\\x1B" + std::string(76, 'v') + "...";
    };
    const Case cases[] = {
        {"game: " + std::string(5000, 'v') + "\n", "m:1: description \"",
         std::string(80, 'v') + "..."},
        {"game = \"" + value + "\"\n", "m:1: description \""},
        {"game: x\nexe: " + value + "\n", "m:2: executable name \""},
        {"game: x\nlength: " + value + "\n", "m:2: length \""},
        {"game: x\nmain: " + value + "\n", "m:2: main stamp \""},
        {value + ": 1\n", "m:1: unknown key \""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        DatabasePlan plan;
        std::string error;
        EXPECT_FALSE((error = parse_manifest(c.text, "m", &plan)).empty());
        ASSERT_EQ(error.rfind(c.prefix, 0), 0u) << error.substr(0, 200);
        std::string quoted = error.substr(c.prefix.size());
        quoted = quoted.substr(0, quoted.find('"'));
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_LT(error.size(), 200u);
    }
}

TEST(format_manifest, writes_every_value_so_it_reads_back) {
    // Every byte in every text field, each as the only odd one.
    for (int b = 1; b < 256; b++) {
        SCOPED_TRACE(b);
        std::string odd(1, static_cast<char>(b));
        DatabasePlan plan;
        GamePlan g = make_game("x", "X.EXE", 100, "010203040506", "010203040506");
        g.description = "d" + odd + "d";
        g.exe_name = odd;
        g.files = {odd, "readonly:" + odd, " " + odd};
        g.readonly_files = {odd};
        plan.games.push_back(g);
        std::string text = format_manifest(plan);
        for (char c : text) ASSERT_TRUE(c == '\n' || (c >= ' ' && c < 0x7F)) << text;
        DatabasePlan back = parsed(text);
        ASSERT_EQ(back.games.size(), 1u) << text;
        EXPECT_EQ(back.games[0].description, g.description);
        EXPECT_EQ(back.games[0].exe_name, g.exe_name);
        EXPECT_EQ(back.games[0].files, g.files);
        EXPECT_EQ(back.games[0].readonly_files, g.readonly_files);
    }
}

} // namespace
