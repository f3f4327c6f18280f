// Databases written by hand, byte by byte, in the forms other writers use:
// dump then build must leave every executable identified as before, with
// the same game number, description, length and file list, and dumping the
// rebuilt database must give the same manifest again.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "database/chain.h"
#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/scramble.h"
#include "search/identify.h"
#include "tests/support/db_fixture.h"
#include "tools/dbread.h"
#include "tools/manifest.h"

namespace {

// One game as another writer might lay it out.
struct HandGame {
    // Six hex bytes as text, such as "A1 A1 A1 A1 A1 A1"; put_stamp turns them into the raw stamp.
    const char *main;        // main.ovl's stamp
    const char *verify;      // verify stamp
    std::uint32_t length;    // File_length
    // Goes to bytes 14 to 33 of the record. Nothing checks the size, so a longer text would run
    // into the bytes that follow, and the exe name at 35 is copied after it.
    std::string description; // as stored (up to 20 bytes)
    std::string exe;         // as stored (up to 12 bytes)
    // A game's number is its place in HandDb::games counted from 1, so the third game carries 3
    // here or, when it is not indexed, 0.
    std::uint16_t entry;     // main.ovl's game_number: 0 or the game's own
    // 0 ends the chain. The value is written as given, so a test can link past the last game or
    // round in a loop.
    std::uint16_t next;      // next_game
    // Each name takes a slot of 13 bytes, so 12 characters leave room for the closing zero.
    std::vector<std::string> names;
    const char *record_main = nullptr; // the record's copy of the main stamp, when it differs
    std::uint16_t marker = OVL_VERIFY_MARK;
};

struct HandDb {
    std::vector<HandGame> games;
    // Both counts go into the header as they stand and are not worked out from the games, so a
    // test can state counts that the games do not bear out.
    std::uint16_t deleted = 0, duplicates = 0;
};

// Takes the bytes by value because scrambling changes them in place; the caller's buffer stays
// plain.
void put_scrambled(TempTree &tree, const std::string &name, std::vector<std::uint8_t> bytes) {
    scramble_bytes(bytes.data(), bytes.size());
    tree.put_bytes(name, bytes);
}

// Lowest byte first: 3000 is 0x0BB8, so with width 4 it is stored as B8 0B 00 00. Bytes of v above
// the width are dropped, and the vector must already reach to at + width.
void put_le(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; i++) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_stamp(std::vector<std::uint8_t> &b, std::size_t at, const char *hex) {
    Stamp s = make_stamp(hex);
    std::copy(s.b, s.b + 6, b.begin() + static_cast<long>(at));
}

// Lays the files out with nothing of the tool's writer: fields at their
// offsets, little-endian, every byte scrambled.
void write_hand_db(TempTree &tree, const HandDb &db) {
    // The header has a fixed size, while the other three buffers grow game by game and are
    // scrambled only once they are complete.
    std::vector<std::uint8_t> cfg(12, 0), mainbytes, verify, names;
    for (std::size_t i = 0; i < db.games.size(); i++) {
        const HandGame &g = db.games[i];
        std::vector<std::uint8_t> e(8, 0);
        put_stamp(e, 0, g.main);
        put_le(e, 6, g.entry, 2);
        mainbytes.insert(mainbytes.end(), e.begin(), e.end());

        // Starting from zeros pads short texts and closes them: a full description still has the
        // zero at byte 34 behind it, a full exe name the one at 47.
        std::vector<std::uint8_t> r(67, 0);
        put_stamp(r, 0, g.record_main ? g.record_main : g.main);
        put_stamp(r, 8, g.verify);
        std::copy(g.description.begin(), g.description.end(), r.begin() + 14);
        std::copy(g.exe.begin(), g.exe.end(), r.begin() + 35);
        put_le(r, 48, g.length, 4);
        put_le(r, 56, static_cast<std::uint32_t>(g.names.size()), 2);
        r[58] = 0;
        // The offset is taken before this game's slots are appended, so it points at its first
        // name. Three games with one name each get 0, 13 and 26; a game without names gets 0.
        put_le(r, 59, g.names.empty() ? 0 : static_cast<std::uint32_t>(names.size()), 4);
        put_le(r, 63, g.next, 2);
        put_le(r, 65, g.marker, 2);
        verify.insert(verify.end(), r.begin(), r.end());
        for (const std::string &n : g.names) {
            // An empty name still takes a whole slot of zeros and is counted in file_count, so the
            // names after it keep their places.
            std::vector<std::uint8_t> slot(13, 0);
            std::copy(n.begin(), n.end(), slot.begin());
            names.insert(names.end(), slot.begin(), slot.end());
        }
    }
    put_le(cfg, 0, static_cast<std::uint32_t>(db.games.size()), 2);
    // Counts the names of all games together, one for each 13-byte slot, not the games that have
    // lists.
    put_le(cfg, 4, static_cast<std::uint32_t>(names.size() / 13), 2);
    put_le(cfg, 6, db.duplicates, 2);
    put_le(cfg, 8, db.deleted, 2);
    put_le(cfg, 10, OVL_VERIFY_MARK, 2);
    put_scrambled(tree, "purgix.cfg", cfg);
    put_scrambled(tree, "main.ovl", mainbytes);
    put_scrambled(tree, "verify.ovl", verify);
    put_scrambled(tree, "files0.ovl", names);
}

// What identification gives one executable: the game's number and what a
// found game is, or "none".
struct Found {
    // 0 stands for "nothing found", as games are numbered from 1; a Found left as constructed is
    // therefore the answer "none".
    std::uint32_t game = 0;
    std::string description;
    std::uint32_t length = 0;
    std::vector<std::string> names;
    bool operator==(const Found &) const = default;
};

// round_trip compares answers through this text, so everything that must survive a rebuild has to
// appear in it: number, description, length and the names in their order.
std::string text_of(const Found &f) {
    if (f.game == 0) return "none";
    std::string t = "game " + std::to_string(f.game) + " (" + shown(f.description) + ", " +
                    std::to_string(f.length) + ":";
    for (const std::string &n : f.names) t += " " + shown(n);
    return t + ")";
}

struct Probe {
    Stamp main, verify;
    std::uint32_t length;
};

std::string text_of(const Probe &p) {
    return format_stamp(p.main) + " / " + format_stamp(p.verify) + " / " + std::to_string(p.length);
}

// Every stamp either database holds with every record's verify stamp and
// the lengths where the tolerance windows begin and end: between those
// points no answer can change.
std::vector<Probe> probes_of(const std::vector<DatabaseSpec> &plans,
                             const std::vector<std::string> &extra_mains) {
    // Keyed by the stamp's text, so a stamp that both plans hold is probed once. The extra ones
    // let a test ask for a stamp that no plan mentions.
    std::set<std::string> mains(extra_mains.begin(), extra_mains.end());
    std::set<std::pair<std::string, std::uint32_t>> records;
    for (const DatabaseSpec &p : plans)
        for (const GameSpec &g : p.games) {
            mains.insert(format_stamp(g.main_stamp));
            // The length is part of the key: two games with one verify stamp but different lengths
            // each get their own set of probes.
            records.insert({format_stamp(g.verify_stamp), g.length});
        }
    std::vector<Probe> out;
    for (const std::string &m : mains)
        for (const auto &[v, length] : records)
            for (int d : {-11, -10, 0, 10, 11}) {
                // Signed and wider than the length, so that a short game minus 11 goes below zero
                // and is skipped instead of wrapping to a huge length. A game of 3000 gives 2989,
                // 2990, 3000, 3010 and 3011.
                std::int64_t l = std::int64_t{length} + d;
                if (l < 70) continue; // a stand-in must hold both stamps apart
                out.push_back(Probe{make_stamp(m.c_str()), make_stamp(v.c_str()),
                                    static_cast<std::uint32_t>(l)});
            }
    // Every main stamp meets every record, also those of other games, so wrong pairs are asked
    // too. One main stamp and three records give 1 * 3 * 5 = 15 probes.
    return out;
}

struct Counting {
    std::uint32_t last = 0;
};
// The reader handed to chain_resolve. It notes each game as it is read, so after a match `last` is
// the game whose record ended the walk along the chain.
bool counted_read(void *context, std::uint32_t game, VerifyRecord *record) {
    read_verify_record(game, record);
    static_cast<Counting *>(context)->last = game;
    return true;
}

// Loads `dir` as the scanner does at start-up and identifies a stand-in
// executable for every probe, as a search does.
std::vector<Found> identify_all(const std::string &dir, const std::vector<Probe> &probes) {
    // The order matters: the data paths follow from PURGIX, and the header and index are then read
    // from there. All of this is state of the whole process, so only one database can be loaded at
    // a time.
    setenv("PURGIX", dir.c_str(), 1);
    set_data_paths(nullptr);
    read_header();
    load_main_index();
    TempTree exes;
    int dirfd = open(exes.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<Found> out;
    for (std::size_t i = 0; i < probes.size(); i++) {
        const Probe &p = probes[i];
        GameSpec g;
        g.main_stamp = p.main;
        g.verify_stamp = p.verify;
        g.length = p.length;
        std::vector<std::uint8_t> bytes;
        Found f;
        if (!standin_bytes(g, bytes)) {
            // An empty answer keeps `out` in step with `probes`, as round_trip compares the two
            // runs index by index.
            out.push_back(f);
            continue;
        }
        std::string name = "p" + std::to_string(i) + ".exe";
        exes.put_bytes(name, bytes);
        // The entry only points at the text of `name`, which therefore has to outlive the
        // identify_game call.
        FileEntry entry{name.c_str(), name.c_str(), 0x20, 0, 0, 0};
        VerifyRecord record{};
        int result = identify_game(dirfd, &entry, &record);
        // The game's number, from the same chain the scanner followed.
        Counting counting;
        VerifyRecord again{};
        // identify_game fills in the record but does not tell the game's number. The chain is
        // walked a second time to learn it, and both verdicts must agree or the number would
        // belong to another answer.
        int verdict =
            chain_resolve(stamp_table_game(&p.main), &p.verify, p.length, LENGTH_TOLERANCE,
                          chain_limit(database_header.game_count), counted_read, &counting, &again);
        EXPECT_EQ(verdict, result) << text_of(p);
        if (result == IdMatch) {
            f.game = counting.last;
            f.description = record.description;
            f.length = record.File_length;
            // The buffer starts as zeros and is one byte longer than the slots, so the last name
            // is closed even if its slot is full, and it is never empty for a game without files.
            std::vector<char> names(record.files.file_count * 13u + 1);
            if (record.files.file_count) read_file_names(&record.files, names.data());
            for (unsigned k = 0; k < record.files.file_count; k++)
                f.names.push_back(&names[k * 13]);
        }
        out.push_back(f);
        exes.remove(name);
    }
    close(dirfd);
    // The next call loads a database from another directory; files still held open from this one
    // must not answer for it.
    close_data_files();
    unsetenv("PURGIX");
    return out;
}

// The three vectors run in parallel: before[i] and after[i] are the answers to probes[i].
struct RoundTrip {
    std::string manifest;
    std::vector<Found> before, after;
    std::vector<Probe> probes;
};

// dump, build, and the answers of both databases; the rebuilt one must dump
// to the same manifest.
RoundTrip round_trip(TempTree &tree, const std::vector<std::string> &extra_mains = {}) {
    // Uses EXPECT throughout because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one.
    RoundTrip rt;
    DatabaseSpec plan;
    std::string error = read_database(tree.root(), &plan);
    EXPECT_EQ(error, "");
    rt.manifest = format_manifest(plan);
    DatabaseSpec parsed;
    // The rebuilt database comes from the manifest's text alone, not from `plan`, so anything the
    // text fails to carry shows up as a difference below.
    EXPECT_TRUE(parse_manifest(rt.manifest, "dump", &parsed, &error)) << error << rt.manifest;
    TempTree rebuilt;
    EXPECT_EQ(write_database(parsed, rebuilt.root()), "");
    DatabaseSpec again;
    EXPECT_EQ(read_database(rebuilt.root(), &again), "");
    EXPECT_EQ(format_manifest(again), rt.manifest) << "dumping the rebuilt database";
    // Stamps and lengths are taken from both plans, so one that only the rebuilt database holds
    // would be asked for as well.
    rt.probes = probes_of({plan, again}, extra_mains);
    rt.before = identify_all(tree.root(), rt.probes);
    rt.after = identify_all(rebuilt.root(), rt.probes);
    for (std::size_t i = 0; i < rt.probes.size(); i++)
        EXPECT_EQ(text_of(rt.before[i]), text_of(rt.after[i])) << text_of(rt.probes[i]);
    return rt;
}

// The games a database finds for any executable.
std::set<std::uint32_t> found_games(const RoundTrip &rt) {
    // Looking at `before` is enough, since round_trip has already compared every answer with
    // `after`.
    std::set<std::uint32_t> games;
    for (const Found &f : rt.before)
        if (f.game) games.insert(f.game);
    return games;
}

bool has_line(const std::string &text, const std::string &line) {
    // The added newline lets the first line match too. Only whole lines count: "next: 1" is not
    // found in "next: 12".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The block of game n in a manifest.
std::string block_of(const std::string &manifest, int n) {
    // This is a prefix search that takes the first hit: "# game 1" also fits "# game 10", so it
    // relies on the blocks standing in rising order. A number that is not there makes substr
    // throw.
    std::size_t at = manifest.find("# game " + std::to_string(n));
    std::size_t end = manifest.find("\n# game ", at + 1);
    // The + 1 keeps the newline that closes the block's last line, without which has_line could
    // not match that line.
    return manifest.substr(at, end == std::string::npos ? end : end - at + 1);
}

bool check_says(const std::string &dir, const std::string &start) {
    // Only the beginning of a message is compared, so a test need not spell out the rest.
    for (const std::string &p : check_database(dir))
        if (p.rfind(start, 0) == 0) return true;
    return false;
}

const char *const A = "A1 A1 A1 A1 A1 A1", *const B = "B2 B2 B2 B2 B2 B2";
const char *const V1 = "11 00 00 00 00 01", *const V2 = "22 00 00 00 00 02",
                  *const V3 = "33 00 00 00 00 03";

TEST(round_trip, chained_games_under_an_empty_entry_stay_found) {
    // The usual form: only the highest game of a stamp is indexed, and the
    // others are reached through its chain.
    TempTree tree;
    // The index leads to game 3, whose links run 3 -> 2 -> 1 -> 0. Games 1 and 2 have empty
    // entries and can be found in no other way.
    write_hand_db(tree, {{{A, V1, 3000, "One", "ONE.EXE", 0, 0, {"one.dat"}},
                          {A, V2, 4000, "Two", "TWO.EXE", 0, 1, {"two.dat"}},
                          {A, V3, 5000, "Three", "THREE.EXE", 3, 2, {"three.dat"}}},
                         0,
                         2});
    RoundTrip rt = round_trip(tree);
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(rt.manifest.find("deleted\n"), std::string::npos) << rt.manifest;
    EXPECT_EQ(rt.manifest.find("next:"), std::string::npos) << "build derives the same chain";
    EXPECT_EQ(rt.manifest.find("indexed:"), std::string::npos);
    EXPECT_TRUE(has_line(rt.manifest, "duplicate-count: 2")) << rt.manifest;
    EXPECT_TRUE(check_database(tree.root()).empty());
}

TEST(round_trip, the_higher_of_two_identical_games_stays_the_one_found) {
    // Both indexed, chained 2 -> 1: the table keeps 2, which answers first.
    TempTree tree;
    // Stamps and lengths are equal, so whatever fits game 1 fits game 2 as well, and the chain
    // from 2 ends before it gets to 1.
    write_hand_db(tree, {{{A, V1, 3000, "First", "G.EXE", 1, 0, {"first.dat"}},
                          {A, V1, 3000, "Second", "G.EXE", 2, 1, {"second.dat"}}}});
    RoundTrip rt = round_trip(tree);
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{2}));
    std::string two = block_of(rt.manifest, 2);
    // Build would not derive this index and link by itself, so the manifest has to spell them out.
    EXPECT_TRUE(has_line(two, "indexed: yes")) << two;
    EXPECT_TRUE(has_line(two, "next: 1")) << two;
    EXPECT_TRUE(check_says(tree.root(), "game 1: never found: game 2 comes first"));
    EXPECT_TRUE(check_says(tree.root(), "game 2: next_game 1 is not the link build derives"));
}

TEST(round_trip, an_unlinked_game_sharing_a_stamp_stays_unfound) {
    TempTree tree;
    // Both are indexed under one stamp with no link between them. If the rebuild chained them by
    // their shared stamp, game 1 would suddenly be found, and with it config.sys as one of its
    // files.
    write_hand_db(tree, {{{A, V1, 3000, "Lost", "LOST.EXE", 1, 0, {"config.sys"}},
                          {A, V2, 4000, "Kept", "KEPT.EXE", 2, 0, {"kept.dat"}}}});
    RoundTrip rt = round_trip(tree);
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{2}));
    EXPECT_TRUE(has_line(block_of(rt.manifest, 1), "deleted")) << rt.manifest;
    EXPECT_TRUE(check_says(tree.root(), "game 1: never tried: the index gives game 2"));
}

