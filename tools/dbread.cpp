/*
 * Reads a game database directory in two ways: check_database lists what is wrong with it, and
 * read_database turns it into a DatabasePlan or says why it cannot. Both go through
 * read_one_build, which repeats the reading when another build was put in place meanwhile. Files
 * are loaded whole and decoded in memory, and failures travel as text instead of ending the
 * program. Checking first makes a tolerant pass that collects problems in Checked, then shares
 * with dumping a View, which fills the stamp table and follows the chains a search could take. The
 * View is trusted for further work only when it loads without an error and its damage list is
 * empty.
 */
#include "tools/dbread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "database/chain.h"
#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "host/platform.h"

namespace {
// A file too big for this is no database of this format.
const std::uint64_t READ_CAP = 64ull << 20;

// Test present before using the rest: a file over the cap leaves its size set with no bytes, and a
// failed read leaves bytes that were never decoded.
struct RawFile {
    bool present = false;
    std::string error; // why it could not be read, when present is false
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes; // decoded
};

// An empty dir gives the bare name, so the file is looked up in the current directory and not at
// the root.
std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

RawFile load(const std::string &path) {
    RawFile f;
    // Non-blocking, so a FIFO in the database's place cannot stall us.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // An absent file gets the short word because callers put the file name in front, as in
        // "main.ovl: missing"; other failures carry the system's reason.
        f.error = errno == ENOENT ? "missing" : std::string("cannot open: ") + std::strerror(errno);
        return f;
    }
    struct stat st;
    // The test is made on the open descriptor, so it concerns the very file that is read below. A
    // directory can be opened read-only too, and it is turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        f.error = "not a regular file";
        ::close(fd);
        return f;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    // This must come before the resize, or a huge or sparse file would decide how much memory is
    // allocated.
    if (f.size > READ_CAP) {
        f.error = std::to_string(f.size) + " bytes, too large for a database file";
        ::close(fd);
        return f;
    }
    f.bytes.resize(f.size);
    bool whole = read_exact_at(fd, f.bytes.data(), f.bytes.size(), 0);
    ::close(fd);
    if (!whole) {
        f.error = "read error";
        return f;
    }
    // Decoding works in place on the whole file and keeps its length, so offsets into bytes are
    // offsets into the file.
    scramble_bytes(f.bytes.data(), f.bytes.size());
    f.present = true;
    return f;
}

