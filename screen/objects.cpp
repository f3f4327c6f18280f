#include "screen/objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/console.h"
#include "driver/mymalloc.h"

int screenactive = 0;

namespace {
// Texts are copied into a fixed buffer before they are cut or shortened.
const int COPY_MAX = 255;

void copytext(char *copy, const char *text) {
    std::size_t n = std::strlen(text);
    if (n > COPY_MAX) n = COPY_MAX;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
}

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
    con_window(field->x, field->y, field->x + field->width - 1, field->y);
    con_gotoxy(1, 1);
    con_textattr(static_cast<std::uint8_t>(field->attribute));
    con_clrscr();
    char copy[COPY_MAX + 1];
    copytext(copy, text);
    std::size_t limit = static_cast<std::size_t>(usable(field->width));
    if (std::strlen(copy) > limit) copy[limit] = '\0';
    int offset = alignoffset(field, copy);
    con_gotoxy(offset + 1, 1);
    con_puts(copy);
    int p = field->hotkey;
    if (p >= 0 && static_cast<std::size_t>(p) < std::strlen(copy)) {
        con_gotoxy(offset + p + 1, 1);
        con_textattr(static_cast<std::uint8_t>((field->attribute & 0xF0) | 4));
        con_putch(static_cast<std::uint8_t>(copy[p]));
    }
    wholescreen();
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
    // A path too long for the copy keeps its right-hand end, where the name is.
    char copy[COPY_MAX + 1];
    std::size_t len = std::strlen(path);
    copytext(copy, len > COPY_MAX ? path + len - COPY_MAX : path);
    int n = usable(field->width);
    if (std::strlen(copy) > static_cast<std::size_t>(n)) shortenpath(copy, n);
    showtext(field, copy);
}

void fieldshadow(const TextField *field, std::uint8_t attribute) {
    drawshadow(field->x, field->y, static_cast<unsigned>(field->width), 1, attribute);
}

void setfieldattr(TextField *field, std::uint16_t attribute) {
    if (!screenactive) return;
    field->attribute = attribute;
}
