// Reading a game database back without ending the program: for dump, check
// and plant, which report problems instead of stopping at the first one.
#pragma once
#include <string>
#include <vector>

#include "tools/dbwrite.h"

// Reads the database in `dir` into `plan` as a search sees it: games that no
// search can reach become deleted games (or duplicates, where build's own
// rule makes them so), and a game's `indexed` and `next` are set where the
// index and chains differ from what build derives, so that building `plan`
// identifies every executable as this database does. Header counts that the
// games do not explain are kept as explicit counts. Returns "" on success,
// else what stopped the reading: a database that start-up would refuse, or
// one where a search reaches a damaged record (every such record is named,
// one line each). `notes` (when given) gets what unreachable records lost.
std::string read_database(const std::string &dir, DatabaseSpec *plan,
                          std::vector<std::string> *notes = nullptr);

// Every inconsistency of the database in `dir`, one line each, in the order
// found; empty when the database is sound.
std::vector<std::string> check_database(const std::string &dir);