std::string hex16(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// Takes raw bytes and a length because the fields it looks at may lack a terminator, which rules
// out strlen.
bool has_nul(const std::uint8_t *p, std::size_t n) {
    return std::memchr(p, 0, n) != nullptr;
}

std::string overlay_name(unsigned k) {
    return "files" + std::to_string(k) + ".ovl";
}

// The files of one database as read, plus its decoded header. Nothing is loaded on construction:
// dir must be set first, and cfg, main and verify are filled by whoever uses them.
struct Database {
    std::string dir;
    RawFile cfg, main, verify;
    std::map<unsigned, RawFile> overlays;
    DatabaseHeader header{};
    // Overlays load on first use and are kept, failures included, so a missing one is tried once
    // however many records name it. A std::map does not move its elements on insertion, so the
    // reference stays good while other overlays load.
    const RawFile &overlay(unsigned k) {
        auto it = overlays.find(k);
        if (it == overlays.end()) it = overlays.emplace(k, load(join(dir, overlay_name(k)))).first;
        return it->second;
    }
};

// What a search sees of a database: the index as start-up loads it, and the
// records that chains from its games reach. Reading it never ends the
// program; what would end a search is listed in `damage`.
struct View {
    // Two ways of indexing live side by side here: entries, records and head hold game n at n - 1,
    // while reachable and from have gc + 1 places and hold it at n.
    Database db;
    // The value of have is capped at gc, so a game number up to have is a valid index into both
    // records and entries.
    std::uint32_t gc = 0, have = 0; // game_count, whole records in verify.ovl
    std::vector<MainIndexEntry> entries;
    std::vector<VerifyRecord> records;
    // The memory handed to stamp_table_create for the table. Resizing or freeing it while table is
    // in use would pull the storage from under that pointer.
    std::vector<std::uint8_t> table_block;
    StampTable *table = nullptr;
    // Zero means the table gives no game for that stamp. Several games with one main stamp all
    // carry the same value here.
    std::vector<std::uint16_t> head;              // per game: the table's game for its stamp
    std::vector<char> reachable;                  // per game
    // A chain that loops enters its head twice for the game where it closes: with 1 -> 2 -> 1,
    // from[1] is {1, 1}. The second entry only repeats a trial in check_reach.
    std::vector<std::vector<std::uint16_t>> from; // per game: the table's games reaching it
    std::vector<std::string> damage;
};

// Why game `n`'s name list cannot be read as a search reads it, or "".
std::string list_problem(View &v, const VerifyRecord &r) {
    const FileListRef &ref = r.files;
    // With no names the overlay number and offset mean nothing, so they are neither judged nor
    // used to load a file.
    if (ref.file_count == 0) return "";
    if (ref.overlay_number >= FILES_OVERLAYS)
        return "overlay_number " + std::to_string(ref.overlay_number) + " names no files overlay";
    const RawFile &ovl = v.db.overlay(ref.overlay_number);
    if (!ovl.present) return overlay_name(ref.overlay_number) + ": " + ovl.error;
    // The sum is made in 64 bits so that a large offset or count cannot wrap round and pass. A
    // list ending exactly at the file's end is accepted.
    if (std::uint64_t{ref.list_offset} + std::uint64_t{ref.file_count} * NAME_SLOT_SIZE > ovl.size)
        return "its name list runs past the end of " + overlay_name(ref.overlay_number);
    return "";
}

// The names as a search reads them: each slot up to its NUL, at most 12.
std::vector<std::string> list_names(View &v, const VerifyRecord &r) {
    // Call this only after list_problem has returned "" for the same record: the slots are indexed
    // below with no bounds check of their own.
    std::vector<std::string> names;
    const RawFile &ovl = v.db.overlay(r.files.overlay_number);
    for (unsigned k = 0; k < r.files.file_count; k++) {
        const char *slot = reinterpret_cast<const char *>(
            &ovl.bytes[r.files.list_offset + std::uint64_t{k} * NAME_SLOT_SIZE]);
        names.push_back(std::string(slot, strnlen(slot, MAX_NAME_LENGTH)));
    }
    return names;
}

// Records from the view, for chain_resolve; `last` is the game read last.
struct ViewReader {
    // The view is borrowed, not owned, and must outlive the chain_resolve call that is given this
    // reader.
    View *view;
    std::uint32_t last;
};

bool view_record(void *context, std::uint32_t game, VerifyRecord *record) {
    ViewReader *reader = static_cast<ViewReader *>(context);
    View *v = reader->view;
    // Refusing 0 keeps game - 1 from wrapping round, and the upper bound keeps it inside records.
    // A refusal leaves both the output record and last as they were.
    if (game == 0 || game > v->have || game > v->gc) return false;
    if (v->records[game - 1].Ovl_verify != OVL_VERIFY_MARK) return false;
    *record = v->records[game - 1];
    // Set only after a successful read, so that when chain_resolve reports a match check_reach can
    // take this as the game that matched.
    reader->last = game;
    return true;
}

// Loads what start-up loads; "" on success, else why a search would not
// start. Damage that only a search meets goes to v->damage.
std::string load_view(const std::string &dir, View *v) {
    Database &db = v->db;
    db.dir = dir;
    // The header comes first because its game_count bounds every later loop and index, and its
    // counts set the stamp table's capacity.
    db.cfg = load(join(dir, "purgix.cfg"));
    if (!db.cfg.present) return join(dir, "purgix.cfg") + ": " + db.cfg.error;
    // The size must be known to cover a header before decode_header is handed the bytes.
    if (db.cfg.size < HEADER_SIZE) return join(dir, "purgix.cfg") + ": shorter than a header";
    DatabaseHeader &h = db.header;
    decode_header(db.cfg.bytes.data(), &h);
    if (h.Ovl_verify != OVL_VERIFY_MARK)
        return join(dir, "purgix.cfg") + ": Ovl_verify marker is " + hex16(h.Ovl_verify);
    v->gc = h.game_count;
    db.main = load(join(dir, "main.ovl"));
    if (!db.main.present) return join(dir, "main.ovl") + ": " + db.main.error;
    // Only too few entries are an error here. Extra bytes at the end are ignored, and
    // check_main_index is what reports them.
    if (db.main.size < std::uint64_t{v->gc} * MAIN_ENTRY_SIZE)
        return join(dir, "main.ovl") + ": fewer entries than game_count " + std::to_string(v->gc);

    std::uint32_t capacity = main_index_capacity(&h);
    // The table is made in two steps: the first call gives the size of the block to allocate, the
    // second builds the table in it with the same capacity and stamp size. Keep the arguments of
    // both calls in step.
    std::uint32_t buckets = capacity;
    std::size_t size = 0;
    stamp_table_size(capacity, 2, STAMP_SIZE, &buckets, &size);
    v->table_block.assign(size, 0);
    stamp_table_create(capacity, 2, STAMP_SIZE, v->table_block.data(), &buckets, &size, &v->table);
    // A nonzero result is the number of an entry whose game_number is neither 0 nor its own
    // position. It ends loading as an error, not as damage, because a search would not start
    // either.
    std::uint32_t bad = stamp_table_fill(v->table, db.main.bytes.data(), v->gc);
    if (bad != 0)
        return join(dir, "main.ovl") + ": entry " + std::to_string(bad) + " holds game_number " +
               std::to_string(get16(&db.main.bytes[(bad - 1) * MAIN_ENTRY_SIZE + STAMP_SIZE])) +
               " (must be 0 or " + std::to_string(bad) + ")";
    for (std::uint32_t n = 1; n <= v->gc; n++) {
        MainIndexEntry e;
        decode_main_entry(&db.main.bytes[(n - 1) * MAIN_ENTRY_SIZE], &e);
        v->entries.push_back(e);
        // The table is asked only after it has been filled completely, so each game learns which
        // game finally answers for its stamp, even when that is another one.
        v->head.push_back(stamp_table_head(v->table, &e.main_stamp));
    }

    db.verify = load(join(dir, "verify.ovl"));
    // A missing verify.ovl is not an error at this point: have stays 0, and damage is noted only
    // if the table leads to some game.
    if (db.verify.present) {
        std::uint64_t whole = db.verify.size / VERIFY_RECORD_SIZE;
        // Whole records only, and none past game_count: with 5 games and a file of three and a
        // half records, have is 3.
        v->have = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, v->gc));
        for (std::uint32_t n = 1; n <= v->have; n++) {
            VerifyRecord r;
            decode_verify_record(&db.verify.bytes[(n - 1) * VERIFY_RECORD_SIZE], &r);
            v->records.push_back(r);
        }
    }

    // Every chain a search can follow, from each game the table holds.
    v->reachable.assign(v->gc + 1, 0);
    v->from.assign(v->gc + 1, {});
    // Several chains can run into the same damaged record, so each message is kept once, in the
    // order first met.
    std::set<std::string> said;
    auto damaged = [&](const std::string &what) {
        if (said.insert(what).second) v->damage.push_back(what);
    };
    for (std::uint32_t h0 = 1; h0 <= v->gc; h0++) {
        // A chain starts only at a game the table itself returns. Any other game can be reached
        // only through next_game links.
        if (v->head[h0 - 1] != h0) continue;
        std::vector<char> met(v->gc + 1, 0);
        std::uint32_t g = h0, prev = 0;
        while (g != 0) {
            // The two bounds are tested before records is indexed. In the first round g is h0 and
            // within gc, so prev names a real game whenever this message is made: with 4 games, a
            // link of 9 in game 2 gives "game 2: next_game 9 is past the last game 4".
            if (g > v->gc) {
                damaged("game " + std::to_string(prev) + ": next_game " + std::to_string(g) +
                        " is past the last game " + std::to_string(v->gc));
                break;
            }
            if (g > v->have) {
                damaged("game " + std::to_string(g) + ": no verify record (" +
                        (db.verify.present ? "verify.ovl holds " + std::to_string(v->have)
                                           : "verify.ovl: " + db.verify.error) +
                        ")");
                break;
            }
            const VerifyRecord &r = v->records[g - 1];
            // An unmarked record ends the walk, since its next_game cannot be relied on, and games
            // behind it stay unreachable unless another chain leads there.
            if (r.Ovl_verify != OVL_VERIFY_MARK) {
                damaged("game " + std::to_string(g) + ": verify record's Ovl_verify marker is " +
                        hex16(r.Ovl_verify));
                break;
            }
            // A bad name list is noted but does not stop the walk, because the record's link is
            // still usable and more damage may lie behind it.
            std::string list = list_problem(*v, r);
            if (!list.empty()) damaged("game " + std::to_string(g) + ": " + list);
            // Reached only past the check against have, so a reachable game has an entry in
            // records. Later code indexes records on the strength of this flag alone.
            v->reachable[g] = 1;
            v->from[g].push_back(static_cast<std::uint16_t>(h0));
            // met belongs to one chain, so a game shared by two chains does not look like a loop;
            // without this test a looping chain would keep the walk going for good.
            if (met[g]) break; // the chain comes back on itself
            met[g] = 1;
            prev = g;
            g = r.next_game;
        }
    }
    return "";
}

