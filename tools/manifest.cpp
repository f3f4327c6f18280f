/*
 * Converts between the text of a manifest and a DatabasePlan, in both directions. Reading goes
 * line by line through parse_manifest, whose lambdas share the plan being built, the open game
 * block, the line number and the error text; the first check that fails ends the reading with a
 * message. Writing goes through format_manifest, which puts out the counts and then one block per
 * game from format_game. The two sides have to agree: a value that the plain colon form would
 * alter or refuse is written in the exact quoted form, which parse_exact reads back.
 */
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
// is a flag. "key = "..."" gives game, exe and files exact values, with
// backslash escapes; no manifest of the plain form has such a line, so the
// two forms never read each other's text. See docs/database-format.md.
namespace {
const std::size_t MAX_NAME = MAX_NAME_LENGTH;
const std::size_t MAX_DESCRIPTION = MAX_DESCRIPTION_LENGTH;
const char *const READONLY_PREFIX = "readonly:";
// Has to stay the length of READONLY_PREFIX, since both parsers skip this many characters once the
// prefix matches.
const std::size_t READONLY_LENGTH = 9;
// Counts the names only, without the "files: " or "files = " in front of them, so a full line
// comes to 79 or 80 characters.
const std::size_t LINE_WIDTH = 72;

// Strips blanks and tabs only; other control characters stay in the value so that the later checks
// can refuse them. For a string of nothing but blanks both ends meet at s.size(), where substr
// gives an empty string.
std::string trim(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

// A value in double quotes keeps its blanks; the outer quotes go.
std::string unquote(const std::string &v) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    // Nothing inside is unescaped: "a"b" gives a"b.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// Adds quotes where trim or unquote would otherwise change the value on reading. A text that
// already begins with a quote gets a second pair, of which unquote takes off just the outer one.
// The empty test has to come first, because front() and back() need a character.
std::string quote_if_needed(const std::string &v) {
    bool needs = v.empty() || v.front() == ' ' || v.back() == ' ' || v.front() == '"';
    return needs ? "\"" + v + "\"" : v;
}

bool printable(const std::string &v) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // under the first test instead of the second.
    for (unsigned char c : v)
        if (c < ' ' || c >= 0x7F) return false;
    return true;
}

// The exact form of a value: double quotes, with \\, \", \n, \r, \t and
// \xHH for every byte that is not printable ASCII.
std::string exact(const std::string &v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < ' ' || c >= 0x7F) {
                out += "\\x";
                // Two digits are written even for small values, and the parser reads exactly two,
                // so a following character is never drawn into the escape: byte 1 and then the
                // letter A give \x01A.
                append_hex(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// One value of an "=" line with its escapes resolved. The mark stands outside the quotes, so a
// name whose own text begins with readonly: is not mistaken for a marked one.
struct ExactValue {
    bool readonly;
    std::string text;
};

// Reads the quoted values after '=': blank-separated, each optionally marked
// readonly: when `marks` allows it. Gives "" or what is wrong.
std::string parse_exact(const std::string &v, bool marks, std::vector<ExactValue> *out) {
    // Index of the next unread character; each read below first checks it against v.size().
    std::size_t i = 0;
    out->clear();
    while (true) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
        if (i == v.size()) break;
        ExactValue value{false, ""};
        // compare() stops at the end of v, so a rest shorter than the prefix simply does not
        // match. The quote must follow the mark at once: a blank between them is refused by the
        // next test.
        if (marks && v.compare(i, READONLY_LENGTH, READONLY_PREFIX) == 0) {
            value.readonly = true;
            i += READONLY_LENGTH;
        }
        if (i == v.size() || v[i] != '"') return "a value after '=' is written in double quotes";
        i++;
        while (true) {
            if (i == v.size()) return "a quoted value has no closing '\"'";
            char c = v[i++];
            if (c == '"') break;
            if (c != '\\') {
                value.text += c;
                continue;
            }
            // A backslash at the very end gives NUL here, which matches no escape and so ends in
            // the unknown escape message.
            char e = i < v.size() ? v[i++] : '\0';
            if (e == '\\' || e == '"') {
                value.text += e;
            } else if (e == 'n') {
                value.text += '\n';
            } else if (e == 'r') {
                value.text += '\r';
            } else if (e == 't') {
                value.text += '\t';
            } else if (e == 'x' && i + 2 <= v.size() && hex_digit(v[i]) >= 0 &&
                       hex_digit(v[i + 1]) >= 0) {
                // The first digit is the high half: \x41 gives 4 << 4 | 1 = 65, the letter A. \x00
                // is taken as well, and parse_manifest refuses it afterwards.
                value.text += static_cast<char>(hex_digit(v[i]) << 4 | hex_digit(v[i + 1]));
                i += 2;
            } else
                return "unknown escape in a quoted value (\\\\ \\\" \\n \\r \\t \\xHH are known)";
        }
        // Without this, "A""B" would pass as two values.
        if (i < v.size() && v[i] != ' ' && v[i] != '\t')
            return "quoted values are separated by blanks";
        out->push_back(value);
    }
    // Callers may use the first element after a success, because an empty list is an error.
    if (out->empty()) return "'=' needs a value in double quotes";
    return "";
}

// Why a plain name holding a control character is refused ("" for none),
// which the usual message, of length and '/', does not say.
std::string control_problem(const std::string &what, const std::string &name, const char *key) {
    // NUL is tested first because the advice given for the other control characters, to use the
    // exact form, would not help: a NUL is refused there too.
    if (name.find('\0') != std::string::npos) return "a NUL (\\x00) cannot be held in the database";
    for (unsigned char c : name)
        if (c < ' ' || c == 0x7F)
            return what + " \"" + shown(name) + "\" holds a control character; write it as " + key +
                   " = \"...\" with escapes";
    return "";
}

// Takes decimal, or hex after 0x, with no sign and no blanks, and writes *value only on success.
// For example "0x1F400" gives 128000.
bool parse_number(const std::string &text, std::uint64_t limit, std::uint64_t *value) {
    if (text.empty()) return false;
    int base = 10;
    std::string digits = text;
    // A bare "0x" is too short for this branch, stays decimal and fails on the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    }
    for (char c : digits) {
        bool ok =
            base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    // Twelve digits are at most 48 bits in hex and less than that in decimal, so strtoull cannot
    // overflow and errno need not be looked at. Leading zeros count towards the twelve.
    if (digits.size() > 12) return false;
    std::uint64_t v = std::strtoull(digits.c_str(), nullptr, base);
    if (v > limit) return false;
    *value = v;
    return true;
}

// For messages only: shown() may cut the text, so unlike exact() the result is not meant to be
// read back.
std::string quoted(const std::string &v) {
    return "\"" + shown(v) + "\"";
}

struct Block {
    // Line of the "game" line that opened the block. 0 means no game is open yet, which works
    // because lines are counted from 1.
    int line = 0;
    // Keys already given in this block. Both forms of exe are entered under the same name, so one
    // of each counts as given twice; files is never entered and may be repeated.
    std::set<std::string> seen;
};
} // namespace

std::string parse_manifest(const std::string &text, const std::string &filename,
                           DatabasePlan *plan) {
    std::string error;
    // Everything is collected here and copied to *plan only after the last check, so a failed
    // parse leaves the caller's plan untouched.
    DatabasePlan out;
    Block block;
    int lineno = 0;
    // Returns false every time, so a check can set the message and leave in one statement. The
    // line is a parameter because a missing key is reported at the line that opened its game, not
    // where the lack is noticed.
    auto fail = [&](int at, const std::string &message) {
        error = filename + ":" + std::to_string(at) + ": " + message;
        return false;
    };
    // Runs when the next game opens and once more at the end of the text. The early return also
    // guards games.back(), which needs at least one game.
    auto finish_block = [&]() {
        if (block.line == 0) return true;
        static const char *const required[] = {"exe", "length", "main", "verify"};
        for (const char *key : required)
            if (!block.seen.count(key))
                return fail(block.line, "game " + quoted(out.games.back().description) +
                                            " has no " + key + ": line");
        return true;
    };
    // Tests whether one more slot would still fit before adding it, since a game's list must lie
    // within a single overlay.
    auto add_name = [&](GamePlan &g, const std::string &name, bool readonly) {
        if (g.files.size() * NAME_SLOT_SIZE + NAME_SLOT_SIZE > OVERLAY_LIMIT)
            return fail(lineno, "too many file names for one game (at most " +
                                    std::to_string(OVERLAY_LIMIT / NAME_SLOT_SIZE) + ")");
        g.files.push_back(name);
        // The mark is kept by name, not by position: if a name is listed twice and marked once,
        // format_game writes the mark on both.
        if (readonly) g.readonly_files.push_back(name);
        return true;
    };
    // The previous block must be closed before the new game is appended, because finish_block
    // takes the description for its message from games.back(). The length is counted in bytes,
    // after quotes and escapes have been resolved.
    auto open_game = [&](const std::string &description) {
        if (!finish_block()) return false;
        if (out.games.size() >= static_cast<std::size_t>(MAX_GAME_COUNT))
            return fail(lineno, "too many games: a database holds at most " +
                                    std::to_string(MAX_GAME_COUNT));
        if (description.size() > MAX_DESCRIPTION)
            return fail(lineno, "description " + quoted(description) + " is over " +
                                    std::to_string(MAX_DESCRIPTION) + " characters");
        out.games.emplace_back();
        out.games.back().description = description;
        block = Block{};
        block.line = lineno;
        return true;
    };

    // The lines are read in a function of their own, so that every check can
    // end the reading with fail(): what it sets is the answer.
    auto read_lines = [&]() {
        std::istringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            lineno++;
            // An editor's byte order mark would read as part of the first key.
            if (lineno == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
                return fail(lineno, "the file begins with a UTF-8 byte order mark (EF BB BF); "
                                    "save it without one");
            // Text with CRLF line ends leaves a carriage return here, which trim would not remove
            // and which would become part of the value.
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            std::string line = trim(raw);
            // A '#' further along the line is not a comment but part of the value.
            if (line.empty() || line[0] == '#') continue;

            std::string key, value;
            std::size_t colon = line.find(':'), equals = line.find('=');
            // Whichever separator comes first decides the form: "game: a=b" is plain with the
            // description a=b, while game = "a:b" is exact.
            bool exact_form =
                equals != std::string::npos && (colon == std::string::npos || equals < colon);
            if (exact_form) {
                key = trim(line.substr(0, equals));
                value = trim(line.substr(equals + 1));
            } else if (colon == std::string::npos) {
                key = line;
            } else {
                key = trim(line.substr(0, colon));
                value = trim(line.substr(colon + 1));
            }
            // Tells a bare key from one with a colon and nothing after it. "files:" with no names
            // is therefore accepted and adds nothing, while a bare "files" is refused.
            bool has_value = colon != std::string::npos;

            if (exact_form) {
                if (key != "game" && key != "exe" && key != "files") {
                    // These keys exist in the colon form only; telling them apart from misspelt
                    // ones lets the message show the right syntax.
                    static const std::set<std::string> known = {
                        "length",  "main",    "verify",        "next",
                        "indexed", "deleted", "deleted-count", "duplicate-count"};
                    if (known.count(key))
                        return fail(lineno, "\"" + key + "\" takes \"" + key +
                                                ": VALUE\"; only game, exe and files take "
                                                "\"= \\\"...\\\"\"");
                    return fail(lineno, "unknown key " + quoted(key));
                }
                std::vector<ExactValue> values;
                // Only files may carry the readonly: mark; before the value of game or exe it
                // fails as a value that does not start with a quote.
                std::string why = parse_exact(value, key == "files", &values);
                if (!why.empty()) return fail(lineno, why);
                if (key != "files" && values.size() != 1)
                    return fail(lineno, "\"" + key + " =\" takes one quoted value");
                for (const ExactValue &v : values)
                    if (v.text.find('\0') != std::string::npos)
                        return fail(lineno, "a NUL (\\x00) cannot be held in the database");
                if (key == "game") {
                    if (!open_game(values[0].text)) return false;
                    continue;
                }
                if (block.line == 0)
                    return fail(lineno, "\"" + key + "\" before the first \"game:\" line");
                GamePlan &g = out.games.back();
                if (key == "exe") {
                    if (!block.seen.insert(key).second)
                        return fail(lineno,
                                    "\"exe\" given twice for game " + quoted(g.description));
                    // Length is the only rule checked here, so blanks or a '/' pass, where the
                    // plain form would apply valid_file_name. What the format as a whole allows is
                    // left to validate_database at the end.
                    if (values[0].text.size() > MAX_NAME)
                        return fail(lineno, "executable name " + quoted(values[0].text) +
                                                " is over " + std::to_string(MAX_NAME) +
                                                " characters");
                    g.exe_name = values[0].text;
                    continue;
                }
                for (const ExactValue &v : values) {
                    if (v.text.size() > MAX_NAME)
                        return fail(lineno, "file name " + quoted(v.text) + " is over " +
                                                std::to_string(MAX_NAME) + " characters");
                    if (!add_name(g, v.text, v.readonly)) return false;
                }
                continue;
            }

            if (key == "game") {
                if (!has_value) return fail(lineno, "\"game\" needs a description: game: NAME");
                std::string description = unquote(value);
                // A byte outside printable ASCII is not enough to refuse the description;
                // description_hazard has to object as well.
                if (!printable(description) && description_hazard(description))
                    return fail(lineno, "description holds a control character; write it as "
                                        "game = \"...\" with escapes");
                if (!open_game(description)) return false;
                continue;
            }
            if (key == "deleted-count" || key == "duplicate-count") {
                // The counts belong to the whole database, not to a game. Once a game has been
                // opened block.line is never 0 again, so this holds for the rest of the text.
                if (block.line != 0)
                    return fail(lineno, "\"" + key + "\" belongs before the first game");
                std::uint64_t v;
                if (!parse_number(value, MAX_GAME_COUNT, &v))
                    return fail(lineno, key + " must be a number from 0 to " +
                                            std::to_string(MAX_GAME_COUNT));
                (key == "deleted-count" ? out.deleted_count : out.duplicate_count) =
                    static_cast<int>(v);
                continue;
            }
            static const std::set<std::string> game_keys = {"exe",   "length",  "main", "verify",
                                                            "files", "deleted", "next", "indexed"};
            if (!game_keys.count(key)) return fail(lineno, "unknown key " + quoted(key));
            if (block.line == 0)
                return fail(lineno, "\"" + key + "\" before the first \"game:\" line");
            GamePlan &g = out.games.back();
            // The test for files comes first so that it never enters the set. A key is recorded
            // before its value is checked, which does no harm because a bad value ends the parse.
            if (key != "files" && !block.seen.insert(key).second)
                return fail(lineno,
                            "\"" + key + "\" given twice for game " + quoted(g.description));

            if (key == "deleted") {
                // "deleted", "deleted:" and "deleted: yes" mean the same. There is no "no": a live
                // game just leaves the line out.
                if (has_value && !value.empty() && value != "yes")
                    return fail(lineno, "\"deleted\" takes no value");
                g.deleted = true;
            } else if (!has_value) {
                return fail(lineno, "\"" + key + "\" needs a value: " + key + ": ...");
            } else if (key == "exe") {
                // Asked before valid_file_name because its message names the way out, the exact
                // form. Quotes are not taken off here as they are for a description; they would
                // count as part of the name.
                std::string why = control_problem("executable name", value, "exe");
                if (!why.empty()) return fail(lineno, why);
                if (!valid_file_name(value))
                    return fail(lineno, "executable name " + quoted(value) + " must be " +
                                            file_name_rule());
                g.exe_name = value;
            } else if (key == "length") {
                std::uint64_t v;
                // The limit is the largest 32-bit value, so the cast below loses nothing.
                if (!parse_number(value, 0xFFFFFFFFull, &v))
                    return fail(lineno, "length " + quoted(value) +
                                            " is not a number of bytes (0 to 4294967295)");
                g.length = static_cast<std::uint32_t>(v);
            } else if (key == "main" || key == "verify") {
                if (!parse_stamp(value, key == "main" ? &g.main_stamp : &g.verify_stamp))
                    return fail(lineno,
                                key + " stamp " + quoted(value) +
                                    " must be 12 hex digits (blanks between bytes allowed)");
            } else if (key == "next") {
                std::uint64_t v;
                // Checked against the format's limit and not against the games read so far, since
                // a link may point to a game further down.
                if (!parse_number(value, MAX_GAME_COUNT, &v))
                    return fail(lineno,
                                "next " + quoted(value) + " is not a game number (0 for none)");
                // 0 is an explicit "no link", unlike the default of -1, which lets the writer
                // derive one.
                g.next = static_cast<int>(v);
            } else if (key == "indexed") {
                if (value != "yes" && value != "no")
                    return fail(lineno, "indexed takes yes or no, not " + quoted(value));
                g.indexed = value == "yes" ? 1 : 0;
            } else if (key == "files") {
                // Blanks and tabs part the names; any other control
                // character is part of one, and refused below.
                std::vector<std::string> words;
                std::size_t at = 0;
                // For the last word find_first_of gives npos: substr then takes the rest of the
                // value, and the next search from npos finds nothing and ends the loop.
                while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
                    std::size_t end = value.find_first_of(" \t", at);
                    words.push_back(value.substr(at, end - at));
                    at = end;
                }
                for (std::string name : words) {
                    // rfind from position 0 can match only at the start, so this is a prefix test.
                    bool readonly = name.rfind(READONLY_PREFIX, 0) == 0;
                    if (readonly) name = name.substr(READONLY_LENGTH);
                    std::string why = control_problem("file name", name, "files");
                    if (!why.empty()) return fail(lineno, why);
                    if (!valid_file_name(name))
                        return fail(lineno,
                                    "file name " + quoted(name) + " must be " + file_name_rule());
                    if (!add_name(g, name, readonly)) return false;
                }
            }
        }
        // The last game has no following "game" line to close it, so its required keys are checked
        // here.
        if (!finish_block()) return false;
        // Runs on the whole plan, for rules that a single line cannot show. Its message carries
        // the number of the last line read, as the problem belongs to no particular one.
        std::string problem = validate_database(out);
        if (!problem.empty()) return fail(lineno, problem);
        return true;
    };
    if (!read_lines()) return error;
    *plan = out;
    return "";
}

namespace {
// Whether the parser would read the name back unchanged from a plain line. A file really called
// readonly:A must go out quoted, or its first part would be taken for the mark.
bool plain_name(const std::string &name) {
    return valid_file_name(name) && printable(name) && name.rfind(READONLY_PREFIX, 0) != 0;
}
} // namespace

// The index counts from 0 and must be below plan.games.size(). The four keys that finish_block
// requires are written in every case, even for a length of 0.
std::string format_game(const DatabasePlan &plan, std::size_t index) {
    const GamePlan &g = plan.games[index];
    std::ostringstream out;
    if (printable(g.description))
        out << "game: " << quote_if_needed(g.description) << "\n";
    else
        out << "game = " << exact(g.description) << "\n";
    if (plain_name(g.exe_name))
        out << "exe: " << g.exe_name << "\n";
    else
        out << "exe = " << exact(g.exe_name) << "\n";
    out << "length: " << g.length << "\n";
    out << "main: " << format_stamp(g.main_stamp) << "\n";
    out << "verify: " << format_stamp(g.verify_stamp) << "\n";
    // Names go out in their order: runs of plain names on "files:" lines,
    // the others on "files =" lines.
    std::set<std::string> readonly(g.readonly_files.begin(), g.readonly_files.end());
    std::string line;
    bool line_exact = false;
    // Does nothing for an empty line, so the closing call is harmless and a game without files
    // gets no files line.
    auto flush = [&]() {
        if (!line.empty()) out << (line_exact ? "files = " : "files: ") << line << "\n";
        line.clear();
    };
    for (const std::string &f : g.files) {
        bool plain = plain_name(f);
        std::string word = (readonly.count(f) ? READONLY_PREFIX : "") + (plain ? f : exact(f));
        // line_exact == plain means that the word needs the other form than the line so far, and
        // one line cannot mix them. The 1 is the separating blank: with 60 characters on the line,
        // a word of 11 still fits and one of 12 starts a new line.
        if (!line.empty() && (line_exact == plain || line.size() + 1 + word.size() > LINE_WIDTH))
            flush();
        line_exact = !plain;
        line += (line.empty() ? "" : " ") + word;
    }
    flush();
    // A negative value stands for "derive", so the line is left out; writing it would turn a
    // derived value into a fixed one on the next reading. The same goes for next.
    if (g.indexed >= 0) out << "indexed: " << (g.indexed ? "yes" : "no") << "\n";
    if (g.next >= 0) out << "next: " << g.next << "\n";
    if (g.deleted) out << "deleted\n";
    return out.str();
}

std::string format_manifest(const DatabasePlan &plan) {
    std::ostringstream out;
    out << "# PURGIX game database manifest: one block per game, opened by \"game:\".\n"
           "# Keys: game, exe, length, main, verify, files (readonly:NAME plants NAME\n"
           "# read-only), indexed, next, and the flag deleted. KEY = \"...\" is a value\n"
           "# written exactly, with \\ escapes.\n";
    // The counts have to come before the first game block, since parse_manifest refuses them after
    // it.
    if (plan.deleted_count >= 0) out << "deleted-count: " << plan.deleted_count << "\n";
    if (plan.duplicate_count >= 0) out << "duplicate-count: " << plan.duplicate_count << "\n";
    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> entries = game_entries(plan);
    // Maps main stamp, verify stamp and length to the index of the first live game that has them,
    // to name the original of a duplicate. The stamps are held as text, which gives the map an
    // order to sort by.
    std::map<std::tuple<std::string, std::string, std::uint32_t>, std::size_t> first;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        auto key =
            std::make_tuple(format_stamp(g.main_stamp), format_stamp(g.verify_stamp), g.length);
        out << "\n# game " << i + 1;
        if (kinds[i] == 'u') {
            // Relies on game_kinds giving 'u' only after an earlier live game with the same key,
            // which the loop has entered by then. If games 1 and 3 are alike, the third block is
            // headed "# game 3: duplicate of game 1, not indexed".
            out << ": duplicate of game " << first[key] + 1;
            // A duplicate whose own indexed is set to 1 keeps its number in main.ovl, and then
            // these words are left out.
            if (entries[i] == 0) out << ", not indexed";
        }
        out << "\n";
        // Deleted games and duplicates are not entered, so the game named as the original is a
        // live one.
        if (kinds[i] == 'g') first.emplace(key, i);
        out << format_game(plan, i);
    }
    return out.str();
}
