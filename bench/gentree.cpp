// Generates benchmark trees and matching game databases, deterministically
// from a seed: the same arguments always give the same tree, byte for byte.
//
//   gentree --files N --games G --planted P [--seed S] --manifest FILE
//           [--tree DIR --expected FILE --deleted FILE --summary FILE]
//
// The manifest describes G games (built into a database by purgix-db). With
// --tree, a tree of about N regular files is written below DIR (which must
// not exist): directories of about 25 files, a few levels deep, one file in
// ten an executable with a mixed-case name, all other executables holding
// random bytes that no game of the database has. P games are planted among
// them, each with its data files: most exact, some within and some outside
// the length tolerance, some with a wrong verify stamp, some of deleted
// games, some sharing their main stamp with another game. --expected gets
// the relative path of every planted executable that a search must find,
// --deleted every file that cleaning must delete, --summary the counts a
// search must report.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/sample.h"
#include "tools/dbwrite.h"
#include "tools/manifest.h"

namespace {

// splitmix64: small, fast and the same on every host.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(next() % n) : 0; }
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    bool chance(std::uint32_t per_thousand) { return below(1000) < per_thousand; }
};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "gentree: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void die_errno(const std::string &what) {
    int err = errno;
    die(what + ": " + std::strerror(err));
}

struct Options {
    long files = 20000;
    long games = 2280;
    long planted = 150;
    std::uint64_t seed = 1;
    std::string tree, manifest, expected, deleted, summary;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gentree --files N --games G --planted P [--seed S] --manifest FILE\n"
                 "               [--tree DIR --expected FILE --deleted FILE "
                 "--summary FILE]\n");
    std::exit(2);
}

long number_arg(const char *text) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0) die(std::string("not a count: ") + text);
    return v;
}

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--files")
            o.files = number_arg(v);
        else if (a == "--games")
            o.games = number_arg(v);
        else if (a == "--planted")
            o.planted = number_arg(v);
        else if (a == "--seed")
            o.seed = static_cast<std::uint64_t>(number_arg(v));
        else if (a == "--tree")
            o.tree = v;
        else if (a == "--manifest")
            o.manifest = v;
        else if (a == "--expected")
            o.expected = v;
        else if (a == "--deleted")
            o.deleted = v;
        else if (a == "--summary")
            o.summary = v;
        else
            usage();
    }
    if (o.manifest.empty()) usage();
    if (!o.tree.empty() && (o.expected.empty() || o.deleted.empty() || o.summary.empty())) usage();
    // The database's game numbers are 16-bit.
    if (o.games < 1 || o.games > 65535) die("--games must be 1 to 65535");
    return o;
}

std::string digits(unsigned long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lu", width, n);
    return buf;
}

Stamp random_stamp(Rng &rng) {
    Stamp s{};
    do {
        for (auto &b : s.b) b = static_cast<std::uint8_t>(rng.next());
    } while (std::all_of(std::begin(s.b), std::end(s.b), [](std::uint8_t b) { return b == 0; }));
    return s;
}

std::uint64_t stamp_key(const Stamp &s) {
    std::uint64_t k = 0;
    for (auto b : s.b) k = (k << 8) | b;
    return k;
}

// A game's stand-in must be placeable at its own length and at every length
// the planting uses (within and outside the tolerance).
bool placeable(const GameSpec &g) {
    std::vector<std::uint8_t> bytes;
    for (int delta : {0, -11, -10, -7, 7, 10, 11}) {
        GameSpec v = g;
        v.length = static_cast<std::uint32_t>(static_cast<long>(g.length) + delta);
        if (!standin_bytes(v, bytes)) return false;
    }
    return true;
}

struct GameSet {
    DatabaseSpec database;
    std::vector<std::uint32_t> live;   // indexes of games that are not deleted
    std::vector<std::uint32_t> shared; // indexes of games whose main stamp another game has
    std::vector<std::uint32_t> dead;   // indexes of deleted games
};

