#include "tools/dbwrite.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "database/sample.h"
#include "database/scramble.h"

namespace {
// Game numbers start at 1 and are stored in 16 bits, with 0 standing for no game, so 65535 is the
// last one there can be.
const std::size_t MAX_GAMES = 65535;
const std::size_t MAX_NAME = MAX_NAME_LENGTH;
const std::size_t MAX_DESCRIPTION = MAX_DESCRIPTION_LENGTH;
const std::size_t SHOWN_LIMIT = 80;

bool same_stamp(const Stamp &a, const Stamp &b) {
    return std::memcmp(a.b, b.b, STAMP_SIZE) == 0;
}

std::vector<std::uint8_t> stamp_key(const Stamp &s) {
    return std::vector<std::uint8_t>(s.b, s.b + STAMP_SIZE);
}

std::string game_label(std::size_t index, const GameSpec &game) {
    return "game " + std::to_string(index + 1) + " (" + shown(game.description) + ")";
}

// Text goes into zero-filled fields without a length beside it, so a NUL inside it could not be
// told from the padding.
bool has_nul(const std::string &s) {
    return s.find('\0') != std::string::npos;
}

// Lays the name lists out over the files overlays, in game order.
bool place_lists(const DatabaseSpec &plan, std::vector<FileListRef> *refs,
                 std::uint16_t *last_overlay, std::uint16_t *last_files, std::string *error) {
    // These describe the overlay being filled. A list is not split: with room for three more
    // names, a game with four starts the next overlay at offset 0. validate_database has made sure
    // that a single list fits an empty overlay, so one step forward is enough.
    std::uint32_t overlay = 0, offset = 0, names = 0;
    refs->assign(plan.games.size(), FileListRef{0, 0, 0});
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        if (g.files.empty()) continue;
        std::uint32_t bytes = static_cast<std::uint32_t>(g.files.size()) * NAME_SLOT_SIZE;
        if (offset + bytes > OVERLAY_LIMIT) {
            overlay++;
            offset = 0;
            names = 0;
        }
        if (overlay >= FILES_OVERLAYS) {
            *error = "too many file names: the " + std::to_string(FILES_OVERLAYS) +
                     " files overlays are full at " + game_label(i, g);
            return false;
        }
        (*refs)[i] = FileListRef{static_cast<std::uint16_t>(g.files.size()),
                                 static_cast<std::uint8_t>(overlay), offset};
        offset += bytes;
        // Starts again at 0 with each overlay, so after the loop it counts the names in the last
        // one only. A plan without names ends with overlay 0 and a count of 0.
        names += static_cast<std::uint32_t>(g.files.size());
    }
    *last_overlay = static_cast<std::uint16_t>(overlay);
    *last_files = static_cast<std::uint16_t>(names);
    return true;
}

// One database file on its way in: written whole under `temp`, then renamed.
struct Pending {
    std::string name;
    std::vector<std::uint8_t> bytes; // plain; scrambled when written
    // Empty while there is no temporary file to remove; the clean-up in install_files goes by
    // this.
    std::string temp;
};

std::string errno_text(int error) {
    return std::strerror(error);
}

