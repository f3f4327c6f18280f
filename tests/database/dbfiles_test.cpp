/*
 * Checks how the game database is found, decoded, held open and refused when damaged. A database
 * is written into a temporary directory, from a plan or from fixed bytes; PURGIX names the
 * directory, set_data_paths turns it into file paths, read_header and load_main_index fill the
 * global header and stamp table, and a stamp then leads to a game number, its verify record and
 * its list of file names. That order matters, since each step uses what the one before left in
 * globals. Failures end the program, so they run in a child whose exit code and output are
 * compared.
 */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbfiles.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "tests/support/child.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"
#include "tools/dbwrite.h"

namespace {

// PURGIX for the length of a test.
struct PurgixEnv {
    // Null removes the variable, while "" sets it to an empty value; the tests need both, as they
    // are different states of the environment.
    explicit PurgixEnv(const char *value) {
        if (value)
            setenv("PURGIX", value, 1);
        else
            unsetenv("PURGIX");
    }
    // Unsets instead of putting an earlier value back, so a PURGIX from outside does not come back
    // for later tests.
    ~PurgixEnv() { unsetenv("PURGIX"); }
};

TEST(data_path, joins_with_one_slash) {
    struct Case {
        const char *name, *dir, *path;
    };
    // A slash is added only where the directory lacks one, and a null or empty directory gives the
    // bare name, which is relative to the current directory.
    const Case cases[] = {{"purgix.cfg", "/db", "/db/purgix.cfg"},
                          {"purgix.cfg", "/db/", "/db/purgix.cfg"},
                          {"main.ovl", nullptr, "main.ovl"},
                          {"main.ovl", "", "main.ovl"},
                          {"files29.ovl", "rel/dir", "rel/dir/files29.ovl"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *p = data_path(c.name, c.dir);
        EXPECT_STREQ(p, c.path);
        // The path is allocated for the caller, who gives it back with myfree.
        myfree(p);
    }
}

TEST(set_data_paths, purgix_then_program_dir) {
    struct Case {
        const char *purgix, *dir;
    };
    // PURGIX wins over the program's directory when it holds text; an empty value counts the same
    // as an unset one.
    const Case cases[] = {{"/srv/db", "/srv/db/"},
                          {"/srv/db/", "/srv/db/"},
                          {"", "/opt/tools/"},
                          {nullptr, "/opt/tools/"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purgix ? c.purgix : "(unset)");
        PurgixEnv env(c.purgix);
        // The variable is read during this call, so it has to be set first; changing it later
        // moves no path.
        set_data_paths("/opt/tools/");
        std::string d = c.dir;
        EXPECT_EQ(header_path, d + "purgix.cfg");
        EXPECT_EQ(main_path, d + "main.ovl");
        EXPECT_EQ(verify_path, d + "verify.ovl");
        EXPECT_EQ(files_paths[0], d + "files0.ovl");
        EXPECT_EQ(files_paths[4], d + "files4.ovl");
        EXPECT_EQ(files_paths[29], d + "files29.ovl");
    }
    {
        PurgixEnv env(nullptr);
        // With neither a variable nor a program directory, the names stand alone and are looked up
        // in the current directory.
        set_data_paths(nullptr);
        EXPECT_STREQ(header_path, "purgix.cfg");
        EXPECT_STREQ(files_paths[12], "files12.ovl");
    }
}

// The golden database: two games sharing the main stamp 11 22 33 44 55 66,
// stored bytes worked out by hand from stored = (NOT plain) - 0x4D.
const std::vector<std::uint8_t> golden_cfg = {0xB0, 0xB2, 0xB2, 0xB2, 0xB1, 0xB2,
                                              0xB2, 0xB2, 0xB2, 0xB2, 0x5C, 0x63};
const std::vector<std::uint8_t> golden_main = {0xA1, 0x90, 0x7F, 0x6E, 0x5D, 0x4C, 0xB1, 0xB2,
                                               0xA1, 0x90, 0x7F, 0x6E, 0x5D, 0x4C, 0xB0, 0xB2};
const std::vector<std::uint8_t> golden_verify = {
    0xA1, 0x90, 0x7F, 0x6E, 0x5D, 0x4C, 0xB2, 0xB2, 0x08, 0xF7, 0xE6, 0xD5, 0xC4, 0xB3, 0x71,
    0x50, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2,
    0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0x71, 0x84, 0x6D, 0x5A, 0x6D, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2,
    0xB2, 0xB2, 0xB2, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB2, 0xB2, 0xB2, 0xB1, 0xB2, 0xB2, 0xB2,
    0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0x5C, 0x63, 0xA1, 0x90, 0x7F, 0x6E, 0x5D, 0x4C, 0xB2, 0xB2,
    0xB1, 0xB0, 0xAF, 0xAE, 0xAD, 0xAC, 0x6F, 0x4E, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2,
    0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0x6F, 0x84, 0x6F,
    0x63, 0x65, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0x86, 0xB1, 0xB2, 0xB2, 0xB2,
    0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB1, 0xB2, 0x5C, 0x63};
const std::vector<std::uint8_t> golden_files0 = {0x3A, 0x84, 0x4E, 0x51, 0x3E, 0xB2, 0xB2,
                                                 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2};

// Has to stay in step with the golden bytes above. The shared main stamp is spelled with and
// without spaces, so both forms must parse alike, and the second game has no files, which covers
// an empty list.
DatabasePlan golden_plan() {
    DatabasePlan plan;
    plan.games.push_back(
        make_game("Ab", "A.EXE", 0x01020304, "11 22 33 44 55 66", "AA BB CC DD EE FF", {"x.dat"}));
    plan.games.push_back(make_game("Cd", "C.COM", 300, "112233445566", "01 02 03 04 05 06"));
    return plan;
}

std::vector<std::uint8_t> file_bytes(const TempTree &tree, const std::string &rel) {
    std::string s = tree.read(rel);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(golden_database, writer_gives_the_hand_made_bytes) {
    TempTree tree;
    // write_database returns its error as text, so an empty string means success.
    ASSERT_EQ(write_database(golden_plan(), tree.root()), "");
    EXPECT_EQ(file_bytes(tree, "purgix.cfg"), golden_cfg);
    EXPECT_EQ(file_bytes(tree, "main.ovl"), golden_main);
    EXPECT_EQ(file_bytes(tree, "verify.ovl"), golden_verify);
    EXPECT_EQ(file_bytes(tree, "files0.ovl"), golden_files0);
    // One short list fits in the first overlay, so no second one may be made.
    EXPECT_FALSE(tree.exists("files1.ovl"));
}

// Starts from the fixed bytes and not from the writer's output; otherwise the same mistake in
// writer and reader would cancel out unseen.
TEST(golden_database, readers_decode_the_hand_made_bytes) {
    TempTree tree;
    tree.put_bytes("purgix.cfg", golden_cfg);
    tree.put_bytes("main.ovl", golden_main);
    tree.put_bytes("verify.ovl", golden_verify);
    tree.put_bytes("files0.ovl", golden_files0);
    PurgixEnv env(tree.root().c_str());
    set_data_paths(nullptr);
    read_header();
    EXPECT_EQ(database_header.game_count, 2);
    EXPECT_EQ(database_header.last_overlay, 0);
    EXPECT_EQ(database_header.last_overlay_files, 1);
    EXPECT_EQ(database_header.Ovl_verify, 0x4F56);
    load_main_index();
    Stamp s = make_stamp("11 22 33 44 55 66");
    EXPECT_EQ(stamp_table_game(&s), 2) << "the higher game number of a shared stamp";

    VerifyRecord r;
    // Follows the chain as a search would: the stamp gives game 2, whose next_game is 1, whose
    // next_game is 0, the end.
    read_verify_record(2, &r);
    EXPECT_STREQ(r.description, "Cd");
    EXPECT_STREQ(r.exe_name, "C.COM");
    EXPECT_EQ(r.File_length, 300u);
    EXPECT_EQ(r.next_game, 1);
    EXPECT_EQ(r.files.file_count, 0);
    read_verify_record(1, &r);
    EXPECT_STREQ(r.description, "Ab");
    EXPECT_EQ(r.File_length, 0x01020304u);
    EXPECT_EQ(std::memcmp(r.verify_stamp.b, make_stamp("AABBCCDDEEFF").b, 6), 0);
    EXPECT_EQ(r.next_game, 0);
    EXPECT_EQ(r.files.file_count, 1);
    EXPECT_EQ(r.files.overlay_number, 0);
    EXPECT_EQ(r.files.list_offset, 0u);
    // Twelve characters and a NUL, the size of one slot; game 1 lists a single file.
    char names[13];
    read_file_names(&r.files, names);
    EXPECT_STREQ(names, "x.dat");
}

TEST(load_main_index, capacity_from_the_header_counts) {
    struct Case {
        std::uint16_t games, deleted, duplicates;
        std::uint32_t capacity, buckets;
    };
    // Capacity is games less deleted less duplicates, plus 5: 100 - 3 - 2 + 5 = 100. Where the two
    // counts exceed the games, as 12 + 3 against 10, they are ignored and it is 10 + 5 = 15.
    // Buckets are the largest power of two within the capacity, so 100 gives 64 and 15 gives 8.
    const Case cases[] = {{100, 3, 2, 100, 64},     {0, 0, 0, 5, 4},
                          {2280, 0, 0, 2285, 2048}, {65535, 0, 0, 65540, 65536},
                          {10, 12, 3, 10 + 5, 8}, // damaged: no room
                          {10, 15, 0, 15, 8},       {10, 8, 2, 5, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.games << "/" << c.deleted << "/" << c.duplicates);
        // The header holds duplicates before deleted, the other way round from Case, so the two
        // must not be swapped here.
        DatabaseHeader h{c.games, 0, 0, c.duplicates, c.deleted, OVL_VERIFY_MARK};
        EXPECT_EQ(main_index_capacity(&h), c.capacity);
        // Goes in as the capacity and comes back as the number of buckets chosen.
        std::uint32_t buckets = c.capacity;
        std::size_t size;
        stamp_table_size(c.capacity, 2, 6, &buckets, &size);
        EXPECT_EQ(buckets, c.buckets);
    }
}

// A database of `n` games, game k with the main stamp k unless `stamp_of`
// says otherwise.
DatabasePlan numbered(
    int n, const std::function<int(int)> &stamp_of = [](int k) { return k; }) {
    DatabasePlan plan;
    for (int k = 1; k <= n; k++) {
        GamePlan g;
        g.description = "Game " + std::to_string(k);
        g.exe_name = "g" + std::to_string(k) + ".exe";
        g.length = 5000 + static_cast<std::uint32_t>(k);
        int s = stamp_of(k);
        // The number is split over two bytes, low byte first, so stamps stay distinct beyond 255:
        // 300 is 0x012C and gives 0x2C and 0x01.
        g.main_stamp = Stamp{{0x10, static_cast<std::uint8_t>(s), 0x20,
                              static_cast<std::uint8_t>(s >> 8), 0x30, 0x40}};
        g.verify_stamp = Stamp{{0x55, static_cast<std::uint8_t>(k), 1, 2, 3, 4}};
        g.files = {"f" + std::to_string(k) + ".dat"};
        plan.games.push_back(g);
    }
    return plan;
}

Stamp main_of(const DatabasePlan &plan, int k) {
    // Games count from 1 and the vector from 0.
    return plan.games[k - 1].main_stamp;
}

TEST(load_main_index, shared_stamps_keep_the_highest_game) {
    // Game 12 takes the stamp of game 7, so 14 games have 13 different stamps, the number of
    // entries expected in the table at the end.
    DatabasePlan plan = numbered(14, [](int k) { return k == 12 ? 7 : k; });
    DbFixture db(plan);
    Stamp s7 = main_of(plan, 7);
    EXPECT_EQ(stamp_table_game(&s7), 12);
    VerifyRecord r;
    read_verify_record(12, &r);
    EXPECT_EQ(r.next_game, 7) << "the chain reaches game 7 from game 12";
    read_verify_record(7, &r);
    EXPECT_EQ(r.next_game, 0);
    // The neighbours of 7 and 12 and both ends of the range, to show that the shared stamp
    // disturbed no other entry.
    for (int k : {1, 6, 8, 11, 13, 14}) {
        Stamp s = main_of(plan, k);
        EXPECT_EQ(stamp_table_game(&s), k);
    }
    EXPECT_EQ(stamp_table_used(stamp_table), 13u);
}

TEST(load_main_index, empty_entries_are_skipped) {
    DatabasePlan plan = numbered(6);
    // The first, a middle and the last game, so that skipping is tried at both ends of the index
    // as well as inside it.
    plan.games[0].deleted = true;
    plan.games[3].deleted = true;
    plan.games[5].deleted = true;
    DbFixture db(plan);
    EXPECT_EQ(database_header.deleted_count, 3);
    for (int k = 1; k <= 6; k++) {
        Stamp s = main_of(plan, k);
        // A deleted game's stamp is not found, which reads as 0; the others keep their own numbers
        // and do not move up to fill the gaps.
        EXPECT_EQ(stamp_table_game(&s), (k == 1 || k == 4 || k == 6) ? 0 : k) << k;
    }
}

TEST(load_main_index, game_count_zero) {
    DatabasePlan plan;
    TempTree tree;
    ASSERT_EQ(write_database(plan, tree.root()), "");
    // Nothing but the header and the main index may be read.
    tree.remove("verify.ovl");
    tree.remove("files0.ovl");
    PurgixEnv env(tree.root().c_str());
    set_data_paths(nullptr);
    read_header();
    load_main_index();
    EXPECT_EQ(database_header.game_count, 0);
    EXPECT_EQ(stamp_table_used(stamp_table), 0u);
    Stamp s = make_stamp("00 00 00 00 00 00");
    EXPECT_EQ(stamp_table_game(&s), 0);
    std::uint8_t k[6] = {1, 2, 3, 4, 5, 6};
    std::uint16_t d = 1;
    // No games still leave the 5 spare places. The first byte changes each time, so these are five
    // different keys, and the sixth key below finds the table full.
    for (int i = 0; i < 5; i++) {
        k[0] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(stamp_table_insert(stamp_table, k, &d), TableOk) << "capacity 5";
    }
    EXPECT_EQ(stamp_table_insert(stamp_table, "zzzzzz", &d), TableFull);
}

TEST(read_verify_record, reads_at_its_offset) {
    TempTree tree;
    // 700 bytes: ten whole records and a partial one; record 10 is bytes 603 to 669.
    std::vector<std::uint8_t> plain(700, 0x99);
    for (int n = 1; n <= 10; n++) {
        // Records are 67 bytes and count from 1. The 0x99 fill stays in the fields not set here,
        // which is why the length reads back as 0x99999999 and the overlay number as 0x99.
        std::uint8_t *rec = &plain[(n - 1) * 67];
        std::memset(rec + 14, 0, 21);
        std::snprintf(reinterpret_cast<char *>(rec + 14), 21, "record %d", n);
        rec[34] = 0;
        rec[35 + 12] = 0;
        // Each record ends in the mark, at bytes 65 and 66; a record without it would end the
        // program instead of being returned.
        put16(rec + 65, OVL_VERIFY_MARK);
    }
    std::vector<std::uint8_t> stored = plain;
    scramble_bytes(stored.data(), stored.size());
    tree.put_bytes("verify.ovl", stored);
    PurgixEnv env(tree.root().c_str());
    set_data_paths(nullptr);
    VerifyRecord r;
    read_verify_record(10, &r);
    EXPECT_STREQ(r.description, "record 10");
    EXPECT_EQ(r.File_length, 0x99999999u);
    EXPECT_EQ(r.next_game, 0x9999);
    EXPECT_EQ(r.files.overlay_number, 0x99);
    read_verify_record(1, &r);
    EXPECT_STREQ(r.description, "record 1");
    EXPECT_EQ(std::strlen(r.exe_name), 12u) << "a name without its NUL is cut at 12";

    // 700 / 67 is 10 with 30 bytes over, and the partial record does not count, so 11 is the first
    // number out of range. The refusal exits, hence the child.
    ChildResult c = run_in_child([] {
        VerifyRecord rec;
        read_verify_record(11, &rec);
    });
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_EQ(c.err, "\nmax game number is 10");
    EXPECT_EQ(c.out, "");
}

TEST(read_file_names, reads_its_slice_and_bounds_names) {
    TempTree tree;
    // The filler is a printable letter, so a read from a wrong offset would show up as a name made
    // of q's.
    std::vector<std::uint8_t> plain(1100, 'q');
    const char *names[] = {"one.dat", "two.dat", "three.dat"};
    for (int i = 0; i < 3; i++) {
        std::memset(&plain[1000 + i * 13], 0, 13);
        std::memcpy(&plain[1000 + i * 13], names[i], std::strlen(names[i]));
    }
    // The Z sits in the slot's thirteenth byte and the next line fills only the twelve before it.
    // The reader has to end the name there, so the Z must not appear in the result.
    plain[1000 + 13 + 12] = 'Z'; // a slot whose NUL is missing
    std::memset(&plain[1000 + 13], 'w', 12);
    std::vector<std::uint8_t> stored = plain;
    scramble_bytes(stored.data(), stored.size());
    tree.put_bytes("files4.ovl", stored);
    PurgixEnv env(tree.root().c_str());
    set_data_paths(nullptr);
    // Three names, overlay 4, starting at byte 1000: the slice is 3 * 13 = 39 bytes, up to 1039 of
    // the 1100. The buffer has no byte to spare, so each name's NUL must fall within its own slot.
    FileListRef ref{3, 4, 1000};
    char buf[3 * 13];
    read_file_names(&ref, buf);
    EXPECT_STREQ(buf, "one.dat");
    EXPECT_STREQ(buf + 13, "wwwwwwwwwwww");
    EXPECT_STREQ(buf + 26, "three.dat");
}

int opens = 0;
// Goes straight to the system call and counts on the way, whichever file is opened; the caller
// sets the count to 0 just before the reads it measures.
int counting_openat(int dirfd, const char *name, int flags, mode_t mode) {
    opens++;
    return ::openat(dirfd, name, flags, mode);
}

// The verify file and an overlay are opened at their first read and held:
// later reads open nothing, close_data_files gives the descriptors back, and
// a new database is never read through a file held from the old one.
TEST(close_data_files, held_files_open_once_and_follow_new_paths) {
    DatabasePlan first, second;
    first.games.push_back(make_game("First", "first.exe", 1000, "11 11 11 11 11 11",
                                    "AA AA AA AA AA AA", {"one.dat"}));
    second.games.push_back(make_game("Second", "second.exe", 2000, "22 22 22 22 22 22",
                                     "BB BB BB BB BB BB", {"two.dat"}));
    close_data_files(); // what an earlier test held
    // Counted after earlier files are closed, so later differences are files that this test's
    // reads opened.
    int before = open_descriptors();
    VerifyRecord r;
    char names[13];
    {
        DbFixture db(first);
        // Put in after the fixture has loaded the header and index, so their opens are not
        // counted.
        host.openat = counting_openat;
        opens = 0;
        for (int i = 0; i < 3; i++) {
            read_verify_record(1, &r);
            read_file_names(&r.files, names);
        }
        platform_reset_calls();
        // Three rounds make six reads but two opens, one for the verify file and one for the
        // overlay.
        EXPECT_EQ(opens, 2);
        EXPECT_STREQ(names, "one.dat");
        EXPECT_EQ(open_descriptors(), before + 2);
    }
    DbFixture db(second);
    EXPECT_EQ(open_descriptors(), before) << "new data paths give the old files up";
    read_verify_record(1, &r);
    read_file_names(&r.files, names);
    EXPECT_STREQ(r.description, "Second");
    EXPECT_STREQ(names, "two.dat");
    close_data_files();
    EXPECT_EQ(open_descriptors(), before);
}

namespace {
bool giver_called = false;
// Answers that it had nothing to give, so a true result from give_back_descriptors must come from
// the held files.
bool test_giver() {
    giver_called = true;
    return false;
}
} // namespace

// Few descriptors to spare: the held files stay within their share (the one
// held longest goes first), all of them go back on request, and each is
// opened again at its next read. The search's own giver is asked too.
TEST(set_held_data_files, holds_no_more_than_its_share_and_gives_them_back) {
    DatabasePlan plan;
    for (int g = 0; g < 3; g++) {
        std::string exe = "g" + std::to_string(g) + ".exe";
        // The first byte tells the three games' main stamps apart. Each list takes 5000 * 13 =
        // 65,000 bytes, which puts every game in a separate overlay, as the check on
        // overlay_number confirms.
        std::string main = "0" + std::to_string(g + 1) + " 11 11 11 11 11";
        GamePlan game = make_game(("Game " + std::to_string(g)).c_str(), exe.c_str(), 1000,
                                  main.c_str(), "AA AA AA AA AA AA");
        // A list that fills a files overlay of its own.
        for (int n = 0; n < 5000; n++) game.files.push_back("n" + std::to_string(n) + ".d");
        plan.games.push_back(game);
    }
    DbFixture db(plan);
    int before = open_descriptors();
    VerifyRecord r;
    std::vector<char> names(5000 * 13);
    // A share of 1 makes the verify file and the overlays take turns, 2 leaves room for one of
    // each, and 31 is more than this database can use.
    for (int most : {1, 2, 31}) {
        SCOPED_TRACE(most);
        set_held_data_files(most);
        int peak = 0;
        // The second round reads again what a small share has forced out, so reopening is tried as
        // well.
        for (int round = 0; round < 2; round++) {
            for (std::uint32_t game = 1; game <= 3; game++) {
                read_verify_record(game, &r);
                // Counted after each single read, as the highest number may be reached by the
                // record or by the names.
                int held = open_descriptors() - before;
                if (held > peak) peak = held;
                read_file_names(&r.files, names.data());
                held = open_descriptors() - before;
                if (held > peak) peak = held;
                EXPECT_EQ(r.files.overlay_number, game - 1);
                // The second slot, at byte 13, holds the second name; the overlays all carry the
                // same names, so overlay_number above tells which one was used.
                EXPECT_EQ(std::string(names.data() + 13), "n1.d");
            }
        }
        EXPECT_EQ(peak, most < 4 ? most : 4); // the verify file and three overlays at most
        giver_called = false;
        set_descriptor_giver(test_giver);
        EXPECT_TRUE(give_back_descriptors());
        EXPECT_TRUE(giver_called);
        EXPECT_EQ(open_descriptors(), before);
        // The held files are gone and test_giver still answers false, so there is no descriptor
        // left to report.
        EXPECT_FALSE(give_back_descriptors()) << "nothing left to give";
        set_descriptor_giver(nullptr);
    }
    // The share and the held files outlive this test, so a wide share and no open file are left
    // for the next one.
    set_held_data_files(31);
    close_data_files();
}

// Stored bytes of one database file, decoded, changed and stored again.
void patch(const DbFixture &db, const std::string &name,
           const std::function<void(std::vector<std::uint8_t> &)> &change) {
    TempTree dummy;
    std::string path = db.path(name);
    FILE *f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> bytes;
    if (f) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    // Scrambling is its own inverse, so the same call decodes here and encodes below: 0x10 becomes
    // 0xEF - 0x4D = 0xA2, and 0xA2 becomes 0x5D - 0x4D = 0x10.
    scramble_bytes(bytes.data(), bytes.size());
    // The change may resize the bytes, so the size is asked again afterwards; opening with "wb"
    // empties the file first, and a shortened one really ends sooner.
    change(bytes);
    scramble_bytes(bytes.data(), bytes.size());
    f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

off_t big_size = 0;
// Reports regular files as big_size bytes long while their contents stay as they are, so a check
// against the size passes and the read then comes up short.
int fstat_grows(int fd, struct stat *st) {
    int r = ::fstat(fd, st);
    if (r == 0 && S_ISREG(st->st_mode)) st->st_size = big_size;
    return r;
}

// A search reads one build. The verify file is held when the database is
// replaced (whole, or file by file in a directory it shares) or a build
// starts: the list read next is of another build, so the search ends. Files
// given back for want of descriptors and opened again are of the same one.
TEST(held_files, a_database_replaced_during_a_search_ends_it) {
    DatabasePlan other = numbered(3);
    // Game 1 gets other names than in the database it replaces, so names mixed from two builds
    // could not pass for the right ones.
    other.games[0].files = {"other.dat", "more.dat"};
    struct Case {
        const char *name;
        std::function<void(const DbFixture &)> change;
        bool ends;
        bool before_first_record = false; // after the index was read, before any record
    };
    const Case cases[] = {
        {"rebuilt whole",
         [&](const DbFixture &db) { std::printf("%s", write_database(other, db.dir()).c_str()); },
         true},
        {"rebuilt file by file",
         [&](const DbFixture &db) {
             // A file that is not the database's own makes this a shared directory, where the
             // build replaces its files one by one and not the directory whole.
             std::ofstream(db.path("notes.txt")) << "mine\n";
             // Prints the writer's error, if there is one, into the child's output, which is
             // expected to be empty; a rebuild that failed would therefore be noticed.
             std::printf("%s", write_database(other, db.dir()).c_str());
         },
         true},
        {"a build under way",
         [](const DbFixture &db) { std::ofstream(db.path(DATABASE_BUILD_MARK)).flush(); }, true},
        {"descriptors given back", [](const DbFixture &) { give_back_descriptors(); }, false},
        {"rebuilt after the index was read",
         [&](const DbFixture &db) { std::printf("%s", write_database(other, db.dir()).c_str()); },
         true, true},
        {"rebuilt after the index was read, descriptors given back between",
         [&](const DbFixture &db) {
             // Giving everything back first means the next read opens its file anew, so the change
             // has to be noticed without a descriptor held from the old build.
             give_back_descriptors();
             std::printf("%s", write_database(other, db.dir()).c_str());
         },
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded in this process, so the child starts with the header and index of the old build
        // in memory and makes the change while it is using them.
        DbFixture db(numbered(5));
        ChildResult r = run_in_child([&] {
            VerifyRecord rec;
            if (c.before_first_record) c.change(db);
            read_verify_record(1, &rec);
            // Here the record has been read and the verify file is held; the change falls between
            // the record and the list it points to.
            if (!c.before_first_record) c.change(db);
            char names[13];
            read_file_names(&rec.files, names);
            std::printf("%s", names);
        });
        platform_reset_calls();
        if (!c.ends) {
            // Files opened again belong to the same build, so the search goes on and prints game
            // 1's one name.
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "f1.dat");
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "\aFatal error: game database changed\npurgix: looked for the game "
                         "database in " +
                             db.dir() +
                             " (named by the PURGIX variable); choose another with --database "
                             "DIR or PURGIX=DIR; it was rebuilt during the search: search again\n");
        EXPECT_EQ(r.out, "");
    }
}

// A session's next search reads a database rebuilt since the last one whole:
// its header and index too, not only its records.
TEST(refresh_database, a_database_rebuilt_between_searches_is_read_again) {
    // Stamps 101 to 107 share none with the first database's 1 to 5, so finding one proves that
    // the index was read again.
    DatabasePlan other = numbered(7, [](int k) { return 100 + k; });
    DbFixture db(numbered(5));
    ChildResult r = run_in_child([&] {
        refresh_database(); // unchanged: nothing is read again
        std::printf("%u ", static_cast<unsigned>(database_header.game_count));
        write_database(other, db.dir());
        refresh_database();
        // Game 7 is at index 6 and did not exist before the rebuild.
        Stamp added = other.games[6].main_stamp;
        std::printf("%u %u", static_cast<unsigned>(database_header.game_count),
                    static_cast<unsigned>(stamp_table_game(&added)));
        // Gone since: kept as it was read, for the first record's open to tell.
        unlink(db.path("purgix.cfg").c_str());
        refresh_database();
        std::printf(" %u", static_cast<unsigned>(database_header.game_count));
    });
    platform_reset_calls();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // In order: 5 games before the rebuild, 7 after it, the added stamp found as game 7, and still
    // 7 once the header file is gone.
    EXPECT_EQ(r.out, "5 7 7 7");
}

TEST(database_failures, each_message_and_exit_code_1) {
    struct Case {
        const char *name;
        std::function<void(const DbFixture &)> damage;
        std::function<void()> action;
        const char *message;
        bool where = false; // a second line tells where the database was looked for
    };
    auto header = [] { read_header(); };
    auto index = [] {
        read_header();
        load_main_index();
    };
    auto verify = [](std::uint32_t n) {
        // Captures n by value, because the returned function runs long after this call's parameter
        // is gone; the names helper below does the same.
        return [n] {
            VerifyRecord r;
            read_verify_record(n, &r);
        };
    };
    auto names = [](std::uint32_t n) {
        return [n] {
            VerifyRecord r;
            read_verify_record(n, &r);
            // The extra byte keeps the buffer from being empty when a game lists no files.
            std::vector<char> buf(r.files.file_count * 13u + 1);
            read_file_names(&r.files, buf.data());
        };
    };
    auto remove = [](const char *name) {
        return [name](const DbFixture &db) { unlink(db.path(name).c_str()); };
    };
    // Each row damages one thing and names the step that must notice it. Offsets into the verify
    // file below 67 are in game 1's record: 56 is the number of files, 58 the overlay number and
    // 59 the list's offset. A count of 2000 asks for 26,000 bytes where five names take 65.
    const Case cases[] = {
        {"no header", remove("purgix.cfg"), header, "can't open config file", true},
        {"short header",
         [](const DbFixture &db) { patch(db, "purgix.cfg", [](auto &b) { b.resize(11); }); },
         header, "config file read error"},
        {"header marker",
         [](const DbFixture &db) { patch(db, "purgix.cfg", [](auto &b) { b[10] ^= 1; }); }, header,
         "Ovl_verify bad"},
        {"no main index", remove("main.ovl"), index, "can't open main data file", true},
        {"short main index",
         [](const DbFixture &db) {
             patch(db, "main.ovl", [](auto &b) { b.resize(b.size() - 1); });
         },
         index, "main file read error"},
        {"third entry holds 4",
         [](const DbFixture &db) {
             // Index entries are 8 bytes with the game number at byte 6, so this is the third
             // entry's number, which has to equal its position, 3.
             patch(db, "main.ovl", [](auto &b) { put16(&b[2 * 8 + 6], 4); });
         },
         index, "error data in main file"},
        {"no verify file", remove("verify.ovl"), verify(1), "can't open verify file"},
        {"verify marker",
         [](const DbFixture &db) { patch(db, "verify.ovl", [](auto &b) { b[67 + 66] = 0; }); },
         verify(2), "Ovl_verify bad in verify file"},
        {"verify file shrinks",
         [](const DbFixture &) {
             // At 1 MiB the file seems to hold over 15,000 records, so game 100 passes the range
             // check; its record would start at 99 * 67 = 6633, far past the 335 bytes that five
             // records take.
             big_size = 1 << 20;
             host.fstat = fstat_grows;
         },
         verify(100), "verify file read error"},
        {"no files overlay", remove("files0.ovl"), names(1), "can't open files overlay data file"},
        {"overlay number 30",
         [](const DbFixture &db) { patch(db, "verify.ovl", [](auto &b) { b[58] = 30; }); },
         names(1), "can't open files overlay data file"},
        {"overlay number 255",
         [](const DbFixture &db) { patch(db, "verify.ovl", [](auto &b) { b[58] = 255; }); },
         names(1), "can't open files overlay data file"},
        {"list past the end",
         [](const DbFixture &db) {
             patch(db, "verify.ovl", [](auto &b) { put32(&b[59], 0xFFFFFF00u); });
         },
         names(1), "can't get files overlay data"},
        {"list longer than the overlay",
         [](const DbFixture &db) { patch(db, "verify.ovl", [](auto &b) { put16(&b[56], 2000); }); },
         names(1), "can't get files overlay data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DbFixture db(numbered(5));
        // Done after the fixture has loaded the undamaged files, so the damage is met by the
        // action in the child and not by the fixture.
        c.damage(db);
        ChildResult r = run_in_child(c.action);
        // Comes after the child has run, because the child inherits the changed call table; the
        // next case must start with the real calls.
        platform_reset_calls();
        EXPECT_EQ(r.exit_code, 1);
        // Expected only where the header or the main index cannot be opened, the failures that
        // suggest a wrong directory; the other rows end after the first line.
        std::string where = "purgix: looked for the game database in " + db.dir() +
                            " (named by the PURGIX variable); choose another with --database "
                            "DIR or PURGIX=DIR\n";
        EXPECT_EQ(r.err,
                  std::string("\aFatal error: ") + c.message + "\n" + (c.where ? where : ""));
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
