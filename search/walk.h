// One search run over the tree below search_path.
#pragma once

void run_search();
void reset_totals();
// Searches the directory `path` and everything below it.
void walk_directory(const char *path);
