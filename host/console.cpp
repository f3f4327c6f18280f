#include "host/console.h"

#include <cstdio>
#include <cstring>

#include "host/charset.h"
#include "host/keys.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/progress.h"

int screenactive = 0;

// One screen, one window, one cursor: the whole console is a handful of
// run-wide values. The cursor may stand anywhere (also past the window's
// right edge after a write); only cells inside the window are ever written.
namespace {
ConCell cells[CON_ROWS][CON_COLS];
int winleft = 1, wintop = 1, winright = CON_COLS, winbottom = CON_ROWS;
std::uint8_t textattr = 0x07;
int curx = 1, cury = 1; // relative to the window
int cursorshape = 2;
std::uint64_t generation = 1;

// The backend in force: the installed keys, or the open display's own.
const ConsoleBackend *backend = nullptr;
const ConsoleBackend *installedkeys = nullptr;
const ConsoleDisplay *display = nullptr;
bool displayopen = false;

// Pushed-back key bytes, served before the backend's; index 0 comes first.
const int PUSHBACK_SIZE = 16;
int pushed[PUSHBACK_SIZE];
int pushcount = 0;
int ended = 0;

// The clock of con_idle: the terminal is asked to present at most this
// often, and the clock is read once in so many calls.
const std::uint64_t IDLE_PRESENT_MS = 20;
const unsigned IDLE_CLOCK_EVERY = 16;
std::uint64_t lastpresent = 0;
unsigned idlecalls = 0;

// Set by con_discard_typed_ahead, done at the next key read.
bool discardnext = false;

struct Blank {
    Blank() {
        for (auto &row : cells)
            for (ConCell &c : row) c = ConCell{' ', 0x07};
    }
} blank;

int clampint(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

void setcell(int x, int y, std::uint8_t ch, std::uint8_t attr) {
    ConCell &c = cells[y - 1][x - 1];
    if (c.ch == ch && c.attr == attr) return;
    c.ch = ch;
    c.attr = attr;
    generation++;
}

bool validrect(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= CON_COLS && bottom <= CON_ROWS && left <= right &&
           top <= bottom;
}
} // namespace

void con_install(const ConsoleBackend *keys, const ConsoleDisplay *shown) {
    installedkeys = keys;
    backend = keys;
    display = shown;
    displayopen = false;
}
const ConsoleBackend *con_backend() {
    return backend;
}

void con_textmode() {
    winleft = 1;
    wintop = 1;
    winright = CON_COLS;
    winbottom = CON_ROWS;
    textattr = 0x07;
    curx = 1;
    cury = 1;
}

// A window reaching beyond the screen is cut to it; one with nothing left
// (or turned inside out) is refused and the old window stays.
void con_window(int left, int top, int right, int bottom) {
    left = clampint(left, 1, CON_COLS);
    right = clampint(right, 1, CON_COLS);
    top = clampint(top, 1, CON_ROWS);
    bottom = clampint(bottom, 1, CON_ROWS);
    if (left > right || top > bottom) return;
    winleft = left;
    wintop = top;
    winright = right;
    winbottom = bottom;
    curx = 1;
    cury = 1;
}

void con_textattr(std::uint8_t attr) {
    textattr = attr;
}
std::uint8_t con_getattr() {
    return textattr;
}

void con_clrscr() {
    for (int y = wintop; y <= winbottom; y++)
        for (int x = winleft; x <= winright; x++) setcell(x, y, ' ', textattr);
    curx = 1;
    cury = 1;
}

// Far-off positions are held as given (within a bound that keeps the
// arithmetic safe); writing there is clipped like any write past the edge.
void con_gotoxy(int x, int y) {
    curx = clampint(x, -1000, 1000);
    cury = clampint(y, -1000, 1000);
}
int con_wherex() {
    return curx;
}
int con_wherey() {
    return cury;
}

void con_cursor(int shape) {
    cursorshape = shape;
    if (backend && backend->cursor) backend->cursor(shape);
}
int con_cursorshape() {
    return cursorshape;
}

void con_cursorpos(int *x, int *y) {
    *x = winleft + curx - 1;
    *y = wintop + cury - 1;
}

// Line end and carriage return move the cursor (no scrolling: rows below the
// window are clipped); every other byte is a glyph, zero a blank.
void con_putch(std::uint8_t ch) {
    if (ch == '\n') {
        curx = 1;
        if (cury <= 1000) cury++;
        return;
    }
    if (ch == '\r') {
        curx = 1;
        return;
    }
    int x = winleft + curx - 1;
    int y = wintop + cury - 1;
    if (curx >= 1 && cury >= 1 && x <= winright && y <= winbottom)
        setcell(x, y, ch ? ch : ' ', textattr);
    if (curx <= 1000) curx++;
}

void con_puts(const char *text) {
    for (const char *p = text; *p; p++) con_putch(static_cast<std::uint8_t>(*p));
}

void con_write(const char *text, int len) {
    for (int i = 0; i < len; i++) con_putch(static_cast<std::uint8_t>(text[i]));
}

// Rectangles outside the screen are refused whole, so a buffer sized for the
// rectangle is never over- or under-run.
void con_gettext(int left, int top, int right, int bottom, std::uint8_t *buffer) {
    if (!validrect(left, top, right, bottom)) return;
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++) {
            const ConCell &c = cells[y - 1][x - 1];
            *buffer++ = c.ch;
            *buffer++ = c.attr;
        }
}

