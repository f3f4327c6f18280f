#include "host/charset.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    const char *bytes;
    long first; // code point of the first character, -1 when invalid
    std::size_t used;
};

TEST(Charset, Utf8DecodeIsStrict) {
    const DecodeCase cases[] = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x94\x80", 0x2500, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x80", -1, 1},             // stray continuation
        {"\xC0\xAF", -1, 1},         // overlong '/'
        {"\xE0\x80\xAF", -1, 1},     // overlong, three bytes
        {"\xED\xA0\x80", -1, 1},     // surrogate
        {"\xF4\x90\x80\x80", -1, 1}, // past U+10FFFF
        {"\xE2\x94", -1, 1},         // cut short
        {"\xC3(", -1, 1},            // continuation missing
        {"\xFF", -1, 1},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::size_t used = 0;
        const auto *text = reinterpret_cast<const unsigned char *>(c.bytes);
        EXPECT_EQ(utf8_decode(text, std::strlen(c.bytes), &used), c.first);
        EXPECT_EQ(used, c.used);
    }
}

TEST(Charset, EncodeAndGlyphsRoundTrip) {
    for (int b = 0x20; b < 256; b++) {
        if (b == 0x7F) continue;
        SCOPED_TRACE(b);
        char out[4];
        int n = utf8_encode(CP437[b].uni, out);
        std::size_t used = 0;
        long c =
            utf8_decode(reinterpret_cast<unsigned char *>(out), static_cast<std::size_t>(n), &used);
        EXPECT_EQ(c, CP437[b].uni);
        EXPECT_EQ(used, static_cast<std::size_t>(n));
        EXPECT_EQ(unicode_to_cp437(static_cast<std::uint32_t>(c)), b == 0xFF ? 0xFF : b);
    }
    EXPECT_EQ(unicode_to_cp437(0x1B), -1);
    EXPECT_EQ(unicode_to_cp437(0x85), -1);
    EXPECT_EQ(unicode_to_cp437(0x4E2D), -1);
}

} // namespace
