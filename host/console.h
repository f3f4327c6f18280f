// The 80 x 25 text screen of the program: cells of a CP437 character and an
// attribute, a window, a cursor, and the keyboard queue. All drawing goes
// through here; a backend (the real terminal, or none in batch mode) presents
// the cells and supplies the keys.
#pragma once
#include <cstdint>

const int CON_COLS = 80;
const int CON_ROWS = 25;

// 1 while the full screen is shown: drawing then goes to the cells and
// messages to the message box; 0 in batch mode, before the screen is entered
// and after it is left, when every drawing operation takes its console form.
// Set by the screen's start (enterscreen) and cleared by its end
// (leavescreen).
extern int screenactive;

struct ConCell {
    std::uint8_t ch;
    std::uint8_t attr;
};

// Where keys come from and where cells go. Any member may be null.
struct ConsoleBackend {
    // Next key byte, blocking; -1 when input has ended for good.
    int (*readbyte)();
    // Non-zero when a key byte can be read without waiting.
    int (*waiting)();
    // Show the current cells (called before a key wait and on the poll clock).
    void (*present)();
    // Sound the bell.
    void (*bell)();
    // Cursor shape changed (0 none, 2 normal).
    void (*cursor)(int shape);
    // Drops the keys typed so far; non-zero when they came from a terminal
    // (keys from a file or a pipe are answers given ahead, and are kept).
    int (*discard)();
};
// The real display: opened when the full screen is entered, closed when it
// is left. While it is open its own backend (when it has one) supplies the
// keys and presents the cells in place of the installed one.
struct ConsoleDisplay {
    // 1 when the display is ready, 0 when it refused.
    int (*open)();
    // Safe to call twice.
    void (*close)();
    const ConsoleBackend *backend;
};

// The one way to install where keys come from and where cells go, used by
// the program's main() (the console keyboard and the terminal) and by the
// tests alike (a key script, a display of their own, or nothing). `keys`
// serves until the display opens and again once it is closed; either may be
// null: without a display opening succeeds and the cells are all there is,
// without keys there are none. Installing closes nothing.
void con_install(const ConsoleBackend *keys, const ConsoleDisplay *display);
// The backend in force now.
const ConsoleBackend *con_backend();

// Screen state. Positions given to con_gotoxy are 1-based and relative to
// the window; output is clipped to the window. con_window homes the cursor;
// a window reaching past the screen is cut to it, an empty one is refused.
// The cursor may stand outside the window (writes there are dropped).
void con_textmode(); // whole-screen window, normal attribute 0x07
void con_window(int left, int top, int right, int bottom);
void con_textattr(std::uint8_t attr);
std::uint8_t con_getattr();
void con_clrscr(); // fill the window with blanks
void con_gotoxy(int x, int y);
int con_wherex();
int con_wherey();
void con_cursor(int shape); // 0 none, 2 normal
int con_cursorshape();
// The cursor in screen coordinates (may lie outside the screen).
void con_cursorpos(int *x, int *y);
// A zero byte shows as a blank; '\n' goes to column 1 of the next row and
// '\r' to column 1 (no scrolling); every other byte is its CP437 glyph.
void con_putch(std::uint8_t ch);
void con_puts(const char *text);
void con_write(const char *text, int len);
// Save / restore a rectangle in screen coordinates, 2 bytes a cell (character,
// then attribute, row by row). A rectangle not wholly on the screen is refused.
void con_gettext(int left, int top, int right, int bottom, std::uint8_t *buffer);
void con_puttext(int left, int top, int right, int bottom, const std::uint8_t *buffer);
// Direct cell access, for presenting (1-based screen coordinates).
ConCell con_cell(int x, int y);
std::uint64_t con_generation(); // changes whenever a cell changes

// Keyboard. con_readkey blocks and returns one byte (extended keys arrive as 0
// then the scan code); at the end of input it ends the program with a fatal
// error. con_pushkey pushes back a whole key (second < 0: a plain key).
int con_readkey();
// As con_readkey, but -1 at the end of input instead of the fatal error.
int con_trykey();
void con_pushkey(int first, int second);
int con_keywaiting();
// Before a question that can lead to a deletion: the keys typed so far on a
// terminal (pushed-back ones too) are dropped at the next key read, once the
// screen shows the question, so only a key pressed after it answers.
void con_discard_typed_ahead();
// Non-zero once the key source has reported the end of its input.
int con_input_ended();
// Forgets pushed-back keys and the end of input: the queue starts afresh.
void con_reset_input();

// Present the screen if the backend wants it and enough time has passed
// since it last did; the clock itself is read only every few calls, so this
// is cheap when called for every entry of a walk.
void con_idle();

// Standard output: the console form of every drawing operation and message
// (batch mode, and everything before the screen is taken). con_line writes
// the text as one line: names from the disk and the user are text, never
// control (see safe_utf8_text); line ends at the very end of the text are
// kept, since some fixed texts end in one. A failed write is remembered.
void con_line(const char *text);
// The same line on standard error (unbuffered, unchecked: nothing is left to
// tell of its failure).
void con_errline(const char *text);
// Flushes standard output; 1 when all that was written so far reached it.
int con_out_check();
// A quiet console (--quiet in batch mode) writes no con_line and no bell:
// the log and the report keep the results. 1 while it is quiet.
void con_set_quiet(int quiet);
int con_quiet();
// Lifts the quiet for as long as it lives: a question must be seen.
struct ConQuietPause {
    int was;
    ConQuietPause() : was(con_quiet()) { con_set_quiet(0); }
    ~ConQuietPause() { con_set_quiet(was); }
    ConQuietPause(const ConQuietPause &) = delete;
    ConQuietPause &operator=(const ConQuietPause &) = delete;
};

// Opens and closes the installed display (see con_install).
// con_display_open returns 1 when the display is ready (or none is
// installed), 0 when it refused; con_display_close is safe to call twice.
int con_display_open();
void con_display_close();
