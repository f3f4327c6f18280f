// The machine-readable report: JSON Lines, one object a line. First a
// "header" object, telling the run and the database apart. For each
// found game a "game" object with every file and what became of it; around
// each deletion a "deleting" object, flushed before the file is removed, and
// a "file" object with its outcome; at the end one "summary" object.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "clean/gamerecord.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"

// A fate as the report spells it.
const char *file_fate_name(FileFate fate);

// Opens the report `name` ("-" is standard output: the console's own lines
// then go to standard error). A final symbolic link is never followed; a
// regular file is emptied, a device or a FIFO taken as it is. Also writes
// the summary, with `search_path`, at any later exit that does not call
// report_finish. 1 on success, 0 (with errno) on failure, when nothing is
// kept open.
int report_open(const char *name, const char *search_path);
// The format of the report: 1 had no header; 2 begins with one, and lists
// each game file's device, inode and modification time.
const int REPORT_FORMAT = 2;
// Writes the header object: `mode` is what the run does ("search",
// "clean", "log" or "apply"), `search_path` where it looks. Call once, just
// after report_open, once the data paths are known.
void report_header(const char *mode, const char *search_path);
// The run's id, as the header gives it (empty before report_header).
const std::string &report_run_id();
// 1 while a report is open.
int report_active();
// 1 when the report is the file of device `dev` and inode `ino`.
int is_report_file(dev_t dev, ino_t ino);

// The outcome line of a file that was to go (Deleted, Quarantined or
// NotDeletable), at once; other fates are written with the game only.
void report_outcome(const char *directory, const FileEntry *entry, FileFate fate);
// A file an apply leaves in place, and why (a fixed text).
void report_passed_over(const char *directory, const char *name, const char *reason);
// Written and flushed just before the file is removed.
void report_deleting(const char *directory, const FileEntry *entry);
// The game object, with each file's fate.
void report_game(const GameRecord *game);
// Where the search was told not to look, for the summary: --one-file-system
// and the --skip directories as given (copied).
void report_where(int one_file_system, const char *const *skip, std::uint32_t count);
// The summary object (once; later calls do nothing), then the report is
// closed. `passed_over` counts the unreadable directories and files.
void report_finish(int exit_status, const char *search_path, std::uint64_t passed_over);

// For tests: the JSON string fields of a name, "path" as UTF-8 with U+FFFD
// for each invalid byte, and the hex of the bytes when any was invalid.
std::string report_text(const char *name, bool *valid);
std::string report_hex(const char *name);
// ISO 8601 local time with the offset, e.g. 2024-05-01T13:02:03+02:00.
std::string report_time(std::int64_t seconds);
