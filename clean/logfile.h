// The log file, the status panels and the final results.
#pragma once
#include <cstdint>
#include <cstdio>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "host/platform.h"
#include "search/dirlist.h"

// The counters of a search run. Sizes of several gigabytes are common on
// this host, so all are 64-bit. The last is not shown in the log's final
// block, whose lines are fixed: it decides a batch run's exit code.
struct SearchTotals {
    std::int64_t exe_com_checked;
    std::int64_t files_checked;
    std::int64_t games_found;
    std::int64_t games_files;
    std::int64_t games_size;
    std::int64_t games_deleted;
    std::int64_t files_deleted;
    std::int64_t bytes_deleted;
    std::int64_t files_failed = 0; // files that were to go and could not
};
extern SearchTotals search_totals;

// Adds to one of the counters. Every counter stops at the top of its range
// rather than wrap negative.
inline void add_count(std::int64_t *counter, std::uint64_t amount) {
    std::uint64_t now = static_cast<std::uint64_t>(*counter);
    std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX) - now;
    *counter = amount >= room ? INT64_MAX : static_cast<std::int64_t>(now + amount);
}

extern const char *const month_names[13]; // [1] = "Jan"

void log_header();
void log_game(const FileEntry *exe_entry, const VerifyRecord *record, std::uint32_t count,
              std::uint64_t total_size, std::uint32_t deleted_files, std::uint64_t deleted_size,
              FileEntry *const *files, const char *directory);
void show_search_panel(const SearchRun *run);
void show_game_panel(const FileEntry *exe_entry, const VerifyRecord *record,
                     std::uint64_t total_size);
void show_results(const SearchRun *run);
// The exit code of a batch search that ran to its end: 2 when a file that
// was to go could not, else 0.
int search_exit_code();
// A new tracked text with the current time and date.
char *time_date_text();
// The same text for a given country and moment (at most 99 characters).
char *time_date_text_of(const CountryInfo *country, const DateTime *now);
void set_log_file();
// Closes the log in use, deleting it when nothing was written to it; 1 when
// one was open. The name stays, so a later Set Log File offers it.
int close_log();
// The log in use (null when none) and the name it was opened under (null
// before any); only this module changes them.
std::FILE *log_file();
const char *log_file_name();
// Makes `file` (from open_log or open_default_log, or null when it failed)
// the log in use under `name`. A log in use before is closed as it stands,
// never deleted.
void use_log(std::FILE *file, const char *name);
// Opens a log named by the user for writing: a regular file is created or
// taken as it is (a log is emptied at its first write, so a run that writes
// nothing leaves an earlier one whole), a device or a FIFO with a reader is
// taken as it is; a final symbolic link is never followed. Null on failure.
std::FILE *open_log(const char *name);
// How the log and the report open their files: without following a final
// link, never a directory, and with `regular_only` nothing but a regular
// file. With `empty_now` a regular file is emptied once known to be one (a
// link or a device planted under the name never loses its contents);
// otherwise it is left as it is. *created (when given) tells whether the
// open made the file. A file the program reads (is_input_file) is refused
// with ETXTBSY, before anything is emptied. O_NONBLOCK keeps a FIFO with no
// reader from stalling the open; the descriptor returned blocks. -1 with
// errno set when refused.
int open_output_file(const char *name, bool regular_only, bool empty_now = true,
                     bool *created = nullptr);
// 1 when the file of device `dev` and inode `ino` is one the program reads:
// an exclude list or a file of the database in use.
int is_input_file(dev_t dev, ino_t ino);
// The default log: only a regular file (existing or created) is taken.
std::FILE *open_default_log(const char *name);
// 1 when the open log is the file of device `dev` and inode `ino`, else 0.
int is_open_log(dev_t dev, ino_t ino);
