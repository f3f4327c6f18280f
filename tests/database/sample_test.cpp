/*
 * Checks how sample_stamp chooses where to read a six-byte stamp, moves on when the bytes there
 * are zero, and reports failure. Two tests put fake_pread into host.pread; it serves bytes from
 * the global fake and logs the offset of each call, so the sequence of tries can be compared
 * exactly. The log and the failure flag live in fake, which is why it is rebuilt before each case.
 * The last test compares a real descriptor with the same bytes in memory.
 */
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "database/sample.h"
#include "host/platform.h"
#include "tests/support/tree.h"

namespace {

// A fake file for host.pread: `real` bytes, non-zero except where blank.
struct FakeFile {
    std::uint64_t real = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blank; // [from, to)
    bool fail = false;
    std::vector<std::uint64_t> reads;
    std::uint8_t at(std::uint64_t i) const {
        for (auto &b : blank)
            if (i >= b.first && i < b.second) return 0;
        // The value runs from 1 to 251, so it is non-zero, and places 512 bytes apart differ:
        // 0x300 gives 16 and 0x500 gives 26.
        return static_cast<std::uint8_t>(1 + i % 251);
    }
};
FakeFile fake;

ssize_t fake_pread(int, void *buf, size_t count, off_t offset) {
    fake.reads.push_back(static_cast<std::uint64_t>(offset));
    if (fake.fail) {
        errno = EIO;
        return -1;
    }
    std::uint8_t *p = static_cast<std::uint8_t *>(buf);
    size_t n = 0;
    // Stopping at fake.real gives a short count, or 0 past the end, as pread does at end of file.
    for (; n < count && static_cast<std::uint64_t>(offset) + n < fake.real; n++)
        p[n] = fake.at(static_cast<std::uint64_t>(offset) + n);
    return static_cast<ssize_t>(n);
}

TEST(sample_stamp, where_the_rule_reads) {
    struct Case {
        const char *name;
        std::uint64_t length;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blank;
        std::uint32_t start;
        int status;
        std::vector<std::uint64_t> reads;
    };
    // The expected reads fit this rule: an offset too near the end is cut to four fifths, rounded
    // down, until six bytes fit. In 500 bytes, 768 becomes 614, then 491, and 2048 needs seven
    // cuts to reach 428. After the blank at 768 in 1,000 bytes, 1280 becomes 1024, then 819. The
    // low 32 bits of 3 << 32 are zero, so a length cut to 32 bits would fail the last case.
    const Case cases[] = {
        {"main stamp of a 500-byte file", 500, {}, 0x300, SampleOk, {491}},
        {"verify stamp of a 500-byte file", 500, {}, 0x800, SampleOk, {428}},
        {"a file of exactly 6 bytes", 6, {}, 0x300, SampleOk, {0}},
        {"blank at 768 in 1,000 bytes", 1000, {{768, 774}}, 0x300, SampleOk, {768, 819}},
        {"blank at 0x300 gives 0x500", 8192, {{0x300, 0x306}}, 0x300, SampleOk, {0x300, 0x500}},
        {"blank at 0x300 and 0x500",
         8192,
         {{0x300, 0x306}, {0x500, 0x506}},
         0x300,
         SampleOk,
         {0x300, 0x500, 0x700}},
        {"one non-zero byte is enough", 8192, {{0x300, 0x305}}, 0x300, SampleOk, {0x300}},
        {"long file, plain offsets", 3ull << 32, {}, 0x800, SampleOk, {0x800}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeFile{};
        fake.real = c.length;
        fake.blank = c.blank;
        host.pread = fake_pread;
        std::uint32_t offset = c.start;
        std::uint8_t buf[6];
        EXPECT_EQ(sample_stamp(3, c.length, &offset, 6, buf), c.status);
        // fake_pread must not stay installed, since real_file_and_bytes_agree reads a real
        // descriptor.
        platform_reset_calls();
        EXPECT_EQ(fake.reads, c.reads);
        EXPECT_EQ(offset, c.reads.back() + 512) << "the offset moves past the last try";
        for (int i = 0; i < 6; i++) EXPECT_EQ(buf[i], fake.at(c.reads.back() + i));
    }
}

TEST(sample_stamp, failures) {
    std::uint8_t buf[6] = {9, 9, 9, 9, 9, 9};
    std::uint32_t offset = 0x300;

    fake = FakeFile{};
    fake.real = 5;
    host.pread = fake_pread;
    EXPECT_EQ(sample_stamp(3, 5, &offset, 6, buf), SampleTooShort);
    // The length is refused before the offset moves, so the caller's start value survives.
    EXPECT_EQ(offset, 0x300u);
    EXPECT_TRUE(fake.reads.empty()) << "nothing is read";

    fake = FakeFile{};
    fake.real = 4096;
    fake.fail = true;
    EXPECT_EQ(sample_stamp(3, 4096, &offset, 6, buf), SampleReadError);

    // The caller's length is more than the file holds.
    fake = FakeFile{};
    // Offset 768 fits the claimed 4096 bytes but lies past the real 500, so the fake returns 0
    // bytes. That must count as a read error, not as a blank sample.
    fake.real = 500;
    offset = 0x300;
    EXPECT_EQ(sample_stamp(3, 4096, &offset, 6, buf), SampleReadError);

    // Every sample blank: 101 reads, the last one left untested.
    fake = FakeFile{};
    // Long enough that the last try, at 51,968, still needs no cutting back.
    fake.real = 200000;
    fake.blank = {{0, 200000}};
    offset = 0x300;
    EXPECT_EQ(sample_stamp(3, 200000, &offset, 6, buf), SampleAllBlank);
    EXPECT_EQ(fake.reads.size(), 101u);
    EXPECT_EQ(fake.reads.back(), 0x300u + 100 * 512);
    platform_reset_calls();
}

TEST(sample_stamp, real_file_and_bytes_agree) {
    TempTree tree;
    std::vector<std::uint8_t> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::memset(&bytes[0x300], 0, 6);
    tree.put_bytes("game.exe", bytes);
    int fd = open(tree.path("game.exe").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (std::uint32_t start : {MAIN_STAMP_OFFSET, VERIFY_STAMP_OFFSET}) {
        SCOPED_TRACE(start);
        // Each call advances its offset, so the two need separate copies of the start.
        std::uint32_t a = start, b = start;
        std::uint8_t from_file[6], from_bytes[6];
        EXPECT_EQ(sample_stamp(fd, bytes.size(), &a, 6, from_file), SampleOk);
        EXPECT_EQ(sample_stamp_bytes(bytes.data(), bytes.size(), &b, 6, from_bytes), SampleOk);
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::memcmp(from_file, from_bytes, 6), 0);
    }
    close(fd);
    std::uint32_t main_at = MAIN_STAMP_OFFSET;
    std::uint8_t buf[6];
    sample_stamp_bytes(bytes.data(), bytes.size(), &main_at, 6, buf);
    EXPECT_EQ(main_at, 0x500u + 512) << "the blank 0x300 is passed over";
}

} // namespace
