/*
 * Checks the conversions between UTF-8, code points and code page 437, and the two filters that
 * turn raw bytes into displayable UTF-8. The decoder is tested alone, then together with the
 * encoder in a round trip through the CP437 table. The filters follow, first with ample room and
 * then with buffers too small for the text. The tests share no state, so they can run in any
 * order.
 */
#include "host/charset.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct DecodeCase {
    const char *bytes;
    long first; // code point of the first character, -1 when invalid
    // An invalid sequence uses exactly one byte, so a caller resumes at the very next one: E2 94
    // gives -1 with 1 used, and 94 is then judged by itself as a stray continuation.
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
        // Four bytes hold the longest UTF-8 sequence. The decoder is given the returned length, so
        // no terminator is relied on.
        char out[4];
        int n = utf8_encode(CP437[b].uni, out);
        std::size_t used = 0;
        long c =
            utf8_decode(reinterpret_cast<unsigned char *>(out), static_cast<std::size_t>(n), &used);
        EXPECT_EQ(c, CP437[b].uni);
        EXPECT_EQ(used, static_cast<std::size_t>(n));
        EXPECT_EQ(unicode_to_cp437(static_cast<std::uint32_t>(c)), b == 0xFF ? 0xFF : b);
    }
    // Control code points (U+001B, and U+0085 from the C1 range) and characters the code page
    // lacks all give -1, which no byte value can be mistaken for.
    EXPECT_EQ(unicode_to_cp437(0x1B), -1);
    EXPECT_EQ(unicode_to_cp437(0x85), -1);
    EXPECT_EQ(unicode_to_cp437(0x4E2D), -1);
}

struct SafeCase {
    std::string in, out;
    // Characters in the output, not bytes: "Caf\x82" becomes 5 bytes but counts 4.
    std::size_t chars;
};

TEST(Charset, SafeUtf8TextKeepsTextAndMarksControlAndInvalidBytes) {
    std::string long_name;
    for (int i = 0; i < 85; i++) long_name += "\xE2\x94\x80"; // 255 bytes, 85 characters
    const SafeCase cases[] = {
        {"plain.exe", "plain.exe", 9},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
        {"a\x1B[2Jb", "a?[2Jb", 6},
        {"\x1B]0;title\x07", "?]0;title?", 10},
        {"cr\rlf\ntab\t", "cr?lf?tab?", 10},
        {"del\x7F", "del?", 4},
        {"c1\xC2\x9B"
         "2J \xC2\x80\xC2\x9F",
         "c1?2J ??", 8},                     // C1 controls, one '?' each
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp", 5}, // U+00A0 is text
        {"bad\xFF\xFE", "bad??", 5},
        {"cut\xE2\x94", "cut??", 5}, // a sequence cut short: each byte once
        {"\xC0\xAF", "??", 2},       // an overlong '/' is no '/'
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", 2},
        {long_name, long_name, 85},
        {"", "", 0},
    };
    for (const SafeCase &c : cases) {
        SCOPED_TRACE(c.out);
        // The input size plus a NUL is enough because this filter never lengthens text: valid
        // characters are copied, a bad byte becomes one '?', and a two-byte C1 control shrinks to
        // one. The 'X' filling and the 99 below show that the NUL and the count are really
        // written, even for empty input.
        std::vector<char> out(c.in.size() + 1, 'X');
        std::size_t chars = 99;
        std::size_t n = safe_utf8_text(c.in.data(), c.in.size(), out.data(), out.size(), &chars);
        EXPECT_EQ(std::string(out.data(), n), c.out);
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(chars, c.chars);
    }
}

TEST(Charset, SafeCp437TextIsUtf8WithControlsMarked) {
    const SafeCase cases[] = {
        {"Ember Quest", "Ember Quest", 11},
        {"Caf\x82", "Caf\xC3\xA9", 4},
        {"\xC4\xDB\xFF", "\xE2\x94\x80\xE2\x96\x88\xC2\xA0", 3},
        {"\x01\x1B[2J\x7F\x0D\x0A", "??[2J???", 8}, // the screen's glyphs are controls here
    };
    for (const SafeCase &c : cases) {
        SCOPED_TRACE(c.out);
        // Code page text can grow, so the input size plus one would not do: the three bytes C4 DB
        // FF become 3 + 3 + 2 = 8 bytes of UTF-8.
        std::vector<char> out(SAFE_CP437_ROOM(c.in.size()));
        std::size_t chars = 0;
        std::size_t n = safe_cp437_text(c.in.data(), c.in.size(), out.data(), out.size(), &chars);
        EXPECT_EQ(std::string(out.data(), n), c.out);
        EXPECT_EQ(chars, c.chars);
    }
}

TEST(Charset, SafeTextStopsAtAWholeCharacterInAFixedBuffer) {
    char out[6];
    std::memset(out, 'X', sizeof out);
    std::size_t chars = 0;
    // Room for 5 bytes and the NUL: "ab", then U+2500 (3 bytes) fits, the next does not.
    const char *text = "ab\xE2\x94\x80\xE2\x94\x80";
    std::size_t n = safe_utf8_text(text, std::strlen(text), out, sizeof out, &chars);
    EXPECT_EQ(std::string(out, n), "ab\xE2\x94\x80");
    EXPECT_EQ(chars, 3u);
    EXPECT_EQ(out[5], '\0');
    // Four bytes hold one three-byte line character and the NUL; the second character would need
    // seven, so it is left out whole.
    n = safe_cp437_text("\xC4\xC4", 2, out, 4, &chars);
    EXPECT_EQ(std::string(out, n), "\xE2\x94\x80");
    EXPECT_EQ(chars, 1u);
    // With room for one byte only the NUL fits, and nothing is counted as written.
    n = safe_utf8_text("abc", 3, out, 1, &chars);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], '\0');
}

} // namespace