TEST(round_trip, odd_chains_and_a_full_table_keep_their_answers) {
    TempTree tree;
    const char *const C = "C3 C3 C3 C3 C3 C3", *const D = "D4 D4 D4 D4 D4 D4";
    // The counts leave the table room for four stamps: game 1's, met last,
    // is dropped. 2 -> 3 crosses to another stamp, with overlapping lengths;
    // 4 and 5 loop; 7 sits above the head of its stamp, unlinked.
    HandDb db{{{"E5 E5 E5 E5 E5 E5", V1, 7000, "Dropped", "DR.EXE", 1, 0, {}},
               {A, V1, 3000, "Cross", "X.EXE", 2, 3, {}},
               {B, V1, 3005, "Crossed", "Y.EXE", 0, 0, {"y.dat"}},
               {C, V1, 3005, "Loop a", "LA.EXE", 4, 5, {}},
               {C, V2, 5000, "Loop b", "LB.EXE", 0, 4, {}},
               {D, V1, 8000, "Head", "HD.EXE", 6, 0, {}},
               {D, V3, 6000, "Hidden", "H.EXE", 0, 0, {}},
               {"F6 F6 F6 F6 F6 F6", V2, 9000, "Top", "T.EXE", 8, 0, {}}},
              0,
              9};
    write_hand_db(tree, db);
    RoundTrip rt = round_trip(tree);
    // Game 3 has no index entry and is reached only over game 2's link: a length of 3015 is past
    // the window around 3000 but within the one around 3005. Games 1 and 7 are the two that stay
    // out.
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{2, 3, 4, 5, 6, 8}));
    EXPECT_TRUE(has_line(block_of(rt.manifest, 2), "next: 3")) << rt.manifest;
    EXPECT_TRUE(has_line(block_of(rt.manifest, 3), "indexed: no")) << rt.manifest;
    EXPECT_TRUE(has_line(block_of(rt.manifest, 4), "next: 5")) << rt.manifest;
    EXPECT_TRUE(has_line(block_of(rt.manifest, 7), "deleted")) << rt.manifest;
    EXPECT_TRUE(check_says(tree.root(), "game 1: never tried: the stamp table is full"));
    EXPECT_TRUE(check_says(tree.root(), "game 4: next_game chain loops (4 -> 5 -> 4)"));
    EXPECT_TRUE(check_says(tree.root(), "game 2: next_game 3 has a different main stamp"));
}

