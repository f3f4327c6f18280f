#include "screen/lineedit.h"

#include <cstdio>
#include <cstring>

#include "host/charset.h"
#include "host/console.h"
#include "host/keys.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/ttystate.h"

namespace {
// Keys above 127 arrive as code page 437 codes; every one of them has a glyph
// and is typed like a letter. 127 is not a key the keyboard gives.
bool printable(int key) {
    return (key >= 32 && key <= 126) || (key >= 128 && key <= 255);
}

bool blankbyte(int b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f';
}

std::uint8_t highlight(std::uint8_t a) {
    return static_cast<std::uint8_t>(((a & 0x07) << 4) | ((a & 0x70) >> 4));
}

// The text is held as UTF-8 (it names a file or a directory on the disk) and
// edited one character at a time; an invalid byte is one character of its
// own. The cursor and the painted length count characters, which are cells.
const std::size_t UTF8_MAX = 4;

std::size_t textlen(const char *buffer) {
    return std::strlen(buffer);
}

int charcount(const char *buffer) {
    return static_cast<int>(name_cell_count(buffer, textlen(buffer)));
}

std::size_t byteat(const char *buffer, int chars) {
    return name_char_offset(buffer, textlen(buffer), static_cast<std::size_t>(chars));
}

// The first `len` cells of the text: each character as its glyph, '?' for a
// control character or an invalid byte (a default can come from outside, and
// a line end in it must not move the text), blank behind the text's end.
void paint(const char *buffer, int len) {
    char cells[256];
    std::size_t room = len < 0 ? 0 : static_cast<std::size_t>(len);
    if (room > sizeof cells) room = sizeof cells;
    std::size_t n = name_to_cells(buffer, textlen(buffer), cells, room);
    for (std::size_t i = 0; i < room; i++)
        con_putch(i < n ? static_cast<std::uint8_t>(cells[i]) : 0);
}

// Removes the character at `at` (a character index); nothing at the end.
void removeat(char *buffer, int at) {
    std::size_t from = byteat(buffer, at), to = byteat(buffer, at + 1);
    if (from == to) return;
    std::memmove(buffer + from, buffer + to, textlen(buffer + to) + 1);
    std::memset(buffer + textlen(buffer), 0, to - from); // every byte behind stays zero
}

// Puts the typed key's character at `at` in place of the one there, or
// behind the text when `at` is its end. False when the bytes would not fit
// the buffer of `size` bytes (one zero behind the text kept).
bool putat(char *buffer, std::size_t size, int at, int key) {
    char piece[UTF8_MAX];
    int n = utf8_encode(key < 128 ? static_cast<std::uint32_t>(key) : CP437[key].uni, piece);
    std::size_t len = textlen(buffer);
    std::size_t from = byteat(buffer, at), to = byteat(buffer, at + 1);
    std::size_t newlen = len - (to - from) + static_cast<std::size_t>(n);
    if (newlen + 2 > size) return false;
    std::memmove(buffer + from + n, buffer + to, len - to + 1);
    std::memcpy(buffer + from, piece, static_cast<std::size_t>(n));
    if (newlen < len) std::memset(buffer + newlen, 0, len - newlen);
    return true;
}

// The text taken by Enter: the whole default in place of its cut form while
// the text still is that cut form, whatever keys only moved the cursor.
char *accepted(char *buffer, const char *deftext, std::size_t fullbytes, std::size_t defbytes) {
    if (fullbytes == defbytes || textlen(buffer) != defbytes ||
        std::memcmp(buffer, deftext, defbytes) != 0)
        return buffer;
    myfree(buffer);
    return mystrdup(deftext);
}

// Batch form: one whitespace-delimited word from the key source. From a
// terminal (raw, no echo) the word is echoed and Backspace works; the end of
// the input before any character gives null, as Esc would, so a caller that
// asks again cannot loop on an empty answer.
char *readword(std::uint8_t maxlen) {
    std::size_t size = static_cast<std::size_t>(maxlen) + 2;
    char *buffer = static_cast<char *>(mymalloc(size));
    std::memset(buffer, 0, size);
    bool echo = tty_stdin_is_terminal();
    std::size_t len = 0;
    int b;
    do {
        b = con_trykey();
    } while (b >= 0 && blankbyte(b));
    if (b < 0) {
        myfree(buffer);
        return nullptr;
    }
    while (b >= 0 && !blankbyte(b)) {
        if (b == KEYCODE_EXTENDED) {
            // A cursor or function key is no part of a word: its scan code
            // goes with it.
            con_trykey();
        } else if (echo && (b == KEYCODE_BACKSPACE || b == KEYCODE_RUBOUT)) {
            if (len > 0) {
                // The whole character goes, not the last byte of it.
                std::size_t chars = name_cell_count(buffer, len);
                len = name_char_offset(buffer, len, chars - 1);
                std::memset(buffer + len, 0, size - len);
                std::fputs("\b \b", stdout);
            }
        } else {
            // A word longer than the line is held whole: a cut file or path
            // name would name something else.
            if (len + 1 >= size) {
                buffer = static_cast<char *>(myrealloc(buffer, size * 2));
                std::memset(buffer + size, 0, size);
                size *= 2;
            }
            buffer[len++] = static_cast<char>(b);
            if (echo) std::fputc(b, stdout);
        }
        if (echo) std::fflush(stdout);
        b = con_trykey();
    }
    if (echo) std::fputc('\n', stdout);
    return buffer;
}
} // namespace

