#include "screen/lineedit.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "host/charset.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"

namespace {
const int KEY_BACKSPACE_CODE = 8;
const int KEY_ENTER_CODE = 13;
const int KEY_ESC_CODE = 27;
const int SCAN_HOME = 71;
const int SCAN_LEFT = 75;
const int SCAN_RIGHT = 77;
const int SCAN_END = 79;
const int SCAN_DEL = 83;

bool printable(int key) {
    return key >= 32 && key <= 126;
}

bool blankbyte(int b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f';
}

std::uint8_t highlight(std::uint8_t a) {
    return static_cast<std::uint8_t>(((a & 0x07) << 4) | ((a & 0x70) >> 4));
}

// A default can come from outside (a path given on the command line): a
// control byte in it is painted as '?', so a line end cannot move the text.
void paint(const char *buffer, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char b = static_cast<unsigned char>(buffer[i]);
        con_putch(b == 0 ? 0 : static_cast<std::uint8_t>(cp437_cell(b)));
    }
}

void removeat(char *buffer, int at) {
    std::size_t len = std::strlen(buffer + at);
    if (len == 0) return;
    std::memmove(buffer + at, buffer + at + 1, len); // the terminator comes along
}

// Batch form: one whitespace-delimited word from the key source. From a
// terminal (raw, no echo) the word is echoed and Backspace works; the end of
// the input before any character gives null, as Esc would, so a caller that
// asks again cannot loop on an empty answer.
char *readword(std::uint8_t maxlen) {
    std::size_t size = static_cast<std::size_t>(maxlen) + 2;
    char *buffer = static_cast<char *>(mymalloc(size));
    std::memset(buffer, 0, size);
    bool echo = isatty(STDIN_FILENO);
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
        if (echo && (b == KEY_BACKSPACE_CODE || b == 127)) {
            if (len > 0) {
                buffer[--len] = '\0';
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
    std::size_t size = static_cast<std::size_t>(maxlen) + 2;
    char *buffer = static_cast<char *>(mymalloc(size));
    std::memset(buffer, 0, size);
    int startx = con_wherex();
    int starty = con_wherey();
    // A default longer than the field is offered cut to it; taken as it
    // stands (Enter) it is given back whole, since a cut name or path would
    // be another file or directory.
    int fulllen = static_cast<int>(std::strlen(deftext));
    int deflen = fulllen > max ? max : fulllen;
    int cursor = deflen;
    int painted = deflen;

    if (deflen > 0) {
        std::memcpy(buffer, deftext, static_cast<std::size_t>(deflen));
        con_textattr(highlight(attribute));
        paint(buffer, deflen);
        con_textattr(attribute);
        int key = con_readkey();
        if (key == 0) {
            int scan = con_readkey();
            if (scan == SCAN_HOME)
                cursor = 0;
            else if (scan == SCAN_LEFT)
                cursor = deflen - 1;
        } else if (key == KEY_BACKSPACE_CODE) {
            buffer[deflen - 1] = '\0';
            cursor = deflen - 1;
        } else if (key == KEY_ENTER_CODE) {
            if (fulllen == deflen) return buffer;
            myfree(buffer);
            return mystrdup(deftext);
        } else if (key == KEY_ESC_CODE) {
            myfree(buffer);
            return nullptr;
        } else if (printable(key)) {
            std::memset(buffer, 0, size);
            buffer[0] = static_cast<char>(key);
            cursor = 1;
        } else {
            beep();
        }
    }

    for (;;) {
        con_gotoxy(startx, starty);
        con_cursor(0);
        paint(buffer, painted);
        con_gotoxy(startx + cursor, starty);
        con_cursor(2);

        int key = con_readkey();
        if (key == 0) {
            int scan = con_readkey();
            if (scan == SCAN_HOME) {
                cursor = 0;
            } else if (scan == SCAN_LEFT) {
                if (cursor > 0) cursor--;
            } else if (scan == SCAN_RIGHT) {
                if (cursor < max && buffer[cursor + 1] != '\0') {
                    cursor++;
                    if (painted < cursor) painted = cursor;
                }
            } else if (scan == SCAN_END) {
                cursor = static_cast<int>(std::strlen(buffer));
            } else if (scan == SCAN_DEL) {
                removeat(buffer, cursor);
            }
        } else if (key == KEY_BACKSPACE_CODE) {
            if (cursor > 0) removeat(buffer, --cursor);
        } else if (key == KEY_ENTER_CODE) {
            return buffer;
        } else if (key == KEY_ESC_CODE) {
            myfree(buffer);
            return nullptr;
        } else if (printable(key)) {
            if (cursor < max - 1) {
                buffer[cursor++] = static_cast<char>(key);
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