TEST(round_trip, main_ovl_stamp_is_the_one_kept) {
    TempTree tree;
    write_hand_db(tree, {{{A, V1, 3000, "Copy", "C.EXE", 1, 0, {}, B}}});
    // The plan read back holds A, so without the extra stamp B would not be probed, and a rebuild
    // that had taken the record's copy could go unnoticed.
    RoundTrip rt = round_trip(tree, {B});
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{1}));
    EXPECT_TRUE(has_line(rt.manifest, std::string("main: ") + A)) << rt.manifest;
    EXPECT_TRUE(check_says(tree.root(), "game 1: main stamp differs from main.ovl entry 1"));
}

TEST(round_trip, texts_that_do_not_fit_a_plain_line_come_back_exactly) {
    TempTree tree;
    // Written out plainly, the first description would break into two lines, the second of which
    // reads as a file list naming config.sys.
    HandDb db{{{A,
                V1,
                3000,
                "X\nfiles: config.sys",
                "",
                1,
                0,
                {"readonly:x", "a b.dat", "\x1b[2J", "../up", ""}},
               {B, V2, 4000, "Caf\x82 \"q\" \\", "..", 2, 0, {"plain.dat"}}}};
    write_hand_db(tree, db);
    RoundTrip rt = round_trip(tree);
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{1, 2}));
    for (const Found &f : rt.after)
        if (f.game == 1) {
            EXPECT_EQ(f.names, db.games[0].names) << "no name added, none split, none lost";
        }
    std::string one = block_of(rt.manifest, 1);
    // Texts that a plain line cannot carry use "key = " with quotes and escapes; the others keep
    // "key: ", as plain.dat does below.
    EXPECT_TRUE(has_line(one, "game = \"X\\nfiles: config.sys\"")) << one;
    EXPECT_TRUE(has_line(one, "exe = \"\"")) << one;
    EXPECT_TRUE(has_line(one, "files = \"readonly:x\" \"a b.dat\" \"\\x1B[2J\" \"../up\" \"\""))
        << one;
    EXPECT_FALSE(has_line(one, "files: config.sys"));
    std::string two = block_of(rt.manifest, 2);
    EXPECT_TRUE(has_line(two, "game = \"Caf\\x82 \\\"q\\\" \\\\\"")) << two;
    EXPECT_TRUE(has_line(two, "exe = \"..\"")) << two;
    EXPECT_TRUE(has_line(two, "files: plain.dat")) << two;
    // Both bounds are needed: a byte such as 0x82 is negative where char is signed and fails the
    // first, and is above 0x7F where it is unsigned and fails the second.
    for (char c : rt.manifest)
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7F)) << "a dump is plain text";

    // check names every one of them.
    const char *const said[] = {
        "game 1: description \"X\\x0Afiles: config.sys\" holds a control character",
        "game 1: exe_name is empty",
        "game 1: file name 1 \"readonly:x\" begins with \"readonly:\"",
        "game 1: file name 2 \"a b.dat\" holds a blank",
        "game 1: file name 3 \"\\x1B[2J\" holds a control character",
        "game 1: file name 4 \"../up\" holds '/'",
        "game 1: file name 5 in files0.ovl is empty",
        "game 2: exe_name \"..\" is a directory's name",
    };
    for (const char *s : said) EXPECT_TRUE(check_says(tree.root(), s)) << s;
}

