// Scrambled data files: the byte encoding and the two low-level readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// stored = (NOT plain) - SCRAMBLE_ADDEND, mod 256; the transform is its own inverse.
const std::uint8_t SCRAMBLE_ADDEND = 0x4D;
// Marker word of the header and of every verify record.
const std::uint16_t OVL_VERIFY_MARK = 0x4F56;

enum DataFileStatus {
    FileOpen = 0,
    FileMissing = 1,
    FileOpenFailed = 3,
    FileUnreadable = 4,
};

inline std::uint8_t scramble_byte(std::uint8_t b) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(~b) - SCRAMBLE_ADDEND);
}
void scramble_bytes(void *buffer, std::size_t count);

// Opens `path` for binary reading. Always writes *status (0 on success);
// returns null on failure with 1 missing, 4 unreadable, 3 open failed (also
// for anything but a regular file, so a FIFO or device cannot stall a read).
// The caller closes the file.
std::FILE *open_read(const char *path, int *status);

// Reads up to `count` records of `size` bytes; decodes them in place only
// when all `count` arrived. Returns the number of whole records read.
std::size_t read_scrambled(void *buffer, std::size_t size, std::size_t count, std::FILE *file);

// Little-endian fields of decoded records.
inline std::uint16_t get16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
