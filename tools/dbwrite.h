// Writing game databases, and stand-in executables that carry a game's
// stamps. Used by purgix-db and by the tests, which plant small databases.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "database/dbfiles.h"

struct GameSpec {
    std::string description;        // at most 20 characters
    std::string exe_name;           // at most 12 characters
    std::uint32_t length = 0;       // File_length of the main executable
    Stamp main_stamp{};
    Stamp verify_stamp{};
    std::vector<std::string> files; // further file names, at most 12 characters each
    bool deleted = false;           // kept as a deleted game: game number 0 in main.ovl
};

struct DatabaseSpec {
    std::vector<GameSpec> games;    // game n is games[n - 1]
    // Header counts as written; negative means "derive from the games".
    int duplicate_count = -1;
    int deleted_count = -1;
};

// Writes purgix.cfg, main.ovl, verify.ovl and the files overlays into `dir`
// (which must exist). Games sharing a main stamp are linked through
// next_game. Returns "" on success, else a message naming what is wrong.
std::string write_database(const DatabaseSpec &spec, const std::string &dir);

// The bytes of a stand-in main executable for `game`: game.length bytes, with
// the main and verify stamps where the sampling rule reads them and non-zero
// filler elsewhere. Stamps that cannot be placed (a file shorter than a stamp,
// or both stamps sampled at the same place) make it return false.
bool standin_bytes(const GameSpec &game, std::vector<std::uint8_t> &bytes);

// Parses a stamp written as 12 hex digits (blanks allowed between bytes).
bool parse_stamp(const std::string &text, Stamp *stamp);
std::string format_stamp(const Stamp &stamp);
