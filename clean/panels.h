// The status panels of the full screen: the search, a found game, the final
// results. They only show; they keep nothing.
#pragma once
#include <cstdint>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"

void show_search_panel(const SearchRun *run);
void show_game_panel(const FileEntry *exe_entry, const VerifyRecord *record,
                     std::uint64_t total_size);
// The final results' panel, and "Displaying search results" above it.
void show_results_panel();
