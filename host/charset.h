// Character sets the program meets: code page 437 (the screen's cells and the
// database's texts) and UTF-8 (names on the disk, the terminal, the log).
#pragma once
#include <cstddef>
#include <cstdint>

// Code page 437 as Unicode, and as ASCII for a terminal without UTF-8.
struct Glyph {
    std::uint16_t uni;
    char ascii;
};
extern const Glyph CP437[256];

// The CP437 byte of a Unicode character (printable ASCII as itself, the
// upper half from the table), or -1 when code page 437 has no glyph for it.
// Control characters have none.
int unicode_to_cp437(std::uint32_t c);

// Strict UTF-8: the character that starts `text` (of `len` bytes, len > 0),
// its byte count in *used. A byte that starts no valid sequence (a stray
// continuation, an overlong form, a surrogate, past U+10FFFF, a sequence cut
// short) gives -1 with *used = 1, so each invalid byte is seen once.
long utf8_decode(const unsigned char *text, std::size_t len, std::size_t *used);

// Writes the UTF-8 form of `c` (at most U+10FFFF) into out; returns its length.
int utf8_encode(std::uint32_t c, char out[4]);
