// The log file, the status panels and the final results.
#pragma once
#include <cstdint>
#include <cstdio>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "host/platform.h"
#include "search/dirlist.h"

struct SearchTotals {
    std::int32_t exe_com_checked;
    std::int32_t files_checked;
    std::int32_t games_found;
    std::int32_t games_files;
    std::int32_t games_size;
    std::int32_t games_deleted;
    std::int32_t files_deleted;
    std::int32_t bytes_deleted;
};
extern SearchTotals search_totals;

extern const char *const month_names[13]; // [1] = "Jan"

void log_header();
void log_game(const FileEntry *exe_entry, const VerifyRecord *record, std::uint32_t count,
              std::uint32_t total_size, std::uint32_t deleted_files, std::uint32_t deleted_size,
              FileEntry *const *files, const char *directory);
void show_search_panel(const SearchRun *run);
void show_game_panel(const FileEntry *exe_entry, const VerifyRecord *record,
                     std::uint32_t total_size);
void show_results(const SearchRun *run);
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
// Makes `file` (from open_log, or null when it failed) the log in use under
// `name`. A log in use before is closed as it stands, never deleted.
void use_log(std::FILE *file, const char *name);
// Opens a log for writing (created or emptied); null on failure.
std::FILE *open_log(const char *name);
