// Screen objects: boxes with a drop shadow, one-line fields, lists of lines.
// While screenactive is 0 every drawing operation takes its console form:
// texts become lines on standard output, the rest does nothing.
#pragma once
#include <cstdint>

struct ScreenBox {
    std::int16_t x, y;
    std::uint16_t width, height;
    std::uint8_t fill;
    std::uint8_t shadow;
};

struct TextField {
    char alignment; // 'l', 'r' or 'c'
    std::int16_t x, y;
    std::int16_t hotkey; // index of the hot-key letter, -1 for none
    std::int16_t width;
    std::uint16_t attribute;
};

struct TextLines {
    char *text;
    TextLines *next;
};

int makefield(TextField **field, char alignment, std::uint16_t attribute, int x, int y, int hotkey,
              int width);
void makebox(ScreenBox **box, int x, int y, int width, int height, std::uint8_t fill,
             std::uint8_t shadow);
// Texts follow `lines`, the last one empty (""); returns the nodes made.
int makelines(TextLines **lines, ...);

void drawshadow(int x, int y, unsigned width, unsigned height, std::uint8_t attribute);
void drawbox(const ScreenBox *box);
void clearbox(const ScreenBox *box);
bool showlines(TextLines *lines, const ScreenBox *box);
// Texts of the program and names from the disk are UTF-8: on the screen each
// character takes one cell (its CP437 glyph, or '?'), and every control or
// invalid byte shows as '?'. The console form writes the text as it is.
void showtext(const TextField *field, const char *text);
// A long path keeps its end, behind "/...", counted in characters.
void showpath(const TextField *field, const char *path);
// A text of the game database, in code page 437: its bytes are the cells,
// control bytes shown as '?'; the console form writes it as UTF-8.
void showdbtext(const TextField *field, const char *text);
std::uint16_t alignoffset(const TextField *field, const char *text);
void fieldshadow(const TextField *field, std::uint8_t attribute);
void setfieldattr(TextField *field, std::uint16_t attribute);
// Keeps the last n - 4 characters behind "/..." (n >= 4), in place: n
// characters in all. A path of n characters or fewer is left alone.
void shortenpath(char *path, int n);
