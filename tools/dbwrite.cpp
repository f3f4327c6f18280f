#include "tools/dbwrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "database/scramble.h"
#include "database/sample.h"

namespace {
const std::size_t MAX_GAMES = 65535;
const std::size_t MAX_NAME = NAME_SLOT_SIZE - 1;
const std::size_t MAX_DESCRIPTION = DESCRIPTION_SIZE - 1;

bool same_stamp(const Stamp &a, const Stamp &b) {
    return std::memcmp(a.b, b.b, STAMP_SIZE) == 0;
}

std::vector<std::uint8_t> stamp_key(const Stamp &s) {
    return std::vector<std::uint8_t>(s.b, s.b + STAMP_SIZE);
}

std::string game_label(std::size_t index, const GameSpec &game) {
    return "game " + std::to_string(index + 1) + " (" + game.description + ")";
}

bool write_scrambled_file(const std::string &path, std::vector<std::uint8_t> bytes,
                          std::string *error) {
    scramble_bytes(bytes.data(), bytes.size());
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int saved = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) *error = "can't write " + path + ": " + std::strerror(saved);
    return ok;
}

// Lays the name lists out over the files overlays, in game order.
bool place_lists(const DatabaseSpec &plan, std::vector<FileListRef> *refs,
                 std::uint16_t *last_overlay, std::uint16_t *last_files, std::string *error) {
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
        names += static_cast<std::uint32_t>(g.files.size());
    }
    *last_overlay = static_cast<std::uint16_t>(overlay);
    *last_files = static_cast<std::uint16_t>(names);
    return true;
}
} // namespace

bool valid_file_name(const std::string &name) {
    if (name.empty() || name.size() > MAX_NAME || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == '/' || c == 0x7F) return false;
    return true;
}

static bool valid_description(const std::string &text) {
    if (text.size() > MAX_DESCRIPTION) return false;
    for (unsigned char c : text)
        if (c < ' ' || c == 0x7F) return false;
    return true;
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
        if (!valid_description(g.description))
            return label + ": description holds a control character";
        if (!valid_file_name(g.exe_name))
            return label + ": bad executable name \"" + g.exe_name + "\" (1 to " +
                   std::to_string(MAX_NAME) + " characters, no blanks or '/')";
        if (g.files.size() * NAME_SLOT_SIZE > OVERLAY_LIMIT)
            return label + ": too many file names (at most " +
                   std::to_string(OVERLAY_LIMIT / NAME_SLOT_SIZE) + ")";
        std::set<std::string> names;
        for (const std::string &f : g.files) {
            if (!valid_file_name(f))
                return label + ": bad file name \"" + f + "\" (1 to " + std::to_string(MAX_NAME) +
                       " characters, no blanks or '/')";
            names.insert(f);
        }
        for (const std::string &r : g.readonly_files)
            if (!names.count(r)) return label + ": read-only name \"" + r + "\" is not listed";
    }
    if (plan.duplicate_count > 65535 || plan.deleted_count > 65535)
        return "header counts over 65535";
    return "";
}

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
    return links;
}

std::string write_database(const DatabaseSpec &plan, const std::string &dir) {
    std::string error = validate_database(plan);
    if (!error.empty()) return error;

    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> links = game_links(plan);
    std::vector<FileListRef> refs;
    DatabaseHeader header{};
    if (!place_lists(plan, &refs, &header.last_overlay, &header.last_overlay_files, &error))
        return error;

    header.game_count = static_cast<std::uint16_t>(plan.games.size());
    header.deleted_count = static_cast<std::uint16_t>(
        plan.deleted_count >= 0 ? plan.deleted_count : std::count(kinds.begin(), kinds.end(), 'd'));
    header.duplicate_count = static_cast<std::uint16_t>(
        plan.duplicate_count >= 0 ? plan.duplicate_count
                                  : std::count(kinds.begin(), kinds.end(), 'u'));
    header.Ovl_verify = OVL_VERIFY_MARK;

    std::vector<std::uint8_t> cfg(HEADER_SIZE);
    encode_header(&header, cfg.data());

    std::vector<std::uint8_t> mainbytes(plan.games.size() * MAIN_ENTRY_SIZE);
    std::vector<std::uint8_t> verifybytes(plan.games.size() * VERIFY_RECORD_SIZE);
    std::vector<std::vector<std::uint8_t>> overlays(header.last_overlay + 1u);
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        MainIndexEntry entry{};
        entry.main_stamp = g.main_stamp;
        entry.game_number = kinds[i] == 'g' ? static_cast<std::uint16_t>(i + 1) : 0;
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

        std::vector<std::uint8_t> &ovl = overlays[refs[i].overlay_number];
        for (const std::string &f : g.files) {
            std::size_t at = ovl.size();
            ovl.resize(at + NAME_SLOT_SIZE, 0);
            std::memcpy(&ovl[at], f.data(), f.size());
        }
    }

    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    if (!write_scrambled_file(base + "purgix.cfg", cfg, &error) ||
        !write_scrambled_file(base + "main.ovl", mainbytes, &error) ||
        !write_scrambled_file(base + "verify.ovl", verifybytes, &error))
        return error;
    for (std::size_t k = 0; k < overlays.size(); k++)
        if (!write_scrambled_file(base + "files" + std::to_string(k) + ".ovl", overlays[k], &error))
            return error;
    return "";
}

bool standin_bytes(const GameSpec &game, std::vector<std::uint8_t> &bytes) {
    std::uint32_t length = game.length;
    if (length < STAMP_SIZE) return false;
    bytes.resize(length);
    for (std::uint32_t i = 0; i < length; i++) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
    // With non-blank filler everywhere, sampling takes its first try, so the
    // stamps go where the first try lands.
    std::uint32_t main_at = MAIN_STAMP_OFFSET, verify_at = VERIFY_STAMP_OFFSET;
    while (main_at + STAMP_SIZE > length) main_at = main_at * 4u / 5u;
    while (verify_at + STAMP_SIZE > length) verify_at = verify_at * 4u / 5u;
    std::memcpy(&bytes[main_at], game.main_stamp.b, STAMP_SIZE);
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
    Stamp s{};
    for (int k = 0; k < STAMP_SIZE; k++) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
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
