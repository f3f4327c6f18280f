/*
 * Converts text between UTF-8 and one-byte CP437, and turns names into forms that can be shown
 * without control characters. UTF-8 input goes through utf8_decode, which yields one character or
 * rejects one byte, so the cell, offset, copy and quote functions all step through malformed text
 * the same way. CP437 input needs no decoding: each byte indexes the table, whose Unicode value is
 * then encoded. The bounded text functions share put_piece, which keeps room for the closing NUL.
 */
#include "host/charset.h"

#include <cstring>

#include "host/mymalloc.h"

// The index is the CP437 byte, so the order of the entries is the encoding itself. Each entry
// pairs the Unicode value of the glyph with a plain ASCII character. The entries below 0x20 and at
// 0x7F hold screen glyphs, not control codes.
const Glyph CP437[256] = {
    {0x0020, ' '}, {0x263A, '@'}, {0x263B, '@'},  {0x2665, '*'},  {0x2666, '*'}, {0x2663, '*'},
    {0x2660, '*'}, {0x2022, '.'}, {0x25D8, '#'},  {0x25CB, 'o'},  {0x25D9, '#'}, {0x2642, 'm'},
    {0x2640, 'f'}, {0x266A, 'd'}, {0x266B, 'd'},  {0x263C, '*'},  {0x25BA, '>'}, {0x25C4, '<'},
    {0x2195, '|'}, {0x203C, '!'}, {0x00B6, 'P'},  {0x00A7, 'S'},  {0x25AC, '_'}, {0x21A8, '|'},
    {0x2191, '^'}, {0x2193, 'v'}, {0x2192, '>'},  {0x2190, '<'},  {0x221F, 'L'}, {0x2194, '-'},
    {0x25B2, '^'}, {0x25BC, 'v'}, {0x0020, ' '},  {0x0021, '!'},  {0x0022, '"'}, {0x0023, '#'},
    {0x0024, '$'}, {0x0025, '%'}, {0x0026, '&'},  {0x0027, '\''}, {0x0028, '('}, {0x0029, ')'},
    {0x002A, '*'}, {0x002B, '+'}, {0x002C, ','},  {0x002D, '-'},  {0x002E, '.'}, {0x002F, '/'},
    {0x0030, '0'}, {0x0031, '1'}, {0x0032, '2'},  {0x0033, '3'},  {0x0034, '4'}, {0x0035, '5'},
    {0x0036, '6'}, {0x0037, '7'}, {0x0038, '8'},  {0x0039, '9'},  {0x003A, ':'}, {0x003B, ';'},
    {0x003C, '<'}, {0x003D, '='}, {0x003E, '>'},  {0x003F, '?'},  {0x0040, '@'}, {0x0041, 'A'},
    {0x0042, 'B'}, {0x0043, 'C'}, {0x0044, 'D'},  {0x0045, 'E'},  {0x0046, 'F'}, {0x0047, 'G'},
    {0x0048, 'H'}, {0x0049, 'I'}, {0x004A, 'J'},  {0x004B, 'K'},  {0x004C, 'L'}, {0x004D, 'M'},
    {0x004E, 'N'}, {0x004F, 'O'}, {0x0050, 'P'},  {0x0051, 'Q'},  {0x0052, 'R'}, {0x0053, 'S'},
    {0x0054, 'T'}, {0x0055, 'U'}, {0x0056, 'V'},  {0x0057, 'W'},  {0x0058, 'X'}, {0x0059, 'Y'},
    {0x005A, 'Z'}, {0x005B, '['}, {0x005C, '\\'}, {0x005D, ']'},  {0x005E, '^'}, {0x005F, '_'},
    {0x0060, '`'}, {0x0061, 'a'}, {0x0062, 'b'},  {0x0063, 'c'},  {0x0064, 'd'}, {0x0065, 'e'},
    {0x0066, 'f'}, {0x0067, 'g'}, {0x0068, 'h'},  {0x0069, 'i'},  {0x006A, 'j'}, {0x006B, 'k'},
    {0x006C, 'l'}, {0x006D, 'm'}, {0x006E, 'n'},  {0x006F, 'o'},  {0x0070, 'p'}, {0x0071, 'q'},
    {0x0072, 'r'}, {0x0073, 's'}, {0x0074, 't'},  {0x0075, 'u'},  {0x0076, 'v'}, {0x0077, 'w'},
    {0x0078, 'x'}, {0x0079, 'y'}, {0x007A, 'z'},  {0x007B, '{'},  {0x007C, '|'}, {0x007D, '}'},
    {0x007E, '~'}, {0x2302, '^'}, {0x00C7, 'C'},  {0x00FC, 'u'},  {0x00E9, 'e'}, {0x00E2, 'a'},
    {0x00E4, 'a'}, {0x00E0, 'a'}, {0x00E5, 'a'},  {0x00E7, 'c'},  {0x00EA, 'e'}, {0x00EB, 'e'},
    {0x00E8, 'e'}, {0x00EF, 'i'}, {0x00EE, 'i'},  {0x00EC, 'i'},  {0x00C4, 'A'}, {0x00C5, 'A'},
    {0x00C9, 'E'}, {0x00E6, 'a'}, {0x00C6, 'A'},  {0x00F4, 'o'},  {0x00F6, 'o'}, {0x00F2, 'o'},
    {0x00FB, 'u'}, {0x00F9, 'u'}, {0x00FF, 'y'},  {0x00D6, 'O'},  {0x00DC, 'U'}, {0x00A2, 'c'},
    {0x00A3, 'L'}, {0x00A5, 'Y'}, {0x20A7, 'P'},  {0x0192, 'f'},  {0x00E1, 'a'}, {0x00ED, 'i'},
    {0x00F3, 'o'}, {0x00FA, 'u'}, {0x00F1, 'n'},  {0x00D1, 'N'},  {0x00AA, 'a'}, {0x00BA, 'o'},
    {0x00BF, '?'}, {0x2310, '-'}, {0x00AC, '-'},  {0x00BD, '2'},  {0x00BC, '4'}, {0x00A1, '!'},
    {0x00AB, '<'}, {0x00BB, '>'}, {0x2591, '#'},  {0x2592, '#'},  {0x2593, '#'}, {0x2502, '|'},
    {0x2524, '+'}, {0x2561, '+'}, {0x2562, '+'},  {0x2556, '+'},  {0x2555, '+'}, {0x2563, '+'},
    {0x2551, '|'}, {0x2557, '+'}, {0x255D, '+'},  {0x255C, '+'},  {0x255B, '+'}, {0x2510, '+'},
    {0x2514, '+'}, {0x2534, '+'}, {0x252C, '+'},  {0x251C, '+'},  {0x2500, '-'}, {0x253C, '+'},
    {0x255E, '+'}, {0x255F, '+'}, {0x255A, '+'},  {0x2554, '+'},  {0x2569, '+'}, {0x2566, '+'},
    {0x2560, '='}, {0x2550, '+'}, {0x256C, '+'},  {0x2567, '+'},  {0x2568, '+'}, {0x2564, '+'},
    {0x2565, '+'}, {0x2559, '+'}, {0x2558, '+'},  {0x2552, '+'},  {0x2553, '+'}, {0x256B, '+'},
    {0x256A, '+'}, {0x2518, '+'}, {0x250C, '+'},  {0x2588, '#'},  {0x2584, '_'}, {0x258C, '|'},
    {0x2590, '|'}, {0x2580, '~'}, {0x03B1, 'a'},  {0x00DF, 'B'},  {0x0393, 'G'}, {0x03C0, 'p'},
    {0x03A3, 'S'}, {0x03C3, 's'}, {0x00B5, 'm'},  {0x03C4, 't'},  {0x03A6, 'F'}, {0x0398, 'T'},
    {0x03A9, 'O'}, {0x03B4, 'd'}, {0x221E, '8'},  {0x03C6, 'f'},  {0x03B5, 'e'}, {0x2229, 'n'},
    {0x2261, '='}, {0x00B1, '+'}, {0x2265, '>'},  {0x2264, '<'},  {0x2320, '|'}, {0x2321, '|'},
    {0x00F7, '/'}, {0x2248, '='}, {0x00B0, 'o'},  {0x2219, '.'},  {0x00B7, '.'}, {0x221A, 'V'},
    {0x207F, 'n'}, {0x00B2, '2'}, {0x25A0, '#'},  {0x00A0, ' '},
};

