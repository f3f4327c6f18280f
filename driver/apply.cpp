/*
 * Carries out the deletions planned by the JSON-lines report of an earlier log-only run.
 * apply_load reads the report whole, checks it line by line and ends the program at the first
 * thing wrong, so a plan is either complete or never run. apply_run then takes the games in report
 * order, opens their directories, identifies each executable afresh and hands the game with its
 * listed files to handle_found_game. The plan, the searched tree and the count of what was passed
 * over live in file-level variables, so apply_load has to come before apply_run.
 */
#include "driver/apply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "clean/digest.h"
#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "clean/outfile.h"
#include "clean/quarantine.h"
#include "clean/report.h"
#include "clean/results.h"
#include "clean/totals.h"
#include "host/charset.h"
#include "host/messages.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/objects.h"
#include "walk/walk.h"

using json = nlohmann::json;

namespace {
[[noreturn]] void fatal_with(const char *head, const char *path) {
    std::string text = std::string(head) + quoted_name(path) + "\n";
    fatal_error(text.c_str());
}

// The identity is what the report recorded for the file: device, inode, size and modification
// time. It travels with the name, so that the name alone never stands for the file.
struct PlannedName {
    std::string name;
    FileIdentity identity;
};
struct PlannedGame {
    std::string directory; // absolute, without "." or "..", ending in '/'
    std::string exe;
    std::vector<PlannedName> files;
};

// Only ever appended to, while the report is still being checked; a later bad line ends the
// program, so a half-filled list never reaches apply_run.
std::vector<PlannedGame> games;
std::string searched; // the searched tree, absolute
bool loaded = false;
// Set by read_whole as soon as the report is open, before its text is checked;
// is_apply_report_file compares against them.
dev_t report_dev = 0;
ino_t report_ino = 0;
std::uint64_t passed_over = 0;

// Reports are read whole; one this large is no report of a search.
const off_t MOST_BYTES = off_t{1} << 30;

[[noreturn]] void bad_report(const char *path, std::size_t line, const char *why) {
    char where[64];
    std::snprintf(where, sizeof where, " line %zu: ", line);
    // The report's name is the user's argument; shown as the errors of the
    // other named files show theirs.
    std::string text = std::string(" Bad report  ") + quoted_name(path) + where + why + "\n";
    fatal_error_hint(text.c_str(), "nothing was deleted; the report is checked whole first");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name under `key`: its bytes from `key`_bytes when the report gives them
// (the text then stands for invalid bytes with U+FFFD), else the text. Null
// when missing, of the wrong type or holding a NUL.
const char *get_name(const json &object, const char *key, std::string *out) {
    // Bytes win over text when both are there. Two hex digits make one byte: "e9" gives 14 * 16 +
    // 9 = 233, which alone is not valid UTF-8 and could not be carried by the text. An odd number
    // of digits is refused before the loop, which reads them in pairs.
    std::string bytes_key = std::string(key) + "_bytes";
    auto bytes = object.find(bytes_key);
    if (bytes != object.end()) {
        if (!bytes->is_string()) return "a name's bytes are not a string";
        const std::string &hex = bytes->get_ref<const std::string &>();
        if (hex.size() % 2 != 0) return "a name's bytes are not hex";
        out->clear();
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
            if (high < 0 || low < 0) return "a name's bytes are not hex";
            out->push_back(static_cast<char>(high * 16 + low));
        }
    } else {
        auto text = object.find(key);
        if (text == object.end() || !text->is_string()) return "a name is missing or not a string";
        *out = text->get<std::string>();
    }
    // Names are later passed on through c_str(), where a NUL would cut them short and so name
    // another file.
    if (out->find('\0') != std::string::npos) return "a name holds a NUL byte";
    return nullptr;
}

// Returns null on success, else the reason, like the other checks here. A fraction or a number
// written as 3.0 is refused, since only JSON integers pass; *out is untouched on failure.
const char *get_number(const json &object, const char *key, std::int64_t *out) {
    auto value = object.find(key);
    if (value == object.end() || !value->is_number_integer()) return "a number is missing";
    *out = value->get<std::int64_t>();
    return nullptr;
}

// One name of a directory: neither empty, nor "." or "..", nor with a '/'.
bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

struct Header {
    std::string cwd;
    std::string tree; // the search path, absolute
};

// Fills *header only after format, mode and database have passed. The caller must not use it when
// a reason is returned.
const char *check_header(const json &line, Header *header) {
    std::int64_t format = 0;
    if (get_number(line, "format", &format) || format != REPORT_FORMAT)
        return "the header is of another report format";
    auto mode = line.find("mode");
    if (mode == line.end() || !mode->is_string()) return "the header has no mode";
    if (*mode != "log")
        return "the report is not of a log-only run (/L): only such a run is a plan";
    auto database = line.find("database");
    if (database == line.end() || !database->is_string()) return "the header has no database";
    // The digest ties the plan to the database in use now: with another one, the same executable
    // could identify as a different game or none.
    if (*database != database_digest()) return "the report was made with another game database";
    std::string search_path;
    if (get_name(line, "cwd", &header->cwd) || get_name(line, "search_path", &search_path))
        return "the header's working directory or search path is missing";
    if (header->cwd.empty() || header->cwd[0] != '/')
        return "the header's working directory is not absolute";
    // A relative search path is resolved against the working directory of the reported run, not
    // the present one, so the apply may be started from anywhere.
    header->tree = plain_path(header->cwd, search_path);
    return nullptr;
}

// Turns one game line into a PlannedGame, or returns why it cannot. The header must already be
// checked, as its cwd and tree give the directory its meaning.
const char *check_game(const json &line, const Header &header, PlannedGame *game) {
    std::string directory;
    if (const char *why = get_name(line, "directory", &directory)) return why;
    if (const char *why = get_name(line, "exe", &game->exe)) return why;
    if (!plain_name(game->exe)) return "the executable's name is no plain file name";
    game->directory = plain_path(header.cwd, directory);
    const std::string &tree = header.tree;
    // The slash after the tree makes this a match of whole components: with the tree "/g", "/g/a"
    // is inside while "/games" is not. The root needs its own case, because "/" plus a slash would
    // be "//" and match nothing.
    bool inside = tree == "/" || game->directory == tree ||
                  game->directory.compare(0, tree.size() + 1, tree + "/") == 0;
    if (!inside) return "the game's directory is outside the searched tree";
    if (game->directory != "/") game->directory += "/";
    auto files = line.find("files");
    if (files == line.end() || !files->is_array()) return "the game has no list of files";
    // A name given twice would be matched once and then passed over as a
    // name the entry does not give, after its file was deleted.
    std::set<std::string> names;
    for (const json &file : *files) {
        if (!file.is_object()) return "a file of the game is not an object";
        PlannedName planned;
        if (const char *why = get_name(file, "name", &planned.name)) return why;
        if (!plain_name(planned.name)) return "a file's name is no plain file name";
        if (!names.insert(planned.name).second) return "a file of the game is listed twice";
        // A log-only run's exclude list marks what it kept: that stays,
        // whatever list the apply is given. Any other fate is a clean's.
        auto fate = file.find("fate");
        // No fate, or "left", means the file is still to be dealt with. "excluded" is accepted but
        // kept out of the plan; any other value, or one that is not a string, refuses the report.
        bool excluded = fate != file.end() && fate->is_string() && *fate == "excluded";
        if (fate != file.end() && !excluded && (!fate->is_string() || *fate != "left"))
            return "a file was already dealt with: the report is of a clean";
        std::int64_t size, dev, ino, sec, nsec;
        if (get_number(file, "size", &size) || get_number(file, "dev", &dev) ||
            get_number(file, "ino", &ino) || get_number(file, "mtime_sec", &sec) ||
            get_number(file, "mtime_nsec", &nsec) || size < 0)
            return "a file's size, device, inode or time is missing or not a number";
        // Device and inode were read as signed 64-bit numbers; the casts bring back their own
        // types. Only the size has to be non-negative as read.
        planned.identity = FileIdentity{static_cast<dev_t>(dev), static_cast<ino_t>(ino),
                                        static_cast<std::uint64_t>(size), sec, nsec};
        // Dropped only here, so an excluded file has still been checked for its name, its numbers
        // and being listed twice.
        if (!excluded) game->files.push_back(std::move(planned));
    }
    return nullptr;
}

std::string read_whole(const char *path) {
    // O_NONBLOCK keeps a FIFO given as the report from stalling the open; the fstat below then
    // refuses it as no regular file.
    int fd = host.openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0) fatal_with(" Can't open report  ", path);
    if (host.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MOST_BYTES) {
        host.close(fd);
        fatal_with(" Report is no regular file of a sane size  ", path);
    }
    report_dev = st.st_dev;
    report_ino = st.st_ino;
    set_plan_file(st.st_dev, st.st_ino);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has taken nothing, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            host.close(fd);
            fatal_with(" Can't read report  ", path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after fstat gave its size.
        // Exactly 1 << 30 bytes still pass both checks.
        if (text.size() > static_cast<std::size_t>(MOST_BYTES))
            fatal_with(" Report is no regular file of a sane size  ", path);
    }
    host.close(fd);
    return text;
}
} // namespace