// Creates a fresh temporary file beside `name` in `dirfd`, never through a
// link, and writes `bytes` to disk. Sets p.temp on success.
bool write_temp(int dirfd, const std::string &base, Pending &p, std::string *error) {
    static unsigned counter = 0;
    int fd = -1;
    // EEXIST means something already has this name, and the counter gives the next try another
    // one. Any other error ends the loop at once, since a new name would not help.
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        p.temp = "." + p.name + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
        fd = openat(dirfd, p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = "can't write " + base + p.name + ": " + errno_text(errno);
        // The last name tried was not created here; left in place, it would make the clean-up
        // delete a file that belongs to something else.
        p.temp.clear();
        return false;
    }
    // Works in place, so p.bytes is no longer plain afterwards and a Pending can go through here
    // only once.
    scramble_bytes(p.bytes.data(), p.bytes.size());
    std::size_t done = 0;
    int saved = 0;
    while (done < p.bytes.size()) {
        ssize_t n = write(fd, p.bytes.data() + done, p.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; it is treated as a full disk instead of being
            // tried for ever.
            saved = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (saved == 0 && fsync(fd) != 0) saved = errno;
    if (close(fd) != 0 && saved == 0) saved = errno;
    if (saved != 0) {
        *error = "can't write " + base + p.name + ": " + errno_text(saved);
        return false;
    }
    return true;
}

// Holds off the signals that end a run from a terminal while the files go
// in, so an interrupted build leaves either the old database or the new one,
// and no temporary files.
struct SignalHold {
    sigset_t saved;
    SignalHold() {
        sigset_t hold;
        sigemptyset(&hold);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, sig);
        // A blocked signal stays pending and takes effect once the destructor puts the mask back.
        // The saved mask is restored, rather than these four unblocked, so a signal the caller had
        // blocked stays blocked. Only the calling thread is affected.
        pthread_sigmask(SIG_BLOCK, &hold, &saved);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

std::string install_files(const std::string &dir, std::vector<Pending> &files) {
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    int dirfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return "can't open " + dir + ": " + errno_text(errno);
    // A directory under a database name cannot be replaced; say so before
    // anything is written.
    for (const Pending &p : files) {
        struct stat st;
        if (fstatat(dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            close(dirfd);
            return "can't write " + base + p.name + ": a directory has its name";
        }
    }
    SignalHold hold;
    std::string error;
    auto drop_temps = [&]() {
        for (Pending &p : files)
            if (!p.temp.empty()) unlinkat(dirfd, p.temp.c_str(), 0);
    };
    // Every file is written in full before the first rename, so a full disk or a write error shows
    // up while the old database is still untouched.
    for (Pending &p : files) {
        if (!write_temp(dirfd, base, p, &error)) {
            drop_temps();
            close(dirfd);
            return error;
        }
    }
    // The header last: until it is in, a reader still finds the old one.
    for (Pending &p : files) {
        if (renameat(dirfd, p.temp.c_str(), dirfd, p.name.c_str()) != 0) {
            error = "can't write " + base + p.name + ": " + errno_text(errno);
            drop_temps();
            close(dirfd);
            return error;
        }
        p.temp.clear();
    }
    fsync(dirfd);
    close(dirfd);
    return "";
}

// Files overlays the new database does not use, left by an earlier one.
void remove_stale_overlays(const std::string &dir, std::size_t used) {
    int dirfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    // With two overlays written, files0.ovl and files1.ovl stay and removal starts at files2.ovl.
    // Failures are passed over: the new header gives the last overlay in use, so a leftover is not
    // part of the database.
    for (std::size_t k = used; k < static_cast<std::size_t>(FILES_OVERLAYS); k++) {
        std::string name = "files" + std::to_string(k) + ".ovl";
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            unlinkat(dirfd, name.c_str(), 0);
    }
    close(dirfd);
}
} // namespace

bool valid_file_name(const std::string &name) {
    if (name.empty() || name.size() > MAX_NAME || name == "." || name == "..") return false;
    // Read as unsigned: as a signed char, a byte from 0x80 up would be negative and fall under `c
    // <= ' '`, refusing names with accented letters.
    for (unsigned char c : name)
        if (c <= ' ' || c == '/' || c == 0x7F) return false;
    return true;
}

static bool is_control(unsigned char c) {
    return c < ' ' || c == 0x7F;
}

const char *name_hazard(const std::string &name) {
    for (unsigned char c : name)
        if (is_control(c)) return "holds a control character";
    if (name.find('/') != std::string::npos) return "holds '/'";
    if (name == "." || name == "..") return "is a directory's name";
    if (name.find(' ') != std::string::npos) return "holds a blank";
    if (name.rfind("readonly:", 0) == 0) return "begins with \"readonly:\"";
    return nullptr;
}

const char *description_hazard(const std::string &text) {
    for (unsigned char c : text)
        if (is_control(c)) return "holds a control character";
    return nullptr;
}

std::string shown(const std::string &value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    std::size_t taken = 0;
    for (unsigned char c : value) {
        // The limit counts characters of `value`, not of the output: 80 newlines come out as 320
        // characters of "\x0A". The dots appear only if an 81st character follows. A backslash is
        // not escaped, so the result is for messages and cannot be turned back.
        if (taken == SHOWN_LIMIT) return out + "...";
        if (c < ' ' || c >= 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        taken++;
    }
    return out;
}

std::string validate_database(const DatabaseSpec &plan) {
    if (plan.games.size() > MAX_GAMES)
        return "too many games: " + std::to_string(plan.games.size()) + " (at most " +
               std::to_string(MAX_GAMES) + ")";
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        std::string label = game_label(i, g);
        if (g.description.size() > MAX_DESCRIPTION)
            return label + ": description over " + std::to_string(MAX_DESCRIPTION) + " characters";
        if (has_nul(g.description)) return label + ": description holds a NUL";
        if (g.exe_name.size() > MAX_NAME || has_nul(g.exe_name))
            return label + ": bad executable name \"" + shown(g.exe_name) + "\" (at most " +
                   std::to_string(MAX_NAME) + " characters, no NUL)";
        if (g.files.size() * NAME_SLOT_SIZE > OVERLAY_LIMIT)
            return label + ": too many file names (at most " +
                   std::to_string(OVERLAY_LIMIT / NAME_SLOT_SIZE) + ")";
        std::set<std::string> names;
        for (const std::string &f : g.files) {
            if (f.size() > MAX_NAME || has_nul(f))
                return label + ": bad file name \"" + shown(f) + "\" (at most " +
                       std::to_string(MAX_NAME) + " characters, no NUL)";
            names.insert(f);
        }
        for (const std::string &r : g.readonly_files)
            if (!names.count(r))
                return label + ": read-only name \"" + shown(r) + "\" is not listed";
        // -1 leaves the choice to game_entries; 0 and 1 force the game out of or into the index.
        // `next` works alike: -1 asks for the derived link, 0 ends the chain, and a higher value
        // is a game number counted from 1, so the number of games is itself allowed.
        if (g.indexed < -1 || g.indexed > 1) return label + ": indexed is neither yes nor no";
        if (g.deleted && g.indexed == 1) return label + ": a deleted game cannot be indexed";
        if (g.next < -1 || g.next > static_cast<long>(plan.games.size()))
            return label + ": next " + std::to_string(g.next) + " is past the last game " +
                   std::to_string(plan.games.size());
        if (g.deleted && g.next > 0) return label + ": a deleted game is in no chain";
        if (g.next > 0 && plan.games[static_cast<std::size_t>(g.next - 1)].deleted)
            return label + ": next " + std::to_string(g.next) + " links to a deleted game";
    }
    if (plan.duplicate_count > 65535 || plan.deleted_count > 65535)
        return "header counts over 65535";
    return "";
}

// Gives each game a letter: 'g' live, 'd' deleted, 'u' a repeat of an earlier live game in both
// stamps and the length. Deleted games are not remembered, so three identical games of which the
// first is deleted come out as d, g, u. A difference in length alone keeps two games live.
std::vector<char> game_kinds(const DatabaseSpec &plan) {
    std::vector<char> kinds(plan.games.size(), 'g');
    std::set<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>, std::uint32_t>> live;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        if (g.deleted) {
            kinds[i] = 'd';
            continue;
        }
        auto key = std::make_tuple(stamp_key(g.main_stamp), stamp_key(g.verify_stamp), g.length);
        if (!live.insert(key).second) kinds[i] = 'u';
    }
    return kinds;
}

// If games 1, 3 and 4 share a main stamp and game 2 has another, the links are 0, 0, 1, 3: a
// search entering at 4 goes on to 3 and then 1. Deleted and duplicate games get 0 and are not
// linked to.
std::vector<std::uint16_t> game_links(const DatabaseSpec &plan) {
    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> links(plan.games.size(), 0);
    // Each live game links to the nearest lower-numbered live game with its
    // main stamp, so every chain starts at its highest number.
    std::map<std::vector<std::uint8_t>, std::size_t> lower; // stamp -> latest index seen
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        if (kinds[i] != 'g') continue;
        auto key = stamp_key(plan.games[i].main_stamp);
        auto it = lower.find(key);
        if (it != lower.end()) links[i] = static_cast<std::uint16_t>(it->second + 1);
        lower[key] = i;
    }
    // Explicit links go in last and replace the derived ones, for duplicates too. They change only
    // their own game's link; the others are not worked out again.
    for (std::size_t i = 0; i < plan.games.size(); i++)
        if (plan.games[i].next >= 0) links[i] = static_cast<std::uint16_t>(plan.games[i].next);
    return links;
}

std::vector<std::uint16_t> game_entries(const DatabaseSpec &plan) {
    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> entries(plan.games.size(), 0);
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        int indexed = plan.games[i].indexed;
        // An explicit choice beats the derived one, so a duplicate can be put in the index and a
        // live game kept out. A game left out has the entry 0.
        bool in = indexed >= 0 ? indexed == 1 : kinds[i] == 'g';
        if (in) entries[i] = static_cast<std::uint16_t>(i + 1);
    }
    return entries;
}