GameSet make_games(long count, Rng &rng) {
    GameSet set;
    std::set<std::uint64_t> stamps;
    auto fresh_stamp = [&]() {
        for (;;) {
            Stamp s = random_stamp(rng);
            if (stamps.insert(stamp_key(s)).second) return s;
        }
    };
    for (long n = 1; n <= count; n++) {
        GameSpec g;
        g.description = "Bench game " + digits(static_cast<unsigned long>(n), 5);
        std::string stem = "BG" + digits(static_cast<unsigned long>(n), 5);
        g.exe_name = stem + (rng.chance(100) ? ".COM" : ".EXE");
        g.deleted = rng.chance(5);
        const GameSpec *prev = set.database.games.empty() ? nullptr : &set.database.games.back();
        bool share = !g.deleted && prev && !prev->deleted && rng.chance(40);
        g.main_stamp = share ? prev->main_stamp : fresh_stamp();
        g.verify_stamp = random_stamp(rng);
        do {
            // Mostly ordinary sizes; a few short enough that sampling moves
            // the stamps nearer the start.
            g.length = rng.chance(50) ? rng.range(600, 2100) : rng.range(2100, 60000);
        } while (g.length < 4096 && !placeable(g)); // longer ones always place
        // Up to four data files: the thirty files overlays hold about
        // 150,000 names, enough for 60,000 games at this rate.
        std::uint32_t nfiles = rng.below(5);
        for (std::uint32_t f = 0; f < nfiles; f++) g.files.push_back(stem + ".D" + digits(f, 2));
        std::uint32_t index = static_cast<std::uint32_t>(set.database.games.size());
        if (g.deleted)
            set.dead.push_back(index);
        else
            set.live.push_back(index);
        if (share) {
            if (set.shared.empty() || set.shared.back() != index - 1)
                set.shared.push_back(index - 1);
            set.shared.push_back(index);
        }
        set.database.games.push_back(std::move(g));
    }
    return set;
}

void write_text(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) die_errno("cannot create " + path);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        die_errno("cannot write " + path);
}

// Names of the tree. None begins with "bg", so no ordinary file can be taken
// for one of a game's data files.
const char *const stems[] = {"file",  "data",  "readme", "setup", "install", "sound", "music",
                             "level", "save",  "config", "intro", "util",    "tool",  "driver",
                             "patch", "map",   "gfx",    "font",  "help",    "main",  "video",
                             "disk",  "print", "report", "notes", "tmp",     "core",  "lib"};
const char *const plain_exts[] = {".txt", ".dat", ".cfg", ".dll", ".ini", ".bmp", ".wav",
                                  ".doc", ".hlp", ".pcx", ".h",   ".c",   ".bat", ".sys"};
// Names that end like executables but are not: the executable test looks at
// everything from the first dot on.
const char *const near_misses[] = {".exe.bak", ".ex", ".exe~", ".1.exe", ".com.txt", ".exes"};
const char *const exe_exts[] = {".exe", ".EXE", ".Exe", ".com", ".COM", ".eXe"};

std::string mixed_case(const std::string &s, Rng &rng) {
    std::string out = s;
    switch (rng.below(3)) {
    case 0:
        for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        break;
    case 1:
        for (auto &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
    default:
        for (std::size_t i = 0; i < out.size(); i++) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            out[i] =
                static_cast<char>(i == 0 || rng.chance(300) ? std::toupper(c) : std::tolower(c));
        }
    }
    return out;
}

struct Plant {
    std::uint32_t game; // index into the games
    int kind;           // see plant_kind
    std::uint32_t dir;
};

// What each planted copy is, by position in a cycle of 20: most are exact,
// and each variant a search must tell apart appears in every cycle.
enum PlantKind {
    Exact,
    Plus7,
    Minus7,
    Plus10,
    Minus10,
    Plus11,
    Minus11,
    WrongVerify,
    DeletedGame,
    SharedStamp,
};
const PlantKind plant_cycle[20] = {Exact,   Exact,       Exact,       Exact,       Exact,
                                   Exact,   Exact,       Exact,       Exact,       Exact,
                                   Plus7,   Minus7,      Plus10,      Minus10,     Plus11,
                                   Minus11, WrongVerify, DeletedGame, SharedStamp, SharedStamp};

bool plant_found(int kind) {
    return kind != Plus11 && kind != Minus11 && kind != WrongVerify && kind != DeletedGame;
}

int length_delta(int kind) {
    switch (kind) {
    case Plus7:
        return 7;
    case Minus7:
        return -7;
    case Plus10:
        return 10;
    case Minus10:
        return -10;
    case Plus11:
        return 11;
    case Minus11:
        return -11;
    default:
        return 0;
    }
}