char *editline(std::uint8_t maxlen, const char *deftext, std::uint8_t attribute) {
    if (!screenactive) return readword(maxlen);

    int max = maxlen;
    // maxlen characters of at most four bytes each, and the zeros behind.
    std::size_t size = UTF8_MAX * maxlen + 2;
    char *buffer = static_cast<char *>(mymalloc(size));
    std::memset(buffer, 0, size);
    int startx = con_wherex();
    int starty = con_wherey();
    // A default longer than the field is offered cut to it; taken as it
    // stands (Enter, however the cursor moved before) it is given back
    // whole, since a cut name or path would be another file or directory.
    std::size_t fullbytes = std::strlen(deftext);
    std::size_t defbytes = name_char_offset(deftext, fullbytes, static_cast<std::size_t>(max));
    int deflen = static_cast<int>(name_cell_count(deftext, defbytes));
    int cursor = deflen;
    int painted = deflen;

    if (deflen > 0) {
        std::memcpy(buffer, deftext, defbytes);
        con_textattr(highlight(attribute));
        paint(buffer, deflen);
        con_textattr(attribute);
        int key = con_readkey();
        if (key == KEYCODE_EXTENDED) {
            int scan = con_readkey();
            if (scan == SCAN_HOME)
                cursor = 0;
            else if (scan == SCAN_LEFT)
                cursor = deflen - 1;
        } else if (key == KEYCODE_BACKSPACE) {
            removeat(buffer, deflen - 1);
            cursor = deflen - 1;
        } else if (key == KEYCODE_ENTER) {
            return accepted(buffer, deftext, fullbytes, defbytes);
        } else if (key == KEYCODE_ESC) {
            myfree(buffer);
            return nullptr;
        } else if (printable(key)) {
            std::memset(buffer, 0, size);
            putat(buffer, size, 0, key);
            cursor = 1;
        } else {
            beep();
        }
    }

    for (;;) {
        // Removing a character can join stray bytes around it into one
        // character, so the text may end before the cursor.
        int count = charcount(buffer);
        if (cursor > count) cursor = count;
        con_gotoxy(startx, starty);
        con_cursor(0);
        paint(buffer, painted);
        con_gotoxy(startx + cursor, starty);
        con_cursor(2);

        int key = con_readkey();
        if (key == KEYCODE_EXTENDED) {
            int scan = con_readkey();
            if (scan == SCAN_HOME) {
                cursor = 0;
            } else if (scan == SCAN_LEFT) {
                if (cursor > 0) cursor--;
            } else if (scan == SCAN_RIGHT) {
                if (cursor < max && cursor + 1 < charcount(buffer)) {
                    cursor++;
                    if (painted < cursor) painted = cursor;
                }
            } else if (scan == SCAN_END) {
                cursor = charcount(buffer);
            } else if (scan == SCAN_DEL) {
                removeat(buffer, cursor);
            }
        } else if (key == KEYCODE_BACKSPACE) {
            if (cursor > 0) removeat(buffer, --cursor);
        } else if (key == KEYCODE_ENTER) {
            return accepted(buffer, deftext, fullbytes, defbytes);
        } else if (key == KEYCODE_ESC) {
            myfree(buffer);
            return nullptr;
        } else if (printable(key)) {
            if (cursor < max - 1 && putat(buffer, size, cursor, key)) {
                cursor++;
                if (painted < cursor) painted = cursor;
            }
        }
    }
}

char *editfield(const TextField *field, const char *deftext) {
    if (!screenactive) return editline(80, deftext, 0);
    con_window(field->x, field->y, field->x + field->width - 1, field->y);
    con_gotoxy(1, 1);
    std::uint8_t attribute = static_cast<std::uint8_t>(field->attribute);
    con_textattr(attribute);
    con_clrscr();
    con_cursor(2);
    int maxlen = field->width - 1;
    if (maxlen < 0) maxlen = 0;
    if (maxlen > 255) maxlen = 255;
    char *text = editline(static_cast<std::uint8_t>(maxlen), deftext, attribute);
    con_cursor(0);
    con_window(1, 1, CON_COLS, CON_ROWS);
    return text;
}
