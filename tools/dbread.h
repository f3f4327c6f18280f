// Reading a game database back without ending the program: for dump, check
// and plant, which report problems instead of stopping at the first one.
#pragma once
#include <string>
#include <vector>

#include "tools/dbwrite.h"

// Reads the database in `dir` into `plan`, as a manifest would describe it:
// entries with game number 0 become deleted games unless they duplicate an
// earlier game, and header counts that the games do not explain are kept as
// explicit counts. Returns "" on success, else what stopped the reading.
std::string read_database(const std::string &dir, DatabaseSpec *plan);

// Every inconsistency of the database in `dir`, one line each, in the order
// found; empty when the database is sound.
std::vector<std::string> check_database(const std::string &dir);