// Returns the CP437 byte for a character, or -1 when there is none. U+00E9, for example, is found
// at index 130.
int unicode_to_cp437(std::uint32_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<int>(c);
    if (c < 0xA0) return -1;
    // The search starts at 128 because printable ASCII has already been answered. Glyphs held only
    // at control positions, such as U+263A at index 1, therefore give -1 and never produce a
    // control byte.
    for (int i = 128; i < 256; i++)
        if (CP437[i].uni == c) return i;
    return -1;
}

// Needs len of at least 1, as the first byte is read unchecked. On failure it returns -1 and
// leaves *used at 1, so a caller skips just the bad byte and tries again at the next one.
long utf8_decode(const unsigned char *text, std::size_t len, std::size_t *used) {
    *used = 1;
    unsigned char b = text[0];
    if (b < 0x80) return b;
    std::size_t need;
    std::uint32_t c, min;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    // A stray continuation byte matches no range either.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, c = b & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (len < need + 1) return -1;
    for (std::size_t i = 1; i <= need; i++) {
        if ((text[i] & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        c = (c << 6) | (text[i] & 0x3F);
    }
    // The lead byte alone can't rule out everything: E0 80 80 is overlong, F4 90 80 80 lies past
    // U+10FFFF, and ED A0 80 is a surrogate.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    *used = need + 1;
    return static_cast<long>(c);
}

// Returns the number of bytes written, one to four, and adds no NUL. The value isn't checked, so
// it must already be a valid code point.
int utf8_encode(std::uint32_t c, char out[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Writes one cell per character and returns the count, without a NUL. A character outside CP437, a
// control character or a malformed byte becomes one '?', so columns stay aligned with
// name_cell_count.
std::size_t name_to_cells(const char *name, std::size_t len, char *cells, std::size_t room) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    std::size_t n = 0;
    for (std::size_t i = 0; i < len && n < room;) {
        std::size_t used;
        long c = utf8_decode(p + i, len - i, &used);
        int glyph = c < 0 ? -1 : unicode_to_cp437(static_cast<std::uint32_t>(c));
        cells[n++] = static_cast<char>(glyph < 0 ? '?' : glyph);
        i += used;
    }
    return n;
}

// Counts the cells name_to_cells would fill given enough room. The decoded value is ignored
// because failures take a cell too.
std::size_t name_cell_count(const char *name, std::size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    std::size_t n = 0;
    for (std::size_t i = 0, used; i < len; i += used, n++) utf8_decode(p + i, len - i, &used);
    return n;
}

// Gives the byte offset just past the first `chars` characters, or len if the name is shorter. For
// "é" followed by "a", one character gives offset 2.
std::size_t name_char_offset(const char *name, std::size_t len, std::size_t chars) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    std::size_t i = 0;
    for (std::size_t used; i < len && chars > 0; i += used, chars--)
        utf8_decode(p + i, len - i, &used);
    return i;
}

char cp437_cell(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
}

bool is_control_char(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

namespace {
// Appends `piece` when it fits in front of the NUL; false when it does not.
bool put_piece(char *out, std::size_t room, std::size_t *at, const char *piece, std::size_t n) {
    // The extra 1 is the NUL. With room 4 and 2 bytes used, a one-byte piece fits exactly, while a
    // two-byte piece is refused whole, so no UTF-8 sequence is cut in half.
    if (*at + n + 1 > room) return false;
    std::memcpy(out + *at, piece, n);
    *at += n;
    return true;
}
} // namespace

// Returns the bytes written before the NUL; `chars`, which may be null, receives the number of
// characters. Room must be at least 1, since the NUL is written even when nothing else fits.
std::size_t safe_utf8_text(const char *text, std::size_t len, char *out, std::size_t room,
                           std::size_t *chars) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t at = 0, count = 0, i = 0;
    while (i < len) {
        std::size_t used = 1;
        long c = utf8_decode(bytes + i, len - i, &used);
        bool plain = c >= 0 && !is_control_char(static_cast<std::uint32_t>(c));
        // Stopping at the first piece that doesn't fit keeps the result a true prefix; going on
        // could let a shorter later character slip in after a gap.
        if (!put_piece(out, room, &at, plain ? text + i : "?", plain ? used : 1)) break;
        count++;
        i += used;
    }
    out[at] = '\0';
    if (chars) *chars = count;
    return at;
}

// Same contract as safe_utf8_text, but every input byte is one character, so `chars` counts the
// bytes consumed.
std::size_t safe_cp437_text(const char *text, std::size_t len, char *out, std::size_t room,
                            std::size_t *chars) {
    std::size_t at = 0, count = 0;
    for (std::size_t i = 0; i < len; i++) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and index
        // before the table.
        auto b = static_cast<unsigned char>(text[i]);
        char piece[4] = {'?'};
        int n = 1;
        // The table's glyphs for the control bytes are the screen's; as text
        // they are controls.
        if (b >= 0x20 && b != 0x7F) n = utf8_encode(CP437[b].uni, piece);
        if (!put_piece(out, room, &at, piece, static_cast<std::size_t>(n))) break;
        count++;
    }
    out[at] = '\0';
    if (chars) *chars = count;
    return at;
}

// Escaping the backslash and the quote as well keeps the result unambiguous: a'b becomes 'a\x27b',
// and a backslash in the output always starts an escape.
std::string quoted_name(const char *name) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    std::size_t len = std::strlen(name);
    std::string out = "'";
    for (std::size_t i = 0, used; i < len; i += used) {
        long c = utf8_decode(p + i, len - i, &used);
        if (c >= 0 && !is_control_char(static_cast<std::uint32_t>(c)) && c != '\\' && c != '\'') {
            out.append(name + i, used);
            continue;
        }
        // Escapes work on raw bytes, not on the code point, so the control character U+0085 is
        // written as \xc2\x85.
        for (std::size_t k = 0; k < used; k++) {
            out += "\\x";
            out += digits[p[i + k] >> 4];
            out += digits[p[i + k] & 15];
        }
    }
    return out + "'";
}

// True at the first malformed byte or control character, false for an empty string. Quotes and
// backslashes don't count here, though quoted_name escapes them.
bool has_unprintable(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t len = std::strlen(text);
    for (std::size_t i = 0, used; i < len; i += used) {
        long c = utf8_decode(p + i, len - i, &used);
        if (c < 0 || is_control_char(static_cast<std::uint32_t>(c))) return true;
    }
    return false;
}

char *safe_utf8_copy(const char *text) {
    std::size_t len = std::strlen(text);
    // The input length plus the NUL is enough, because a replacement '?' is never longer than what
    // it replaces. The caller receives the mymalloc block.
    char *out = static_cast<char *>(mymalloc(len + 1));
    safe_utf8_text(text, len, out, len + 1, nullptr);
    return out;
}

char *safe_cp437_copy(const char *text) {
    std::size_t len = std::strlen(text);
    // This text can grow, so len + 1 would cut it short: the single byte 0xB0 becomes the three
    // bytes E2 96 91.
    std::size_t room = SAFE_CP437_ROOM(len);
    char *out = static_cast<char *>(mymalloc(room));
    safe_cp437_text(text, len, out, room, nullptr);
    return out;
}