TEST(round_trip, dump_refuses_damage_a_search_reaches_and_names_the_games) {
    struct Case {
        const char *name;
        HandDb db;
        // The expected complaints in order, without the directory that is put before each of them.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"bad marker in a chain",
         {{{A, V1, 3000, "One", "O.EXE", 0, 0, {}, nullptr, 0x1234},
           {A, V2, 4000, "Two", "T.EXE", 2, 1, {}}}},
         {"game 1: verify record's Ovl_verify marker is 0x1234"}},
        {"link past the end",
         {{{A, V1, 3000, "One", "O.EXE", 1, 9, {}}, {B, V2, 4000, "Two", "T.EXE", 2, 7, {}}}},
         {"game 1: next_game 9 is past the last game 2",
          "game 2: next_game 7 is past the last game 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        write_hand_db(tree, c.db);
        DatabaseSpec plan;
        std::string error = read_database(tree.root(), &plan);
        std::string want = tree.root() + ": a search reaches damaged records; nothing is dumped";
        for (const std::string &l : c.lines) want += "\n" + tree.root() + ": " + l;
        // The whole text is compared, so a complaint too many fails as well as a missing one.
        EXPECT_EQ(error, want);
    }
    // Damage no search reaches is no reason to refuse: the game is unreachable.
    TempTree tree;
    // Game 1 has both a bad marker and a link past the end, but its entry is 0 and no game links
    // to it.
    write_hand_db(tree, {{{A, V1, 3000, "Gone", "G.EXE", 0, 9, {}, nullptr, 0},
                          {B, V2, 4000, "Two", "T.EXE", 2, 0, {"t.dat"}}}});
    RoundTrip rt = round_trip(tree);
    EXPECT_EQ(found_games(rt), (std::set<std::uint32_t>{2}));
    EXPECT_TRUE(has_line(block_of(rt.manifest, 1), "deleted"));
}

TEST(round_trip, a_database_build_wrote_dumps_to_its_manifest) {
    std::string here = __FILE__;
    // Cuts the source path back to the directory above tests/, so the sample is found only if
    // __FILE__ still leads there from where the test runs.
    std::ifstream in(here.substr(0, here.rfind("tests/tools/")) + "samples/sample.manifest");
    std::stringstream ss;
    ss << in.rdbuf();
    DatabaseSpec plan;
    std::string error;
    ASSERT_TRUE(parse_manifest(ss.str(), "sample", &plan, &error)) << error;
    TempTree tree;
    ASSERT_EQ(write_database(plan, tree.root()), "");
    RoundTrip rt = round_trip(tree);
    DatabaseSpec dumped;
    ASSERT_TRUE(parse_manifest(rt.manifest, "dump", &dumped, &error)) << error;
    // Checks the text by itself: parsing a dump and formatting it again changes nothing, with no
    // database files in between.
    EXPECT_EQ(format_manifest(dumped), rt.manifest);
    EXPECT_EQ(rt.manifest.find("next:"), std::string::npos);
    EXPECT_EQ(rt.manifest.find("indexed:"), std::string::npos);
    // Counts different games, not matching probes, so several probes that hit one game add only
    // one.
    EXPECT_EQ(found_games(rt).size(), 13u);
}

} // namespace