// The manifest of a view, with next: and indexed: where the chains differ
// from what build derives. Notes what an unreachable record had to lose.
void view_plan(View &v, DatabasePlan *plan, std::vector<std::string> *notes) {
    // Callers make sure that v.damage is empty first. A list problem found below then belongs to a
    // game no search reaches, which is what the notes say.
    DatabasePlan out;
    for (std::uint32_t n = 1; n <= v.gc; n++) {
        GamePlan g;
        // The stamp is taken from main.ovl, not from the record's own copy, because the table is
        // filled from main.ovl.
        g.main_stamp = v.entries[n - 1].main_stamp;
        std::string game = "game " + std::to_string(n);
        if (n <= v.have) {
            const VerifyRecord &r = v.records[n - 1];
            g.description = r.description;
            g.exe_name = r.exe_name;
            g.length = r.File_length;
            g.verify_stamp = r.verify_stamp;
            std::string list = list_problem(v, r);
            if (list.empty())
                g.files = list_names(v, r);
            else if (notes)
                notes->push_back(game + ": " + list +
                                 "; no search reaches it, and it is dumped "
                                 "without names");
        } else if (notes) {
            notes->push_back(game + ": no verify record; no search reaches it, and it is dumped "
                                    "as an empty deleted game");
        }
        // One plan entry is added for each number, even without a record, since next_game links
        // and positions in main.ovl count on the numbering.
        out.games.push_back(g);
    }
    // What a search can reach is live; what it cannot reach is deleted, or a
    // duplicate where build's own rule makes it one.
    std::set<std::tuple<std::string, std::string, std::uint32_t>> live;
    // Ascending order matters, because only reachable games enter live. If games 1, 2 and 3 share
    // one key and only 2 is reachable, game 1 is marked deleted, as the key is not known yet,
    // while game 3 is left unmarked as a duplicate of 2.
    for (std::uint32_t n = 1; n <= v.gc; n++) {
        GamePlan &g = out.games[n - 1];
        auto key =
            std::make_tuple(format_stamp(g.main_stamp), format_stamp(g.verify_stamp), g.length);
        bool known = live.count(key) != 0;
        if (v.reachable[n]) {
            if (!known) live.insert(key);
        } else if (!known) {
            g.deleted = true;
        }
    }
    // Both derivations need the deleted flags set above, and must run before the loop below fills
    // indexed and next; otherwise the database would be compared with its own overrides.
    std::vector<std::uint16_t> entries = game_entries(out);
    std::vector<std::uint16_t> links = game_links(out);
    for (std::uint32_t n = 1; n <= v.gc; n++) {
        GamePlan &g = out.games[n - 1];
        std::uint16_t h = v.head[n - 1];
        // The table must give the same game for every stamp: this one where
        // it is the table's, none above it, and nothing for a stamp it lacks.
        int want = h == n ? 1 : (h == 0 || n > h) ? 0 : -1;
        // For a stamp whose table game is 5, game 5 wants an entry, game 7 wants none, and game 3
        // gets -1 and is left to what build derives. A line is written only where the wanted and
        // the derived answer differ.
        if (want >= 0 && want != (entries[n - 1] != 0)) g.indexed = want;
        // Links of unreachable games are left out, since no search follows them. The reachable
        // flag also guarantees that the record exists.
        if (v.reachable[n] && v.records[n - 1].next_game != links[n - 1])
            g.next = v.records[n - 1].next_game;
    }
    std::uint16_t deleted, duplicates;
    derived_counts(out, &deleted, &duplicates);
    const DatabaseHeader &hd = v.db.header;
    // The header's counts are carried over as a pair when either differs. They matter to a search
    // because main_index_capacity works from the header that holds them.
    if (deleted != hd.deleted_count || duplicates != hd.duplicate_count) {
        out.deleted_count = hd.deleted_count;
        out.duplicate_count = hd.duplicate_count;
    }
    *plan = out;
}

} // namespace

