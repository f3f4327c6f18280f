#include "tools/dbread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "database/scramble.h"

namespace {
// A file too big for this is no database of this format.
const std::uint64_t READ_CAP = 64ull << 20;

struct RawFile {
    bool present = false;
    std::string error; // why it could not be read, when present is false
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes; // decoded
};

std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

RawFile load(const std::string &path) {
    RawFile f;
    // Non-blocking, so a FIFO in the database's place cannot stall us.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        f.error = errno == ENOENT ? "missing" : std::string("cannot open: ") + std::strerror(errno);
        return f;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        f.error = "not a regular file";
        ::close(fd);
        return f;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    if (f.size > READ_CAP) {
        f.error = std::to_string(f.size) + " bytes, too large for a database file";
        ::close(fd);
        return f;
    }
    f.bytes.resize(f.size);
    std::size_t got = 0;
    while (got < f.bytes.size()) {
        ssize_t n =
            ::pread(fd, f.bytes.data() + got, f.bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != f.bytes.size()) {
        f.error = "read error";
        return f;
    }
    scramble_bytes(f.bytes.data(), f.bytes.size());
    f.present = true;
    return f;
}

std::string hex16(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

bool has_nul(const std::uint8_t *p, std::size_t n) {
    return std::memchr(p, 0, n) != nullptr;
}

std::string overlay_name(unsigned k) {
    return "files" + std::to_string(k) + ".ovl";
}

// Where the verify record's texts start.
const int V_DESCRIPTION = 14, V_EXE = 35;

struct Database {
    std::string dir;
    RawFile cfg, main, verify;
    std::map<unsigned, RawFile> overlays;
    DatabaseHeader header{};
    const RawFile &overlay(unsigned k) {
        auto it = overlays.find(k);
        if (it == overlays.end()) it = overlays.emplace(k, load(join(dir, overlay_name(k)))).first;
        return it->second;
    }
};
} // namespace

std::vector<std::string> check_database(const std::string &dir) {
    std::vector<std::string> problems;
    auto add = [&](const std::string &p) { problems.push_back(p); };
    Database db;
    db.dir = dir;

    db.cfg = load(join(dir, "purgix.cfg"));
    if (!db.cfg.present) {
        add("purgix.cfg: " + db.cfg.error);
        return problems;
    }
    if (db.cfg.size < HEADER_SIZE) {
        add("purgix.cfg: " + std::to_string(db.cfg.size) + " bytes; the header needs " +
            std::to_string(HEADER_SIZE));
        return problems;
    }
    if (db.cfg.size > HEADER_SIZE)
        add("purgix.cfg: " + std::to_string(db.cfg.size - HEADER_SIZE) + " bytes after the header");
    DatabaseHeader &h = db.header;
    decode_header(db.cfg.bytes.data(), &h);
    if (h.Ovl_verify != OVL_VERIFY_MARK)
        add("purgix.cfg: Ovl_verify marker is " + hex16(h.Ovl_verify) + ", not " +
            hex16(OVL_VERIFY_MARK));
    if (h.last_overlay >= FILES_OVERLAYS)
        add("purgix.cfg: last_overlay " + std::to_string(h.last_overlay) +
            " names no files overlay (0 to " + std::to_string(FILES_OVERLAYS - 1) + ")");
    const std::uint32_t gc = h.game_count;

    // The main index.
    std::vector<MainIndexEntry> entries;
    db.main = load(join(dir, "main.ovl"));
    if (!db.main.present) {
        add("main.ovl: " + db.main.error);
    } else {
        std::uint64_t have = db.main.size / MAIN_ENTRY_SIZE;
        if (db.main.size < std::uint64_t{gc} * MAIN_ENTRY_SIZE)
            add("main.ovl: " + std::to_string(db.main.size) + " bytes hold " +
                std::to_string(have) + " entries, but game_count is " + std::to_string(gc));
        else if (db.main.size > std::uint64_t{gc} * MAIN_ENTRY_SIZE)
            add("main.ovl: " + std::to_string(db.main.size - std::uint64_t{gc} * MAIN_ENTRY_SIZE) +
                " bytes past the " + std::to_string(gc) + " entries of game_count");
        for (std::uint32_t n = 1; n <= gc && n <= have; n++) {
            MainIndexEntry e;
            decode_main_entry(&db.main.bytes[(n - 1) * MAIN_ENTRY_SIZE], &e);
            if (e.game_number != 0 && e.game_number != n)
                add("main.ovl entry " + std::to_string(n) + ": game_number " +
                    std::to_string(e.game_number) + " (must be 0 or " + std::to_string(n) + ")");
            entries.push_back(e);
        }
    }
    bool main_complete = db.main.present && entries.size() == gc;
    if (main_complete) {
        std::uint32_t empty = 0;
        std::set<std::vector<std::uint8_t>> stamps;
        for (const MainIndexEntry &e : entries) {
            if (e.game_number == 0)
                empty++;
            else
                stamps.insert(
                    std::vector<std::uint8_t>(e.main_stamp.b, e.main_stamp.b + STAMP_SIZE));
        }
        std::uint32_t claimed = std::uint32_t{h.deleted_count} + h.duplicate_count;
        if (claimed != empty)
            add("purgix.cfg: deleted_count " + std::to_string(h.deleted_count) +
                " + duplicate_count " + std::to_string(h.duplicate_count) + " = " +
                std::to_string(claimed) + ", but main.ovl has " + std::to_string(empty) +
                " empty entries");
        std::int64_t raw = std::int64_t{gc} - h.deleted_count - h.duplicate_count + 5;
        if (raw <= 0)
            add("purgix.cfg: deleted_count and duplicate_count leave the stamp table no room "
                "(capacity " +
                std::to_string(raw) + ")");
        std::uint32_t capacity = main_index_capacity(&h);
        if (capacity < stamps.size())
            add("purgix.cfg: the stamp table's capacity " + std::to_string(capacity) +
                " is below the " + std::to_string(stamps.size()) +
                " distinct main stamps; some games could never be found");
    }

    // The verify records.
    db.verify = load(join(dir, "verify.ovl"));
    std::vector<VerifyRecord> records;
    if (!db.verify.present) {
        if (gc > 0) add("verify.ovl: " + db.verify.error);
    } else {
        std::uint64_t have = db.verify.size / VERIFY_RECORD_SIZE;
        if (db.verify.size % VERIFY_RECORD_SIZE)
            add("verify.ovl: " + std::to_string(db.verify.size % VERIFY_RECORD_SIZE) +
                " bytes of a partial record at the end");
        if (have < gc)
            add("verify.ovl: holds " + std::to_string(have) + " records, but game_count is " +
                std::to_string(gc));
        else if (have > gc)
            add("verify.ovl: holds " + std::to_string(have) + " records, more than game_count " +
                std::to_string(gc));
        for (std::uint32_t n = 1; n <= gc && n <= have; n++) {
            const std::uint8_t *raw = &db.verify.bytes[(n - 1) * VERIFY_RECORD_SIZE];
            VerifyRecord r;
            decode_verify_record(raw, &r);
            std::string game = "game " + std::to_string(n);
            if (r.Ovl_verify != OVL_VERIFY_MARK) {
                add(game + ": verify record's Ovl_verify marker is " + hex16(r.Ovl_verify) +
                    ", not " + hex16(OVL_VERIFY_MARK));
            }
            if (!has_nul(raw + V_DESCRIPTION, DESCRIPTION_SIZE))
                add(game + ": description has no NUL within its " +
                    std::to_string(DESCRIPTION_SIZE) + " bytes");
            if (!has_nul(raw + V_EXE, NAME_SLOT_SIZE))
                add(game + ": exe_name has no NUL within its " + std::to_string(NAME_SLOT_SIZE) +
                    " bytes");
            if (n <= entries.size() &&
                std::memcmp(entries[n - 1].main_stamp.b, r.main_stamp.b, STAMP_SIZE) != 0)
                add(game + ": main stamp differs from main.ovl entry " + std::to_string(n));
            if (r.next_game > gc || r.next_game > have)
                add(game + ": next_game " + std::to_string(r.next_game) +
                    " is past the last game " + std::to_string(std::min<std::uint64_t>(gc, have)));
            const FileListRef &ref = r.files;
            if (ref.file_count > 0) {
                std::string where = overlay_name(ref.overlay_number);
                if (ref.overlay_number >= FILES_OVERLAYS) {
                    add(game + ": overlay_number " + std::to_string(ref.overlay_number) +
                        " names no files overlay (0 to " + std::to_string(FILES_OVERLAYS - 1) +
                        ")");
                } else {
                    if (ref.overlay_number > h.last_overlay)
                        add(game + ": overlay_number " + std::to_string(ref.overlay_number) +
                            " is past last_overlay " + std::to_string(h.last_overlay));
                    const RawFile &ovl = db.overlay(ref.overlay_number);
                    std::uint64_t end = std::uint64_t{ref.list_offset} +
                                        std::uint64_t{ref.file_count} * NAME_SLOT_SIZE;
                    if (!ovl.present) {
                        add(game + ": " + where + ": " + ovl.error);
                    } else if (end > ovl.size) {
                        add(game + ": " + std::to_string(ref.file_count) + " names at offset " +
                            std::to_string(ref.list_offset) + " run past the end of " + where +
                            " (" + std::to_string(ovl.size) + " bytes)");
                    } else {
                        for (unsigned k = 0; k < ref.file_count; k++) {
                            const std::uint8_t *slot =
                                &ovl.bytes[ref.list_offset + std::uint64_t{k} * NAME_SLOT_SIZE];
                            if (!has_nul(slot, NAME_SLOT_SIZE))
                                add(game + ": file name " + std::to_string(k + 1) + " in " + where +
                                    " has no NUL within its 13 bytes");
                            else if (slot[0] == 0)
                                add(game + ": file name " + std::to_string(k + 1) + " in " + where +
                                    " is empty");
                        }
                    }
                }
            }
            records.push_back(r);
        }
    }

    // The last files overlay holds last_overlay_files names.
    if (h.last_overlay < FILES_OVERLAYS) {
        const RawFile &last = db.overlay(h.last_overlay);
        if (!last.present) {
            if (h.last_overlay_files > 0 || h.last_overlay > 0)
                add(overlay_name(h.last_overlay) + " (last_overlay): " + last.error);
        } else if (last.size != std::uint64_t{h.last_overlay_files} * NAME_SLOT_SIZE) {
            add("purgix.cfg: last_overlay_files " + std::to_string(h.last_overlay_files) +
                ", but " + overlay_name(h.last_overlay) + " holds " + std::to_string(last.size) +
                " bytes (" + std::to_string(last.size / NAME_SLOT_SIZE) + " names)");
        }
    }

    // Chains: links stay within one main stamp, never loop, and reach every
    // indexed game from the entry the loader keeps for its stamp.
    const std::uint32_t nrec = static_cast<std::uint32_t>(records.size());
    auto next_of = [&](std::uint32_t n) -> std::uint32_t {
        std::uint32_t g = records[n - 1].next_game;
        return g <= nrec ? g : 0;
    };
    std::vector<int> state(nrec + 1, 0); // 0 unseen, 1 on the current path, 2 done
    for (std::uint32_t start = 1; start <= nrec; start++) {
        std::vector<std::uint32_t> path;
        std::uint32_t n = start;
        while (n != 0 && state[n] == 0) {
            state[n] = 1;
            path.push_back(n);
            n = next_of(n);
        }
        if (n != 0 && state[n] == 1) {
            std::string cycle;
            bool in = false;
            for (std::uint32_t p : path) {
                if (p == n) in = true;
                if (in) cycle += std::to_string(p) + " -> ";
            }
            add("game " + std::to_string(n) + ": next_game chain loops (" + cycle +
                std::to_string(n) + ")");
        }
        for (std::uint32_t p : path) state[p] = 2;
    }
    for (std::uint32_t n = 1; n <= nrec; n++) {
        std::uint32_t g = next_of(n);
        if (g != 0 &&
            std::memcmp(records[g - 1].main_stamp.b, records[n - 1].main_stamp.b, STAMP_SIZE) != 0)
            add("game " + std::to_string(n) + ": next_game " + std::to_string(g) +
                " has a different main stamp");
    }
    if (main_complete && nrec == gc) {
        std::map<std::vector<std::uint8_t>, std::uint32_t> head;
        for (std::uint32_t n = gc; n >= 1; n--) {
            const MainIndexEntry &e = entries[n - 1];
            if (e.game_number != n) continue;
            head.emplace(std::vector<std::uint8_t>(e.main_stamp.b, e.main_stamp.b + STAMP_SIZE), n);
        }
        for (std::uint32_t n = 1; n <= gc; n++) {
            const MainIndexEntry &e = entries[n - 1];
            if (e.game_number != n) continue;
            std::uint32_t h0 =
                head[std::vector<std::uint8_t>(e.main_stamp.b, e.main_stamp.b + STAMP_SIZE)];
            bool reached = false;
            std::uint32_t g = h0;
            for (std::uint32_t steps = 0; g != 0 && steps < gc && !reached; steps++) {
                reached = g == n;
                g = next_of(g);
            }
            if (!reached)
                add("game " + std::to_string(n) + ": never tried: the index gives game " +
                    std::to_string(h0) + " for its main stamp and that chain does not lead to " +
                    std::to_string(n));
        }
    }
    return problems;
}

std::string read_database(const std::string &dir, DatabaseSpec *plan) {
    Database db;
    db.dir = dir;
    db.cfg = load(join(dir, "purgix.cfg"));
    if (!db.cfg.present) return join(dir, "purgix.cfg") + ": " + db.cfg.error;
    if (db.cfg.size < HEADER_SIZE) return join(dir, "purgix.cfg") + ": shorter than a header";
    DatabaseHeader &h = db.header;
    decode_header(db.cfg.bytes.data(), &h);
    if (h.Ovl_verify != OVL_VERIFY_MARK)
        return join(dir, "purgix.cfg") + ": Ovl_verify marker is " + hex16(h.Ovl_verify);
    const std::uint32_t gc = h.game_count;

    db.main = load(join(dir, "main.ovl"));
    if (!db.main.present) return join(dir, "main.ovl") + ": " + db.main.error;
    if (db.main.size < std::uint64_t{gc} * MAIN_ENTRY_SIZE)
        return join(dir, "main.ovl") + ": fewer entries than game_count " + std::to_string(gc);
    db.verify = load(join(dir, "verify.ovl"));
    if (gc > 0 && !db.verify.present) return join(dir, "verify.ovl") + ": " + db.verify.error;
    if (db.verify.size < std::uint64_t{gc} * VERIFY_RECORD_SIZE)
        return join(dir, "verify.ovl") + ": fewer records than game_count " + std::to_string(gc);

    DatabaseSpec out;
    std::vector<bool> indexed;
    for (std::uint32_t n = 1; n <= gc; n++) {
        MainIndexEntry e;
        decode_main_entry(&db.main.bytes[(n - 1) * MAIN_ENTRY_SIZE], &e);
        VerifyRecord r;
        decode_verify_record(&db.verify.bytes[(n - 1) * VERIFY_RECORD_SIZE], &r);
        std::string game = "game " + std::to_string(n);
        if (r.Ovl_verify != OVL_VERIFY_MARK)
            return join(dir, "verify.ovl") + ": " + game + ": Ovl_verify marker is " +
                   hex16(r.Ovl_verify);
        GameSpec g;
        g.description = r.description;
        g.exe_name = r.exe_name;
        g.length = r.File_length;
        g.main_stamp = r.main_stamp;
        g.verify_stamp = r.verify_stamp;
        const FileListRef &ref = r.files;
        if (ref.file_count > 0) {
            if (ref.overlay_number >= FILES_OVERLAYS)
                return game + ": overlay_number " + std::to_string(ref.overlay_number) +
                       " names no files overlay";
            const RawFile &ovl = db.overlay(ref.overlay_number);
            std::string where = join(dir, overlay_name(ref.overlay_number));
            if (!ovl.present) return where + ": " + ovl.error;
            if (std::uint64_t{ref.list_offset} + std::uint64_t{ref.file_count} * NAME_SLOT_SIZE >
                ovl.size)
                return game + ": its name list runs past the end of " + where;
            for (unsigned k = 0; k < ref.file_count; k++) {
                const char *slot = reinterpret_cast<const char *>(
                    &ovl.bytes[ref.list_offset + std::uint64_t{k} * NAME_SLOT_SIZE]);
                g.files.push_back(std::string(slot, strnlen(slot, NAME_SLOT_SIZE - 1)));
            }
        }
        out.games.push_back(g);
        indexed.push_back(e.game_number != 0);
    }
    // Empty entries are deleted games unless the writer's own rule already
    // makes them duplicates of an earlier indexed game.
    std::set<std::tuple<std::string, std::string, std::uint32_t>> live;
    for (std::size_t i = 0; i < out.games.size(); i++) {
        GameSpec &g = out.games[i];
        auto key =
            std::make_tuple(format_stamp(g.main_stamp), format_stamp(g.verify_stamp), g.length);
        if (indexed[i])
            live.insert(key);
        else if (!live.count(key))
            g.deleted = true;
    }
    std::vector<char> kinds = game_kinds(out);
    long deleted = 0, duplicates = 0;
    for (char k : kinds) {
        deleted += k == 'd';
        duplicates += k == 'u';
    }
    if (deleted != h.deleted_count || duplicates != h.duplicate_count) {
        out.deleted_count = h.deleted_count;
        out.duplicate_count = h.duplicate_count;
    }
    *plan = out;
    return "";
}