void apply_load(const char *path) {
    std::string text = read_whole(path);
    Header header;
    bool summary = false;
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        number++;
        std::size_t end = text.find('\n', at);
        // Each line, the last included, must end in a newline; a last line without one is taken as
        // a report cut off in writing, even if its JSON happens to be whole.
        if (end == std::string::npos) bad_report(path, number, "the line is cut off (no line end)");
        std::string row = text.substr(at, end - at);
        at = end + 1;
        if (row.find('\0') != std::string::npos)
            bad_report(path, number, "the line holds a NUL byte");
        if (summary) bad_report(path, number, "a line after the summary");
        // With exceptions turned off, a parse error comes back as a discarded value, which the
        // next line turns into a message with the line's number.
        json line = json::parse(row, nullptr, false);
        if (line.is_discarded()) bad_report(path, number, "the line is not JSON");
        if (!line.is_object() || !line.contains("type") || !line["type"].is_string())
            bad_report(path, number, "the line is no object with a type");
        const std::string type = line["type"];
        if (number == 1) {
            if (type != "header")
                bad_report(path, number, "no header: not a report, or one of an older version");
            if (const char *why = check_header(line, &header)) bad_report(path, number, why);
        } else if (type == "header") {
            bad_report(path, number, "a second header");
        } else if (type == "game") {
            PlannedGame game;
            if (const char *why = check_game(line, header, &game)) bad_report(path, number, why);
            // The key uses the directory after plain_path has made it absolute, so two spellings
            // of one directory count as the same game.
            if (!seen.insert({game.directory, game.exe}).second)
                bad_report(path, number, "the game is listed twice");
            games.push_back(std::move(game));
        } else if (type == "deleting" || type == "file") {
            bad_report(path, number, "a file was already dealt with: the report is of a clean");
        } else if (type == "summary") {
            std::int64_t status = -1;
            if (get_number(line, "exit_status", &status) || status != 0)
                bad_report(path, number, "the run it reports did not end well (exit status)");
            summary = true;
        }
        // Other types are a later version's additions: they plan nothing.
    }
    if (number == 0) bad_report(path, 1, "the report is empty");
    // The summary has to be there and, by the check in the loop, be the last line. A report
    // lacking it may lack games too, even when each of its lines is well formed.
    if (!summary) bad_report(path, number, "the report ends before its summary: cut short");
    searched = header.tree;
    loaded = true;
}

