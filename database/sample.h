// The sampling rule that takes a stamp from a file, shared by the scanner and
// the database tool.
#pragma once
#include <cstdint>

const std::uint32_t MAIN_STAMP_OFFSET = 0x300;
const std::uint32_t VERIFY_STAMP_OFFSET = 0x800;
const std::uint32_t SAMPLE_STEP = 512;
const int MAX_BLANK_SAMPLES = 100;
const int LENGTH_TOLERANCE = 10;

enum SampleStatus {
    SampleOk = 0,
    SampleTooShort = 2,
    SampleReadError = 3,
    SampleAllBlank = 10,
};

// Samples `size` bytes from the open file `fd` of `length` bytes, starting at
// *offset and moving on past blank samples; *offset is advanced.
int sample_stamp(int fd, std::uint64_t length, std::uint32_t *offset, int size,
                 std::uint8_t *buffer);

// The same rule over `length` bytes in memory; used to check stand-in files.
int sample_stamp_bytes(const std::uint8_t *data, std::uint64_t length, std::uint32_t *offset,
                       int size, std::uint8_t *buffer);
