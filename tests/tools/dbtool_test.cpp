/*
 * Runs the purgix-db program as a user would, through the shell, and compares its exit status,
 * standard output and standard error with what is expected. Most tests write a manifest into a
 * temporary tree, build a database or plant files from it, and then look at the result on disk,
 * through read_database or with a further command. The steps within a test build on each other, so
 * a failed preparation ends it by ASSERT. Status 0 stands for success, 1 for a command that failed
 * and 2 for wrong usage.
 */
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/sample.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "tests/support/db_fixture.h"
#include "tools/dbread.h"

namespace {

// PURGIX_BUILD comes first, so the tests can run against a program built elsewhere. Without it the
// tool is looked for beside this test's own executable: /b/dbtool_test gives /b. The current
// directory is the last resort, when /proc cannot be read.
std::string build_dir() {
    if (const char *b = std::getenv("PURGIX_BUILD")) return b;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    // readlink writes no NUL at the end, so the string is made from the returned length.
    std::string path(exe, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

struct ToolRun {
    // The exit status, or -1 when the command did not end by exiting, which matches none of the
    // expected values.
    int code;
    std::string out, err;
};

// Inside single quotes the shell takes each character as it is except the quote itself, which has
// to close the string, stand escaped and open it again: it's becomes 'it'\''s'. This lets the
// tests pass newlines, blanks and escape characters as arguments.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The tool's run, its standard output to `out_to` (a file of its own when
// empty).
ToolRun tool(const std::vector<std::string> &args, const std::string &out_to = "") {
    // Holds the captured streams and goes away on return, so their contents are copied into the
    // result first.
    TempTree scratch;
    std::string cmd = quoted(build_dir() + "/purgix-db");
    for (const std::string &a : args) cmd += " " + quoted(a);
    // Standard input is /dev/null, so a command that tried to read it would meet the end of input
    // and not wait on a terminal.
    cmd += " >" + (out_to.empty() ? scratch.path("out") : out_to) + " 2>" + scratch.path("err") +
           " </dev/null";
    int status = std::system(cmd.c_str());
    // With out_to the caller reads that file itself, and out stays empty.
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   out_to.empty() ? scratch.read("out") : "", scratch.read("err")};
}

// The stamps sample_stamp takes from a file, as identification takes them.
std::pair<std::string, std::string> sampled(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    Stamp m{}, v{};
    // The offset is passed by address, so it is set anew before the second call, whatever the
    // first has left in it.
    std::uint32_t offset = MAIN_STAMP_OFFSET;
    sample_stamp(fd, static_cast<std::uint64_t>(st.st_size), &offset, 6, m.b);
    offset = VERIFY_STAMP_OFFSET;
    sample_stamp(fd, static_cast<std::uint64_t>(st.st_size), &offset, 6, v.b);
    close(fd);
    return {format_stamp(m), format_stamp(v)};
}

std::string line_of(const std::string &text, const std::string &key) {
    // The newline before the key keeps "main" from matching inside another line, but it also means
    // that a key on the very first line is not found. The 3 added below covers that newline, the
    // colon and the blank. Lines in the quoted form, with " = ", do not match and give an empty
    // string, as a missing key does.
    std::size_t at = text.find("\n" + key + ": ");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

TEST(purgix_db, help_and_usage_errors) {
    ToolRun help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    // Looked for one by one, so the help text may be reworded around these forms.
    for (const char *word : {"build MANIFEST DIR", "learn", "dump DIR", "check DIR", "plant"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // The first case has no arguments at all. The whole of standard error is compared, so a usage
    // error has to print its one line and the hint, and nothing else.
    const Case cases[] = {{{}, "purgix-db: no command given\n"},
                          {{"frobnicate"}, "purgix-db: unknown command \"frobnicate\"\n"},
                          {{"build", "only-one"}, "purgix-db: build takes MANIFEST DIR\n"},
                          {{"dump"}, "purgix-db: dump takes DIR\n"},
                          {{"plant", "a"}, "purgix-db: plant takes SOURCE TREE\n"},
                          {{"learn", "--game"}, "purgix-db: --game needs a value\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string(c.err) + "Try 'purgix-db --help'.\n");
    }
}

// A manifest printed to a full disk is no success: the status says so, and
// a line on standard error.
TEST(purgix_db, output_that_cannot_be_written_is_a_failure) {
    // Writes to /dev/full fail as on a full disk, which needs no real disk to be filled.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempTree tree;
    tree.put_file("m", "game: Alpha Drift\nexe: ALPHA.EXE\nlength: 3000\n"
                       "main: 01 02 03 04 05 06\nverify: 0A 0B 0C 0D 0E 0F\nfiles: alpha.dat\n");
    // These two runs print to an ordinary file and must succeed. That leaves the output as the
    // reason for the failures below, and it makes the executable that the learn case reads.
    ASSERT_EQ(tool({"build", tree.path("m"), tree.path("db")}).code, 0);
    ASSERT_EQ(tool({"plant", tree.path("m"), tree.path("t")}).code, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"dump", tree.path("db")},
        {"check", tree.path("db")},
        {"learn", tree.path("t/ALPHA/ALPHA.EXE"), "alpha.dat"},
        {"--help"},
        {"--version"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        ToolRun r = tool(args, "/dev/full");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("purgix-db: can't write standard output"), std::string::npos) << r.err;
    }
}

TEST(purgix_db, build_reports_manifest_errors_by_line) {
    TempTree tree;
    tree.put_file("bad.manifest", "# one game\ngame: Fine\nexe: FINE.EXE\nlength: 12o\n");
    ToolRun r = tool({"build", tree.path("bad.manifest"), tree.path("db")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, tree.path("bad.manifest") + ":4: length \"12o\" is not a number of bytes "
                                                 "(0 to 4294967295)\n");
    // The manifest is parsed before anything is written: a bad one must not leave a part of a
    // database.
    EXPECT_FALSE(tree.exists("db/purgix.cfg"));
    // A file that cannot be opened has no line to point at, so the message has the program's name
    // in front and the system's reason behind.
    r = tool({"build", tree.path("none.manifest"), tree.path("db")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "purgix-db: " + tree.path("none.manifest") + ": No such file or directory\n");
}

// An empty file (a failed `learn > FILE`) would replace a database with one
// of no games; a dump of such a database, its comments, still builds one.
TEST(purgix_db, an_empty_manifest_leaves_the_database_there) {
    TempTree tree;
    tree.put_file("one.manifest", "game: Fine\nexe: FINE.EXE\nlength: 12\nmain: 010203040506\n"
                                  "verify: 0a0b0c0d0e0f\n");
    ASSERT_EQ(tool({"build", tree.path("one.manifest"), tree.path("db")}).code, 0);
    // The stored bytes are compared as they are; no decoding is needed to see that nothing
    // changed.
    std::string before = tree.read("db/main.ovl");
    // Blanks and line ends alone count as empty too.
    for (const char *text : {"", " \n\r\n\t"}) {
        tree.put_file("empty.manifest", text);
        ToolRun r = tool({"build", tree.path("empty.manifest"), tree.path("db")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, tree.path("empty.manifest") +
                             ": the file is empty; a manifest of no games holds at least a "
                             "comment line\n");
        EXPECT_EQ(tree.read("db/main.ovl"), before);
    }
    tree.put_file("none.manifest", "# no games\n");
    ASSERT_EQ(tool({"build", tree.path("none.manifest"), tree.path("empty")}).code, 0);
    // The dump goes to a file and is built over the database it came from, so the text for no
    // games has to pass the check for empty files.
    ASSERT_EQ(tool({"dump", tree.path("empty")}, tree.path("dumped")).code, 0);
    ToolRun again = tool({"build", tree.path("dumped"), tree.path("empty")});
    EXPECT_EQ(again.code, 0) << again.err;
}

TEST(purgix_db, learn_gives_what_identification_reads) {
    TempTree tree;
    std::vector<std::string> exes;
    // A real program where the system has one; the test does not depend on it.
    if (access("/bin/ls", R_OK) == 0) exes.push_back("/bin/ls");
    // A crafted one whose first two places are blank, and a short one.
    std::vector<std::uint8_t> crafted(9000);
    for (std::size_t i = 0; i < crafted.size(); i++)
        crafted[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // The six bytes at 0x300 and at 0x800 are where put_exe places the two stamps. With zeros
    // there, the tool and sample_stamp have to agree on what is taken in their stead.
    std::fill(&crafted[0x300], &crafted[0x306], 0);
    std::fill(&crafted[0x800], &crafted[0x806], 0);
    tree.put_bytes("CRAFTED.EXE", crafted);
    // 500 bytes end before 0x300, which is 768, so neither of the usual places is inside this
    // file.
    tree.put_bytes("tiny.com", std::vector<std::uint8_t>(crafted.begin(), crafted.begin() + 500));
    exes.push_back(tree.path("CRAFTED.EXE"));
    exes.push_back(tree.path("tiny.com"));

    std::string manifest;
    for (const std::string &exe : exes) {
        SCOPED_TRACE(exe);
        ToolRun r = tool({"learn", exe, "extra.dat", "more.cfg"});
        ASSERT_EQ(r.code, 0) << r.err;
        // The expected stamps come from sample_stamp itself and not from fixed values, so the tool
        // is held to what a search would read from the same file.
        auto [m, v] = sampled(exe);
        EXPECT_EQ(line_of(r.out, "main"), m);
        EXPECT_EQ(line_of(r.out, "verify"), v);
        struct stat st;
        stat(exe.c_str(), &st);
        EXPECT_EQ(line_of(r.out, "length"), std::to_string(st.st_size));
        EXPECT_EQ(line_of(r.out, "files"), "extra.dat more.cfg");
        // The blank line keeps the entries apart when the outputs are joined into one manifest.
        manifest += r.out + "\n";
    }
    // The last executable is tiny.com, and the game's name is made from the file's name when
    // --game is not given.
    EXPECT_EQ(line_of(tool({"learn", exes.back()}).out, "game"), "tiny")
        << "the name without its extension";

    // The entries build into a database that knows the executables.
    tree.put_file("learned.manifest", manifest);
    ToolRun b = tool({"build", tree.path("learned.manifest"), tree.path("db")});
    ASSERT_EQ(b.code, 0) << b.err;
    DatabasePlan plan;
    ASSERT_EQ(read_database(tree.path("db"), &plan), "");
    DbFixture db(plan);
    for (std::size_t i = 0; i < exes.size(); i++) {
        // Games are numbered from 1 in the manifest's order, so the first executable must be found
        // as game 1. This needs main stamps that differ, since a lookup gives one game for a
        // stamp.
        Stamp s = make_stamp(sampled(exes[i]).first.c_str());
        EXPECT_EQ(stamp_table_game(&s), i + 1);
    }
}

TEST(purgix_db, learn_refuses_what_it_cannot_learn) {
    TempTree tree;
    // Five bytes, one fewer than a stamp has.
    tree.put_file("five", "12345");
    tree.put_file("a-very-long-name.exe", std::string(3000, 'x'));
    tree.put_file("ok.exe", std::string(3000, 'x'));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The two cases with a bad file name also use the file that is too short, yet the name is what
    // gets reported: arguments are checked before the executable is sampled. In the last case the
    // description has 31 characters, and its escape character must be shown as four printable
    // ones, so that the message cannot steer a terminal.
    const Case cases[] = {
        {{"learn", tree.path("five")}, tree.path("five") + ": too short to sample (under 6 bytes)"},
        {{"learn", tree.path("a-very-long-name.exe")},
         tree.path("a-very-long-name.exe") +
             ": the database holds executable names of 1 to 12 characters; give one with --exe "
             "NAME"},
        {{"learn", tree.path("")}, tree.path("") + ": not a regular file"},
        {{"learn", tree.path("five"), "bad/name"},
         "file name \"bad/name\" must be 1 to 12 characters without '/', and not \".\" or "
         "\"..\""},
        {{"learn", tree.path("five"), ".."},
         "file name \"..\" must be 1 to 12 characters without '/', and not \".\" or \"..\""},
        {{"learn", "--game", std::string(30, 'g') + "\x1b", tree.path("ok.exe")},
         "description \"" + std::string(30, 'g') + "\\x1B\" is over 20 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "purgix-db: " + c.err + "\n");
        // Nothing on standard output, so a redirected learn leaves no half entry behind.
        EXPECT_EQ(r.out, "");
    }
    // The same file that was refused above for its 20-character name is accepted once --exe gives
    // a short one.
    ToolRun ok = tool(
        {"learn", "--exe", "LONG.EXE", "--game", "Long Name", tree.path("a-very-long-name.exe")});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(line_of(ok.out, "exe"), "LONG.EXE");
    EXPECT_NE(ok.out.find("\ngame: Long Name\n"), std::string::npos);
}

TEST(purgix_db, learn_writes_odd_texts_exactly) {
    TempTree tree;
    tree.put_file("ok.exe", std::string(3000, 'x'));
    // Each text would be misread if written plainly: the newline would start a second exe line,
    // "readonly:a" would be taken for a mark on a file called a, and "a b.dat" would split into
    // two names. The tool must therefore change to the quoted form with escapes, but only for the
    // fields that need it; exe stays in the plain form.
    ToolRun r = tool({"learn", "--game", "two\nexe: zz", tree.path("ok.exe"), "readonly:a",
                      "a b.dat", "\x1b]0;t\x07"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\ngame = \"two\\nexe: zz\"\nexe: ok.exe\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nfiles = \"readonly:a\" \"a b.dat\" \"\\x1B]0;t\\x07\"\n"),
              std::string::npos)
        << r.out;
    // Even the escape and bell characters must come out as escapes, so the manifest is printable
    // ASCII and newlines.
    for (char c : r.out) EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7F));
    // The warnings write the newline as \x0A, where the manifest has \n. They do not change the
    // exit status, which was 0 above.
    EXPECT_EQ(r.err, "purgix-db: warning: description \"two\\x0Aexe: zz\" holds a control "
                     "character\n"
                     "purgix-db: warning: file name \"readonly:a\" begins with \"readonly:\"\n"
                     "purgix-db: warning: file name \"a b.dat\" holds a blank\n"
                     "purgix-db: warning: file name \"\\x1B]0;t\\x07\" holds a control "
                     "character\n");
    // It builds into exactly that game: one, with three names.
    tree.put_file("m", r.out);
    ASSERT_EQ(tool({"build", tree.path("m"), tree.path("db")}).code, 0);
    DatabasePlan plan;
    ASSERT_EQ(read_database(tree.path("db"), &plan), "");
    ASSERT_EQ(plan.games.size(), 1u);
    EXPECT_EQ(plan.games[0].description, "two\nexe: zz");
    EXPECT_EQ(plan.games[0].exe_name, "ok.exe");
    // The prefix and the blank came back as parts of the names, so nothing was split or turned
    // into a mark.
    EXPECT_EQ(plan.games[0].files,
              (std::vector<std::string>{"readonly:a", "a b.dat", "\x1b]0;t\x07"}));
    EXPECT_TRUE(plan.games[0].readonly_files.empty());
}

TEST(purgix_db, dump_warns_of_what_unreachable_records_lose) {
    TempTree tree;
    tree.put_file("m", "game: Kept\nexe: K.EXE\nlength: 3000\nmain: 01 02 03 04 05 06\n"
                       "verify: 0A 0B 0C 0D 0E 0F\nfiles: k.dat\n"
                       "game: Gone\nexe: G.EXE\nlength: 3000\nmain: 07 02 03 04 05 06\n"
                       "verify: 0A 0B 0C 0D 0E 0F\nfiles: g.dat\ndeleted\n");
    ASSERT_EQ(tool({"build", tree.path("m"), tree.path("db")}).code, 0);
    // The deleted game's list now points past its overlay; no search reads it.
    std::string verify = tree.read("db/verify.ovl");
    std::vector<std::uint8_t> bytes(verify.begin(), verify.end());
    // Game 2's record starts at byte 67, and the offset of its name list at 59 within it. Only the
    // low byte is replaced, in its stored form. The overlay has two names of 13 bytes, 26 in all,
    // so an offset of 200 is well past its end.
    bytes[67 + 59] = scramble_byte(200);
    tree.put_bytes("db/verify.ovl", bytes);
    ToolRun d = tool({"dump", tree.path("db")});
    // A warning and not a failure: the damage is in a record that no search comes to. The
    // dump_and_check test has the opposite case, where a reachable game is damaged and nothing is
    // dumped.
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.err, "purgix-db: warning: " + tree.path("db") +
                         ": game 2: its name list runs past the end of files0.ovl; no search "
                         "reaches it, and it is dumped without names\n");
    EXPECT_NE(d.out.find("files: k.dat\n"), std::string::npos);
    EXPECT_EQ(d.out.find("g.dat"), std::string::npos);
}

TEST(purgix_db, build_and_plant_never_write_through_links) {
    TempTree tree;
    tree.put_file("victim", "precious");
    tree.put_file("m", "game: A\nexe: A.EXE\nlength: 3000\nmain: 01 02 03 04 05 06\n"
                       "verify: 0A 0B 0C 0D 0E 0F\nfiles: a.dat\n");
    tree.put_dir("db");
    // The link stands where build has to put the header. Opening that name for writing would
    // follow it and overwrite the victim; the link itself has to be replaced.
    tree.put_symlink("db/purgix.cfg", tree.path("victim"));
    ToolRun b = tool({"build", tree.path("m"), tree.path("db")});
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(tree.read("victim"), "precious");
    // The link's place must now hold a proper header, or the check would fail.
    EXPECT_EQ(tool({"check", tree.path("db")}).code, 0);

    tree.put_dir("real");
    // The link leads to an empty directory, which plant would accept under its own name, so it is
    // refused for being a link.
    tree.put_symlink("tree", tree.path("real"));
    ToolRun p = tool({"plant", tree.path("m"), tree.path("tree")});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "purgix-db: " + tree.path("tree") + ": exists and is not a directory\n");
    EXPECT_FALSE(tree.exists("real/A"));
}

TEST(purgix_db, plant_makes_a_tree_the_database_matches) {
    TempTree tree;
    // The first game's list names alpha.dat twice and the executable itself, and neither may spoil
    // what was planted: the stamps read further down show that ALPHA.EXE was not replaced by an
    // empty file. The second game has the same executable name and main stamp, so the two need
    // separate directories and are told apart by the verify stamp.
    tree.put_file("m", "game: Alpha Drift\nexe: ALPHA.EXE\nlength: 30000\n"
                       "main: 01 02 03 04 05 06\nverify: 0A 0B 0C 0D 0E 0F\n"
                       "files: alpha.dat readonly:alpha.sav ALPHA.EXE alpha.dat\n"
                       "game: Alpha Drift 2\nexe: ALPHA.EXE\nlength: 500\n"
                       "main: 01 02 03 04 05 06\nverify: 1A 1B 1C 1D 1E 1F\n"
                       "game: Dots\nexe: ...EXE\nlength: 3000\n"
                       "main: 07 07 07 07 07 07\nverify: 07 07 07 07 07 07\n"
                       "game: Gone\nexe: GONE.EXE\nlength: 3000\n"
                       "main: 09 09 09 09 09 09\nverify: 09 09 09 09 09 09\ndeleted\n");
    ToolRun r = tool({"plant", tree.path("m"), tree.path("t")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("skipped game 4 (Gone): deleted, not in the index"), std::string::npos);
    EXPECT_NE(r.out.find("planted 3 games under"), std::string::npos) << r.out;
    // Without its extension "...EXE" leaves "..", which would lead out of the tree, so the
    // directory is called "game".
    EXPECT_EQ(tree.read("t/game/...EXE").size(), 3000u) << "a stem of dots is no directory name";
    EXPECT_EQ(tree.read("t/ALPHA/alpha.dat"), "");
    struct stat st;
    ASSERT_EQ(stat(tree.path("t/ALPHA/alpha.sav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(stat(tree.path("t/ALPHA/alpha.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0200u & st.st_mode);
    EXPECT_FALSE(tree.exists("t/GONE"));
    auto one = sampled(tree.path("t/ALPHA/ALPHA.EXE"));
    EXPECT_EQ(one,
              std::make_pair(std::string("01 02 03 04 05 06"), std::string("0A 0B 0C 0D 0E 0F")));
    // The name ALPHA is taken by the first game, so this one gets a number. Its file has 500 bytes
    // and does not reach 0x300, yet sampling must still find both stamps in it.
    auto two = sampled(tree.path("t/ALPHA-2/ALPHA.EXE"));
    EXPECT_EQ(two,
              std::make_pair(std::string("01 02 03 04 05 06"), std::string("1A 1B 1C 1D 1E 1F")));
    EXPECT_EQ(tree.read("t/ALPHA-2/ALPHA.EXE").size(), 500u);

    // From the database the read-only mark comes from the option.
    ASSERT_EQ(tool({"build", tree.path("m"), tree.path("db")}).code, 0);
    // The option matches without regard to case: ALPHA.DAT makes alpha.dat read-only. alpha.sav,
    // marked in the manifest, comes out writable here, because the mark is not kept in the
    // database.
    r = tool({"plant", "--readonly", "ALPHA.DAT", tree.path("db"), tree.path("t2")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(stat(tree.path("t2/ALPHA/alpha.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(stat(tree.path("t2/ALPHA/alpha.sav").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);

    // The first plant filled this directory, so a second one must refuse it and not mix two trees.
    r = tool({"plant", tree.path("db"), tree.path("t")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "purgix-db: " + tree.path("t") + ": not empty; plant into a new directory\n");
}

// A name from the database is made as it is, and shown as its texts are:
// U+009B (a CSI to a terminal) and a stray byte are written \xHH.
TEST(purgix_db, plant_shows_odd_names_escaped) {
    TempTree tree;
    // The doubled backslashes leave \xC2 and the like as text in the manifest, so it is the tool's
    // parser that makes the raw bytes. The main stamps differ in their last byte, which keeps the
    // two games apart.
    tree.put_file("m", "game = \"A\\xC2\\x9B2J\"\nexe = \"\\xC2\\x9B2J.EXE\"\nlength: 3000\n"
                       "main: 01 02 03 04 05 06\nverify: 0A 0B 0C 0D 0E 0F\n"
                       "game: B\nexe = \"\\x9B3J.EXE\"\nlength: 3000\n"
                       "main: 01 02 03 04 05 07\nverify: 0A 0B 0C 0D 0E 0F\n");
    ToolRun r = tool({"plant", tree.path("m"), tree.path("t")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("planted game 1 (A\\xC2\\x9B2J) in " + tree.path("t") + "/\\xC2\\x9B2J\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("planted game 2 (B) in " + tree.path("t") + "/\\x9B3J\n"),
              std::string::npos)
        << r.out;
    // Escapes alone would not show that the raw byte is absent, so it is looked for by itself.
    EXPECT_EQ(r.out.find("\x9B"), std::string::npos) << r.out;
    const std::string csi = "\xC2\x9B", stray = "\x9B";
    // On disk the names keep their raw bytes; escaping is for the messages alone.
    EXPECT_EQ(tree.read("t/" + csi + "2J/" + csi + "2J.EXE").size(), 3000u);
    EXPECT_EQ(tree.read("t/" + stray + "3J/" + stray + "3J.EXE").size(), 3000u);
}

// Paths may be names from the disk (a glob over a game's directory): a
// control character in one (C0, DEL, C1) or a byte of no character reaches
// the terminal as '?', in every message; a name in UTF-8 stays as it is.
TEST(purgix_db, paths_in_messages_reach_the_terminal_as_text) {
    TempTree tree;
    // Each control character becomes one '?', however many bytes it has. After "[2J" come U+009B
    // in two bytes, a stray byte and DEL, hence three marks; the last two bytes are a letter in
    // UTF-8 and stay.
    const std::string odd = "\x1b]0;t\x07\x1b[2J\xC2\x9B\x9B\x7F\xC3\xA9";
    const std::string safe = "?]0;t??[2J???\xC3\xA9";
    tree.put_file(odd + ".exe", std::string(3000, 'x'));
    tree.put_file(odd + "s", "ab");
    tree.put_file(odd + ".m", "game: X\nlength: 12o\n");
    tree.put_file("m", "game: X\nexe: X.EXE\nlength: 3000\nmain: 010203040506\n"
                       "verify: 0A0B0C0D0E0F\n");
    struct Case {
        std::vector<std::string> args;
        std::string shown; // in the output, with the odd name as `safe`
    };
    // The order matters. The build from the odd name needs that path to be absent, the next build
    // makes it as a database, and the check after that reads this database. The dump is given a
    // file where a directory belongs, so its error comes from a path below that file.
    const Case cases[] = {
        {{"learn", tree.path(odd + ".exe")}, "purgix-db: " + tree.path(safe + ".exe") + ": the"},
        {{"learn", "--exe", "A.EXE", tree.path(odd + "s")},
         "purgix-db: " + tree.path(safe + "s") + ": too short"},
        {{"build", tree.path(odd + ".m"), tree.path("db")}, tree.path(safe + ".m") + ":2: length"},
        {{"build", tree.path(odd), tree.path("db")}, "purgix-db: " + tree.path(safe) + ": No such"},
        {{"build", tree.path("m"), tree.path(odd)}, "to " + tree.path(safe) + "\n"},
        {{"check", tree.path(odd)}, tree.path(safe) + ": no problems found"},
        {{"dump", tree.path(odd + ".exe")}, "purgix-db: " + tree.path(safe + ".exe") + "/"},
        {{"plant", tree.path("m"), tree.path(odd + "t")}, "under " + tree.path(safe + "t") + "\n"},
        {{"plant", tree.path("m"), tree.path(odd + "s")}, "purgix-db: " + tree.path(safe + "s")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolRun r = tool(c.args);
        std::string both = r.out + r.err;
        EXPECT_NE(both.find(c.shown), std::string::npos) << both;
        std::size_t bad = std::string::npos;
        // Finds the first byte that should not have reached the terminal. The one letter allowed
        // beyond ASCII is stepped over as a pair, so half of it alone would still count as bad.
        for (std::size_t i = 0; i < both.size() && bad == std::string::npos; i++) {
            // char may be signed, and 0x9B would then be negative; the comparisons need the values
            // 0 to 255.
            unsigned char b = static_cast<unsigned char>(both[i]);
            if (both.compare(i, 2, "\xC3\xA9") == 0)
                i++;
            else if (b != '\n' && (b < ' ' || b >= 0x7F))
                bad = i;
        }
        EXPECT_EQ(bad, std::string::npos) << both;
    }
}

TEST(purgix_db, plant_refuses_stamps_it_cannot_place) {
    TempTree tree;
    // 40 bytes would hold two stamps of 6 by size alone, so what fails is finding places for both
    // that sampling would read. 400 bytes are enough for the second game.
    tree.put_file("m", "game: Small\nexe: S.COM\nlength: 40\n"
                       "main: 01 02 03 04 05 06\nverify: 0A 0B 0C 0D 0E 0F\n"
                       "game: Fine\nexe: F.COM\nlength: 400\n"
                       "main: 01 02 03 04 05 07\nverify: 0A 0B 0C 0D 0E 0F\n");
    ToolRun r = tool({"plant", tree.path("m"), tree.path("t")});
    // One game that could not be planted makes the status 1, though the rest of the work was done.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err,
        "purgix-db: game 1 (Small): its stamps cannot both be placed in a file of 40 bytes\n");
    EXPECT_TRUE(tree.exists("t/F/F.COM")) << "the other games are still planted";
}

TEST(purgix_db, dump_and_check) {
    TempTree tree;
    tree.put_file("m", "game: Alpha\nexe: A.EXE\nlength: 3000\nmain: 01 02 03 04 05 06\n"
                       "verify: 0A 0B 0C 0D 0E 0F\nfiles: a.dat\n");
    ASSERT_EQ(tool({"build", tree.path("m"), tree.path("db")}).code, 0);
    ToolRun d = tool({"dump", tree.path("db")});
    EXPECT_EQ(d.code, 0);
    EXPECT_NE(
        d.out.find("# game 1\ngame: Alpha\nexe: A.EXE\nlength: 3000\nmain: 01 02 03 04 05 06\n"
                   "verify: 0A 0B 0C 0D 0E 0F\nfiles: a.dat\n"),
        std::string::npos)
        << d.out;
    ToolRun c = tool({"check", tree.path("db")});
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.out, tree.path("db") + ": no problems found: 1 games (0 deleted, 0 duplicates)\n");
    // Game 1 has its names in this overlay, so the damage is in a record that a search does reach.
    unlink(tree.path("db/files0.ovl").c_str());
    c = tool({"check", tree.path("db")});
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find(tree.path("db") + ": game 1: files0.ovl: missing\n"), std::string::npos)
        << c.out;
    // Takes the last line: the search for a newline starts at the last character but one, so the
    // final newline is passed over.
    EXPECT_EQ(c.out.substr(c.out.rfind("\n", c.out.size() - 2) + 1), "2 problems found\n");
    d = tool({"dump", tree.path("db")});
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.err, "purgix-db: " + tree.path("db") +
                         ": a search reaches damaged records; nothing is dumped\npurgix-db: " +
                         tree.path("db") + ": game 1: files0.ovl: missing\n");
    // The refusal comes before the first line of the dump, so a redirected one cannot pass for a
    // complete manifest.
    EXPECT_EQ(d.out, "");
}

} // namespace
