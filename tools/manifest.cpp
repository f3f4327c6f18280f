#include "tools/manifest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

// The manifest is line based: '#' starts a comment line, "key: value" sets a
// field of the current game, and "game:" opens the next game. Bare "deleted"
// is a flag. See docs/database-format.md for the whole format.
namespace {
const std::size_t MAX_NAME = NAME_SLOT_SIZE - 1;
const std::size_t MAX_DESCRIPTION = DESCRIPTION_SIZE - 1;
const char *const READONLY_PREFIX = "readonly:";

std::string trim(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

// A value in double quotes keeps its blanks; the outer quotes go.
std::string unquote(const std::string &v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

std::string quote_if_needed(const std::string &v) {
    bool needs = v.empty() || v.front() == ' ' || v.back() == ' ' || v.front() == '"';
    return needs ? "\"" + v + "\"" : v;
}

bool parse_number(const std::string &text, std::uint64_t limit, std::uint64_t *value) {
    if (text.empty()) return false;
    int base = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    }
    for (char c : digits) {
        bool ok =
            base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    if (digits.size() > 12) return false;
    std::uint64_t v = std::strtoull(digits.c_str(), nullptr, base);
    if (v > limit) return false;
    *value = v;
    return true;
}

struct Block {
    int line = 0;
    std::set<std::string> seen;
};
} // namespace

bool parse_manifest(const std::string &text, const std::string &filename, DatabaseSpec *plan,
                    std::string *error) {
    DatabaseSpec out;
    Block block;
    int lineno = 0;
    auto fail = [&](int at, const std::string &message) {
        *error = filename + ":" + std::to_string(at) + ": " + message;
        return false;
    };
    auto finish_block = [&]() {
        if (block.line == 0) return true;
        static const char *const required[] = {"exe", "length", "main", "verify"};
        for (const char *key : required)
            if (!block.seen.count(key))
                return fail(block.line, "game \"" + out.games.back().description + "\" has no " +
                                            key + ": line");
        return true;
    };

    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        lineno++;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;

        std::string key, value;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            key = line;
        } else {
            key = trim(line.substr(0, colon));
            value = trim(line.substr(colon + 1));
        }
        bool has_value = colon != std::string::npos;

        if (key == "game") {
            if (!has_value) return fail(lineno, "\"game\" needs a description: game: NAME");
            if (!finish_block()) return false;
            if (out.games.size() >= 65535)
                return fail(lineno, "too many games: a database holds at most 65535");
            std::string description = unquote(value);
            if (description.size() > MAX_DESCRIPTION)
                return fail(lineno, "description \"" + description + "\" is over " +
                                        std::to_string(MAX_DESCRIPTION) + " characters");
            for (unsigned char c : description)
                if (c < ' ' || c == 0x7F)
                    return fail(lineno, "description holds a control character");
            out.games.emplace_back();
            out.games.back().description = description;
            block = Block{};
            block.line = lineno;
            continue;
        }
        if (key == "deleted-count" || key == "duplicate-count") {
            if (block.line != 0)
                return fail(lineno, "\"" + key + "\" belongs before the first game");
            std::uint64_t v;
            if (!parse_number(value, 65535, &v))
                return fail(lineno, key + " must be a number from 0 to 65535");
            (key == "deleted-count" ? out.deleted_count : out.duplicate_count) =
                static_cast<int>(v);
            continue;
        }
        static const std::set<std::string> game_keys = {"exe",    "length", "main",
                                                        "verify", "files",  "deleted"};
        if (!game_keys.count(key)) return fail(lineno, "unknown key \"" + key + "\"");
        if (block.line == 0) return fail(lineno, "\"" + key + "\" before the first \"game:\" line");
        GameSpec &g = out.games.back();
        if (key != "files" && !block.seen.insert(key).second)
            return fail(lineno, "\"" + key + "\" given twice for game \"" + g.description + "\"");

        if (key == "deleted") {
            if (has_value && !value.empty() && value != "yes")
                return fail(lineno, "\"deleted\" takes no value");
            g.deleted = true;
        } else if (!has_value) {
            return fail(lineno, "\"" + key + "\" needs a value: " + key + ": ...");
        } else if (key == "exe") {
            if (!valid_file_name(value))
                return fail(lineno, "executable name \"" + value + "\" must be 1 to " +
                                        std::to_string(MAX_NAME) +
                                        " characters without blanks or '/'");
            g.exe_name = value;
        } else if (key == "length") {
            std::uint64_t v;
            if (!parse_number(value, 0xFFFFFFFFull, &v))
                return fail(lineno,
                            "length \"" + value + "\" is not a number of bytes (0 to 4294967295)");
            g.length = static_cast<std::uint32_t>(v);
        } else if (key == "main" || key == "verify") {
            if (!parse_stamp(value, key == "main" ? &g.main_stamp : &g.verify_stamp))
                return fail(lineno, key + " stamp \"" + value +
                                        "\" must be 12 hex digits (blanks between bytes allowed)");
        } else if (key == "files") {
            std::istringstream names(value);
            std::string name;
            while (names >> name) {
                bool readonly = name.rfind(READONLY_PREFIX, 0) == 0;
                if (readonly) name = name.substr(std::string(READONLY_PREFIX).size());
                if (!valid_file_name(name))
                    return fail(lineno, "file name \"" + name + "\" must be 1 to " +
                                            std::to_string(MAX_NAME) + " characters without '/'");
                if (g.files.size() * NAME_SLOT_SIZE + NAME_SLOT_SIZE > OVERLAY_LIMIT)
                    return fail(lineno, "too many file names for one game (at most " +
                                            std::to_string(OVERLAY_LIMIT / NAME_SLOT_SIZE) + ")");
                g.files.push_back(name);
                if (readonly) g.readonly_files.push_back(name);
            }
        }
    }
    if (!finish_block()) return false;
    std::string problem = validate_database(out);
    if (!problem.empty()) return fail(lineno, problem);
    *plan = out;
    return true;
}

