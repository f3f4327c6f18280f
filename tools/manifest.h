// The database manifest: a text description of a game database for people.
#pragma once
#include <string>

#include "tools/dbwrite.h"

// Parses manifest text into `plan`. Returns "" on success, else
// "FILE:LINE: message"; `plan` is then left as it was.
std::string parse_manifest(const std::string &text, const std::string &filename,
                           DatabasePlan *plan);
// Writes a database back as manifest text; every value reads back exactly.
std::string format_manifest(const DatabasePlan &plan);
// The lines of game `index` of `plan`, from its "game" line on, as
// format_manifest writes them.
std::string format_game(const DatabasePlan &plan, std::size_t index);
