// Identification of one executable: where it is sampled, how a record
// confirms it, chains of games sharing a main stamp, and files that cannot
// or must not be read.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbfiles.h"
#include "database/scramble.h"
#include "host/platform.h"
#include "search/identify.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"

namespace {
// MAIN is the stamp a game is looked up by and VERIFY the one its record confirms. OTHER stands in
// wherever a stamp must differ from these, as a main stamp in no table or as another game's verify
// stamp.
const char *const MAIN = "11 22 33 44 55 66";
const char *const VERIFY = "A1 B2 C3 D4 E5 F6";
const char *const OTHER = "0F 0E 0D 0C 0B 0A";

// Six bytes to lay at a fixed place in a file. Nothing checks the range, so offset plus STAMP_SIZE
// must not pass the length given to exe_bytes.
struct Placed {
    std::uint32_t offset;
    Stamp bytes;
};

// `length` bytes of non-zero filler with the given six-byte pieces laid in.
std::vector<std::uint8_t> exe_bytes(std::uint32_t length, std::vector<Placed> pieces) {
    std::vector<std::uint8_t> bytes(length);
    // The filler runs from 'A' (65) to 'W' (87) and is never zero, so a sample is blank only where
    // a case lays BLANK there.
    for (std::uint32_t i = 0; i < length; i++) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
    // Pieces are laid in the order given, so where two overlap the later one wins.
    for (const Placed &p : pieces) std::memcpy(&bytes[p.offset], p.bytes.b, STAMP_SIZE);
    return bytes;
}

// Six zero bytes. Laid over the filler, they make the first place sampled blank, so the stamp has
// to be taken from the next one.
const Stamp BLANK{};

// Rewrites game `game`'s next_game link in the planted verify.ovl.
void set_next_game(DbFixture &db, std::uint32_t game, std::uint16_t next) {
    // Game numbers start at 1, so `game` must not be 0: the record of game 1 lies at byte 0 of the
    // file, that of game 2 at VERIFY_RECORD_SIZE.
    std::string path = db.path("verify.ovl");
    std::vector<std::uint8_t> bytes;
    {
        // The inner block closes the reader before the same file is opened again for writing.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The file must reach to the end of this game's record, or the decoding below would run past
    // the buffer. A failure here returns from this helper only, and the calling test goes on.
    ASSERT_GE(bytes.size(), game * VERIFY_RECORD_SIZE);
    std::uint8_t *at = bytes.data() + (game - 1) * VERIFY_RECORD_SIZE;
    // Records are stored scrambled. The same call undoes it here and applies it again after
    // encoding, so both calls must stay paired around the change.
    scramble_bytes(at, VERIFY_RECORD_SIZE);
    VerifyRecord record{};
    decode_verify_record(at, &record);
    record.next_game = next;
    encode_verify_record(&record, at);
    scramble_bytes(at, VERIFY_RECORD_SIZE);
    // The whole file is written back, not just the one record. The stream is flushed and closed on
    // return, before the caller identifies anything.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

// A database of a single game whose main stamp is MAIN, so that only the length and the verify
// stamp vary between tests.
DatabasePlan one_game(std::uint32_t length, const char *verify = VERIFY) {
    DatabasePlan plan;
    plan.games.push_back(make_game("Ember Quest", "EMBER.EXE", length, MAIN, verify));
    return plan;
}

class identify_test : public ::testing::Test {
  protected:
    void SetUp() override { search_reset(); }
    // Tests that put their own function in the host table do not take it out again. This does it
    // for them, also when an assertion ends the test early.
    void TearDown() override { platform_reset_calls(); }

    // Identifies `name` in the tree's top directory; what it printed goes to *out.
    int identify(const std::string &name, VerifyRecord *record, std::string *out = nullptr) {
        OwnedEntry entry(name);
        DirFd dir(tree.root());
        StdoutCapture capture;
        int result = identify_game(dir.fd(), &entry.entry, record);
        // The capture ends before the caller's checks run, so that their own messages are not
        // swallowed. *out is replaced on each call, never added to, so one string can serve
        // several calls.
        std::string text = capture.finish();
        if (out) *out = text;
        return result;
    }
    TempTree tree;
};
} // namespace

TEST_F(identify_test, stamps_are_taken_where_the_sampling_rule_reads) {
    struct Case {
        const char *what;
        std::uint32_t length;
        std::vector<Placed> pieces;
        int result;
    };
    // Taken from the table: a blank sample moves the place on, 0x300 to 0x500 and 0x800 to 0xA00
    // in a long file, 768 to 819 in one of 1000 bytes. With the main stamp laid at 0x301, the
    // sample at 0x300 is the filler 'J' and then 11 22 33 44 55, which no game has. With the
    // verify stamp at 0x801 the game is found, but its record does not confirm.
    const Case cases[] = {
        {"a long file: 0x300 and 0x800",
         0x1000,
         {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}},
         IdMatch},
        {"500 bytes: 491 and 428",
         500,
         {{491, make_stamp(MAIN)}, {428, make_stamp(VERIFY)}},
         IdMatch},
        {"blank at 0x300: 0x500",
         0x1000,
         {{0x300, BLANK}, {0x500, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}},
         IdMatch},
        {"blank at 0x800: 0xA00",
         0x1000,
         {{0x300, make_stamp(MAIN)}, {0x800, BLANK}, {0xA00, make_stamp(VERIFY)}},
         IdMatch},
        {"1000 bytes blank at 768: 819",
         1000,
         {{768, BLANK}, {819, make_stamp(MAIN)}, {838, make_stamp(VERIFY)}},
         IdMatch},
        {"main stamp one byte off",
         0x1000,
         {{0x301, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}},
         IdUnknown},
        {"verify stamp one byte off",
         0x1000,
         {{0x300, make_stamp(MAIN)}, {0x801, make_stamp(VERIFY)}},
         IdStampDiffers},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The record is given the very length of the file, so the length agrees in each case and
        // the stamps alone decide.
        DbFixture db(one_game(c.length));
        tree.put_bytes("Ember.Exe", exe_bytes(c.length, c.pieces));
        VerifyRecord record{};
        std::string out;
        EXPECT_EQ(identify("Ember.Exe", &record, &out), c.result);
        EXPECT_EQ(out, "");
        if (c.result == IdMatch) {
            EXPECT_STREQ(record.description, "Ember Quest");
        }
    }
}

TEST_F(identify_test, length_within_ten_bytes_of_the_record) {
    const std::uint32_t recorded = 40000;
    DbFixture db(one_game(recorded));
    // Ten bytes either way still count: 39990 and 40010 match, 39989 and 40011 do not. Every
    // length here is well past 0x800, so the stamps are sampled at the same places throughout.
    for (int diff : {-11, -10, -1, 0, 1, 10, 11, 5000, -5000}) {
        SCOPED_TRACE(diff);
        // The sum is done in signed arithmetic so that a negative diff subtracts before the result
        // becomes unsigned again.
        std::uint32_t length = static_cast<std::uint32_t>(static_cast<int>(recorded) + diff);
        tree.put_bytes("ember.exe",
                       exe_bytes(length, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
        VerifyRecord record{};
        EXPECT_EQ(identify("ember.exe", &record),
                  diff >= -10 && diff <= 10 ? IdMatch : IdLengthDiffers);
    }
}

TEST_F(identify_test, length_mismatch_outranks_stamp_mismatch) {
    DbFixture db(one_game(40000));
    struct Case {
        const char *verify;
        std::uint32_t length;
        int result;
    };
    // The third case is the one that settles the order: at 40011 bytes with OTHER both length and
    // stamp are wrong, and the length is what gets reported.
    for (const Case c :
         {Case{VERIFY, 40000, IdMatch}, Case{OTHER, 40000, IdStampDiffers},
          Case{OTHER, 40011, IdLengthDiffers}, Case{VERIFY, 39989, IdLengthDiffers}}) {
        SCOPED_TRACE(std::string(c.verify) + " " + std::to_string(c.length));
        tree.put_bytes("ember.exe", exe_bytes(c.length, {{0x300, make_stamp(MAIN)},
                                                         {0x800, make_stamp(c.verify)}}));
        VerifyRecord record{};
        EXPECT_EQ(identify("ember.exe", &record), c.result);
    }
}

TEST_F(identify_test, a_file_beyond_four_gigabytes_is_not_taken_for_a_short_one) {
    const std::uint32_t recorded = 40000;
    DbFixture db(one_game(recorded));
    tree.put_bytes("big.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // Sparse: 4 GiB more than the record, equal to it in the low 32 bits.
    ASSERT_EQ(truncate(tree.path("big.exe").c_str(), (1LL << 32) + recorded), 0);
    VerifyRecord record{};
    EXPECT_EQ(identify("big.exe", &record), IdLengthDiffers);
    // Now the file is longer than the record by exactly 2^31, one more than a signed 32-bit
    // difference can hold. Such a difference would turn negative and could pass for a small one.
    ASSERT_EQ(truncate(tree.path("big.exe").c_str(), (1LL << 31) + recorded), 0);
    EXPECT_EQ(identify("big.exe", &record), IdLengthDiffers);
}

TEST_F(identify_test, chained_games_are_tried_until_one_confirms) {
    DatabasePlan plan;
    plan.games.push_back(make_game("Cobalt Ferret", "FERRET.EXE", 10000, MAIN, VERIFY));
    plan.games.push_back(make_game("Cobalt Ferret II", "FERRET2.EXE", 20000, MAIN, OTHER));
    // The table names game 2, whose record links on to game 1.
    ASSERT_EQ(game_links(plan), (std::vector<std::uint16_t>{0, 1}));
    DbFixture db(plan);
    struct Case {
        const char *what;
        const char *verify;
        std::uint32_t length;
        int result;
        const char *game;
    };
    // Game 2 (20000 bytes, OTHER) is tried first, then game 1 (10000 bytes, VERIFY). In the third
    // case game 2 fails on length, but game 1 has the right length and the wrong stamp, so the
    // stamp is reported. In the fourth it is the other way round. Length outranks stamp within one
    // record, not across the chain.
    const Case cases[] = {
        {"first in the chain", OTHER, 20000, IdMatch, "Cobalt Ferret II"},
        {"second in the chain", VERIFY, 10000, IdMatch, "Cobalt Ferret"},
        // Nothing confirms: the last record tried gives the result.
        {"last differs in stamp", OTHER, 10000, IdStampDiffers, nullptr},
        {"last differs in length", VERIFY, 20000, IdLengthDiffers, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree.put_bytes("ferret.exe", exe_bytes(c.length, {{0x300, make_stamp(MAIN)},
                                                          {0x800, make_stamp(c.verify)}}));
        VerifyRecord record{};
        EXPECT_EQ(identify("ferret.exe", &record), c.result);
        // The record is looked at only after a match; what it holds after a failed chain is not
        // part of this test.
        if (c.game) {
            EXPECT_STREQ(record.description, c.game);
        }
    }
}

TEST_F(identify_test, a_chain_that_loops_is_cut) {
    DatabasePlan plan;
    plan.games.push_back(make_game("Loop One", "ONE.EXE", 10000, MAIN, VERIFY));
    plan.games.push_back(make_game("Loop Two", "TWO.EXE", 20000, MAIN, OTHER));
    DbFixture db(plan);
    // Damage the links: game 1 leads back to game 2.
    set_next_game(db, 1, 2);
    VerifyRecord record{};
    tree.put_bytes("loop.exe",
                   exe_bytes(30000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // 30000 bytes fit neither 10000 nor 20000, so both records fail on length and the result is
    // the same wherever the loop is cut. Without a cut this call would not return.
    EXPECT_EQ(identify("loop.exe", &record), IdLengthDiffers);
    // A file the second record confirms is still found.
    tree.put_bytes("loop.exe",
                   exe_bytes(10000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // Game 2 fails on length and game 1 confirms, so the search stops before it follows the link
    // back. The file is called loop.exe and the game ONE.EXE: the name plays no part in the match.
    EXPECT_EQ(identify("loop.exe", &record), IdMatch);
    EXPECT_STREQ(record.description, "Loop One");
}

TEST_F(identify_test, a_last_link_past_the_end_gets_the_max_game_number_exit) {
    DbFixture db(one_game(10000));
    // The database holds one game, so 7 names no record. The file is 20000 bytes against a
    // recorded 10000, which makes game 1 fail and its link be followed.
    set_next_game(db, 1, 7);
    tree.put_bytes("ember.exe",
                   exe_bytes(20000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // This path ends the process, so it needs a child. The child calls identify_game directly,
    // without the fixture's capture, so that anything printed shows up in the result's `out`.
    ChildResult r = run_in_child([&] {
        VerifyRecord record{};
        OwnedEntry entry("ember.exe");
        DirFd dir(tree.root());
        identify_game(dir.fd(), &entry.entry, &record);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "\nmax game number is 1");
    EXPECT_EQ(r.out, "");
}

TEST_F(identify_test, without_a_database_nothing_is_known) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("ember.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // The file would match with the table in place. The check below does not end the test when it
    // fails, so the table is put back either way.
    StampTable *saved = stamp_table;
    stamp_table = nullptr;
    VerifyRecord record{};
    EXPECT_EQ(identify("ember.exe", &record), IdUnknown);
    stamp_table = saved;
}

TEST_F(identify_test, too_short_or_blank_files_are_not_known) {
    // The recorded length is 4, so the 4-byte file cannot be turned down for its length.
    DbFixture db(one_game(4));
    // 0, 4 and 5 bytes are too short to hold a six-byte stamp. 0x2000 bytes reach past every
    // sampling place, but are blank at all of them.
    for (std::uint32_t length : {0u, 4u, 5u, 0x2000u}) {
        SCOPED_TRACE(length);
        tree.put_bytes("tiny.exe", std::vector<std::uint8_t>(length, 0));
        VerifyRecord record{};
        std::string out;
        EXPECT_EQ(identify("tiny.exe", &record, &out), IdUnknown);
        EXPECT_EQ(out, "");
    }
}

TEST_F(identify_test, only_a_file_that_exists_but_will_not_open_is_reported) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("locked.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    OpenRecorder opens;
    // The open is made to fail through the host table, so the test works for root too, whom file
    // modes do not stop.
    opens.fail("locked.exe", EACCES, false);
    VerifyRecord record{};
    std::string out;
    EXPECT_EQ(identify("locked.exe", &record, &out), IdCannotOpen);
    EXPECT_EQ(out, "\aCan't open file !\n");
    // Gone before it was opened: passed over without a word.
    EXPECT_EQ(identify("gone.exe", &record, &out), IdCannotOpen);
    EXPECT_EQ(out, "");
}

TEST_F(identify_test, an_unreadable_file_is_reported_as_a_user) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file; the seam test covers it";
    DbFixture db(one_game(0x1000));
    tree.put_bytes("locked.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // Here the refusal comes from the system itself, through a file with no permissions at all.
    chmod(tree.path("locked.exe").c_str(), 0);
    VerifyRecord record{};
    std::string out;
    EXPECT_EQ(identify("locked.exe", &record, &out), IdCannotOpen);
    EXPECT_EQ(out, "\aCan't open file !\n");
}

TEST_F(identify_test, links_fifos_and_directories_are_never_sampled) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("real.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // The link leads to a file that would match, so following it would show up as IdMatch instead
    // of IdCannotOpen.
    tree.put_symlink("link.exe", "real.exe");
    tree.put_fifo("pipe.exe");
    tree.put_dir("dir.exe");
    // Reads that gave bytes.
    static int bytes_read;
    // The function captures nothing, as a plain function pointer must, so its count is static. The
    // inner pread is the system's own, not the table's entry, so it does not call itself.
    host.pread = [](int fd, void *buf, size_t n, off_t at) {
        ssize_t got = pread(fd, buf, n, at);
        if (got > 0) bytes_read++;
        return got;
    };
    for (const char *name : {"link.exe", "pipe.exe", "dir.exe"}) {
        SCOPED_TRACE(name);
        // The count is shared by all three names and has to start from zero for each.
        bytes_read = 0;
        VerifyRecord record{};
        std::string out;
        EXPECT_EQ(identify(name, &record, &out), IdCannotOpen);
        EXPECT_EQ(out, "");
        EXPECT_EQ(bytes_read, 0);
    }
}

TEST_F(identify_test, the_executable_is_closed_on_every_path) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("known.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    tree.put_bytes("other.exe", exe_bytes(0x1000, {}));
    tree.put_fifo("pipe.exe");
    // Counted once the database is planted, so that only descriptors left open by the four
    // identifications below can make a difference. They cover a match, an unknown stamp, a fifo
    // and a missing file.
    int before = open_descriptors();
    VerifyRecord record{};
    for (const char *name : {"known.exe", "other.exe", "pipe.exe", "missing.exe"})
        identify(name, &record);
    close_data_files(); // the verify file is held until the search ends
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(identify_test, an_unknown_executable_costs_one_open_one_read_and_a_close) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("other.exe", exe_bytes(0x1000, {{0x300, make_stamp(OTHER)}}));
    tree.put_bytes("ember.exe",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    // The directory is opened once, outside the counted part, so its own open does not add to the
    // single openat expected below.
    DirFd dir(tree.root());
    struct Case {
        const char *name;
        int result;
        int preads, fstats;
    };
    // A known stamp needs the file's type and length, and the verify stamp.
    for (const Case c : {Case{"other.exe", IdUnknown, 1, 0}, Case{"ember.exe", IdMatch, 2, 1}}) {
        SCOPED_TRACE(c.name);
        OwnedEntry entry(c.name);
        VerifyRecord record{};
        // A new counter for each case, made last before the call, so that it sees the calls of one
        // identification only.
        HostCounter counter;
        EXPECT_EQ(identify_game(dir.fd(), &entry.entry, &record), c.result);
        EXPECT_EQ(counter.counts().pread, c.preads);
        if (c.result == IdUnknown) {
            // An unknown main stamp ends the work after the first read: the file's type and length
            // are not even asked for. This is the usual cost to guard when the order of steps in
            // identify_game is changed.
            EXPECT_EQ(counter.counts().openat, 1);
            EXPECT_EQ(counter.counts().fstat, 0);
            EXPECT_EQ(counter.counts().close, 1);
        } else {
            // The database's reads ask for lengths too.
            EXPECT_GE(counter.counts().fstat, c.fstats);
        }
    }
}

// A match names the very file its stamps came from, so that what is later
// done to the found game stays bound to it; anything else leaves the
// caller's identity as it was.
TEST_F(identify_test, a_match_gives_the_identity_of_the_file_sampled) {
    DbFixture db(one_game(0x1000));
    tree.put_bytes("EMBER.EXE",
                   exe_bytes(0x1000, {{0x300, make_stamp(MAIN)}, {0x800, make_stamp(VERIFY)}}));
    tree.put_bytes("OTHER.EXE",
                   exe_bytes(0x1000, {{0x300, make_stamp(OTHER)}, {0x800, make_stamp(VERIFY)}}));
    const struct {
        const char *name;
        int result;
    } cases[] = {{"EMBER.EXE", IdMatch}, {"OTHER.EXE", IdUnknown}, {"NONE.EXE", IdCannotOpen}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Values made up to be recognised, so that a write to the identity on a failed
        // identification would be noticed.
        const FileIdentity untouched{1, 2, 3, 4, 5};
        FileIdentity identity = untouched;
        OwnedEntry entry(c.name);
        DirFd dir(tree.root());
        VerifyRecord record{};
        EXPECT_EQ(identify_game(dir.fd(), &entry.entry, &record, &identity), c.result);
        if (c.result != IdMatch) {
            EXPECT_TRUE(same_file(identity, untouched));
            continue;
        }
        struct stat st;
        ASSERT_EQ(stat(tree.path(c.name).c_str(), &st), 0);
        EXPECT_TRUE(same_file(identity, file_identity(&st)));
        EXPECT_EQ(identity.size, 0x1000u);
        // Another file under the name is another identity, even of the same
        // size and bytes.
        tree.put_file("copy.exe", tree.read(c.name));
        // The copy is made while the first file still exists, so the two cannot share an inode
        // number. The rename then puts the copy under the old name, with the same size and bytes.
        ASSERT_EQ(std::rename(tree.path("copy.exe").c_str(), tree.path(c.name).c_str()), 0);
        ASSERT_EQ(stat(tree.path(c.name).c_str(), &st), 0);
        EXPECT_FALSE(same_file(identity, file_identity(&st)));
    }
}