std::string format_manifest(const DatabaseSpec &plan) {
    std::ostringstream out;
    out << "# PURGIX game database manifest: one block per game, opened by \"game:\".\n"
           "# Keys: game, exe, length, main, verify, files (readonly:NAME plants NAME\n"
           "# read-only), and the flag deleted.\n";
    if (plan.deleted_count >= 0) out << "deleted-count: " << plan.deleted_count << "\n";
    if (plan.duplicate_count >= 0) out << "duplicate-count: " << plan.duplicate_count << "\n";
    std::vector<char> kinds = game_kinds(plan);
    std::map<std::tuple<std::string, std::string, std::uint32_t>, std::size_t> first;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GameSpec &g = plan.games[i];
        std::string mainhex = format_stamp(g.main_stamp), verifyhex = format_stamp(g.verify_stamp);
        auto key = std::make_tuple(mainhex, verifyhex, g.length);
        out << "\n# game " << i + 1;
        if (kinds[i] == 'u') out << ": duplicate of game " << first[key] + 1 << ", not indexed";
        out << "\n";
        if (kinds[i] == 'g') first.emplace(key, i);
        out << "game: " << quote_if_needed(g.description) << "\n";
        out << "exe: " << g.exe_name << "\n";
        out << "length: " << g.length << "\n";
        out << "main: " << mainhex << "\n";
        out << "verify: " << verifyhex << "\n";
        std::set<std::string> readonly(g.readonly_files.begin(), g.readonly_files.end());
        std::string line;
        for (const std::string &f : g.files) {
            std::string word = readonly.count(f) ? READONLY_PREFIX + f : f;
            if (!line.empty() && line.size() + 1 + word.size() > 72) {
                out << "files: " << line << "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        if (!line.empty()) out << "files: " << line << "\n";
        if (g.deleted) out << "deleted\n";
    }
    return out.str();
}
