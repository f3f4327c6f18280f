// The database manifest: a text description of a game database for people.
#pragma once
#include <string>

#include "tools/dbwrite.h"

// Parses manifest text. On error returns false and sets `error` to
// "FILE:LINE: message".
bool parse_manifest(const std::string &text, const std::string &filename, DatabaseSpec *plan,
                    std::string *error);
// Writes a database back as manifest text; every value reads back exactly.
std::string format_manifest(const DatabaseSpec &plan);
// The lines of game `index` of `plan`, from its "game" line on, as
// format_manifest writes them.
std::string format_game(const DatabaseSpec &plan, std::size_t index);
