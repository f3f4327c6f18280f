/*
 * Checks a hash table that lives in one block of memory supplied by the caller: its size formula,
 * creation, insertion, lookup, reset and self-check. stamp_table_size gives the bytes needed,
 * stamp_table_create lays the table out in the block, and the other calls work through the
 * StampTable pointer at its start. Several tests also look at raw bytes, so they fix the layout: a
 * 32-byte head, 4 bytes per bucket, then the nodes. The Table helper runs the first two steps and
 * keeps the block alive.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "database/stamptable.h"

namespace {

TEST(stamp_table_size, rounding_and_sizes) {
    struct Case {
        std::uint32_t capacity, buckets_in;
        std::uint16_t datalen, keylen;
        int status;
        std::uint32_t buckets_out;
        std::size_t size;
    };
    // The size is 38 + 4 * buckets + node size * (capacity + 1), where the extra node is a spare.
    // The bucket count is rounded down to a power of two, and TableRounded tells the caller it
    // changed. For 2285 that is 38 + 4 * 2048 + 16 * 2286 = 44,806. A capacity of 3581 would need
    // 65,542 bytes. With 0x80000000 buckets the formula passes 2^33, and the size is reported as
    // SIZE_MAX.
    const Case cases[] = {
        {2285, 2285, 2, 6, TableRounded, 2048, 44806},
        {100, 100, 2, 6, TableRounded, 64, 38 + 4 * 64 + 16 * 101},
        {100, 64, 2, 6, TableOk, 64, 38 + 4 * 64 + 16 * 101},
        {5, 5, 2, 6, TableRounded, 4, 38 + 16 + 16 * 6},
        {0, 1, 2, 6, TableOk, 1, 38 + 4 + 16},
        // the largest capacity that keeps within 65,535 bytes
        {3580, 3580, 2, 6, TableRounded, 2048, 65526},
        // past 65,535 bytes: no 16-bit wrap-around
        {65540, 65540, 2, 6, TableRounded, 65536, 38 + 4 * 65536 + 16 * 65541},
        // the scan starts at bit 31
        {0, 0x80000001u, 2, 6, TableRounded, 0x80000000u, SIZE_MAX},
        // node sizes: 8 + key + data rounded up to a multiple of 4
        {0, 1, 2, 2, TableOk, 1, 38 + 4 + 12},
        {0, 1, 4, 4, TableOk, 1, 38 + 4 + 16},
        {0, 1, 3, 6, TableOk, 1, 38 + 4 + 20},
        {0, 1, 1, 6, TableOk, 1, 38 + 4 + 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.buckets_in << " key " << c.keylen
                                        << " data " << c.datalen);
        std::uint32_t buckets = c.buckets_in;
        std::size_t size = 0;
        EXPECT_EQ(stamp_table_size(c.capacity, c.datalen, c.keylen, &buckets, &size), c.status);
        EXPECT_EQ(buckets, c.buckets_out);
        EXPECT_EQ(size, c.size);
    }
    // With no buckets there is no size to give, so the caller's value is left as it was.
    std::uint32_t buckets = 0;
    std::size_t size = 12345;
    EXPECT_EQ(stamp_table_size(10, 2, 6, &buckets, &size), TableNoBuckets);
    EXPECT_EQ(size, 12345u);
}

// A table in a vector, as the loader makes one.
struct Table {
    // t points into this vector, so the vector must not be resized or replaced while the table is
    // in use.
    std::vector<std::uint8_t> block;
    StampTable *t = nullptr;
    std::uint32_t capacity;
    Table(std::uint32_t cap, std::uint32_t buckets, std::size_t offset = 0) : capacity(cap) {
        std::size_t size = 0;
        // A copy takes the rounding here, so stamp_table_create still receives the count the test
        // asked for.
        std::uint32_t b = buckets;
        stamp_table_size(cap, 2, 6, &b, &size);
        // The filler is non-zero so that a field left unset by stamp_table_create does not pass
        // for zero.
        block.assign(size + offset, 0xEE);
        std::size_t have = size;
        int status = stamp_table_create(cap, 2, 6, block.data() + offset, &buckets, &have, &t);
        // Accepts both TableOk and TableRounded, since the tests ask for exact counts such as 4 as
        // well as 2285. It relies on the failure statuses being greater.
        EXPECT_LE(status, TableRounded);
        EXPECT_EQ(have, size);
    }
    std::uint8_t *base() { return reinterpret_cast<std::uint8_t *>(t); }
};

struct Key {
    std::uint8_t b[6];
};
// Spreads the low 24 bits of n over bytes 0, 1 and 3, so numbers below 2^24 give different keys.
// The fixed bytes fill the rest.
Key key_of(std::uint32_t n) {
    return Key{{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0x11,
                static_cast<std::uint8_t>(n >> 16), 0x22, 0x33}};
}
// memcpy is needed because the data may sit at an odd address, as in the unaligned test.
std::uint16_t data_at(const void *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// The key and data are locals that end with this call, so later lookups succeed only if the table
// has copied them.
int insert(Table &t, std::uint32_t n, std::uint16_t data) {
    Key k = key_of(n);
    return stamp_table_insert(t.t, k.b, &data);
}

TEST(stamp_table_create, statuses_and_untouched_block) {
    std::vector<std::uint8_t> block(44806, 0xAB);
    StampTable *t = nullptr;
    std::uint32_t buckets = 2285;
    // One byte less than needed. A refused create must leave the size, the pointer and the block
    // alone.
    std::size_t size = 44805;
    EXPECT_EQ(stamp_table_create(2285, 2, 6, block.data(), &buckets, &size, &t), TableTooSmall);
    EXPECT_EQ(size, 44805u);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(block[0], 0xAB);

    buckets = 0;
    EXPECT_EQ(stamp_table_create(2285, 2, 6, block.data(), &buckets, &size, &t), TableNoBuckets);
    buckets = 8;
    EXPECT_EQ(stamp_table_create(10, 2, 3, block.data(), &buckets, &size, &t), TableBadKey);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(block[0], 0xAB);

    buckets = 2285;
    size = block.size() + 100; // a bigger block is fine; the size used comes back
    EXPECT_EQ(stamp_table_create(2285, 2, 6, block.data(), &buckets, &size, &t), TableRounded);
    EXPECT_EQ(size, 44806u);
    EXPECT_EQ(buckets, 2048u);
    EXPECT_EQ(static_cast<void *>(t), block.data());
    EXPECT_EQ(stamp_table_used(t), 0u);
}

TEST(stamp_table_hash, folds_the_words) {
    Table t(2285, 2285);
    const std::uint8_t key[6] = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00};
    // The result fits an XOR of the 16-bit little-endian words: 0x5A4D, 0x0090 and 0x0003 give
    // 0x5ADE. XOR with its own high byte, 0x5A, gives 0x5A84, and the low 11 bits for 2048 buckets
    // are 0x284, or 644.
    EXPECT_EQ(stamp_table_hash(t.t, key), 644u);
    Table one(3, 1);
    // A single bucket leaves no bits to choose with, so the index is 0.
    EXPECT_EQ(stamp_table_hash(one.t, key), 0u);
}

TEST(stamp_table_insert, statuses) {
    Table t(3, 4);
    Key absent = key_of(99);
    EXPECT_EQ(stamp_table_find(t.t, absent.b), nullptr) << "empty table";
    EXPECT_EQ(insert(t, 1, 101), TableOk);
    EXPECT_EQ(insert(t, 1, 999), TableDuplicate);
    EXPECT_EQ(data_at(stamp_table_find(t.t, key_of(1).b)), 101) << "first data stays";
    EXPECT_EQ(insert(t, 2, 102), TableOk);
    EXPECT_EQ(insert(t, 3, 103), TableOk);
    EXPECT_EQ(stamp_table_used(t.t), 3u);
    EXPECT_EQ(insert(t, 4, 104), TableFull) << "the spare node is never taken";
    EXPECT_EQ(insert(t, 2, 555), TableDuplicate) << "presence is tested before fullness";
    for (std::uint32_t n = 1; n <= 3; n++)
        EXPECT_EQ(data_at(stamp_table_find(t.t, key_of(n).b)), 100 + n);
    EXPECT_EQ(stamp_table_find(t.t, key_of(4).b), nullptr);
    EXPECT_EQ(stamp_table_used(t.t), 3u);
}

TEST(stamp_table, one_bucket_chain_order_and_pool_order) {
    Table t(4, 1);
    // Skips the 32-byte head and the one 4-byte bucket. One bucket forces the four keys into a
    // single chain.
    const std::uint8_t *pool = t.base() + 32 + 4;
    for (std::uint32_t n = 1; n <= 4; n++)
        ASSERT_EQ(insert(t, n, static_cast<std::uint16_t>(n)), TableOk);
    // Nodes come off the free list in address order...
    for (std::uint32_t n = 1; n <= 4; n++) {
        const std::uint8_t *data =
            static_cast<const std::uint8_t *>(stamp_table_find(t.t, key_of(n).b));
        // A node has 8 bytes before its 6-byte key, and the data follows. For n = 3 the data is at
        // pool + 46.
        EXPECT_EQ(data, pool + (n - 1) * 16 + 8 + 6);
    }
    // ...and the latest sits first in the chain.
    std::uint32_t first;
    std::memcpy(&first, t.base() + 32, 4);
    // A bucket holds a byte offset from the start of the table, not a pointer. The fourth node is
    // at 36 + 48 = 84.
    EXPECT_EQ(first, 32u + 4 + 3 * 16);

    stamp_table_reset(t.t);
    EXPECT_EQ(stamp_table_used(t.t), 0u);
    for (std::uint32_t n = 1; n <= 4; n++) EXPECT_EQ(stamp_table_find(t.t, key_of(n).b), nullptr);
    // New keys show that reset freed the whole capacity, not just that the old keys were hidden.
    for (std::uint32_t n = 11; n <= 14; n++) ASSERT_EQ(insert(t, n, 7), TableOk);
    EXPECT_EQ(insert(t, 15, 7), TableFull);
    EXPECT_EQ(stamp_table_find(t.t, key_of(11).b), pool + 8 + 6)
        << "reset reuses the pool in order";
}

TEST(stamp_table, shared_buckets_and_many_keys) {
    Table t(2285, 2285);
    // 2285 keys in 2048 buckets must share some. The largest product, 18,094,915, passes the 24
    // bits key_of keeps, but the keys still differ: two would match only if 7919 times their
    // distance were a multiple of 2^24, and 7919 is odd.
    for (std::uint32_t n = 1; n <= 2285; n++)
        ASSERT_EQ(insert(t, n * 7919, static_cast<std::uint16_t>(n)), TableOk);
    EXPECT_EQ(insert(t, 1, 1), TableFull);
    for (std::uint32_t n = 1; n <= 2285; n++) {
        void *d = stamp_table_find(t.t, key_of(n * 7919).b);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(data_at(d), n);
    }
}

TEST(stamp_table, works_in_an_unaligned_block) {
    // The offset of 1 starts the table one byte into the vector, so its 32-bit fields are
    // misaligned.
    Table t(10, 8, 1);
    ASSERT_EQ(insert(t, 5, 0x1234), TableOk);
    EXPECT_EQ(data_at(stamp_table_find(t.t, key_of(5).b)), 0x1234);
}

TEST(stamp_table, big_table_past_16_bits) {
    Table t(65540, 65540);
    // Without the third byte of n in the key, 65537 would repeat key 1 and come back as
    // TableDuplicate. The data does wrap: 65540 is stored as 4.
    for (std::uint32_t n = 1; n <= 65540; n++)
        ASSERT_EQ(insert(t, n, static_cast<std::uint16_t>(n)), TableOk);
    EXPECT_EQ(insert(t, 70000, 1), TableFull);
    EXPECT_EQ(data_at(stamp_table_find(t.t, key_of(65540).b)), static_cast<std::uint16_t>(65540));
    EXPECT_EQ(stamp_table_used(t.t), 65540u);
}

TEST(stamp_table, bad_self_check) {
    struct Case {
        const char *name;
        void (*damage)(std::uint8_t *head);
    };
    const Case cases[] = {
        {"self-check overwritten", [](std::uint8_t *h) { std::memset(h, 0x5A, 4); }},
        {"self-check zeroed", [](std::uint8_t *h) { std::memset(h, 0, 4); }},
        {"capacity overwritten", [](std::uint8_t *h) { h[8] ^= 0x40; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table t(4, 4);
        ASSERT_EQ(insert(t, 1, 11), TableOk);
        // Damage comes after a good insert, so there is an entry to show what still works. Insert
        // and reset test the self-check and refuse; find does not. Changing the capacity alone
        // also breaks the check, so it covers more than its own four bytes.
        c.damage(t.base());
        EXPECT_EQ(insert(t, 2, 12), TableBad);
        stamp_table_reset(t.t);
        EXPECT_EQ(stamp_table_used(t.t), 1u) << "reset changes nothing";
        ASSERT_NE(stamp_table_find(t.t, key_of(1).b), nullptr) << "find still searches";
        EXPECT_EQ(data_at(stamp_table_find(t.t, key_of(1).b)), 11);
    }
    // A copy of a table is a different block.
    Table t(4, 4);
    // The bytes are identical and just the address differs, so the self-check depends on where the
    // table lies. A table cannot be moved by copying its block.
    std::vector<std::uint8_t> copy(t.block);
    StampTable *moved = reinterpret_cast<StampTable *>(copy.data());
    Key k = key_of(3);
    std::uint16_t d = 3;
    EXPECT_EQ(stamp_table_insert(moved, k.b, &d), TableBad);
}

} // namespace