class TreeWriter {
  public:
    explicit TreeWriter(const std::string &root) {
        if (mkdir(root.c_str(), 0755) != 0) die_errno("cannot create " + root);
        rootfd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootfd_ < 0) die_errno("cannot open " + root);
    }
    ~TreeWriter() { close(rootfd_); }
    int root() const { return rootfd_; }

    void make_dir(const std::string &rel) {
        if (mkdirat(rootfd_, rel.c_str(), 0755) != 0) die_errno("cannot create directory " + rel);
    }
    int open_dir(const std::string &rel) {
        int fd = rel.empty() ? dup(rootfd_)
                             : openat(rootfd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die_errno("cannot open directory " + rel);
        return fd;
    }
    static void put(int dirfd, const std::string &name, const std::uint8_t *bytes,
                    std::size_t size) {
        int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die_errno("cannot create " + name);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, bytes + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                die_errno("cannot write " + name);
            }
            done += static_cast<std::size_t>(n);
        }
        if (close(fd) != 0) die_errno("cannot close " + name);
    }

  private:
    int rootfd_ = -1;
};

struct Counts {
    unsigned long files = 0, executables = 0, dirs = 0, links = 0, planted = 0, found = 0;
};

void generate_tree(const Options &o, const GameSet &games, Rng &rng) {
    const std::vector<GameSpec> &catalog = games.database.games;
    // Directories: a complete tree of fan-out 20 (four levels for a million
    // files), each holding about 25 files.
    const std::uint32_t fanout = 20;
    std::uint32_t ndirs = static_cast<std::uint32_t>(std::max<long>(1, (o.files + 24) / 25));
    std::vector<std::string> dirpath(ndirs);
    std::vector<std::uint32_t> children(ndirs, 0);
    for (std::uint32_t d = 1; d < ndirs; d++) {
        std::uint32_t parent = (d - 1) / fanout;
        std::string name = mixed_case(std::string(stems[rng.below(std::size(stems))]), rng) +
                           digits(children[parent]++, 2);
        dirpath[d] = dirpath[parent].empty() ? name : dirpath[parent] + "/" + name;
    }
    // Files per directory: 5 to 45, then nudged until they add up.
    std::vector<std::uint32_t> nfiles(ndirs);
    long total = 0;
    for (auto &n : nfiles) total += (n = rng.range(5, 45));
    while (total != o.files) {
        std::uint32_t d = rng.below(ndirs);
        if (total < o.files)
            nfiles[d]++, total++;
        else if (nfiles[d] > 1)
            nfiles[d]--, total--;
        else if (o.files == 0)
            nfiles[d]--, total--;
    }

    // Planted games: one to a directory while there are directories enough.
    std::vector<Plant> plants;
    std::vector<std::uint32_t> order(ndirs);
    for (std::uint32_t d = 0; d < ndirs; d++) order[d] = d;
    for (long p = 0; p < o.planted; p++) {
        std::uint32_t slot = static_cast<std::uint32_t>(p % ndirs);
        if (slot == 0) {
            for (std::uint32_t i = ndirs - 1; i > 0; i--)
                std::swap(order[i], order[rng.below(i + 1)]);
        }
        Plant pl{};
        pl.kind = plant_cycle[p % 20];
        if (pl.kind == DeletedGame && games.dead.empty()) pl.kind = Exact;
        if (pl.kind == SharedStamp && games.shared.empty()) pl.kind = Exact;
        const std::vector<std::uint32_t> &pool = pl.kind == DeletedGame   ? games.dead
                                                 : pl.kind == SharedStamp ? games.shared
                                                                          : games.live;
        pl.game = pool[rng.below(static_cast<std::uint32_t>(pool.size()))];
        pl.dir = order[slot];
        plants.push_back(pl);
    }
    // A directory holds a game at most once, so its names stay unique.
    std::vector<std::vector<std::uint32_t>> plants_in(ndirs);
    for (std::uint32_t i = 0; i < plants.size(); i++) {
        auto &in = plants_in[plants[i].dir];
        bool dup = std::any_of(in.begin(), in.end(),
                               [&](std::uint32_t j) { return plants[j].game == plants[i].game; });
        if (!dup) in.push_back(i);
    }

    TreeWriter tree(o.tree);
    for (std::uint32_t d = 1; d < ndirs; d++) tree.make_dir(dirpath[d]);

    Counts counts;
    counts.dirs = ndirs;
    std::string expected, deleted;
    std::vector<std::uint8_t> buf;
    for (std::uint32_t d = 0; d < ndirs; d++) {
        int dfd = tree.open_dir(dirpath[d]);
        std::string prefix = dirpath[d].empty() ? "" : dirpath[d] + "/";
        for (std::uint32_t f = 0; f < nfiles[d]; f++) {
            std::string stem =
                mixed_case(std::string(stems[rng.below(std::size(stems))]), rng) + digits(f, 3);
            buf.clear();
            if (rng.chance(100)) {
                // An executable of random bytes, mostly past the verify
                // stamp's place; a few too short to sample, or blank at 0x300.
                std::string name = stem + exe_exts[rng.below(std::size(exe_exts))];
                std::uint32_t len = rng.chance(20)   ? rng.range(0, 5)
                                    : rng.chance(30) ? rng.range(100, 2100)
                                                     : rng.range(2100, 6000);
                buf.resize(len);
                for (std::uint32_t i = 0; i < len; i += 8) {
                    std::uint64_t r = rng.next();
                    std::memcpy(buf.data() + i, &r, std::min<std::uint32_t>(8, len - i));
                }
                if (len >= MAIN_STAMP_OFFSET + STAMP_SIZE && rng.chance(20))
                    std::memset(buf.data() + MAIN_STAMP_OFFSET, 0, STAMP_SIZE);
                TreeWriter::put(dfd, name, buf.data(), buf.size());
                counts.executables++;
            } else {
                // Other files stay empty: nothing here reads their contents.
                // A hidden name ending in .exe is no executable either: its
                // first dot starts the name.
                std::string name;
                if (rng.chance(3)) {
                    name = "." + stem + ".exe";
                } else {
                    const char *ext = rng.chance(3) ? near_misses[rng.below(std::size(near_misses))]
                                      : rng.chance(20)
                                          ? ""
                                          : plain_exts[rng.below(std::size(plain_exts))];
                    name = (rng.chance(5) ? "." : "") + stem + mixed_case(ext, rng);
                }
                TreeWriter::put(dfd, name, nullptr, 0);
            }
            counts.files++;
        }
        // A few links, which no walker here may count or follow: one to a
        // file, one back up to the root (a loop for a walker that follows).
        if (d % 97 == 5) {
            if (symlinkat("readme.txt", dfd, "Link.exe") != 0) die_errno("cannot make a link");
            std::string up;
            for (std::size_t i = 0, n = std::count(dirpath[d].begin(), dirpath[d].end(), '/') + 1;
                 i < n; i++)
                up += "../";
            if (symlinkat(up.empty() ? "." : up.c_str(), dfd, "Loop") != 0)
                die_errno("cannot make a link");
            counts.links += 2;
        }
        for (std::uint32_t pi : plants_in[d]) {
            const Plant &pl = plants[pi];
            GameSpec g = catalog[pl.game];
            g.length =
                static_cast<std::uint32_t>(static_cast<long>(g.length) + length_delta(pl.kind));
            if (pl.kind == WrongVerify) g.verify_stamp.b[rng.below(STAMP_SIZE)] ^= 0x5A;
            if (!standin_bytes(g, buf)) die("cannot place the stamps of " + g.exe_name);
            std::string exe = mixed_case(g.exe_name, rng);
            TreeWriter::put(dfd, exe, buf.data(), buf.size());
            counts.files++;
            counts.executables++;
            counts.planted++;
            bool found = plant_found(pl.kind);
            if (found) {
                counts.found++;
                expected += prefix + exe + "\n";
                deleted += prefix + exe + "\n";
            }
            for (const std::string &dataname : g.files) {
                std::string name = mixed_case(dataname, rng);
                buf.assign(rng.range(1, 4000), static_cast<std::uint8_t>(rng.range(1, 255)));
                TreeWriter::put(dfd, name, buf.data(), buf.size());
                counts.files++;
                if (found) deleted += prefix + name + "\n";
            }
        }
        close(dfd);
    }
    write_text(o.expected, expected);
    write_text(o.deleted, deleted);
    char text[512];
    std::snprintf(text, sizeof text,
                  "files=%lu\nexecutables=%lu\ndirectories=%lu\nlinks=%lu\nplanted=%lu\n"
                  "found=%lu\ngames=%ld\n",
                  counts.files, counts.executables, counts.dirs, counts.links, counts.planted,
                  counts.found, o.games);
    write_text(o.summary, text);
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse_args(argc, argv);
    Rng rng{o.seed * 0x2545F4914F6CDD1DULL + 1};
    GameSet games = make_games(o.games, rng);
    std::string problem = validate_database(games.database);
    if (!problem.empty()) die("the generated database does not fit: " + problem);
    write_text(o.manifest, format_manifest(games.database));
    if (!o.tree.empty()) generate_tree(o, games, rng);
    return 0;
}
