#include "clean/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "clean/digest.h"
#include "clean/outfile.h"
#include "clean/totals.h"
#include "host/charset.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/version.h"

// Members in the order they are set, "type" first.
using json = nlohmann::ordered_json;

namespace {
std::FILE *report = nullptr;
std::string report_name;   // as given, for messages
std::string fallback_path; // the search path, for a summary at an early exit
std::int64_t started = 0;  // when the report was opened
bool broken = false;       // a write failed: nothing more is tried
bool finished = false;     // the summary is written
bool exit_hook = false;
std::string run_id;

void write_failed() {
    broken = true;
    std::string text = " Can't write JSON report  " + report_name;
    if (platform_exiting()) {
        // On the way out the exit goes on; the loss is noted, and a run
        // that was to end well says it did not.
        con_errline(("Fatal error: " + text).c_str());
        platform_exit_failed();
        return;
    }
    // A signal behind the failure (a broken pipe) ends the program its way.
    platform_check_signal();
    fatal_error(text.c_str());
}

// Writes the whole line or, as far as the file allows, nothing of it: a
// line cut by a full disk or a file-size limit is cut off again, back to
// where it began, so a reader never meets half an object. Where the report
// cannot be cut (a pipe) a line is still one write.
bool put_whole(const std::string &line) {
    int fd = fileno(report);
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done == line.size()) return true;
    if (start >= 0 && done > 0) {
        int saved = errno;
        if (ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
        errno = saved;
    }
    return false;
}

// DEL and the C1 controls (U+0080 to U+009F, CSI among them) as escapes:
// the serializer leaves them raw, and a report read on a terminal (`--json
// -`) would take a name's bytes for control. In the dumped text they stand
// only inside strings, where an escape means the same character.
void escape_controls(std::string &line) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        unsigned code = 0;
        if (c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < line.size() &&
                   (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0x80) {
            code = static_cast<unsigned char>(line[++i]);
        } else {
            out += line[i];
            continue;
        }
        out += "\\u00";
        out += digits[code >> 4];
        out += digits[code & 15];
    }
    line.swap(out);
}

// One object, one line, written at once: what stands in the report has
// happened, whatever ends the program next. After a failed line only the
// summary is tried, at the end: it is short, and may still fit.
void put(const json &object, bool summary = false) {
    if (!report || (broken && !summary)) return;
    std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace);
    escape_controls(line);
    line += '\n';
    if (!put_whole(line) && !broken) write_failed();
}

// A name from the disk under `key`, and its bytes beside it when they are
// not valid UTF-8.
void put_name(json &object, const char *key, const std::string &name) {
    bool valid = true;
    object[key] = report_text(name.c_str(), &valid);
    if (!valid) object[std::string(key) + "_bytes"] = report_hex(name.c_str());
}

// No separator is added between the two, so `directory` has to bring its own trailing slash; null
// gives the bare name.
std::string path_of(const char *directory, const FileEntry *entry) {
    return std::string(directory ? directory : "") + entry->diskname;
}

void put_file_line(const char *type, const char *directory, const FileEntry *entry,
                   const FileFate *fate) {
    json line;
    line["type"] = type;
    put_name(line, "path", path_of(directory, entry));
    line["size"] = entry->size;
    if (fate) line["fate"] = file_fate_name(*fate);
    put(line);
}

// Does nothing after a normal report_finish. Otherwise the summary gets 0 for what was passed
// over, as no count is kept here.
void finish_at_exit() {
    report_finish(platform_exit_code(), fallback_path.c_str(), 0);
}
} // namespace

const char *file_fate_name(FileFate fate) {
    switch (fate) {
    case FileFate::Left:
        return "left";
    case FileFate::Excluded:
        return "excluded";
    case FileFate::Deleted:
        return "deleted";
    case FileFate::NotDeletable:
        return "not_deletable";
    case FileFate::ReadOnlyKept:
        return "read_only_answered_no";
    case FileFate::Quarantined:
        return "quarantined";
    }
    return "left";
}

std::string report_text(const char *name, bool *valid) {
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    std::size_t len = std::strlen(name);
    *valid = true;
    for (std::size_t i = 0, used; i < len; i += used) {
        // The loop moves on by `used`, so it relies on utf8_decode setting that to at least 1 for
        // an invalid byte as well.
        long c = utf8_decode(p + i, len - i, &used);
        if (c < 0) {
            *valid = false;
            out += "\xEF\xBF\xBD"; // U+FFFD
        } else {
            out.append(name + i, used);
        }
    }
    return out;
}

std::string report_hex(const char *name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned, since a negative char would index before the digits. The byte 0xE9 gives
    // "e9".
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

std::string report_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm local;
    // A time that cannot be converted gives an empty string, not an error.
    if (!localtime_r(&t, &local)) return "";
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that hours and minutes both come out positive: -12600 seconds
    // gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    if (offset < 0) offset = -offset;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset / 3600,
                  offset / 60 % 60);
    return text;
}

int report_open(const char *name, const char *search_path) {
    int fd;
    if (std::strcmp(name, "-") == 0) {
        // The report takes standard output; the console's lines, written to
        // descriptor 1 from here on, reach standard error instead.
        std::fflush(stdout);
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            if (fd >= 0) close(fd);
            return 0;
        }
        report_name = "standard output";
    } else {
        fd = open_output_file(name, false); // as a log named by the user
        if (fd < 0) return 0;
        report_name = name;
    }
    report = fdopen(fd, "wb");
    if (!report) {
        close(fd);
        return 0;
    }
    fallback_path = search_path ? search_path : "";
    started = static_cast<std::int64_t>(std::time(nullptr));
    broken = false;
    finished = false;
    if (!exit_hook) {
        exit_hook = true;
        std::atexit(finish_at_exit);
    }
    return 1;
}

