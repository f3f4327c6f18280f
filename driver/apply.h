// --apply REPORT: the clean of exactly the games a reviewed report of an
// earlier log-only run lists, without walking the tree.
#pragma once
#include <cstdint>
#include <sys/types.h>

#include "clean/searchrun.h"

// Reads and checks the whole report `path` before anything is changed: any
// fault (not JSON, a cut line, wrong types, a NUL byte, a report of another
// database or of a clean, a game outside the searched tree) ends the
// program with an error that names the line. Needs the data paths.
void apply_load(const char *path);
// The tree the report's run searched, absolute: the apply's search path.
const char *apply_tree();
// 1 once a report is loaded.
int apply_loaded();
// 1 when the file of device `dev` and inode `ino` is the loaded report.
int is_apply_report_file(dev_t dev, ino_t ino);
// Cleans the loaded report's games as a clean would, then (in batch mode)
// ends the program with a clean's exit code.
void apply_run(const SearchRun *run);
// Listed files and games left in place, for the summary.
std::uint64_t apply_passed_over();
