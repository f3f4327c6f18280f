/*
 * Tests that a database can be read back into a plan and that faults in its files are found and
 * named. A plan, usually the sample manifest's, is written to a temporary tree by write_database;
 * patch may then change the decoded bytes of a file, and check_database or read_database must
 * answer with the expected text. An empty error string means success, and check_database gives a
 * list that is empty when nothing is wrong. Trees are local to a test or a case, so damage does
 * not carry over.
 */
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "database/scramble.h"
#include "tests/support/db_fixture.h"
#include "tools/dbread.h"
#include "tools/manifest.h"

namespace {

// The samples are found from this source's own path: /src/tests/tools/dbread_test.cpp leads to
// /src/samples/sample.manifest. A file that cannot be opened gives empty text here, without an
// error.
std::string sample_text() {
    std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind("tests/tools/")) + "samples/sample.manifest");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

DatabasePlan sample_plan() {
    DatabasePlan plan;
    std::string error;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so compiles only
    // in void functions.
    EXPECT_TRUE((error = parse_manifest(sample_text(), "sample.manifest", &plan)).empty()) << error;
    return plan;
}

std::string all_files(const TempTree &tree) {
    std::string out;
    for (const char *name : {"purgix.cfg", "main.ovl", "verify.ovl", "files0.ovl", "files1.ovl"})
        out += std::string(name) + ":" + (tree.exists(name) ? tree.read(name) : "-") + "\n";
    return out;
}

TEST(read_database, round_trip_gives_identical_files) {
    DatabasePlan plan = sample_plan();
    TempTree first, second;
    ASSERT_EQ(write_database(plan, first.root()), "");
    DatabasePlan back;
    ASSERT_EQ(read_database(first.root(), &back), "");
    std::string text = format_manifest(back);
    DatabasePlan again;
    std::string error;
    ASSERT_TRUE((error = parse_manifest(text, "dump", &again)).empty()) << error;
    ASSERT_EQ(write_database(again, second.root()), "");
    EXPECT_EQ(all_files(first), all_files(second));
    EXPECT_EQ(back.deleted_count, -1) << "the games explain the header counts";
    EXPECT_EQ(back.duplicate_count, -1);
    std::vector<char> kinds = game_kinds(back);
    // Game 10 is the deleted one and game 14 the duplicate. Both leave an empty entry in the
    // index, yet the dump has to tell them apart.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'd'), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'u'), 1);
}

