/*
 * Fills a stamp table with game numbers, looks a main stamp up in it, and follows linked verify
 * records from the game found until one fits. stamp_table_fill comes first, since stamp_table_head
 * reads what it stored; chain_resolve fetches records through the caller's reader and judges each
 * with chain_verdict.
 */
#include "database/chain.h"

#include <cstring>

#include "database/scramble.h"
#include "database/stamptable.h"

std::uint16_t stamp_table_head(const StampTable *table, const Stamp *main_stamp) {
    if (!table) return 0;
    const std::uint8_t *data =
        static_cast<const std::uint8_t *>(stamp_table_find(table, main_stamp->b));
    return data ? get16(data) : 0;
}

std::uint32_t stamp_table_fill(StampTable *table, const std::uint8_t *entries,
                               std::uint32_t count) {
    for (std::uint32_t n = count; n >= 1; n--) {
        MainIndexEntry entry;
        decode_main_entry(entries + std::size_t{n - 1} * MAIN_ENTRY_SIZE, &entry);
        if (entry.game_number == 0) continue;
        // Positions count from 1: the third entry, 16 bytes in, must hold 3 or 0.
        if (entry.game_number != n) return n;
        std::uint8_t data[2];
        put16(data, entry.game_number);
        // A repeated stamp (the higher number is in already) or a full table
        // drops the entry; neither is an error of the index.
        stamp_table_insert(table, entry.main_stamp.b, data);
    }
    return 0;
}

int chain_verdict(const VerifyRecord *record, const Stamp *verify_stamp, std::uint64_t length,
                  int tolerance) {
    int verdict = ChainMatch;
    if (std::memcmp(verify_stamp->b, record->verify_stamp.b, STAMP_SIZE) != 0)
        verdict = ChainStampDiffers;
    // In 64 bits, so a file past 2 GiB is not taken for a short one.
    std::int64_t diff =
        static_cast<std::int64_t>(length) - static_cast<std::int64_t>(record->File_length);
    // Tested last so that it overrides a stamp mismatch. With a File_length of 1000 and a
    // tolerance of 10, 1010 passes and 1011 does not.
    if (diff > tolerance || diff < -tolerance) verdict = ChainLengthDiffers;
    return verdict;
}

int chain_resolve(std::uint16_t game, const Stamp *verify_stamp, std::uint64_t length,
                  int tolerance, std::uint32_t limit, ChainReader *read, void *context,
                  VerifyRecord *record) {
    int verdict = ChainNone;
    // If game 5 links to 9 and 9 back to 5, a limit of 3 reads 5, 9, 5 and stops.
    for (std::uint32_t tried = 0; game != 0 && tried < limit; tried++) {
        if (!read(context, game, record)) return ChainUnread;
        verdict = chain_verdict(record, verify_stamp, length, tolerance);
        if (verdict == ChainMatch) return verdict;
        game = record->next_game;
    }
    return verdict;
}
