// Character sets the program meets: code page 437 (the screen's cells and the
// database's texts) and UTF-8 (names on the disk, the terminal, the log).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// The screen's cells of a UTF-8 name: one CP437 byte a character, its glyph
// where code page 437 has one, else '?'; control characters (C0, DEL, C1)
// and every invalid byte are '?' too. Writes at most `room` cells into
// `cells` (no terminating zero) and returns how many it wrote.
std::size_t name_to_cells(const char *name, std::size_t len, char *cells, std::size_t room);

// How many cells name_to_cells makes of the whole of `name`.
std::size_t name_cell_count(const char *name, std::size_t len);

// The byte offset in `name` just behind its first `chars` characters, each
// invalid byte counted as one character.
std::size_t name_char_offset(const char *name, std::size_t len, std::size_t chars);

// A database text (code page 437) as cells: every byte as it is, except the
// control bytes (below 0x20, and 0x7F), which are '?'.
char cp437_cell(unsigned char byte);
// True for a control character: below 0x20, 0x7F, and the C1 range
// U+0080 to U+009F. Such a character is never sent to a terminal or a log.
bool is_control_char(std::uint32_t c);

// Text fit for the console and the log, from a name as the disk holds it:
// valid UTF-8 passes through, each control character and each byte that
// starts no valid sequence becomes one '?'. The result is never longer than
// the input. Writes as many whole characters as fit in `room` bytes (room > 0)
// and a NUL; returns the bytes written, without the NUL. *chars, when given,
// gets the number of characters written.
std::size_t safe_utf8_text(const char *text, std::size_t len, char *out, std::size_t room,
                           std::size_t *chars);

// The same for a code page 437 text (the database's own texts): each byte as
// its character in UTF-8, control bytes as '?'. Each byte takes at most 3
// bytes (SAFE_CP437_ROOM).
std::size_t safe_cp437_text(const char *text, std::size_t len, char *out, std::size_t room,
                            std::size_t *chars);
inline std::size_t SAFE_CP437_ROOM(std::size_t len) {
    return 3 * len + 1;
}

// A name quoted for a message that must say exactly which file it means:
// between single quotes, valid printable UTF-8 as it is, and each control
// character, invalid byte, backslash and quote as \xHH, so an empty name or
// one of blanks and escapes can be seen and typed again.
std::string quoted_name(const char *name);
// True when safe_utf8_text would change `text` (it holds a control
// character or an invalid byte).
bool has_unprintable(const char *text);

// Tracked copies of the two forms of a NUL-terminated text; the caller frees
// them with myfree.
char *safe_utf8_copy(const char *text);
char *safe_cp437_copy(const char *text);
