#include "database/stamptable.h"

#include <cstdint>
#include <cstring>

// Head layout (32 bytes, all little-endian or native through memcpy):
//   0 self-check   4 bucket count   8 capacity   12 free-list head
//  16 entries used 20 total size   24 node size  28 data length  30 key length
// The bucket array follows at 32, the node pool after it. Links are offsets
// from the block's start; 0 is the head, so it never names a node.
namespace {
const std::size_t HEAD_SIZE = 32;
const std::size_t SIZE_SLACK = 38; // the size formula counts 6 bytes past the pool
const std::uint32_t CHECK_SEED = 0x53544D50u;

enum : std::size_t {
    H_CHECK = 0,
    H_BUCKETS = 4,
    H_CAPACITY = 8,
    H_FREE = 12,
    H_USED = 16,
    H_TOTAL = 20,
    H_NODESIZE = 24,
    H_DATALEN = 28,
    H_KEYLEN = 30,
};
const std::size_t N_FLAGS = 0, N_NEXT = 4, N_KEY = 8;
const std::uint32_t IN_USE = 1;

std::uint8_t *bytes_of(StampTable *t) {
    return reinterpret_cast<std::uint8_t *>(t);
}
const std::uint8_t *bytes_of(const StampTable *t) {
    return reinterpret_cast<const std::uint8_t *>(t);
}

std::uint32_t load32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t load16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store32(std::uint8_t *p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}
void store16(std::uint8_t *p, std::uint16_t v) {
    std::memcpy(p, &v, 2);
}

// A value that names this block with these dimensions; never 0, so a head
// wiped to zeros always fails the check.
std::uint32_t check_value(const std::uint8_t *block) {
    std::uint64_t a = reinterpret_cast<std::uintptr_t>(block);
    std::uint32_t v = static_cast<std::uint32_t>(a ^ (a >> 32)) ^ CHECK_SEED;
    v ^= load32(block + H_BUCKETS) * 0x9E3779B1u;
    v ^= load32(block + H_CAPACITY) * 0x85EBCA77u;
    v ^= static_cast<std::uint32_t>(load16(block + H_KEYLEN)) << 16 | load16(block + H_DATALEN);
    return v ? v : 1;
}

bool check_ok(const std::uint8_t *block) {
    return load32(block + H_CHECK) == check_value(block);
}

bool key_length_ok(std::uint16_t keylen) {
    return keylen == 2 || keylen == 4 || keylen == 6;
}

std::uint32_t node_size_of(std::uint16_t datalen, std::uint16_t keylen) {
    return (static_cast<std::uint32_t>(keylen) + datalen + 11u) & ~3u;
}
} // namespace

int stamp_table_size(std::uint32_t capacity, std::uint16_t datalen, std::uint16_t keylen,
                     std::uint32_t *buckets, std::size_t *size) {
    std::uint32_t n = *buckets;
    if (n == 0) return TableNoBuckets;
    int status = TableOk;
    int b = 31;
    while (!(n & (1u << b))) b--;
    if (n & ((1u << b) - 1)) {
        n = 1u << b;
        *buckets = n;
        status = TableRounded;
    }
    // Computed wide: a table too big for 32-bit links gets a size no block has.
    std::uint64_t need = SIZE_SLACK + 4ull * n +
                         static_cast<std::uint64_t>(node_size_of(datalen, keylen)) *
                             (static_cast<std::uint64_t>(capacity) + 1);
    *size = need > 0xFFFFFFFFull ? SIZE_MAX : static_cast<std::size_t>(need);
    return status;
}

int stamp_table_create(std::uint32_t capacity, std::uint16_t datalen, std::uint16_t keylen,
                       void *block, std::uint32_t *buckets, std::size_t *blocksize,
                       StampTable **table) {
    if (!key_length_ok(keylen)) return TableBadKey;
    std::size_t need = 0;
    int status = stamp_table_size(capacity, datalen, keylen, buckets, &need);
    if (status == TableNoBuckets) return status;
    if (*blocksize < need || need == SIZE_MAX) return TableTooSmall;

    std::uint8_t *b = static_cast<std::uint8_t *>(block);
    std::memset(b, 0, HEAD_SIZE);
    store32(b + H_BUCKETS, *buckets);
    store32(b + H_CAPACITY, capacity);
    store32(b + H_TOTAL, static_cast<std::uint32_t>(need));
    store32(b + H_NODESIZE, node_size_of(datalen, keylen));
    store16(b + H_DATALEN, datalen);
    store16(b + H_KEYLEN, keylen);
    store32(b + H_CHECK, check_value(b));
    // The bytes past the pool belong to the table too; keep them defined.
    std::memset(b + need - (SIZE_SLACK - HEAD_SIZE), 0, SIZE_SLACK - HEAD_SIZE);

    *table = static_cast<StampTable *>(block);
    stamp_table_reset(*table);
    *blocksize = need;
    return status;
}

