#include "screen/objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/charset.h"
#include "host/console.h"
#include "host/mymalloc.h"

namespace {
// Texts are copied into a fixed buffer before they are cut or shortened.
const std::size_t COPY_MAX = 255;
// The bytes of a path's end that are decoded: at four bytes a character at
// most, more than COPY_MAX characters.
const std::size_t TAIL_BYTES = 4 * COPY_MAX + 8;

void wholescreen() {
    con_window(1, 1, CON_COLS, CON_ROWS);
}

// The usable columns of a field or box: its last one is always left blank.
int usable(int width) {
    return width > 0 ? width - 1 : 0;
}

void consoleline(const char *text) {
    con_line(text);
}
// Draws cells (CP437 bytes, a zero behind the last) into a field: the row is
// cleared, the cells cut to the usable width, aligned, and the hot key
// recoloured.
void showcells(const TextField *field, char *cells) {
    con_window(field->x, field->y, field->x + field->width - 1, field->y);
    con_gotoxy(1, 1);
    con_textattr(static_cast<std::uint8_t>(field->attribute));
    con_clrscr();
    std::size_t limit = static_cast<std::size_t>(usable(field->width));
    if (std::strlen(cells) > limit) cells[limit] = '\0';
    int offset = alignoffset(field, cells);
    con_gotoxy(offset + 1, 1);
    con_puts(cells);
    int p = field->hotkey;
    if (p >= 0 && static_cast<std::size_t>(p) < std::strlen(cells)) {
        con_gotoxy(offset + p + 1, 1);
        con_textattr(static_cast<std::uint8_t>((field->attribute & 0xF0) | 4));
        con_putch(static_cast<std::uint8_t>(cells[p]));
    }
    wholescreen();
}
} // namespace

int makefield(TextField **field, char alignment, std::uint16_t attribute, int x, int y, int hotkey,
              int width) {
    TextField *f = static_cast<TextField *>(mymalloc(sizeof(TextField)));
    f->alignment = alignment;
    f->x = static_cast<std::int16_t>(x);
    f->y = static_cast<std::int16_t>(y);
    f->hotkey = static_cast<std::int16_t>(hotkey);
    f->width = static_cast<std::int16_t>(width);
    f->attribute = attribute;
    *field = f;
    return 1;
}

void makebox(ScreenBox **box, int x, int y, int width, int height, std::uint8_t fill,
             std::uint8_t shadow) {
    ScreenBox *b = static_cast<ScreenBox *>(mymalloc(sizeof(ScreenBox)));
    b->x = static_cast<std::int16_t>(x);
    b->y = static_cast<std::int16_t>(y);
    b->width = static_cast<std::uint16_t>(width);
    b->height = static_cast<std::uint16_t>(height);
    b->fill = fill;
    b->shadow = shadow;
    *box = b;
}

int makelines(TextLines **lines, ...) {
    va_list args;
    va_start(args, lines);
    int count = 0;
    TextLines **link = lines;
    for (;;) {
        const char *text = va_arg(args, const char *);
        TextLines *node = static_cast<TextLines *>(mymalloc(sizeof(TextLines)));
        node->text = mystrdup(text);
        node->next = nullptr;
        *link = node;
        link = &node->next;
        count++;
        if (text[0] == '\0') break;
    }
    va_end(args);
    return count;
}

void drawshadow(int x, int y, unsigned width, unsigned height, std::uint8_t attribute) {
    if (!screenactive) return;
    int w = static_cast<int>(width);
    int h = static_cast<int>(height);
    wholescreen();
    con_textattr(attribute);
    con_gotoxy(x + 1, y + h);
    for (int i = 1; i <= w; i++) con_putch(0xDF);
    con_gotoxy(x + w, y);
    con_putch(0xDC);
    for (int row = y + 1; row <= y + h - 1; row++) {
        con_gotoxy(x + w, row);
        con_putch(0xDB);
    }
}

void drawbox(const ScreenBox *box) {
    if (!screenactive) return;
    con_window(box->x, box->y, box->x + box->width - 1, box->y + box->height - 1);
    con_textattr(box->fill);
    con_clrscr();
    drawshadow(box->x, box->y, box->width, box->height, box->shadow);
    wholescreen();
}