namespace {
// What check has read so far, and the problems it found, in the order met.
struct Checked {
    // Filled step by step by the check functions below, which rely on entries and records holding
    // game n at n - 1. Either list may be shorter than game_count, so sizes must be tested before
    // indexing.
    Database db;
    std::vector<MainIndexEntry> entries; // as many as main.ovl holds, up to game_count
    std::vector<VerifyRecord> records;   // as many as verify.ovl holds, up to game_count
    std::vector<std::string> problems;
    void add(const std::string &problem) { problems.push_back(problem); }
};

// The header; false when there is none to go on with.
bool check_header(Checked &c) {
    Database &db = c.db;
    db.cfg = load(join(db.dir, "purgix.cfg"));
    if (!db.cfg.present) {
        c.add("purgix.cfg: " + db.cfg.error);
        return false;
    }
    // Too short a header stops the whole check, as there would be no game_count to go by. Trailing
    // bytes, a wrong marker or a bad last_overlay are only noted, and checking goes on.
    if (db.cfg.size < HEADER_SIZE) {
        c.add("purgix.cfg: " + std::to_string(db.cfg.size) + " bytes; the header needs " +
              std::to_string(HEADER_SIZE));
        return false;
    }
    if (db.cfg.size > HEADER_SIZE)
        c.add("purgix.cfg: " + std::to_string(db.cfg.size - HEADER_SIZE) +
              " bytes after the header");
    DatabaseHeader &h = db.header;
    decode_header(db.cfg.bytes.data(), &h);
    if (h.Ovl_verify != OVL_VERIFY_MARK)
        c.add("purgix.cfg: Ovl_verify marker is " + hex16(h.Ovl_verify) + ", not " +
              hex16(OVL_VERIFY_MARK));
    if (h.last_overlay >= FILES_OVERLAYS)
        c.add("purgix.cfg: last_overlay " + std::to_string(h.last_overlay) +
              " names no files overlay (0 to " + std::to_string(FILES_OVERLAYS - 1) + ")");
    return true;
}

// main.ovl's size and game numbers.
void check_main_index(Checked &c) {
    Database &db = c.db;
    const std::uint32_t gc = db.header.game_count;
    db.main = load(join(db.dir, "main.ovl"));
    if (!db.main.present) {
        c.add("main.ovl: " + db.main.error);
        return;
    }
    // Rounds down to whole entries. The loop below stops at the smaller of this and game_count, so
    // a cut-off last entry is not decoded.
    std::uint64_t have = db.main.size / MAIN_ENTRY_SIZE;
    if (db.main.size < std::uint64_t{gc} * MAIN_ENTRY_SIZE)
        c.add("main.ovl: " + std::to_string(db.main.size) + " bytes hold " + std::to_string(have) +
              " entries, but game_count is " + std::to_string(gc));
    else if (db.main.size > std::uint64_t{gc} * MAIN_ENTRY_SIZE)
        c.add("main.ovl: " + std::to_string(db.main.size - std::uint64_t{gc} * MAIN_ENTRY_SIZE) +
              " bytes past the " + std::to_string(gc) + " entries of game_count");
    for (std::uint32_t n = 1; n <= gc && n <= have; n++) {
        MainIndexEntry e;
        decode_main_entry(&db.main.bytes[(n - 1) * MAIN_ENTRY_SIZE], &e);
        if (e.game_number != 0 && e.game_number != n)
            c.add("main.ovl entry " + std::to_string(n) + ": game_number " +
                  std::to_string(e.game_number) + " (must be 0 or " + std::to_string(n) + ")");
        // Added even when its game_number is wrong, because leaving one out would shift the later
        // entries away from their game numbers.
        c.entries.push_back(e);
    }
}

// The header's counts against a whole main index: the empty entries, and
// room in the stamp table for every distinct main stamp.
void check_index_counts(Checked &c) {
    const DatabaseHeader &h = c.db.header;
    const std::uint32_t gc = h.game_count;
    // With entries missing, the number of empty ones would be too low and the comparison would
    // only repeat the size problem already reported.
    if (!c.db.main.present || c.entries.size() != gc) return;
    std::uint32_t empty = 0;
    // A set, because games that share a main stamp need just one place in the table, the rest
    // being reached through links.
    std::set<std::vector<std::uint8_t>> stamps;
    for (const MainIndexEntry &e : c.entries) {
        if (e.game_number == 0)
            empty++;
        else
            stamps.insert(std::vector<std::uint8_t>(e.main_stamp.b, e.main_stamp.b + STAMP_SIZE));
    }
    // Added in 32 bits, so two large 16-bit counts do not wrap round to a small sum that happens
    // to match.
    std::uint32_t claimed = std::uint32_t{h.deleted_count} + h.duplicate_count;
    if (claimed != empty)
        c.add("purgix.cfg: deleted_count " + std::to_string(h.deleted_count) +
              " + duplicate_count " + std::to_string(h.duplicate_count) + " = " +
              std::to_string(claimed) + ", but main.ovl has " + std::to_string(empty) +
              " empty entries");
    // Signed and wide so that an overdrawn count shows as such: 10 games with 8 deleted and 8
    // duplicates give 10 - 8 - 8 + 5 = -1, which is reported as the capacity.
    std::int64_t raw = std::int64_t{gc} - h.deleted_count - h.duplicate_count + 5;
    if (raw <= 0)
        c.add("purgix.cfg: deleted_count and duplicate_count leave the stamp table no room "
              "(capacity " +
              std::to_string(raw) + ")");
    std::uint32_t capacity = main_index_capacity(&h);
    if (capacity < stamps.size())
        c.add("purgix.cfg: the stamp table's capacity " + std::to_string(capacity) +
              " is below the " + std::to_string(stamps.size()) +
              " distinct main stamps; some games could never be found");
}

// A list longer than one files overlay holds can be searched, but no
// manifest of it builds: "" when `count` names fit.
std::string too_many_names(std::uint32_t count) {
    // Rounds down, since a slot that fits only in part cannot hold a name.
    const std::uint32_t most = OVERLAY_LIMIT / NAME_SLOT_SIZE;
    if (count <= most) return "";
    return std::to_string(count) + " names, more than a files overlay holds (" +
           std::to_string(most) + "), so no build can write it again";
}

// Where a record's name list lies, and that each of its slots holds a name.
void check_name_list(Checked &c, const std::string &game, const FileListRef &ref) {
    if (ref.file_count == 0) return;
    std::string many = too_many_names(ref.file_count);
    // This does not end the check: such a list may still lie wholly inside its overlay, so its
    // place and names are looked at as well.
    if (!many.empty()) c.add(game + ": " + many);
    const DatabaseHeader &h = c.db.header;
    std::string where = overlay_name(ref.overlay_number);
    if (ref.overlay_number >= FILES_OVERLAYS) {
        c.add(game + ": overlay_number " + std::to_string(ref.overlay_number) +
              " names no files overlay (0 to " + std::to_string(FILES_OVERLAYS - 1) + ")");
        // Stops before the overlay is loaded, since this number belongs to no overlay of the
        // format.
        return;
    }
    // Reported, but the overlay is still opened, so an existing file past last_overlay has its
    // names checked too.
    if (ref.overlay_number > h.last_overlay)
        c.add(game + ": overlay_number " + std::to_string(ref.overlay_number) +
              " is past last_overlay " + std::to_string(h.last_overlay));
    const RawFile &ovl = c.db.overlay(ref.overlay_number);
    std::uint64_t end =
        std::uint64_t{ref.list_offset} + std::uint64_t{ref.file_count} * NAME_SLOT_SIZE;
    if (!ovl.present) {
        c.add(game + ": " + where + ": " + ovl.error);
    } else if (end > ovl.size) {
        c.add(game + ": " + std::to_string(ref.file_count) + " names at offset " +
              std::to_string(ref.list_offset) + " run past the end of " + where + " (" +
              std::to_string(ovl.size) + " bytes)");
    } else {
        // Runs only once the whole list is known to fit in the file, which is what makes indexing
        // each slot valid.
        for (unsigned k = 0; k < ref.file_count; k++) {
            const std::uint8_t *slot =
                &ovl.bytes[ref.list_offset + std::uint64_t{k} * NAME_SLOT_SIZE];
            // Looks for the NUL across the full slot, which must come before any use as a C
            // string. An empty name is a separate problem, tested only once a NUL has been found.
            if (!has_nul(slot, NAME_SLOT_SIZE))
                c.add(game + ": file name " + std::to_string(k + 1) + " in " + where +
                      " has no NUL within its " + std::to_string(NAME_SLOT_SIZE) + " bytes");
            else if (slot[0] == 0)
                c.add(game + ": file name " + std::to_string(k + 1) + " in " + where + " is empty");
        }
    }
}

// verify.ovl's size, and each record's marker, texts, stamp, link and list.
void check_verify_records(Checked &c) {
    Database &db = c.db;
    const std::uint32_t gc = db.header.game_count;
    db.verify = load(join(db.dir, "verify.ovl"));
    if (!db.verify.present) {
        // A database of no games needs no verify.ovl, so its absence is a problem only when
        // game_count is above 0.
        if (gc > 0) c.add("verify.ovl: " + db.verify.error);
        return;
    }
    std::uint64_t have = db.verify.size / VERIFY_RECORD_SIZE;
    if (db.verify.size % VERIFY_RECORD_SIZE)
        c.add("verify.ovl: " + std::to_string(db.verify.size % VERIFY_RECORD_SIZE) +
              " bytes of a partial record at the end");
    if (have < gc)
        c.add("verify.ovl: holds " + std::to_string(have) + " records, but game_count is " +
              std::to_string(gc));
    else if (have > gc)
        c.add("verify.ovl: holds " + std::to_string(have) + " records, more than game_count " +
              std::to_string(gc));
    for (std::uint32_t n = 1; n <= gc && n <= have; n++) {
        // The raw bytes are kept beside the decoded record because the NUL checks below are made
        // on the fields as stored.
        const std::uint8_t *raw = &db.verify.bytes[(n - 1) * VERIFY_RECORD_SIZE];
        VerifyRecord r;
        decode_verify_record(raw, &r);
        std::string game = "game " + std::to_string(n);
        if (r.Ovl_verify != OVL_VERIFY_MARK) {
            c.add(game + ": verify record's Ovl_verify marker is " + hex16(r.Ovl_verify) +
                  ", not " + hex16(OVL_VERIFY_MARK));
        }
        if (!has_nul(raw + VERIFY_DESCRIPTION_AT, DESCRIPTION_SIZE))
            c.add(game + ": description has no NUL within its " + std::to_string(DESCRIPTION_SIZE) +
                  " bytes");
        if (!has_nul(raw + VERIFY_EXE_AT, NAME_SLOT_SIZE))
            c.add(game + ": exe_name has no NUL within its " + std::to_string(NAME_SLOT_SIZE) +
                  " bytes");
        // main.ovl may hold fewer entries than verify.ovl has records, so the comparison is made
        // only where both sides exist. This is why check_main_index has to run first.
        if (n <= c.entries.size() &&
            std::memcmp(c.entries[n - 1].main_stamp.b, r.main_stamp.b, STAMP_SIZE) != 0)
            c.add(game + ": main stamp differs from main.ovl entry " + std::to_string(n));
        // A link must name a game that is both counted and recorded: with game_count 10 and 7
        // records, a link to 8 is reported with 7 as the last game. Zero ends a chain and passes.
        if (r.next_game > gc || r.next_game > have)
            c.add(game + ": next_game " + std::to_string(r.next_game) + " is past the last game " +
                  std::to_string(std::min<std::uint64_t>(gc, have)));
        check_name_list(c, game, r.files);
        // Faulty records are added too, which keeps game n at n - 1 for the chain and text checks.
        c.records.push_back(r);
    }
}

// The last files overlay holds last_overlay_files names.
void check_last_overlay(Checked &c) {
    const DatabaseHeader &h = c.db.header;
    // check_header has already reported this number, and no overlay of the format could be opened
    // for it.
    if (h.last_overlay >= FILES_OVERLAYS) return;
    const RawFile &last = c.db.overlay(h.last_overlay);
    if (!last.present) {
        // A database without any names may lack files0.ovl. The file is missed only when the
        // header claims names in it or points past overlay 0.
        if (h.last_overlay_files > 0 || h.last_overlay > 0)
            c.add(overlay_name(h.last_overlay) + " (last_overlay): " + last.error);
    } else if (last.size != std::uint64_t{h.last_overlay_files} * NAME_SLOT_SIZE) {
        c.add("purgix.cfg: last_overlay_files " + std::to_string(h.last_overlay_files) + ", but " +
              overlay_name(h.last_overlay) + " holds " + std::to_string(last.size) + " bytes (" +
              std::to_string(last.size / NAME_SLOT_SIZE) + " names)");
    }
}

// Chains: links stay within one main stamp and never loop.
void check_chains(Checked &c) {
    const std::vector<VerifyRecord> &records = c.records;
    const std::uint32_t nrec = static_cast<std::uint32_t>(records.size());
    // A link past the records counts as the end of a chain, since check_verify_records has
    // reported it and following it would index out of range.
    auto next_of = [&](std::uint32_t n) -> std::uint32_t {
        std::uint32_t g = records[n - 1].next_game;
        return g <= nrec ? g : 0;
    };
    std::vector<int> state(nrec + 1, 0); // 0 unseen, 1 on the current path, 2 done
    for (std::uint32_t start = 1; start <= nrec; start++) {
        std::vector<std::uint32_t> path;
        std::uint32_t n = start;
        // Stops at the end of a chain or at a game already seen. With 1 -> 2 -> 3 -> 2, a start at
        // 1 gives the path 1, 2, 3 and leaves n at 2.
        while (n != 0 && state[n] == 0) {
            state[n] = 1;
            path.push_back(n);
            n = next_of(n);
        }
        // State 1 means the walk met its own path, so this is a new loop. State 2 means it ran
        // into a chain finished earlier, whose loop, if it had one, is already reported.
        if (n != 0 && state[n] == 1) {
            std::string cycle;
            bool in = false;
            for (std::uint32_t p : path) {
                // Skips the games that lead into the loop: for the path 1, 2, 3 closing at 2 the
                // text is "2 -> 3 -> 2".
                if (p == n) in = true;
                if (in) cycle += std::to_string(p) + " -> ";
            }
            c.add("game " + std::to_string(n) + ": next_game chain loops (" + cycle +
                  std::to_string(n) + ")");
        }
        // The whole path is closed only after the loop test, which needs to tell this path from
        // older ones. It also keeps the work in line with the number of records, as each game is
        // walked once.
        for (std::uint32_t p : path) state[p] = 2;
    }
    // The scanner keys on main.ovl's stamps; a record's own copy is not read.
    auto stamp_of = [&](std::uint32_t n) -> const Stamp & {
        return n <= c.entries.size() ? c.entries[n - 1].main_stamp : records[n - 1].main_stamp;
    };
    // Comparing neighbours is enough: if each link keeps the stamp, the whole chain does.
    for (std::uint32_t n = 1; n <= nrec; n++) {
        std::uint32_t g = next_of(n);
        if (g != 0 && std::memcmp(stamp_of(g).b, stamp_of(n).b, STAMP_SIZE) != 0)
            c.add("game " + std::to_string(n) + ": next_game " + std::to_string(g) +
                  " has a different main stamp");
    }
}

// Texts the scanner shows, and names it matches against a directory.
void check_texts(Checked &c) {
    for (std::uint32_t n = 1; n <= c.records.size(); n++) {
        const VerifyRecord &r = c.records[n - 1];
        std::string game = "game " + std::to_string(n);
        if (const char *why = description_hazard(r.description))
            c.add(game + ": description \"" + shown(r.description) + "\" " + why);
        // The empty name is tested first so that it gets its own message and name_hazard sees only
        // names with text.
        if (r.exe_name[0] == '\0')
            c.add(game + ": exe_name is empty");
        else if (const char *why = name_hazard(r.exe_name))
            c.add(game + ": exe_name \"" + shown(r.exe_name) + "\" " + why);
        const FileListRef &ref = r.files;
        // Lists that cannot be read are passed over in silence here and just below, because
        // check_name_list has named them already.
        if (ref.file_count == 0 || ref.overlay_number >= FILES_OVERLAYS) continue;
        const RawFile &ovl = c.db.overlay(ref.overlay_number);
        if (!ovl.present ||
            std::uint64_t{ref.list_offset} + std::uint64_t{ref.file_count} * NAME_SLOT_SIZE >
                ovl.size)
            continue;
        for (unsigned k = 0; k < ref.file_count; k++) {
            const char *slot = reinterpret_cast<const char *>(
                &ovl.bytes[ref.list_offset + std::uint64_t{k} * NAME_SLOT_SIZE]);
            // Bounded by strnlen, so a slot without a NUL, reported earlier but still visited
            // here, does not run on into the next one.
            std::string name(slot, strnlen(slot, MAX_NAME_LENGTH));
            if (const char *why = name_hazard(name))
                c.add(game + ": file name " + std::to_string(k + 1) + " \"" + shown(name) + "\" " +
                      why);
        }
    }
}

// Games a search never tries, or tries and never finds.
void check_reach(Checked &c, View &v) {
    // Needs a view that loaded without error or damage, so entries and head cover all gc games.
    for (std::uint32_t n = 1; n <= v.gc; n++) {
        std::string game = "game " + std::to_string(n);
        std::uint16_t table_game = v.head[n - 1];
        // The entry carries its own number, so the index means the game to be tried, yet no chain
        // arrives at it. An entry with number 0 that is not reached says nothing and is passed
        // over below.
        if (v.entries[n - 1].game_number == n && !v.reachable[n]) {
            if (table_game == 0)
                c.add(game +
                      ": never tried: the stamp table is full before its main stamp goes in");
            else
                c.add(game + ": never tried: the index gives game " + std::to_string(table_game) +
                      " for its main stamp and that chain does not lead to " + std::to_string(n));
            continue;
        }
        if (!v.reachable[n] || v.records[n - 1].Ovl_verify != OVL_VERIFY_MARK) continue;
        // Found for some length within the tolerance, from some chain?
        const VerifyRecord &r = v.records[n - 1];
        // Keeps the first other game that answered, for the message; later ones do not replace it.
        std::uint32_t found_instead = 0;
        bool found = false;
        for (std::uint16_t from : v.from[n]) {
            // One length at which the chain ends at this game is enough. If an earlier game
            // answers at the recorded length, this one may still be found at another length inside
            // the tolerance, so the whole range is tried before it is called lost.
            for (int d = -LENGTH_TOLERANCE; d <= LENGTH_TOLERANCE && !found; d++) {
                std::int64_t length = std::int64_t{r.File_length} + d;
                // A short file with a negative step would become a huge number in the unsigned
                // cast below: length 3 with d = -5 gives -2.
                if (length < 0) continue;
                VerifyRecord got;
                ViewReader reader{&v, 0};
                int verdict = chain_resolve(
                    from, &r.verify_stamp, static_cast<std::uint64_t>(length), LENGTH_TOLERANCE,
                    chain_limit(v.db.header.game_count), view_record, &reader, &got);
                // Anything but a match counts as 0, because last then only says how far the chain
                // was read.
                std::uint32_t which = verdict == ChainMatch ? reader.last : 0;
                if (which == n)
                    found = true;
                else if (which && !found_instead)
                    found_instead = which;
            }
        }
        // When no other game answered either, nothing is reported, since there is no game to name
        // as standing in the way.
        if (!found && found_instead)
            c.add(game + ": never found: game " + std::to_string(found_instead) +
                  " comes first in its chain and answers for the same verify stamp and length");
    }
}

// What a rebuild from a manifest without next: and indexed: lines would change.
void check_rebuild(Checked &c, View &v) {
    DatabasePlan plan;
    // No notes are asked for, as the same record and list problems are already in c.problems.
    view_plan(v, &plan, nullptr);
    for (std::uint32_t n = 1; n <= v.gc; n++) {
        const GamePlan &g = plan.games[n - 1];
        std::string game = "game " + std::to_string(n);
        // A negative value means build derives the same by itself. Zero is a real override, "no",
        // so the test must not be for nonzero.
        if (g.indexed >= 0)
            c.add(game + ": " +
                  (g.indexed ? "the table gives it for its main stamp"
                             : "the table does not give it for its main stamp") +
                  ", which build does not derive; a rebuild keeps that only with \"indexed: " +
                  (g.indexed ? "yes" : "no") + "\" (dump writes it)");
        if (g.next >= 0)
            c.add(game + ": next_game " + std::to_string(g.next) +
                  " is not the link build derives; a rebuild keeps it only with \"next: " +
                  std::to_string(g.next) + "\" (dump writes it)");
    }
}

std::vector<std::string> check_one_build(const std::string &dir) {
    Checked c;
    c.db.dir = dir;
    // Without a header every later step would work from a game_count of 0 and report misleading
    // differences.
    if (!check_header(c)) return c.problems;
    // The order counts: the main entries must be there before the verify records are compared with
    // them, and chains and texts work on the records collected in between.
    check_main_index(c);
    check_index_counts(c);
    check_verify_records(c);
    check_last_overlay(c);
    check_chains(c);
    check_texts(c);
    // Damage a search meets is named above; with it the chains say nothing
    // a rebuild could keep, since dump refuses such a database.
    View v;
    if (!load_view(dir, &v).empty() || !v.damage.empty()) return c.problems;
    check_reach(c, v);
    check_rebuild(c, v);
    return c.problems;
}

// Returns "" on success. The plan may already be filled when the last check fails, so callers must
// go by the returned text and not by the plan.
std::string read_one_view(const std::string &dir, DatabasePlan *plan,
                          std::vector<std::string> *notes) {
    View v;
    std::string error = load_view(dir, &v);
    if (!error.empty()) return error;
    if (!v.damage.empty()) {
        error = dir + ": a search reaches damaged records; nothing is dumped";
        for (const std::string &d : v.damage) error += "\n" + dir + ": " + d;
        return error;
    }
    view_plan(v, plan, notes);
    // Goes through all games before giving up, so one run names each list that is too long.
    for (std::size_t i = 0; i < plan->games.size(); i++) {
        std::string many = too_many_names(static_cast<std::uint32_t>(plan->games[i].files.size()));
        if (!many.empty()) error += "\n" + dir + ": game " + std::to_string(i + 1) + ": " + many;
    }
    // The collected lines each begin with a line break, so the heading goes in front of them here.
    if (!error.empty()) return dir + ": a dump of it would not build; nothing is dumped" + error;
    return "";
}

// A snapshot of which build is in place and whether its mark is present; two of them taken around
// a read show whether the files changed.
DatabaseBuild standing(const std::string &dir) {
    return database_build(join(dir, "purgix.cfg").c_str(), join(dir, DATABASE_BUILD_MARK).c_str());
}

const std::string MARKED_TEXT = std::string(DATABASE_BUILD_MARK) +
                                ": a build of it was cut short, so its files may be of two "
                                "builds (purgix refuses it): run purgix-db build again";
const std::string CHANGED_TEXT =
    "another database was put in place while it was read; read it again";

// Runs `read` over files of one build: again when a build put another
// database in place meanwhile, a few times. False when every try met one.
template <typename Read> bool read_one_build(const std::string &dir, Read read) {
    for (int tries = 0; tries < 3; tries++) {
        // The snapshot must be taken before the read starts; taken later, a swap during the first
        // files would go unnoticed.
        DatabaseBuild before = standing(dir);
        // May run up to three times, so the callable has to replace its results, not add to them.
        read();
        DatabaseBuild after = standing(dir);
        // Equality alone is not enough: a mark present in both snapshots would compare equal
        // although a build is unfinished.
        if (after == before && !after.marked) return true;
    }
    return false;
}
} // namespace