// Goes by the index, not by game_kinds: a live game forced out of the index counts as a duplicate,
// and a duplicate forced into it does not.
void derived_counts(const DatabaseSpec &plan, std::uint16_t *deleted, std::uint16_t *duplicates) {
    std::vector<std::uint16_t> entries = game_entries(plan);
    std::uint32_t d = 0, u = 0;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        if (plan.games[i].deleted)
            d++;
        else if (entries[i] == 0)
            u++;
    }
    *deleted = static_cast<std::uint16_t>(d);
    *duplicates = static_cast<std::uint16_t>(u);
}

std::string write_database(const DatabaseSpec &plan, const std::string &dir) {
    std::string error = validate_database(plan);
    if (!error.empty()) return error;

    std::vector<std::uint16_t> entries = game_entries(plan);
    std::vector<std::uint16_t> links = game_links(plan);
    std::vector<FileListRef> refs;
    DatabaseHeader header{};
    if (!place_lists(plan, &refs, &header.last_overlay, &header.last_overlay_files, &error))
        return error;

    std::uint16_t deleted, duplicates;
    derived_counts(plan, &deleted, &duplicates);
    header.game_count = static_cast<std::uint16_t>(plan.games.size());
    header.deleted_count =
        plan.deleted_count >= 0 ? static_cast<std::uint16_t>(plan.deleted_count) : deleted;
    header.duplicate_count =
        plan.duplicate_count >= 0 ? static_cast<std::uint16_t>(plan.duplicate_count) : duplicates;
    header.Ovl_verify = OVL_VERIFY_MARK;

    std::vector<std::uint8_t> cfg(HEADER_SIZE);
    encode_header(&header, cfg.data());

    std::vector<std::uint8_t> mainbytes(plan.games.size() * MAIN_ENTRY_SIZE);
    std::vector<std::uint8_t> verifybytes(plan.games.size() * VERIFY_RECORD_SIZE);
    std::vector<std::vector<std::uint8_t>> overlays(header.last_overlay + 1u);
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        // Games outside the index get an entry as well, with number 0, so game n keeps slot n - 1
        // in both main.ovl and verify.ovl.
        MainIndexEntry entry{};
        entry.main_stamp = g.main_stamp;
        entry.game_number = entries[i];
        encode_main_entry(&entry, &mainbytes[i * MAIN_ENTRY_SIZE]);

        VerifyRecord record{};
        record.main_stamp = g.main_stamp;
        record.verify_stamp = g.verify_stamp;
        std::memcpy(record.description, g.description.data(), g.description.size());
        std::memcpy(record.exe_name, g.exe_name.data(), g.exe_name.size());
        record.File_length = g.length;
        record.files = refs[i];
        record.next_game = links[i];
        record.Ovl_verify = OVL_VERIFY_MARK;
        encode_verify_record(&record, &verifybytes[i * VERIFY_RECORD_SIZE]);

        // Names are added in the same game order that place_lists used, so the overlay's size at
        // this point equals the offset already stored in refs[i]. Changing one order without the
        // other would point records at the wrong names.
        std::vector<std::uint8_t> &ovl = overlays[refs[i].overlay_number];
        for (const std::string &f : g.files) {
            std::size_t at = ovl.size();
            ovl.resize(at + NAME_SLOT_SIZE, 0);
            std::memcpy(&ovl[at], f.data(), f.size());
        }
    }

    std::vector<Pending> files;
    // The order of this vector is the order of the renames. Moving the elements out leaves
    // overlays.size() as it was, and remove_stale_overlays still needs it below.
    for (std::size_t k = 0; k < overlays.size(); k++)
        files.push_back(Pending{"files" + std::to_string(k) + ".ovl", std::move(overlays[k]), ""});
    files.push_back(Pending{"verify.ovl", std::move(verifybytes), ""});
    files.push_back(Pending{"main.ovl", std::move(mainbytes), ""});
    files.push_back(Pending{"purgix.cfg", std::move(cfg), ""});
    error = install_files(dir, files);
    if (!error.empty()) return error;
    remove_stale_overlays(dir, overlays.size());
    return "";
}

