// One search run over the tree below search_path.
#pragma once
#include <cstdint>

#include "clean/searchrun.h"

// Resets the totals, writes the log header, walks the tree below
// run->search_path and shows the final results; a batch run then ends the
// program with exit code 0.
void run_search(const SearchRun *run);
void reset_totals();
// Searches the directory `path` and everything below it.
void walk_directory(const SearchRun *run, const char *path);
// How many directory descriptors the walk keeps open below the search path
// before it closes older ones (default 64); tests lower it.
void walk_set_open_window(std::uint32_t descriptors);
