// The chained hash table from main stamp to game number, laid out inside one
// caller-supplied block. Links are 32-bit offsets from the block's start
// (0 = none); counts are 32-bit so any database's table fits, and tables that
// fit 65,535 bytes take exactly the classic size formula.
#pragma once
#include <cstddef>
#include <cstdint>

struct StampTable; // the head at the start of the block

enum StampTableStatus {
    TableOk = 0,
    TableRounded = 1,
    TableNoBuckets = 2,
    TableTooSmall = 3,
    TableBadKey = 5, // creation refuses key lengths other than 2, 4 and 6
    TableBad = 4,
    TableDuplicate = 7,
    TableFull = 9,
};

// Rounds *buckets down to a power of two and gives the block size needed.
int stamp_table_size(std::uint32_t capacity, std::uint16_t datalen, std::uint16_t keylen,
                     std::uint32_t *buckets, std::size_t *size);
// Lays a table out in `block` (of *blocksize bytes) and empties it.
int stamp_table_create(std::uint32_t capacity, std::uint16_t datalen, std::uint16_t keylen,
                       void *block, std::uint32_t *buckets, std::size_t *blocksize,
                       StampTable **table);
void stamp_table_reset(StampTable *table);
std::uint32_t stamp_table_hash(const StampTable *table, const void *key);
// The entry's data (inside the table), or null.
void *stamp_table_find(const StampTable *table, const void *key);
int stamp_table_insert(StampTable *table, const void *key, const void *data);
// Entries inserted since the last reset.
std::uint32_t stamp_table_used(const StampTable *table);