const char *apply_tree() {
    return searched.c_str();
}

int apply_loaded() {
    return loaded ? 1 : 0;
}

int is_apply_report_file(dev_t dev, ino_t ino) {
    // The inode test makes this answer from the moment the report is opened, before loaded is set.
    // With no report opened the answer is 0.
    return loaded || report_ino != 0 ? (dev == report_dev && ino == report_ino ? 1 : 0) : 0;
}

std::uint64_t apply_passed_over() {
    return passed_over;
}

void apply_run(const SearchRun *run) {
    reset_totals();
    drawbox(activitybox);
    showtext(statusfield, "Cleaning...");
    log_header();
    // The games of one directory share its listing, as in a search, so a
    // file an earlier game took is not a later game's file that vanished.
    GameDirectory listing;
    // Starts the listing with no directory, so that the first game and the closing code at the end
    // can test dirfd like any other.
    open_game_directory(&listing, -1);
    const PlannedGame *held = nullptr;
    for (PlannedGame &game : games) {
        const char *directory = game.directory.c_str();
        // Only A to Z are lowered, so "GAME.EXE" becomes "game.exe" and other bytes stay. The
        // lowered name serves the exclude list and the file entry; the name on disk keeps its
        // case.
        std::string lowered = game.exe;
        for (char &c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // As in a search: an executable on the exclude list is no game, and
        // none of its files go, wherever it is now.
        if (is_excluded(lowered.c_str())) continue;
        if (!held || held->directory != game.directory) {
            if (listing.dirfd >= 0) host.close(listing.dirfd);
            close_game_directory(&listing);
            // Cleared before the open, so after a failure the next game, even one of the same
            // directory, tries the open again instead of using a listing that is closed.
            held = nullptr;
            int dirfd = open_without_links(game.directory, MakeDirs::None, 0, true);
            if (dirfd < 0) {
                // Saved at once, since building the string below may change errno.
                int error = errno;
                std::string why = "the game's directory is gone or reached through a link";
                if (error != ENOENT && error != ELOOP && error != ENOTDIR)
                    why = std::string("the game's directory cannot be opened: ") +
                          std::strerror(error);
                pass_over_file(directory, game.exe.c_str(), why.c_str());
                passed_over++;
                continue;
            }
            open_game_directory(&listing, dirfd);
            held = &game;
        }
        int dirfd = listing.dirfd;
        struct stat st;
        FileEntry exe{lowered.c_str(), game.exe.c_str(), 0x20, 0, 0, 0};
        // A failed call leaves the size 0, and identify_game below decides what becomes of the
        // game. A symbolic link is not followed, so it would give its own size.
        if (host.fstatat(dirfd, exe.diskname, &st, AT_SYMLINK_NOFOLLOW) == 0)
            exe.size = static_cast<std::uint64_t>(st.st_size);
        VerifyRecord record;
        FileIdentity identity;
        if (identify_game(dirfd, &exe, &record, &identity) != IdMatch) {
            // A game whose every listed file this apply took under another
            // name (its directory held twice) was cleaned whole.
            bool taken = !game.files.empty();
            for (const PlannedName &file : game.files)
                taken = taken && removed_by_plan(file.identity, directory);
            if (taken) continue;
            // Whatever the name leads to now is not the game the report saw.
            pass_over_file(directory, game.exe.c_str(),
                           "the executable no longer identifies as the game");
            passed_over++;
            continue;
        }
        std::vector<ReviewedFile> files;
        for (const PlannedName &file : game.files)
            files.push_back(ReviewedFile{file.name.c_str(), file.identity});
        // The plan points into files, whose names point into game.files, so both must stay
        // unchanged until handle_found_game returns. Its last field starts at 0 and is added to
        // the total afterwards.
        ReviewedGame plan{files.data(), static_cast<std::uint32_t>(files.size()), 0};
        handle_found_game(run, &exe, &record, directory, &listing, &identity, &plan);
        passed_over += plan.passed_over;
    }
    if (listing.dirfd >= 0) host.close(listing.dirfd);
    close_game_directory(&listing);
    drawbox(activitybox);
    showpath(activitytext, "   Clean complete !");
    show_results(run);
    // Only a batch run ends the program here, with the search's exit code; otherwise control
    // returns to the caller with the results shown.
    if (run->batch) platform_exit(search_exit_code());
}
