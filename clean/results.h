// The final results of a search: on the console or the screen, and in the
// log.
#pragma once
#include "clean/searchrun.h"

// Shows the results and writes the log's final block; on the full screen
// waits for a key and hands it on to the menu.
void show_results(const SearchRun *run);
