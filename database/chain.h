// From a main stamp to a game: the stamp table as start-up fills it, and the
// chain of linked verify records that identification follows. The scanner and
// the database tool share these, so both see one and the same game for an
// executable.
#pragma once
#include <cstdint>

#include "database/records.h"

struct StampTable;

// What one record, or a whole chain, says about an executable. The values
// are those of identification's results.
enum ChainVerdict {
    ChainNone = 6,          // no record was tried (no game for the stamp)
    ChainLengthDiffers = 7, // File_length more than the tolerance away
    ChainStampDiffers = 8,  // another verify stamp, the length within the tolerance
    ChainMatch = 9,
    ChainUnread = 1, // the reader could not give a record (the tool's readers only)
};

// The game number `table` holds for `main_stamp`, 0 when none.
std::uint16_t stamp_table_head(const StampTable *table, const Stamp *main_stamp);

// Fills an empty `table` from `count` decoded main.ovl entries (8 bytes each),
// from the last to the first, as start-up does: entries holding 0 are passed
// over, a stamp already in the table keeps the higher game number, and an
// entry that finds the table full is dropped. Returns 0, or the position of
// the first entry met whose game number is neither 0 nor its position; the
// table then holds what went in before it.
std::uint32_t stamp_table_fill(StampTable *table, const std::uint8_t *entries, std::uint32_t count);

// How `record` answers an executable with `verify_stamp` and `length`: a
// length mismatch outranks a stamp mismatch.
int chain_verdict(const VerifyRecord *record, const Stamp *verify_stamp, std::uint64_t length,
                  int tolerance);

// Gives game `game`'s record; false when it cannot (the scanner's reader ends
// the program instead and never gives false).
typedef bool ChainReader(void *context, std::uint32_t game, VerifyRecord *record);

// Tries the records linked from `game` (the table's game for a main stamp)
// until one accepts the executable, reading at most `limit` records so that
// a chain that comes back on itself ends. Returns ChainMatch with that record
// in *record; else the verdict of the last record tried (ChainNone when
// `game` is 0, ChainUnread when the reader failed, *record then unchanged
// from the last good read).
int chain_resolve(std::uint16_t game, const Stamp *verify_stamp, std::uint64_t length,
                  int tolerance, std::uint32_t limit, ChainReader *read, void *context,
                  VerifyRecord *record);

// The most records identification reads for one executable in a database
// of `game_count` games: no chain is longer, and one read more lets a last
// link past the end meet the reader's own check.
inline std::uint32_t chain_limit(std::uint16_t game_count) {
    return std::uint32_t{game_count} + 1;
}