std::vector<std::string> check_database(const std::string &dir) {
    // Asked before any reading, so an interrupted build gets the advice to run it again; inside
    // the loop it would only use up the tries and be taken for a changed database.
    if (standing(dir).marked) return {MARKED_TEXT};
    std::vector<std::string> problems;
    // The assignment drops the problems of an earlier try, which may have come from files of two
    // builds.
    if (!read_one_build(dir, [&] { problems = check_one_build(dir); })) return {CHANGED_TEXT};
    return problems;
}

std::string read_database(const std::string &dir, DatabasePlan *plan,
                          std::vector<std::string> *notes) {
    // Refused at once, without touching the caller's plan or notes.
    if (standing(dir).marked) return dir + ": " + MARKED_TEXT;
    std::string error;
    bool whole = read_one_build(dir, [&] {
        *plan = DatabasePlan{};
        // view_plan appends to notes, so without this a second try would repeat or mix the notes
        // of the first. The plan is reset for the same reason, as an error can leave it unwritten.
        if (notes) notes->clear();
        error = read_one_view(dir, plan, notes);
    });
    // When no try was whole, the last try's own error is dropped, because it may describe a
    // mixture of two databases. The plan and notes may still hold that try's contents and must not
    // be used.
    return whole ? error : dir + ": " + CHANGED_TEXT;
}
