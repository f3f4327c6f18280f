/*
 * Takes a stamp by reading a few bytes at an offset and stepping forward while they are all zero.
 * One template holds the rule, and two small sources feed it from a descriptor or from memory, so
 * both give the same stamp for the same content. The caller's offset carries the position between
 * calls.
 */
#include "database/sample.h"

#include <cerrno>
#include <cstring>

#include "host/platform.h"

namespace {
// Reads exactly `size` bytes at `offset`, or fewer only at the end or on error.
struct FdSource {
    int fd;
    bool read(std::uint8_t *buffer, int size, std::uint32_t offset) const {
        std::size_t got = 0, want = static_cast<std::size_t>(size);
        while (got < want) {
            ssize_t n = host.pread(fd, buffer + got, want - got,
                                   static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before `size` bytes arrived, which counts as a failure
            // just like an error.
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

struct BytesSource {
    const std::uint8_t *data;
    std::uint64_t length;
    bool read(std::uint8_t *buffer, int size, std::uint32_t offset) const {
        // The sum is taken in 64 bits so a large offset cannot wrap past the check.
        if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) > length)
            return false;
        std::memcpy(buffer, data + offset, static_cast<std::size_t>(size));
        return true;
    }
};

bool is_blank(const std::uint8_t *buffer, int size) {
    for (int i = 0; i < size; i++)
        if (buffer[i]) return false;
    return true;
}

template <typename Source>
int sample_with(const Source &source, std::uint64_t length, std::uint32_t *offset, int size,
                std::uint8_t *buffer) {
    // Offsets are 32-bit; a longer file is sampled as if it ended there.
    std::uint32_t end = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
    // This also guarantees that offset 0 fits, so the pull-back loop below ends.
    if (size < 0 || end < static_cast<std::uint32_t>(size)) return SampleTooShort;
    std::uint32_t usize = static_cast<std::uint32_t>(size);
    // An offset too near the end shrinks by a fifth until the sample fits: with length 700 and
    // size 6, 768 becomes 614. If that is blank, 1126 shrinks through 900 and 720 to 576.
    for (int tries = 1;; tries++) {
        while (static_cast<std::uint64_t>(*offset) + usize > end) *offset = (*offset * 4u) / 5u;
        if (!source.read(buffer, size, *offset)) return SampleReadError;
        *offset += SAMPLE_STEP;
        // Tested before the blank check, so the 101st read ends the search whatever it holds.
        if (tries > MAX_BLANK_SAMPLES) return SampleAllBlank;
        if (!is_blank(buffer, size)) return SampleOk;
    }
}
} // namespace

int sample_stamp(int fd, std::uint64_t length, std::uint32_t *offset, int size,
                 std::uint8_t *buffer) {
    return sample_with(FdSource{fd}, length, offset, size, buffer);
}

int sample_stamp_bytes(const std::uint8_t *data, std::uint64_t length, std::uint32_t *offset,
                       int size, std::uint8_t *buffer) {
    return sample_with(BytesSource{data, length}, length, offset, size, buffer);
}
