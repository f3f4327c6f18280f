// One search run over the tree below search_path.
#pragma once
#include <cstdint>

void run_search();
void reset_totals();
// Searches the directory `path` and everything below it.
void walk_directory(const char *path);
// How many directory descriptors the walk keeps open below the search path
// before it closes older ones (default 64); tests lower it.
void walk_set_open_window(std::uint32_t descriptors);
// How many threads read ahead of the walk: 1 is the walk alone, with no
// thread; 0 (the default) the number of CPUs, at most 16.
void walk_set_jobs(unsigned n);
unsigned walk_jobs();
