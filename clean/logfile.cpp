#include "clean/logfile.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/console.h"
#include "driver/messages.h"
#include "driver/mymalloc.h"
#include "driver/platform.h"
#include "driver/settings.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "screen/objects.h"

SearchTotals search_totals;

const char *const month_names[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {
const int RULE_WIDTH = 72;
const unsigned char RULE_CHAR = 0xC4;

// The log's line ends are stored as CR LF. Write errors (a full disk) are
// ignored: the log records games, and the search goes on without it.
void log_write(const char *text, std::size_t length) {
    std::FILE *log = settings.log_file;
    if (!log) return;
    const char *end = text + length;
    while (text < end) {
        const char *nl = static_cast<const char *>(
            std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        const char *stop = nl ? nl : end;
        if (stop > text) std::fwrite(text, 1, static_cast<std::size_t>(stop - text), log);
        if (!nl) break;
        std::fwrite("\r\n", 1, 2, log);
        text = nl + 1;
    }
}

__attribute__((format(printf, 1, 2))) void log_format(const char *format, ...) {
    if (!settings.log_file) return;
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        log_write(small, static_cast<std::size_t>(n));
        return;
    }
    std::size_t size = static_cast<std::size_t>(n) + 1;
    char *big = static_cast<char *>(mymalloc(size));
    va_start(args, format);
    std::vsnprintf(big, size, format, args);
    va_end(args);
    log_write(big, static_cast<std::size_t>(n));
    myfree(big);
}

void log_flush() {
    if (settings.log_file) std::fflush(settings.log_file);
}

__attribute__((format(printf, 2, 3))) void show_value(const TextField *field, const char *format,
                                                      ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    showtext(field, text);
}

// True when `name` reaches the file that the open log is: a second name for
// it must not empty it.
bool names_open_log(const char *name) {
    if (!settings.log_file) return false;
    struct stat held, named;
    if (host.fstat(fileno(settings.log_file), &held) != 0) return false;
    if (host.fstatat(AT_FDCWD, name, &named, 0) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
} // namespace

std::FILE *open_log(const char *name) {
    // Without O_NONBLOCK a FIFO with no reader would stall the open for good.
    int fd =
        host.openat(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *file = fdopen(fd, "wb");
    if (!file) host.close(fd);
    return file;
}

int close_log(const char *name) {
    std::FILE *log = settings.log_file;
    if (!log) return 0;
    settings.log_file = nullptr;
    long position = std::ftell(log);
    struct stat held;
    bool regular = host.fstat(fileno(log), &held) == 0 && S_ISREG(held.st_mode);
    std::fclose(log);
    // Only the empty regular file that was the log goes: never a device such
    // as /dev/null, nor another file put under the name meanwhile.
    if (position == 0 && regular && name) {
        struct stat now;
        if (host.fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino && now.st_size == 0)
            host.unlinkat(AT_FDCWD, name, 0);
    }
    return 1;
}

char *time_date_text() {
    CountryInfo country;
    country_info(&country);
    DateTime now;
    current_datetime(&now);
    return time_date_text_of(&country, &now);
}

char *time_date_text_of(const CountryInfo *country, const DateTime *now) {
    char day[16], year[16];
    std::snprintf(day, sizeof day, "%d", now->day);
    std::snprintf(year, sizeof year, "%d", now->year);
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
    if (!settings.log_file) return;
    char *when = time_date_text();
    log_format("\nPURGIX log file.    %s\n\n", when);
    myfree(when);
    log_flush();
}

void log_game(const FileEntry *exe_entry, const VerifyRecord *record, std::uint32_t count,
              std::uint64_t total_size, std::uint32_t deleted_files, std::uint64_t deleted_size,
              FileEntry *const *files, const char *directory) {
    if (!settings.log_file) return;
    log_format("Game count        : %" PRId64 "\n", search_totals.games_found);
    log_format("Game found        : %s%s\n", directory, exe_entry->diskname);
    log_format("Description       : %s\n", record->description);
    log_format("Exe size          : %ld Bytes\n", static_cast<long>(record->File_length));
    log_format("Files found       : %ld\n", static_cast<long>(count));
    log_format("Total game size   : %" PRIu64 " Bytes\n", total_size);
    if (count > 0) {
        log_format("Game file names   :");
        for (std::uint32_t i = 0; i < count; i++) {
            if (i % 6 == 0) log_format("\n ");
            log_format("%-13s", files[i]->diskname);
        }
        log_format("\n");
    }
    if (deleted_files > 0) {
        log_format("Files deleted     : %ld\n", static_cast<long>(deleted_files));
        log_format("Files deleted size: %" PRIu64 " Bytes\n", deleted_size);
    }
    log_format("\n");
    log_flush();
}

void show_search_panel() {
    showlines(searchlabels, infobox);
    show_value(valuefields[0], "%" PRId64, search_totals.games_found);
    show_value(valuefields[1], "%" PRId64, search_totals.games_deleted);
    show_value(valuefields[2], "%" PRId64, search_totals.files_deleted);
    show_value(valuefields[3], "%" PRId64 " Bytes", search_totals.bytes_deleted);
    showpath(valuefields[4], settings.search_path ? settings.search_path : "");
}

void show_game_panel(const FileEntry *exe_entry, const VerifyRecord *record,
                     std::uint64_t total_size) {
    showlines(gamelabels, infobox);
    showtext(valuefields[0], exe_entry->diskname);
    showtext(valuefields[1], record->description);
    std::uint64_t exe_size = record->File_length < total_size ? record->File_length : total_size;
    show_value(valuefields[2], "%" PRIu64 " Bytes", exe_size);
    show_value(valuefields[3], "%d", static_cast<int>(record->files.file_count));
    show_value(valuefields[4], "%" PRIu64 " Bytes", total_size);
}

void show_results() {
    const SearchTotals &t = search_totals;
    if (settings.batch) {
        std::printf("Total files checked : %" PRId64 "\n", t.files_checked);
        std::printf("Games found         : %" PRId64 "\n", t.games_found);
        std::printf("Total games size    : %" PRId64 " Bytes\n", t.games_size);
        std::printf("Total games files   : %" PRId64 "\n", t.games_files);
        std::printf("Games deleted       : %" PRId64 "\n", t.games_deleted);
        std::printf("Files deleted       : %" PRId64 "\n", t.files_deleted);
        std::printf("Total bytes deleted : %" PRId64 "\n", t.bytes_deleted);
    } else {
        showtext(statusfield, "Displaying search results");
        showlines(resultlabels, infobox);
        show_value(valuefields[0], "%" PRId64, t.files_checked);
        show_value(valuefields[1], "%" PRId64, t.games_found);
        show_value(valuefields[2], "%" PRId64 " Bytes", t.games_size);
        show_value(valuefields[3], "%" PRId64, t.files_deleted);
        show_value(valuefields[4], "%" PRId64 " Bytes", t.bytes_deleted);
    }

    if (settings.log_file) {
        log_format("\n  SEARCH FINAL RESULTS\n\n");
        log_format("Search Path           : %s\n",
                   settings.search_path ? settings.search_path : "");
        log_format("Exe/Com files checked : %" PRId64 "\n", t.exe_com_checked);
        log_format("Total files checked   : %" PRId64 "\n", t.files_checked);
        log_format("Games found           : %" PRId64 "\n", t.games_found);
        log_format("Total games size      : %" PRId64 " Bytes\n", t.games_size);
        log_format("Total games files     : %" PRId64 "\n", t.games_files);
        log_format("Games deleted         : %" PRId64 "\n", t.games_deleted);
        log_format("Files deleted         : %" PRId64 "\n", t.files_deleted);
        log_format("Total bytes deleted   : %" PRId64 "\n", t.bytes_deleted);
        char rule[RULE_WIDTH + 1];
        std::memset(rule, RULE_CHAR, RULE_WIDTH);
        rule[RULE_WIDTH] = '\n';
        log_write(rule, sizeof rule);
        log_flush();
    }

    if (!settings.batch) {
        // The key that ends the display is the menu's first key, whole.
        int first = con_readkey();
        int second = first == 0 ? con_readkey() : -1;
        con_pushkey(first, second);
    }
}

void set_log_file() {
    drawbox(activitybox);
    showtext(activitylabel, "Enter file name:");
    for (;;) {
        char *typed =
            editfield(activityinput, settings.log_file_name ? settings.log_file_name : "");
        if (!typed) return;
        // The same log under another spelling stays open with what it holds.
        if (settings.log_file &&
            ((settings.log_file_name && same_name_ignoring_case(typed, settings.log_file_name)) ||
             names_open_log(typed))) {
            myfree(typed);
            return;
        }
        std::FILE *file = *typed ? open_log(typed) : nullptr;
        if (!file) {
            show_message("Can't open log file");
            myfree(typed);
            continue;
        }
        close_log(settings.log_file_name);
        settings.log_file = file;
        if (settings.log_file_name) myfree(settings.log_file_name);
        settings.log_file_name = static_cast<char *>(myrealloc(typed, std::strlen(typed) + 1));
        return;
    }
}

int is_open_log(dev_t dev, ino_t ino) {
    struct stat held;
    if (!settings.log_file || host.fstat(fileno(settings.log_file), &held) != 0) return 0;
    return held.st_dev == dev && held.st_ino == ino ? 1 : 0;
}