void clearbox(const ScreenBox *box) {
    if (!screenactive) return;
    con_window(box->x, box->y, box->x + box->width, box->y + box->height);
    con_textattr(box->shadow);
    con_clrscr();
    wholescreen();
}

bool showlines(TextLines *lines, const ScreenBox *box) {
    if (!screenactive) return true;
    con_window(box->x, box->y, box->x + box->width - 1, box->y + box->height - 1);
    con_textattr(box->fill);
    con_clrscr();
    bool whole = true;
    std::size_t limit = static_cast<std::size_t>(usable(box->width));
    int row = 2;
    for (TextLines *node = lines; node && node->text[0] != '\0'; node = node->next, row++) {
        if (row > box->height) {
            whole = false;
            break;
        }
        // The stored line itself is cut, so it stays cut for later showings.
        if (std::strlen(node->text) > limit) {
            node->text[limit] = '\0';
            whole = false;
        }
        con_gotoxy(2, row);
        con_puts(node->text);
    }
    wholescreen();
    return whole;
}

std::uint16_t alignoffset(const TextField *field, const char *text) {
    if (!screenactive) return 0;
    std::uint16_t len = static_cast<std::uint16_t>(std::strlen(text));
    std::uint16_t w = static_cast<std::uint16_t>(field->width);
    std::uint16_t room = static_cast<std::uint16_t>(w - 1u - len);
    switch (field->alignment) {
    case 'c':
        return static_cast<std::uint16_t>(room / 2u);
    case 'r':
        return room;
    default:
        return 0;
    }
}

void showtext(const TextField *field, const char *text) {
    if (!screenactive) {
        consoleline(text);
        return;
    }
    char cells[COPY_MAX + 1];
    cells[name_to_cells(text, std::strlen(text), cells, COPY_MAX)] = '\0';
    showcells(field, cells);
}

void showdbtext(const TextField *field, const char *text) {
    if (!screenactive) {
        // The console and the log speak UTF-8; the database's texts are CP437.
        char *line = safe_cp437_copy(text);
        consoleline(line);
        myfree(line);
        return;
    }
    char cells[COPY_MAX + 1];
    std::size_t n = 0;
    for (const char *p = text; *p && n < COPY_MAX; p++)
        cells[n++] = cp437_cell(static_cast<unsigned char>(*p));
    cells[n] = '\0';
    showcells(field, cells);
}

void shortenpath(char *path, int n) {
    if (n < 0) return;
    std::size_t len = std::strlen(path);
    std::size_t keep = static_cast<std::size_t>(n);
    if (len <= keep) return;
    std::memmove(path, path + len - keep, keep + 1);
    if (keep >= 4) std::memcpy(path, "/...", 4);
}

void showpath(const TextField *field, const char *path) {
    if (!screenactive) {
        consoleline(path);
        return;
    }
    // Only the right-hand end of a path can be shown. A tail of TAIL_BYTES
    // holds more than COPY_MAX characters, so starting it on the next whole
    // character changes none of the cells that are kept.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(path);
    std::size_t len = std::strlen(path);
    std::size_t start = len > TAIL_BYTES ? len - TAIL_BYTES : 0;
    for (int k = 0; k < 3 && start > 0 && start < len && (p[start] & 0xC0) == 0x80; k++) start++;
    char cells[TAIL_BYTES + 1];
    std::size_t n = name_to_cells(path + start, len - start, cells, TAIL_BYTES);
    cells[n] = '\0';
    char *shown = n > COPY_MAX ? cells + (n - COPY_MAX) : cells;
    // Shortening counts characters: it keeps the end, where the name is.
    int room = usable(field->width);
    if (std::strlen(shown) > static_cast<std::size_t>(room)) shortenpath(shown, room);
    showcells(field, shown);
}

void fieldshadow(const TextField *field, std::uint8_t attribute) {
    drawshadow(field->x, field->y, static_cast<unsigned>(field->width), 1, attribute);
}

void setfieldattr(TextField *field, std::uint16_t attribute) {
    if (!screenactive) return;
    field->attribute = attribute;
}