bool standin_bytes(const GameSpec &game, std::vector<std::uint8_t> &bytes) {
    std::uint32_t length = game.length;
    // Also makes the two shrinking loops end: an offset can fall to 0, where a stamp fits. With an
    // offset of 1000, a length of 500 and stamps of 10 bytes, it goes 1000, 800, 640, 512, 409 and
    // stops, since 419 is within 500.
    if (length < STAMP_SIZE) return false;
    bytes.resize(length);
    for (std::uint32_t i = 0; i < length; i++) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
    // With non-blank filler everywhere, sampling takes its first try, so the
    // stamps go where the first try lands.
    std::uint32_t main_at = MAIN_STAMP_OFFSET, verify_at = VERIFY_STAMP_OFFSET;
    while (main_at + STAMP_SIZE > length) main_at = main_at * 4u / 5u;
    while (verify_at + STAMP_SIZE > length) verify_at = verify_at * 4u / 5u;
    std::memcpy(&bytes[main_at], game.main_stamp.b, STAMP_SIZE);
    // Written second, so where a short file makes the two places overlap, it overwrites part of
    // the main stamp; the sampling below then fails unless the shared bytes agree.
    std::memcpy(&bytes[verify_at], game.verify_stamp.b, STAMP_SIZE);
    // The sampling rule itself has the last word: overlapping or blank
    // stamps come back different.
    Stamp got_main, got_verify;
    std::uint32_t offset = MAIN_STAMP_OFFSET;
    if (sample_stamp_bytes(bytes.data(), length, &offset, STAMP_SIZE, got_main.b) != SampleOk ||
        !same_stamp(got_main, game.main_stamp))
        return false;
    offset = VERIFY_STAMP_OFFSET;
    if (sample_stamp_bytes(bytes.data(), length, &offset, STAMP_SIZE, got_verify.b) != SampleOk ||
        !same_stamp(got_verify, game.verify_stamp))
        return false;
    return true;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_stamp(const std::string &text, Stamp *stamp) {
    std::size_t i = 0;
    // Filled first and copied out at the end, so text that fails to parse leaves *stamp unchanged.
    Stamp s{};
    for (int k = 0; k < STAMP_SIZE; k++) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
        // Blanks between bytes are optional, so "0A1B" reads like "0A 1B", but the two digits of a
        // byte must stand together.
        if (i + 2 > text.size()) return false;
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        s.b[k] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i != text.size()) return false;
    *stamp = s;
    return true;
}

// Gives upper-case pairs with one blank between them, a form that parse_stamp reads back to the
// same stamp.
std::string format_stamp(const Stamp &stamp) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int k = 0; k < STAMP_SIZE; k++) {
        if (k) out += ' ';
        out += digits[stamp.b[k] >> 4];
        out += digits[stamp.b[k] & 15];
    }
    return out;
}
