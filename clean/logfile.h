// The log file: its opening and closing, and what a search writes to it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "clean/gamerecord.h"
#include "clean/searchrun.h"
#include "clean/totals.h"
#include "database/dbfiles.h"
#include "host/platform.h"
#include "search/dirlist.h"

extern const char *const month_names[13]; // [1] = "Jan"

// The header of a search, its time and date in it.
void log_header();
// The entry of one found game.
void log_game(const GameRecord *game);
// A listed file (or a game, by its executable) an apply left in place, and
// why (a fixed text).
void log_passed_over(const char *directory, const char *name, const char *reason);
// The final block of a search, with the totals.
void log_results(const SearchRun *run);
// A new tracked text with the current time and date.
char *time_date_text();
// The same text for a given country and moment (at most 99 characters).
char *time_date_text_of(const CountryInfo *country, const DateTime *now);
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
// The default log: only a regular file (existing or created) is taken.
std::FILE *open_default_log(const char *name);
// 1 when the open log is the file of device `dev` and inode `ino`, else 0.
int is_open_log(dev_t dev, ino_t ino);