void con_puttext(int left, int top, int right, int bottom, const std::uint8_t *buffer) {
    if (!validrect(left, top, right, bottom)) return;
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++) {
            setcell(x, y, buffer[0], buffer[1]);
            buffer += 2;
        }
}

ConCell con_cell(int x, int y) {
    if (x < 1 || y < 1 || x > CON_COLS || y > CON_ROWS) return ConCell{0, 0};
    return cells[y - 1][x - 1];
}

std::uint64_t con_generation() {
    return generation;
}

// The next key byte, or -1 once the key source has ended for good.
int con_trykey() {
    if (discardnext) {
        discardnext = false;
        // Shown first: keys typed while the question reaches the terminal
        // were typed before it was seen.
        if (backend && backend->discard) {
            if (backend->present) backend->present();
            if (backend->discard()) pushcount = 0;
        }
    }
    if (pushcount > 0) {
        int b = pushed[0];
        pushcount--;
        std::memmove(pushed, pushed + 1, sizeof pushed[0] * static_cast<unsigned>(pushcount));
        return b;
    }
    if (ended) return -1;
    platform_check_signal();
    if (backend && backend->present) backend->present();
    int b = backend && backend->readbyte ? backend->readbyte() : -1;
    platform_check_signal();
    if (b < 0) {
        ended = 1;
        return -1;
    }
    return b & 0xFF;
}

// Once the input has ended, a later read (the message box of the very fatal
// error below, or the exit path) gets Esc at once rather than ending again.
int con_readkey() {
    if (ended && pushcount == 0) return KEYCODE_ESC;
    int b = con_trykey();
    if (b < 0) fatal_error("Keyboard input ended");
    return b;
}

// Pushed in front of anything already pushed back, so it is read next.
void con_pushkey(int first, int second) {
    int n = second < 0 ? 1 : 2;
    if (pushcount + n > PUSHBACK_SIZE) return;
    std::memmove(pushed + n, pushed, sizeof pushed[0] * static_cast<unsigned>(pushcount));
    pushed[0] = first & 0xFF;
    if (n == 2) pushed[1] = second & 0xFF;
    pushcount += n;
}

int con_keywaiting() {
    if (pushcount > 0) return 1;
    if (ended) return 0;
    return backend && backend->waiting ? backend->waiting() : 0;
}

void con_discard_typed_ahead() {
    discardnext = true;
}

int con_input_ended() {
    return ended;
}

void con_idle() {
    bool presents = backend && backend->present;
    if (!presents && !progress_enabled()) return;
    if (++idlecalls % IDLE_CLOCK_EVERY != 0) return;
    std::uint64_t now = monotonic_ms();
    // The batch run's progress line keeps the same clock as the screen.
    progress_tick(now);
    if (!presents || now - lastpresent < IDLE_PRESENT_MS) return;
    lastpresent = now;
    backend->present();
}

int con_display_open() {
    if (!display || !display->open) return 1;
    if (!display->open()) return 0;
    displayopen = true;
    if (display->backend) backend = display->backend;
    return 1;
}

// The installed keys serve again once the display is gone.
void con_display_close() {
    if (!display) return;
    if (display->close) display->close();
    if (displayopen) backend = installedkeys;
    displayopen = false;
}

void con_reset_input() {
    pushcount = 0;
    ended = 0;
    discardnext = false;
}

namespace {
bool out_failed = false;

// stdio keeps the error of any write to standard output, also of those made
// elsewhere (the bell, a flush before a key is read).
void note_out_error() {
    if (std::ferror(stdout)) out_failed = true;
}
} // namespace

namespace {
void write_line(std::FILE *out, const char *text) {
    // Standard output and standard error may share the terminal with the
    // progress line: it goes before any other line.
    progress_erase();
    std::size_t len = std::strlen(text);
    std::size_t ends = 0;
    while (ends < len && text[len - 1 - ends] == '\n') ends++;
    std::size_t body = len - ends;
    char small[256];
    char *safe = body < sizeof small ? small : static_cast<char *>(mymalloc(body + 1));
    std::size_t n = safe_utf8_text(text, body, safe, body + 1, nullptr);
    std::fwrite(safe, 1, n, out);
    for (std::size_t i = 0; i <= ends; i++) std::fputc('\n', out);
    if (safe != small) myfree(safe);
}
} // namespace

namespace {
int quiet_console = 0;
} // namespace

void con_set_quiet(int quiet) {
    quiet_console = quiet;
}

int con_quiet() {
    return quiet_console;
}

void con_line(const char *text) {
    if (quiet_console) return;
    write_line(stdout, text);
    note_out_error();
}

void con_errline(const char *text) {
    write_line(stderr, text);
}

int con_out_check() {
    if (std::fflush(stdout) != 0) out_failed = true;
    note_out_error();
    return out_failed ? 0 : 1;
}