void stamp_table_reset(StampTable *table) {
    std::uint8_t *b = bytes_of(table);
    if (!check_ok(b)) return;
    std::uint32_t nbuckets = load32(b + H_BUCKETS);
    std::uint32_t capacity = load32(b + H_CAPACITY);
    std::uint32_t nodesize = load32(b + H_NODESIZE);
    store32(b + H_USED, 0);
    std::memset(b + HEAD_SIZE, 0, 4ull * nbuckets);
    std::uint32_t pool = static_cast<std::uint32_t>(HEAD_SIZE + 4ull * nbuckets);
    std::uint32_t node = pool;
    for (std::uint64_t i = 1; i <= capacity + 1ull; i++, node += nodesize) {
        std::memset(b + node, 0, nodesize);
        store32(b + node + N_NEXT, i == capacity + 1ull ? 0 : node + nodesize);
        store32(b + node + N_FLAGS, 0);
    }
    store32(b + H_FREE, pool);
}

std::uint32_t stamp_table_hash(const StampTable *table, const void *key) {
    const std::uint8_t *b = bytes_of(table);
    const std::uint8_t *k = static_cast<const std::uint8_t *>(key);
    std::uint16_t keylen = load16(b + H_KEYLEN);
    std::uint32_t h = static_cast<std::uint32_t>(k[0] | k[1] << 8);
    for (std::uint16_t i = 2; i + 1 < keylen; i += 2)
        h ^= static_cast<std::uint32_t>(k[i] | k[i + 1] << 8);
    h ^= h >> 8;
    return h & (load32(b + H_BUCKETS) - 1);
}

// Keys of 2, 4 or 6 bytes compare as a 16- and a 32-bit word, not byte by byte.
static bool same_key(const std::uint8_t *a, const std::uint8_t *b, std::uint16_t keylen) {
    switch (keylen) {
    case 2:
        return load16(a) == load16(b);
    case 4:
        return load32(a) == load32(b);
    default:
        return load32(a) == load32(b) && load16(a + 4) == load16(b + 4);
    }
}

void *stamp_table_find(const StampTable *table, const void *key) {
    const std::uint8_t *b = bytes_of(table);
    std::uint16_t keylen = load16(b + H_KEYLEN);
    if (!key_length_ok(keylen)) return nullptr;
    std::uint32_t node = load32(b + HEAD_SIZE + 4ull * stamp_table_hash(table, key));
    // A chain never holds more nodes than the pool; the bound keeps a
    // scribbled link from looping.
    std::uint64_t steps = load32(b + H_CAPACITY) + 1ull;
    for (; node != 0 && steps > 0; steps--) {
        if (same_key(b + node + N_KEY, static_cast<const std::uint8_t *>(key), keylen))
            return const_cast<std::uint8_t *>(b + node + N_KEY + keylen);
        node = load32(b + node + N_NEXT);
    }
    return nullptr;
}

int stamp_table_insert(StampTable *table, const void *key, const void *data) {
    std::uint8_t *b = bytes_of(table);
    if (!check_ok(b)) return TableBad;
    if (stamp_table_find(table, key)) return TableDuplicate;
    std::uint32_t used = load32(b + H_USED);
    std::uint32_t node = load32(b + H_FREE);
    if (used == load32(b + H_CAPACITY) || node == 0) return TableFull;
    std::uint16_t keylen = load16(b + H_KEYLEN);
    std::uint16_t datalen = load16(b + H_DATALEN);
    store32(b + H_FREE, load32(b + node + N_NEXT));
    store32(b + node + N_FLAGS, load32(b + node + N_FLAGS) | IN_USE);
    std::memcpy(b + node + N_KEY, key, keylen);
    std::uint8_t *bucket = b + HEAD_SIZE + 4ull * stamp_table_hash(table, key);
    store32(b + node + N_NEXT, load32(bucket));
    store32(bucket, node);
    std::memcpy(b + node + N_KEY + keylen, data, datalen);
    store32(b + H_USED, used + 1);
    return TableOk;
}

std::uint32_t stamp_table_used(const StampTable *table) {
    return load32(bytes_of(table) + H_USED);
}
