// Writing game databases, and stand-in executables that carry a game's
// stamps. Used by purgix-db and by the tests, which plant small databases.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "database/dbfiles.h"

struct GameSpec {
    std::string description;  // at most 20 characters
    std::string exe_name;     // at most 12 characters
    std::uint32_t length = 0; // File_length of the main executable
    Stamp main_stamp{};
    Stamp verify_stamp{};
    std::vector<std::string> files; // further file names, at most 12 characters each
    bool deleted = false;           // kept as a deleted game: game number 0 in main.ovl
    // Names of `files` whose stand-ins are planted read-only. The database
    // cannot hold this; only manifests and planting use it.
    std::vector<std::string> readonly_files;
};

struct DatabaseSpec {
    std::vector<GameSpec> games; // game n is games[n - 1]
    // Header counts as written; negative means "derive from the games".
    int duplicate_count = -1;
    int deleted_count = -1;
};

// Writes purgix.cfg, main.ovl, verify.ovl and the files overlays into `dir`
// (which must exist). Games sharing a main stamp are linked through
// next_game. Returns "" on success, else a message naming what is wrong.
std::string write_database(const DatabaseSpec &plan, const std::string &dir);

// The bytes of a stand-in main executable for `game`: game.length bytes, with
// the main and verify stamps where the sampling rule reads them and non-zero
// filler elsewhere. Stamps that cannot be placed (a file shorter than a stamp,
// or both stamps sampled at the same place) make it return false.
bool standin_bytes(const GameSpec &game, std::vector<std::uint8_t> &bytes);

// How each game of `plan` goes into the database: 'g' a live game, 'd' a
// deleted one, 'u' a duplicate (same main stamp, verify stamp and length as an
// earlier live game, so identification could never reach it). Both stay in
// verify.ovl, with game number 0 in main.ovl and out of every chain.
std::vector<char> game_kinds(const DatabaseSpec &plan);
// The next_game links write_database gives: each group of live games sharing
// a main stamp is chained from its highest game number down (the loader keeps
// the highest-numbered entry of a stamp). Index n - 1 holds game n's link.
std::vector<std::uint16_t> game_links(const DatabaseSpec &plan);
// "" when `plan` fits the format, else the first reason it does not.
std::string validate_database(const DatabaseSpec &plan);
// A name the database can hold: 1 to 12 characters, no blank, '/', NUL or
// control character, not "." or "..".
bool valid_file_name(const std::string &name);

// Names of files overlays are filled in order; a list never straddles two
// and no overlay grows past this many bytes.
const std::uint32_t OVERLAY_LIMIT = 65535;

// Parses a stamp written as 12 hex digits (blanks allowed between bytes).
bool parse_stamp(const std::string &text, Stamp *stamp);
std::string format_stamp(const Stamp &stamp);