int report_active() {
    return report && !finished ? 1 : 0;
}

int is_report_file(dev_t dev, ino_t ino) {
    struct stat st;
    // Compares the open descriptor, not the name, so renaming the report during the run does not
    // hide it.
    if (!report || fstat(fileno(report), &st) != 0) return 0;
    return st.st_dev == dev && st.st_ino == ino ? 1 : 0;
}

const std::string &report_run_id() {
    return run_id;
}

void report_header(const char *mode, const char *search_path) {
    if (!report) return;
    // The start time and a few random bytes: unique enough to tell the runs
    // of a fleet apart, and sorted by time.
    char when[32];
    std::time_t now = static_cast<std::time_t>(started);
    struct tm local;
    if (!localtime_r(&now, &local) ||
        std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local) == 0)
        when[0] = '\0';
    unsigned char bytes[4] = {0, 0, 0, 0};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        unsigned pid = static_cast<unsigned>(getpid());
        std::memcpy(bytes, &pid, sizeof bytes);
    }
    char id[64];
    std::snprintf(id, sizeof id, "%s-%02x%02x%02x%02x", when, bytes[0], bytes[1], bytes[2],
                  bytes[3]);
    run_id = id;
    char hostname[256];
    if (gethostname(hostname, sizeof hostname) != 0) hostname[0] = '\0';
    hostname[sizeof hostname - 1] = '\0';
    std::string cwd = working_directory();
    json header;
    header["type"] = "header";
    header["format"] = REPORT_FORMAT;
    header["program"] = "purgix";
    header["version"] = version_number();
    put_name(header, "host", hostname);
    header["run"] = run_id;
    header["start"] = report_time(started);
    header["mode"] = mode;
    put_name(header, "cwd", cwd);
    put_name(header, "search_path", search_path ? search_path : "");
    header["database"] = database_digest();
    put(header);
}

void report_passed_over(const char *directory, const char *name, const char *reason) {
    if (!report) return;
    json line;
    line["type"] = "passed_over";
    put_name(line, "path", std::string(directory ? directory : "") + name);
    line["reason"] = reason;
    put(line);
}

void report_outcome(const char *directory, const FileEntry *entry, FileFate fate) {
    if (report && (fate == FileFate::Deleted || fate == FileFate::NotDeletable ||
                   fate == FileFate::Quarantined))
        put_file_line("file", directory, entry, &fate);
}

void report_deleting(const char *directory, const FileEntry *entry) {
    if (report) put_file_line("deleting", directory, entry, nullptr);
}

void report_game(const GameRecord *g) {
    if (!report) return;
    json game;
    game["type"] = "game";
    game["number"] = g->number;
    put_name(game, "path", path_of(g->directory, g->exe_entry));
    put_name(game, "directory", g->directory ? g->directory : "");
    put_name(game, "exe", g->exe_entry->diskname);
    char *description = safe_cp437_copy(g->record->description);
    game["description"] = description;
    myfree(description);
    game["exe_size"] = g->record->File_length;
    game["total_size"] = g->total_size;
    json list = json::array();
    for (std::uint32_t i = 0; i < g->count; i++) {
        json file;
        put_name(file, "name", g->files[i]->diskname);
        file["size"] = g->files[i]->size;
        if (g->identities) {
            // What an apply checks the file against before it goes.
            const FileIdentity &id = g->identities[i];
            file["dev"] = static_cast<std::uint64_t>(id.dev);
            file["ino"] = static_cast<std::uint64_t>(id.ino);
            file["mtime_sec"] = id.mtime_sec;
            file["mtime_nsec"] = id.mtime_nsec;
        }
        file["fate"] = file_fate_name(g->fates[i]);
        list.push_back(std::move(file));
    }
    game["files"] = std::move(list);
    game["files_deleted"] = g->deleted;
    game["bytes_deleted"] = g->deleted_size;
    put(game);
}

namespace {
bool where_one_file_system = false;
std::vector<std::string> where_skip;
} // namespace

void report_where(int one_file_system, const char *const *skip, std::uint32_t count) {
    where_one_file_system = one_file_system != 0;
    // Replaces any earlier list. With a count of 0, `skip` may be null.
    where_skip.assign(skip, skip + count);
}

void report_finish(int exit_status, const char *search_path, std::uint64_t passed_over) {
    if (!report || finished) return;
    finished = true;
    const SearchTotals &t = search_totals;
    json summary;
    summary["type"] = "summary";
    put_name(summary, "search_path", search_path ? search_path : "");
    summary["start"] = report_time(started);
    summary["end"] = report_time(static_cast<std::int64_t>(std::time(nullptr)));
    summary["exit_status"] = exit_status;
    summary["exe_com_checked"] = t.exe_com_checked;
    summary["files_checked"] = t.files_checked;
    summary["games_found"] = t.games_found;
    summary["games_size"] = t.games_size;
    summary["games_files"] = t.games_files;
    summary["games_deleted"] = t.games_deleted;
    summary["files_deleted"] = t.files_deleted;
    summary["bytes_deleted"] = t.bytes_deleted;
    summary["files_failed"] = t.files_failed;
    summary["passed_over"] = passed_over;
    summary["one_file_system"] = where_one_file_system;
    json skip = json::array();
    for (const std::string &dir : where_skip) {
        json one;
        put_name(one, "path", dir.c_str());
        skip.push_back(one);
    }
    summary["skip"] = skip;
    put(summary, true);
    std::FILE *file = report;
    report = nullptr;
    if (std::fclose(file) != 0 && !broken) write_failed();
}
