/*
 * Checks the byte transform, the scrambled reads built on it, and the statuses of open_read. The
 * read tests open their files through OpenFile, so they depend on open_read working. The status
 * tests swap entries in host to imitate failures and count opens in a global; both are set afresh
 * for each case, because a replacement left in place would decide the next result.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/scramble.h"
#include "host/platform.h"
#include "tests/support/tree.h"

namespace {

TEST(scramble, known_bytes_and_self_inverse) {
    struct Case {
        std::uint8_t plain, stored;
    };
    // stored = (NOT plain) - 0x4D, worked out by hand.
    const Case cases[] = {{0x00, 0xB2}, {0xFF, 0xB3}, {0x02, 0xB0}, {0x41, 0x71},
                          {0x56, 0x5C}, {0x4F, 0x63}, {0xB2, 0x00}, {0x4D, 0x65}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(scramble_byte(c.plain), c.stored);
        EXPECT_EQ(scramble_byte(c.stored), c.plain);
    }
    // In bytes the transform is 0xB2 - v modulo 256, so applying it twice gives v back. For 0x41
    // it gives 0x71, and 0xB2 - 0x71 is 0x41 again.
    for (int b = 0; b < 256; b++) {
        std::uint8_t v = static_cast<std::uint8_t>(b);
        EXPECT_EQ(scramble_byte(scramble_byte(v)), v);
        // The same transform written the other way round.
        EXPECT_EQ(scramble_byte(v), static_cast<std::uint8_t>(~(v + 0x4D)));
    }
}

// Owns the stream for one block, so each read below starts at the beginning of its file.
struct OpenFile {
    std::FILE *f;
    explicit OpenFile(const std::string &path) {
        int status = -1;
        f = open_read(path.c_str(), &status);
        // A failed EXPECT does not stop the test, so f may still be null when the destructor runs.
        // The ASSERT forms cannot be used in a constructor, as they return from the function.
        EXPECT_EQ(status, FileOpen);
    }
    ~OpenFile() {
        if (f) std::fclose(f);
    }
};

TEST(read_scrambled, decodes_only_complete_reads) {
    TempTree tree;
    std::vector<std::uint8_t> stored(40);
    // The 40 values are all different, because 7 is odd and the wrap at 256 keeps them apart. A
    // byte decoded from the wrong position therefore shows.
    for (int i = 0; i < 40; i++) stored[i] = static_cast<std::uint8_t>(i * 7 + 1);
    tree.put_bytes("forty", stored);
    tree.put_bytes("eleven", std::vector<std::uint8_t>(stored.begin(), stored.begin() + 11));

    {
        OpenFile file(tree.path("forty"));
        std::uint8_t buf[40];
        EXPECT_EQ(read_scrambled(buf, 8, 5, file.f), 5u);
        for (int i = 0; i < 40; i++) EXPECT_EQ(buf[i], scramble_byte(stored[i]));
        // Scrambling in place a second time must restore the stored bytes.
        scramble_bytes(buf, 40);
        EXPECT_EQ(std::memcmp(buf, stored.data(), 40), 0);
    }
    {
        OpenFile file(tree.path("eleven"));
        std::uint8_t buf[12] = {};
        // One item of 12 bytes cannot be filled from 11, so the count is 0 and nothing is decoded.
        EXPECT_EQ(read_scrambled(buf, 12, 1, file.f), 0u);
        EXPECT_EQ(std::memcmp(buf, stored.data(), 11), 0) << "a short read stays as stored";
    }
    {
        OpenFile file(tree.path("eleven"));
        std::uint8_t buf[4] = {1, 2, 3, 4};
        // Zero items is a valid request that leaves the buffer alone.
        EXPECT_EQ(read_scrambled(buf, 4, 0, file.f), 0u);
        EXPECT_EQ(buf[0], 1);
    }
}

// Stand-ins for the host calls, to make an open fail as the host would.
int deny_read(int, const char *, int mode, int) {
    // F_OK is 0, so a plain existence query passes here and just the read query fails. This keeps
    // FileUnreadable apart from FileMissing.
    if (mode & R_OK) {
        errno = EACCES;
        return -1;
    }
    return 0;
}
int no_handles(int, const char *, int, mode_t) {
    errno = EMFILE;
    return -1;
}
int opens = 0;
// Passes the call on to the real openat, so the count is taken without changing the outcome.
int counting_openat(int dirfd, const char *name, int flags, mode_t mode) {
    opens++;
    return ::openat(dirfd, name, flags, mode);
}

TEST(open_read, statuses) {
    TempTree tree;
    tree.put_file("data", "x");
    tree.put_dir("sub");
    tree.put_fifo("pipe");
    struct Case {
        const char *name;
        const char *rel;
        void (*setup)();
        int status;
        int opens; // openat calls made
    };
    // Zero opens means the status was settled before opening was tried. The directory and the fifo
    // are opened once and then refused. Opening a fifo for reading normally blocks until a writer
    // comes, so a plain blocking open would hang this test.
    const Case cases[] = {
        {"readable file", "data", [] {}, FileOpen, 1},
        {"missing file", "nothing", [] {}, FileMissing, 0},
        {"missing directory too", "no/such/file", [] {}, FileMissing, 0},
        {"unreadable", "data", [] { host.faccessat = deny_read; }, FileUnreadable, 0},
        {"no file handle free", "data", [] { host.openat = no_handles; }, FileOpenFailed, 0},
        {"a directory", "sub", [] {}, FileOpenFailed, 1},
        {"a fifo does not stall", "pipe", [] {}, FileOpenFailed, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform_reset_calls();
        host.openat = counting_openat;
        opens = 0;
        // Runs after the defaults are in place, since a case may replace openat itself.
        c.setup();
        int status = -1;
        std::FILE *f = open_read(tree.path(c.rel).c_str(), &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(f != nullptr, c.status == FileOpen);
        // With no_handles installed nothing is counted, so the number in that row is not compared.
        if (host.openat == counting_openat) {
            EXPECT_EQ(opens, c.opens);
        }
        if (f) std::fclose(f);
    }
    platform_reset_calls();
}

TEST(open_read, permission_bits_give_status_4) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempTree tree;
    tree.put_file("secret", "x");
    tree.make_readonly("secret");
    // Here the refusal comes from the real permission bits, not from deny_read.
    chmod(tree.path("secret").c_str(), 0);
    int status = -1;
    EXPECT_EQ(open_read(tree.path("secret").c_str(), &status), nullptr);
    EXPECT_EQ(status, FileUnreadable);
}

} // namespace
