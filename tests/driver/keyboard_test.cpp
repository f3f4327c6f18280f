#include "host/keyboard.h"

#include <gtest/gtest.h>
#include <string>

// The escape sequences terminals send for the keys DOS had, and what else may
// follow an Esc: more bytes needed, no sequence at all, a key DOS never had.
TEST(keyboard_parse_escape, reads_each_sequence_whole) {
    struct Case {
        const char *bytes;
        int taken; // bytes used, 0 more needed, -1 no sequence
        int scan;  // 0: a key that is not seen
    };
    const Case cases[] = {
        {"\x1b[A", 3, 72},
        {"\x1b[B", 3, 80},
        {"\x1b[C", 3, 77},
        {"\x1b[D", 3, 75},
        {"\x1bOA", 3, 72},
        {"\x1bOD", 3, 75},
        {"\x1b[H", 3, 71},
        {"\x1b[F", 3, 79},
        {"\x1bOH", 3, 71},
        {"\x1bOF", 3, 79},
        {"\x1b[1~", 4, 71},
        {"\x1b[4~", 4, 79},
        {"\x1b[7~", 4, 71},
        {"\x1b[8~", 4, 79},
        {"\x1b[2~", 4, 82},
        {"\x1b[3~", 4, 83},
        {"\x1b[5~", 4, 73},
        {"\x1b[6~", 4, 81},
        {"\x1bOP", 3, 59},
        {"\x1bOS", 3, 62},
        {"\x1b[11~", 5, 59},
        {"\x1b[15~", 5, 63},
        {"\x1b[17~", 5, 64},
        {"\x1b[21~", 5, 68},
        {"\x1b[23~", 5, 133},
        {"\x1b[24~", 5, 134},
        {"\x1b[[A", 4, 59},
        {"\x1b[[E", 4, 63},
        {"\x1b[Z", 3, 15},
        {"\x1b[E", 3, 76},
        {"\x1b[1A", 4, 72},
        // Modified keys and unknown sequences are taken whole and not seen.
        {"\x1b[1;5A", 6, 0},
        {"\x1b[3;2~", 6, 0},
        {"\x1b[99~", 5, 0},
        {"\x1b[?1h", 5, 0},
        {"\x1b[200~", 6, 0},
        {"\x1bO5P", 4, 0},
        {"\x1b[ q", 4, 0},
        // Only what the sequence takes: the rest is typing.
        {"\x1b[Axy", 3, 72},
        // Incomplete: wait for the rest.
        {"\x1b", 0, 0},
        {"\x1b[", 0, 0},
        {"\x1b[1", 0, 0},
        {"\x1b[1;5", 0, 0},
        {"\x1bO", 0, 0},
        {"\x1b[[", 0, 0},
        // No sequence: a lone Esc, then the bytes as typed.
        {"\x1bx", -1, 0},
        {"\x1b\x1b", -1, 0},
        {"\x1b[\x01", -1, 0},
        {"\x1bO\x1b", -1, 0},
        {"\x1b[[1", -1, 0},
        {"\x1b[1\n", -1, 0},
    };
    for (const Case &c : cases) {
        std::string bytes = c.bytes;
        SCOPED_TRACE(bytes.substr(1));
        int scan = -7;
        int taken = keyboard_parse_escape(reinterpret_cast<const unsigned char *>(bytes.data()),
                                          bytes.size(), &scan);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(scan, c.scan);
    }
}

TEST(keyboard_parse_escape, a_sequence_without_an_end_is_typing) {
    std::string bytes = "\x1b[" + std::string(40, '1');
    int scan = -7;
    EXPECT_EQ(keyboard_parse_escape(reinterpret_cast<const unsigned char *>(bytes.data()),
                                    bytes.size(), &scan),
              -1);
    EXPECT_EQ(scan, 0);
}