// Decodes one database file, changes it and stores it again.
void patch(const std::string &path,
           const std::function<void(std::vector<std::uint8_t> &)> &change) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The same call decodes and encodes, so the change works on plain bytes. The second call takes
    // the size anew, because the change may have resized the vector.
    scramble_bytes(bytes.data(), bytes.size());
    change(bytes);
    scramble_bytes(bytes.data(), bytes.size());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST(check_database, passes_built_databases) {
    // A plan of no games must pass too. The front() in the message is evaluated only on failure,
    // when the list has an entry.
    for (DatabasePlan plan : {sample_plan(), DatabasePlan{}}) {
        TempTree tree;
        ASSERT_EQ(write_database(plan, tree.root()), "");
        std::vector<std::string> problems = check_database(tree.root());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// One fault may bring several reports, so a case asks only that one of them begins with its text.
// The numbers follow from the sample: 37 names of 13 bytes make the 481 bytes of files0.ovl, 15
// entries of 8 bytes make main.ovl 120 bytes long, and game 1's three names from offset 450 would
// end at 489.
TEST(check_database, names_each_fault) {
    // Game numbers in the sample: 3, 4 and 6 share a main stamp (chain 6 -> 4 -> 3),
    // 10 is deleted, 14 duplicates 5.
    struct Case {
        const char *name;
        std::function<void(const TempTree &)> damage;
        const char *problem;
    };
    // Numbers are stored low byte first: clearing byte 11 of the header turns the marker 0x4F56
    // into 0x0056, while clearing byte 65 of a record, its low half, leaves 0x4F00. An entry of
    // main.ovl is a 6-byte stamp and a 2-byte game number, so 2 * 8 + 6 is the number in entry 3.
    auto in = [](const char *file, std::function<void(std::vector<std::uint8_t> &)> change) {
        return [file, change](const TempTree &t) { patch(t.path(file), change); };
    };
    // Games count from 1 and a record has 67 bytes, so rec(3, 63) is 2 * 67 + 63 = 197, the
    // next_game of game 3. Setting that to 6 closes the loop 3, 6, 4, 3; clearing the same field
    // of game 4 cuts game 3 off.
    auto rec = [](int game, int offset) { return (game - 1) * 67 + offset; };
    const Case cases[] = {
        {"header missing", [](const TempTree &t) { unlink(t.path("purgix.cfg").c_str()); },
         "purgix.cfg: missing"},
        {"header short", in("purgix.cfg", [](auto &b) { b.resize(7); }),
         "purgix.cfg: 7 bytes; the header needs 12"},
        {"header marker", in("purgix.cfg", [](auto &b) { b[11] = 0; }),
         "purgix.cfg: Ovl_verify marker is 0x0056, not 0x4F56"},
        {"counts disagree", in("purgix.cfg", [](auto &b) { put16(&b[8], 3); }),
         "purgix.cfg: deleted_count 3 + duplicate_count 1 = 4, but main.ovl has 2 empty entries"},
        {"counts leave no room", in("purgix.cfg", [](auto &b) { put16(&b[8], 40); }),
         "purgix.cfg: deleted_count and duplicate_count leave the stamp table no room"},
        {"capacity too small", in("purgix.cfg", [](auto &b) { put16(&b[8], 10); }),
         "purgix.cfg: the stamp table's capacity 9 is below the 11 distinct main stamps"},
        {"last overlay out of range", in("purgix.cfg", [](auto &b) { put16(&b[2], 30); }),
         "purgix.cfg: last_overlay 30 names no files overlay (0 to 29)"},
        {"last overlay files", in("purgix.cfg", [](auto &b) { put16(&b[4], 2); }),
         "purgix.cfg: last_overlay_files 2, but files0.ovl holds 481 bytes (37 names)"},
        {"main index short", in("main.ovl", [](auto &b) { b.resize(b.size() - 8); }),
         "main.ovl: 112 bytes hold 14 entries, but game_count is 15"},
        {"main index long", in("main.ovl", [](auto &b) { b.resize(b.size() + 3); }),
         "main.ovl: 3 bytes past the 15 entries of game_count"},
        {"wrong game number", in("main.ovl", [](auto &b) { put16(&b[2 * 8 + 6], 4); }),
         "main.ovl entry 3: game_number 4 (must be 0 or 3)"},
        {"main stamps differ", in("main.ovl", [](auto &b) { b[8 * 8] ^= 1; }),
         "game 9: main stamp differs from main.ovl entry 9"},
        {"verify short", in("verify.ovl", [](auto &b) { b.resize(b.size() - 67); }),
         "verify.ovl: holds 14 records, but game_count is 15"},
        {"verify partial record", in("verify.ovl", [](auto &b) { b.resize(b.size() + 5); }),
         "verify.ovl: 5 bytes of a partial record at the end"},
        {"verify marker", in("verify.ovl", [&](auto &b) { b[rec(2, 65)] = 0; }),
         "game 2: verify record's Ovl_verify marker is 0x4F00, not 0x4F56"},
        {"description without NUL",
         in("verify.ovl", [&](auto &b) { std::fill(&b[rec(1, 14)], &b[rec(1, 35)], 'x'); }),
         "game 1: description has no NUL within its 21 bytes"},
        {"exe name without NUL",
         in("verify.ovl", [&](auto &b) { std::fill(&b[rec(1, 35)], &b[rec(1, 48)], 'x'); }),
         "game 1: exe_name has no NUL within its 13 bytes"},
        {"next game past the end", in("verify.ovl", [&](auto &b) { put16(&b[rec(3, 63)], 16); }),
         "game 3: next_game 16 is past the last game 15"},
        {"chain loops", in("verify.ovl", [&](auto &b) { put16(&b[rec(3, 63)], 6); }),
         "game 3: next_game chain loops (3 -> 6 -> 4 -> 3)"},
        {"link to itself", in("verify.ovl", [&](auto &b) { put16(&b[rec(1, 63)], 1); }),
         "game 1: next_game chain loops (1 -> 1)"},
        {"link to another stamp", in("verify.ovl", [&](auto &b) { put16(&b[rec(1, 63)], 2); }),
         "game 1: next_game 2 has a different main stamp"},
        {"chain broken", in("verify.ovl", [&](auto &b) { put16(&b[rec(4, 63)], 0); }),
         "game 3: never tried: the index gives game 6 for its main stamp and that chain does not "
         "lead to 3"},
        {"overlay number 30", in("verify.ovl", [&](auto &b) { b[rec(1, 58)] = 30; }),
         "game 1: overlay_number 30 names no files overlay (0 to 29)"},
        {"overlay past the last", in("verify.ovl", [&](auto &b) { b[rec(1, 58)] = 2; }),
         "game 1: overlay_number 2 is past last_overlay 0"},
        {"overlay missing", [](const TempTree &t) { unlink(t.path("files0.ovl").c_str()); },
         "game 1: files0.ovl: missing"},
        {"list past the end", in("verify.ovl", [&](auto &b) { put32(&b[rec(1, 59)], 450); }),
         "game 1: 3 names at offset 450 run past the end of files0.ovl (481 bytes)"},
        {"name without NUL", in("files0.ovl", [](auto &b) { std::fill(&b[13], &b[26], 'n'); }),
         "game 1: file name 2 in files0.ovl has no NUL within its 13 bytes"},
        {"empty name", in("files0.ovl", [](auto &b) { b[0] = 0; }),
         "game 1: file name 1 in files0.ovl is empty"},
        {"more names than an overlay holds",
         in("verify.ovl", [&](auto &b) { put16(&b[rec(1, 56)], 5042); }),
         "game 1: 5042 names, more than a files overlay holds (5041)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        ASSERT_EQ(write_database(sample_plan(), tree.root()), "");
        c.damage(tree);
        std::vector<std::string> problems = check_database(tree.root());
        bool found = false;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        for (const std::string &p : problems) found = found || p.rfind(c.problem, 0) == 0;
        EXPECT_TRUE(found) << "got:\n"
                           << [&] {
                                  std::string all;
                                  for (const std::string &p : problems) all += p + "\n";
                                  return all;
                              }();
    }
}

// A list one name past what an overlay holds is searched as it stands, but
// a manifest of it could not be built: dump refuses it rather than print
// one that build then rejects.
TEST(read_database, refuses_a_list_longer_than_an_overlay_holds) {
    DatabasePlan plan;
    GamePlan g;
    g.description = "Wide";
    g.exe_name = "WIDE.EXE";
    g.length = 5000;
    for (int i = 0; i < 5041; i++) g.files.push_back("f" + std::to_string(i) + ".dat");
    plan.games.push_back(g);
    TempTree tree;
    ASSERT_EQ(write_database(plan, tree.root()), "");
    DatabasePlan back;
    // 5041 names of 13 bytes take 65533 bytes; one more would take 65546.
    ASSERT_EQ(read_database(tree.root(), &back), "") << "the limit itself dumps";
    ASSERT_EQ(back.games.at(0).files.size(), 5041u);
    patch(tree.path("verify.ovl"), [](auto &b) { put16(&b[56], 5042); });
    // The overlay gets the added name's bytes too, so the list does not run past its end and the
    // count alone is what must be refused. The array pads the name with NULs to a full entry.
    patch(tree.path("files0.ovl"), [](auto &b) {
        const char extra[13] = "extra.dat";
        b.insert(b.end(), extra, extra + 13);
    });
    std::string error = read_database(tree.root(), &back);
    EXPECT_NE(error.find("nothing is dumped"), std::string::npos) << error;
    EXPECT_NE(error.find("game 1: 5042 names, more than a files overlay holds (5041)"),
              std::string::npos)
        << error;
}

TEST(check_database, survives_garbage_and_odd_files) {
    TempTree tree;
    std::vector<std::uint8_t> junk(5000);
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 17, 148, 23
    // and so on.
    for (std::size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<std::uint8_t>(i * 131 + 17);
    for (const char *name : {"purgix.cfg", "main.ovl", "verify.ovl", "files0.ovl"})
        tree.put_bytes(name, junk);
    // A valid marker in the garbage, so every later check runs.
    patch(tree.path("purgix.cfg"), [](auto &b) { put16(&b[10], OVL_VERIFY_MARK); });
    EXPECT_FALSE(check_database(tree.root()).empty());
    DatabasePlan plan;
    EXPECT_NE(read_database(tree.root(), &plan), "");

    // A plain open of a FIFO for reading waits for a writer, so a check that did this before
    // looking at the file's type would hang here.
    TempTree fifo;
    fifo.put_fifo("purgix.cfg");
    std::vector<std::string> problems = check_database(fifo.root());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "purgix.cfg: not a regular file");
}

} // namespace
