// Writing game databases, and stand-in executables that carry a game's
// stamps. purgix-db builds and plants with these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "database/dbfiles.h"

struct GamePlan {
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
    // What the writer would derive unless set: -1 derive; else 0 or 1 for
    // whether main.ovl holds the game's number (so the stamp table can give
    // it), and the game's next_game link (0 to 65535, 0 = none).
    int indexed = -1;
    int next = -1;
};

struct DatabasePlan {
    std::vector<GamePlan> games; // game n is games[n - 1]
    // Header counts as written; negative means "derive from the games".
    int duplicate_count = -1;
    int deleted_count = -1;
};

// Writes purgix.cfg, main.ovl, verify.ovl and the files overlays into `dir`
// (which must exist). Games sharing a main stamp are linked through
// next_game. Each file is written under a temporary name in `dir` and then
// renamed over the old one, purgix.cfg last, so a link planted under a
// database name is replaced, never followed, and a failed write leaves the
// old database as it was. Files overlays past the new last one are removed.
// Returns "" on success, else a message naming what is wrong.
std::string write_database(const DatabasePlan &plan, const std::string &dir);

// The bytes of a stand-in main executable for `game`: game.length bytes, with
// the main and verify stamps where the sampling rule reads them and non-zero
// filler elsewhere. Stamps that cannot be placed (a file shorter than a stamp,
// or both stamps sampled at the same place) make it return false.
bool standin_bytes(const GamePlan &game, std::vector<std::uint8_t> &bytes);

// How each game of `plan` goes into the database: 'g' a live game, 'd' a
// deleted one, 'u' a duplicate (same main stamp, verify stamp and length as an
// earlier live game, so identification could never reach it). Both stay in
// verify.ovl, with game number 0 in main.ovl and out of every chain.
std::vector<char> game_kinds(const DatabasePlan &plan);
// The next_game links write_database gives: each group of live games sharing
// a main stamp is chained from its highest game number down (the loader keeps
// the highest-numbered entry of a stamp); a game's own `next` wins. Index
// n - 1 holds game n's link.
std::vector<std::uint16_t> game_links(const DatabasePlan &plan);
// The game numbers write_database puts in main.ovl: n for live games, 0 for
// deleted games and duplicates; a game's own `indexed` wins.
std::vector<std::uint16_t> game_entries(const DatabasePlan &plan);
// The header counts write_database gives when the plan sets none: deleted
// games, and the other games whose main.ovl entry is 0.
void derived_counts(const DatabasePlan &plan, std::uint16_t *deleted, std::uint16_t *duplicates);
// "" when `plan` fits the format, else the first reason it does not. Any
// text that fits its field is taken (a NUL does not fit); the plain forms of
// the manifest are stricter.
std::string validate_database(const DatabasePlan &plan);
// A plain file name: 1 to 12 characters, no blank, '/', NUL or control
// character, not "." or "..".
bool valid_file_name(const std::string &name);
// That rule in words, for the messages that refuse a name.
std::string file_name_rule();
// Why the scanner would show or use a name badly ("holds a blank", ...), or
// null for a harmless one. The empty name is left to the caller.
const char *name_hazard(const std::string &name);
// Why a description would show badly (control characters), or null.
const char *description_hazard(const std::string &text);
// Appends the two hex digits of `byte` (upper case), as stamps and \xHH
// escapes write them.
void append_hex(std::string &out, unsigned char byte);
// A value for a message: control and non-ASCII bytes as \xHH, and at most
// 80 characters of it, cut with "...".
std::string shown(const std::string &value);

// Names of files overlays are filled in order; a list never straddles two
// and no overlay grows past this many bytes.
const std::uint32_t OVERLAY_LIMIT = 65535;

// The value of one hex digit, either case; -1 for any other character.
int hex_digit(char c);
// Parses a stamp written as 12 hex digits (blanks allowed between bytes).
bool parse_stamp(const std::string &text, Stamp *stamp);
std::string format_stamp(const Stamp &stamp);
