#include "clean/logfile.h"

#include "clean/outfile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/charset.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"

// Slot 0 is empty so that a month from 1 to 12 indexes the table directly.
const char *const month_names[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {
// The log in use and its name; only this module changes them.
std::FILE *held_log = nullptr;
char *held_log_name = nullptr;
// Until the run writes to it, a log keeps what an earlier run left there:
// it is emptied at its first write, not at its open.
bool held_log_unwritten = false;
// Only a log this run created is removed at the end for being empty.
bool held_log_created = false;

// Whether the last open_log_as created its file, for the log it returned.
std::FILE *last_opened = nullptr;
bool last_created = false;

void hold_log(std::FILE *file) {
    held_log = file;
    held_log_unwritten = file != nullptr;
    held_log_created = file && file == last_opened && last_created;
}

const int RULE_WIDTH = 72;
const char *const RULE_CHAR = "\xE2\x94\x80"; // U+2500 in UTF-8
// Room for an 8.3 name, 12 characters at most, and one blank after it.
const std::size_t NAME_COLUMN = 13;

// Set by the first write to the log that fails; the run ends at the next
// check (after the header, an entry or the final block).
bool log_broken = false;
// Set once the failure has been told, so that a check made again while the program ends returns at
// once instead of raising a second fatal error.
bool log_reported = false;

// A text file of this host: LF line ends, UTF-8.
void log_write(const char *text, std::size_t length) {
    std::FILE *log = held_log;
    if (!log || length == 0) return;
    if (held_log_unwritten) {
        // The earlier log goes only now, when this run has something to
        // say: a run that ends before its first line leaves it whole.
        held_log_unwritten = false;
        struct stat st;
        if (host.fstat(fileno(log), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fileno(log), 0))
            log_broken = true;
    }
    if (std::fwrite(text, 1, length, log) != length) log_broken = true;
}

// A name from the disk or the user (UTF-8), or a database text (CP437), made
// safe to log, padded with blanks to `width` characters.
void log_text(const char *text, bool cp437, std::size_t width = 0) {
    if (!held_log) return;
    std::size_t len = std::strlen(text);
    // One CP437 byte can need several bytes in UTF-8, so the database case asks for more room than
    // length plus NUL.
    std::size_t room = cp437 ? SAFE_CP437_ROOM(len) : len + 1;
    char small[256];
    char *safe = room <= sizeof small ? small : static_cast<char *>(mymalloc(room));
    std::size_t chars = 0;
    std::size_t n = cp437 ? safe_cp437_text(text, len, safe, room, &chars)
                          : safe_utf8_text(text, len, safe, room, &chars);
    log_write(safe, n);
    if (safe != small) myfree(safe);
    // Padding counts characters, not bytes, since a UTF-8 letter may take several bytes. With
    // width 13, an 8-character name gets 5 blanks; a name of 13 or more is written whole with
    // none.
    for (; chars < width; chars++) log_write(" ", 1);
}

__attribute__((format(printf, 1, 2))) void log_format(const char *format, ...) {
    if (!held_log) return;
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    // The length n leaves out the NUL, so 255 characters still fit the 256-byte buffer, while 256
    // go to a heap block of 257.
    if (static_cast<std::size_t>(n) < sizeof small) {
        log_write(small, static_cast<std::size_t>(n));
        return;
    }
    std::size_t size = static_cast<std::size_t>(n) + 1;
    char *big = static_cast<char *>(mymalloc(size));
    // The first vsnprintf used up the argument list, so it must be started again before the second
    // pass.
    va_start(args, format);
    std::vsnprintf(big, size, format, args);
    va_end(args);
    log_write(big, static_cast<std::size_t>(n));
    myfree(big);
}

[[noreturn]] void log_write_failed() {
    std::string text =
        std::string(" Can't write log file  ") + (held_log_name ? held_log_name : "");
    fatal_error(text.c_str());
}

// Everything written so far must have reached the log and standard output
// before the walk goes on: the run ends here, before the next game's first
// deletion, when either lost any of it. A signal that came meanwhile (the
// broken pipe behind a failed write) ends the program its own way.
void check_output() {
    // Written text may still sit in the stream's buffer, so an error such as a full disk may first
    // show at this flush.
    if (held_log && std::fflush(held_log) != 0) log_broken = true;
    if (held_log && std::ferror(held_log)) log_broken = true;
    bool out_ok = con_out_check() != 0;
    if (log_reported || (!log_broken && out_ok)) return;
    if (platform_exiting()) {
        // On the way out (a signal, a fatal error) the exit goes on; only a
        // note is left where it can be seen.
        if (log_broken && !screenactive) {
            log_reported = true;
            std::string text = std::string("Fatal error:  Can't write log file  ") +
                               (held_log_name ? held_log_name : "");
            con_errline(text.c_str());
        }
        return;
    }
    platform_check_signal();
    // When both outputs failed, the log is the one reported. The flag is set first because
    // fatal_error does not come back here.
    if (log_broken) {
        log_reported = true;
        log_write_failed();
    }
    fatal_error(" Can't write standard output");
}

} // namespace

namespace {
std::FILE *open_log_as(const char *name, bool regular_only) {
    if (!*name) return nullptr;
    bool created = false;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; tries++) {
        fd = open_output_file(name, regular_only, false, &created);
        if (fd < 0) return nullptr;
        struct stat st;
        if (held_log && host.fstat(fd, &st) == 0 && is_open_log(st.st_dev, st.st_ino)) {
            // The log in use, named again (/F twice): the same open file, so
            // that the lock goes with it. It is still the file this run made:
            // found now, it must go at the end all the same when left empty.
            host.close(fd);
            fd = fcntl(fileno(held_log), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return nullptr;
            created = created || held_log_created;
            break;
        }
        int locked = lock_output_file(fd);
        if (locked != 0) {
            int saved = errno;
            host.close(fd);
            fd = -1;
            if (locked < 0) {
                errno = saved;
                return nullptr;
            }
        }
    }
    if (fd < 0) return nullptr;
    std::FILE *file = fdopen(fd, "wb");
    if (!file) {
        host.close(fd);
        return nullptr;
    }
    last_opened = file;
    last_created = created;
    log_broken = false;
    log_reported = false;
    return file;
}
} // namespace

std::FILE *open_log(const char *name) {
    return open_log_as(name, false);
}

// Accepts a regular file only, whereas open_log also takes a device or a pipe.
std::FILE *open_default_log(const char *name) {
    return open_log_as(name, true);
}

int close_log() {
    const char *name = held_log_name;
    std::FILE *log = held_log;
    if (!log) return 0;
    bool created = held_log_created;
    hold_log(nullptr);
    log_broken = false;
    log_reported = false;
    long position = std::ftell(log);
    struct stat held;
    bool regular = host.fstat(fileno(log), &held) == 0 && S_ISREG(held.st_mode);
    // Only the empty regular file that this run made the log goes: never a
    // device such as /dev/null, nor another file put under the name
    // meanwhile, nor an earlier log this run never wrote to. It goes while
    // the lock is still held, so another run cannot have taken it meanwhile.
    if (position == 0 && regular && created && name) {
        struct stat now;
        if (host.fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino && now.st_size == 0)
            host.unlinkat(AT_FDCWD, name, 0);
    }
    std::fclose(log);
    return 1;
}

char *time_date_text() {
    CountryInfo country;
    country_info(&country);
    DateTime now;
    current_datetime(&now);
    return time_date_text_of(&country, &now);
}

// Order 1 gives day, month, year and order 2 year, month, day. With "-" as separator, day 5 of
// month 3 starts "5-Mar-" under order 1 and "Mar-5-" under the default. The clock parts are padded
// to two digits, the day is not. The caller frees the text with myfree.
char *time_date_text_of(const CountryInfo *country, const DateTime *now) {
    char day[16], year[16];
    std::snprintf(day, sizeof day, "%d", now->day);
    std::snprintf(year, sizeof year, "%d", now->year);
    // The range test keeps a bad month from reading outside the table.
    const char *month = now->month >= 1 && now->month <= 12 ? month_names[now->month] : "???";
    // Any order the host cannot give reads as month, day, year.
    const char *first = month, *second = day, *third = year;
    if (country->date_order == 1) {
        first = day;
        second = month;
        third = year;
    } else if (country->date_order == 2) {
        first = year;
        second = month;
        third = day;
    }

    const std::size_t size = 100;
    char *text = static_cast<char *>(mymalloc(size));
    std::snprintf(text, size, "Time: %02d%s%02d%s%02d    Date: %s%s%s%s%s", now->hour,
                  country->time_sep, now->minute, country->time_sep, now->second, first,
                  country->date_sep, second, country->date_sep, third);
    return text;
}

void log_header() {
    if (held_log) {
        char *when = time_date_text();
        log_format("\nPURGIX log file.    %s\n\n", when);
        myfree(when);
    }
    check_output();
}

void log_game(const GameRecord *game) {
    // Without a log only the console is checked.
    if (!held_log) {
        check_output();
        return;
    }
    log_format("Game count        : %" PRId64 "\n", game->number);
    log_format("Game found        : ");
    log_text(game->directory, false);
    log_text(game->exe_entry->diskname, false);
    log_format("\nDescription       : ");
    log_text(game->record->description, true);
    log_format("\n");
    log_format("Exe size          : %ld Bytes\n", static_cast<long>(game->record->File_length));
    log_format("Files found       : %ld\n", static_cast<long>(game->count));
    log_format("Total game size   : %" PRIu64 " Bytes\n", game->total_size);
    if (game->count > 0) {
        log_format("Game file names   :");
        for (std::uint32_t i = 0; i < game->count; i++) {
            if (i % 6 == 0) log_format("\n ");
            log_text(game->files[i]->diskname, false, NAME_COLUMN);
        }
        log_format("\n");
    }
    if (game->deleted > 0) {
        log_format("Files deleted     : %ld\n", static_cast<long>(game->deleted));
        log_format("Files deleted size: %" PRIu64 " Bytes\n", game->deleted_size);
    }
    log_format("\n");
    check_output();
}

void log_passed_over(const char *directory, const char *name, const char *reason) {
    if (!held_log) {
        check_output();
        return;
    }
    log_format("Passed over       : ");
    log_text(directory ? directory : "", false);
    log_text(name, false);
    log_format(": %s\n\n", reason);
    check_output();
}

void log_results(const SearchRun *run) {
    const SearchTotals &t = search_totals;
    if (held_log) {
        log_format("\n  SEARCH FINAL RESULTS\n\n");
        log_format("Search Path           : ");
        log_text(run->search_path ? run->search_path : "", false);
        log_format("\n");
        log_format("Exe/Com files checked : %" PRId64 "\n", t.exe_com_checked);
        log_format("Total files checked   : %" PRId64 "\n", t.files_checked);
        log_format("Games found           : %" PRId64 "\n", t.games_found);
        log_format("Total games size      : %" PRId64 " Bytes\n", t.games_size);
        log_format("Total games files     : %" PRId64 "\n", t.games_files);
        log_format("Games deleted         : %" PRId64 "\n", t.games_deleted);
        log_format("Files deleted         : %" PRId64 "\n", t.files_deleted);
        log_format("Total bytes deleted   : %" PRId64 "\n", t.bytes_deleted);
        for (int i = 0; i < RULE_WIDTH; i++) log_write(RULE_CHAR, std::strlen(RULE_CHAR));
        log_write("\n", 1);
    }
    check_output();
}

// Compares device and inode, so the log is recognised under any name. Deletion asks this before it
// removes a file, which keeps a game's list from taking the open log.
int is_open_log(dev_t dev, ino_t ino) {
    struct stat held;
    if (!held_log || host.fstat(fileno(held_log), &held) != 0) return 0;
    return held.st_dev == dev && held.st_ino == ino ? 1 : 0;
}

std::FILE *log_file() {
    return held_log;
}

const char *log_file_name() {
    return held_log_name;
}

void use_log(std::FILE *file, const char *name) {
    if (held_log) std::fclose(held_log);
    if (held_log_name) myfree(held_log_name);
    hold_log(file);
    held_log_name = name ? mystrdup(name) : nullptr;
}
