#include "host/terminal.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "host/charset.h"
#include "host/console.h"
#include "host/keyboard.h"
#include "host/keys.h"
#include "host/platform.h"
#include "host/ttystate.h"

// The console's cells on a real terminal. The program sees only the console
// layer: this file turns its cells into curses output and curses keys into
// DOS key codes, and nothing outside it knows curses is there.
namespace {

// How long curses waits after an Esc for the rest of a key sequence. Short,
// so a lone Esc (stop the search, cancel an edit) is seen at once.
const int ESCAPE_DELAY_MS = 25;
// A key wait wakes up this often to notice a signal that asked us to end.
const int KEY_WAIT_MS = 100;
// Reads that find the terminal ready but deliver nothing, in a row, before it
// counts as gone (a hung-up line can stay readable for ever).
const int EMPTY_READS_LIMIT = 200;

// ---- Mappings ----------------------------------------------------------

// DOS colour number (0 black, 1 blue, ... 7 light grey) to curses colour.
const short DOS_COLOUR[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                             COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Without colours only the highlights are told apart, in reverse video: the
// chosen button (on green) and the editor's offered default (coloured on
// light grey). The grey desktop itself stays normal.
attr_t monostyle(int fg, int bg) {
    if (bg == 2 || (bg == 7 && (fg & 7) != 0)) return A_REVERSE;
    return A_NORMAL;
}

// Curses key codes to DOS scan codes (the key arrives as 0, then the code).
struct KeyMap {
    int curses;
    int scan;
};
const KeyMap EXTENDED_KEYS[] = {
    {KEY_HOME, SCAN_HOME},    {KEY_UP, SCAN_UP},     {KEY_PPAGE, SCAN_PGUP},
    {KEY_LEFT, SCAN_LEFT},    {KEY_B2, SCAN_CENTRE}, {KEY_RIGHT, SCAN_RIGHT},
    {KEY_END, SCAN_END},      {KEY_DOWN, SCAN_DOWN}, {KEY_NPAGE, SCAN_PGDN},
    {KEY_IC, SCAN_INS},       {KEY_DC, SCAN_DEL},    {KEY_A1, SCAN_HOME},
    {KEY_A3, SCAN_PGUP},      {KEY_C1, SCAN_END},    {KEY_C3, SCAN_PGDN},
    {KEY_BTAB, SCAN_BACKTAB}, {KEY_F(1), SCAN_F1},   {KEY_F(2), SCAN_F2},
    {KEY_F(3), SCAN_F3},      {KEY_F(4), SCAN_F4},   {KEY_F(5), SCAN_F5},
    {KEY_F(6), SCAN_F6},      {KEY_F(7), SCAN_F7},   {KEY_F(8), SCAN_F8},
    {KEY_F(9), SCAN_F9},      {KEY_F(10), SCAN_F10}, {KEY_F(11), SCAN_F11},
    {KEY_F(12), SCAN_F12},
};

// Sequences some terminal descriptions leave out, added where the terminal's
// own description does not already bind them.
struct ExtraKey {
    const char *sequence;
    int curses;
};
const ExtraKey EXTRA_KEYS[] = {
    {"\033[A", KEY_UP},     {"\033[B", KEY_DOWN},    {"\033[C", KEY_RIGHT},  {"\033[D", KEY_LEFT},
    {"\033OA", KEY_UP},     {"\033OB", KEY_DOWN},    {"\033OC", KEY_RIGHT},  {"\033OD", KEY_LEFT},
    {"\033[H", KEY_HOME},   {"\033[F", KEY_END},     {"\033OH", KEY_HOME},   {"\033OF", KEY_END},
    {"\033[1~", KEY_HOME},  {"\033[4~", KEY_END},    {"\033[7~", KEY_HOME},  {"\033[8~", KEY_END},
    {"\033[2~", KEY_IC},    {"\033[3~", KEY_DC},     {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE},
    {"\033OP", KEY_F(1)},   {"\033OQ", KEY_F(2)},    {"\033OR", KEY_F(3)},   {"\033OS", KEY_F(4)},
    {"\033[11~", KEY_F(1)}, {"\033[12~", KEY_F(2)},  {"\033[13~", KEY_F(3)}, {"\033[14~", KEY_F(4)},
    {"\033[15~", KEY_F(5)}, {"\033[17~", KEY_F(6)},  {"\033[18~", KEY_F(7)}, {"\033[19~", KEY_F(8)},
    {"\033[20~", KEY_F(9)}, {"\033[21~", KEY_F(10)},
};

// ---- State -------------------------------------------------------------

enum class Colours { None, Eight, Sixteen };

bool active = false;
SCREEN *termscreen = nullptr;
FILE *ttyin = nullptr, *ttyout = nullptr;
bool owntty = false;
int inputfd = -1;
bool utf8 = false;
Colours colours = Colours::None;

// What the terminal shows now, to send only the cells that changed.
ConCell shown[CON_ROWS][CON_COLS];
bool repaintall = true;
std::uint64_t showngeneration = 0;
int shownshape = -1, shownx = -1, showny = -1;

// Key bytes already taken from curses and not yet given out. Whatever curses
// has read from the terminal is taken here at once, so a look at the
// terminal's input signal never misses keys waiting inside curses.
const int PENDING_SIZE = 64;
int pending[PENDING_SIZE];
int pendingcount = 0;
bool inputgone = false;
int emptyreads = 0;
// The terminal signals its input; else every look asks it.
bool armed = false;
// Taking keys stopped for want of room: curses may hold more.
bool lookagain = false;

// ---- Output ------------------------------------------------------------

// The 8-colour pair of a DOS foreground and background colour (0 to 7).
// Light grey on black is pair 0, the terminal's own normal colours.
short pair8(int fg, int bg) {
    return static_cast<short>((7 - fg) * 8 + bg);
}
short pair16(int fg, int bg) {
    return fg == 7 && bg == 0 ? 0 : static_cast<short>(1 + bg * 16 + fg);
}

void setupcolours() {
    colours = Colours::None;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS > 128) {
        for (int bg = 0; bg < 8; bg++)
            for (int fg = 0; fg < 16; fg++) {
                short pair = pair16(fg, bg);
                short fc = static_cast<short>(DOS_COLOUR[fg & 7] + (fg & 8));
                if (pair) init_pair(pair, fc, DOS_COLOUR[bg]);
            }
        colours = Colours::Sixteen;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        for (int bg = 0; bg < 8; bg++)
            for (int fg = 0; fg < 8; fg++)
                if (short pair = pair8(fg, bg)) init_pair(pair, DOS_COLOUR[fg], DOS_COLOUR[bg]);
        colours = Colours::Eight;
    }
}

void styleof(std::uint8_t attribute, attr_t *style, short *pair) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    *style = (attribute & 0x80) ? A_BLINK : A_NORMAL;
    switch (colours) {
    case Colours::Sixteen:
        *pair = pair16(fg, bg);
        break;
    case Colours::Eight:
        *pair = pair8(fg & 7, bg);
        if (fg & 8) *style |= A_BOLD;
        break;
    case Colours::None:
        *pair = 0;
        *style |= monostyle(fg, bg);
        if (fg & 8) *style |= A_BOLD;
        if ((fg & 7) == 4) *style |= A_UNDERLINE; // the red hot-key letters
        break;
    }
}

void drawcell(int x, int y, ConCell cell) {
    attr_t style = A_NORMAL;
    short pair = 0;
    styleof(cell.attr, &style, &pair);
    if (utf8) {
        wchar_t text[2] = {static_cast<wchar_t>(CP437[cell.ch].uni), L'\0'};
        cchar_t c;
        setcchar(&c, text, style, pair, nullptr);
        mvwadd_wch(stdscr, y, x, &c);
    } else {
        chtype c = static_cast<unsigned char>(CP437[cell.ch].ascii);
        mvwaddch(stdscr, y, x, c | style | static_cast<chtype>(COLOR_PAIR(pair)));
    }
}

void repaint();

// The bytes of the terminal's capability `name`, padding left out, added at
// bytes[*n] (room for `room` bytes and a zero).
void addcap(const char *name, char *bytes, std::size_t *n, std::size_t room) {
    const char *cap = tigetstr(name);
    if (!cap || cap == reinterpret_cast<char *>(-1)) return;
    for (const char *p = cap; *p && *n + 1 < room; p++) {
        if (p[0] == '$' && p[1] == '<') {
            const char *end = std::strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        bytes[(*n)++] = *p;
    }
    bytes[*n] = '\0';
}

// Sends what changed since the last call; nothing at all when nothing did.
void present() {
    if (!active) return;
    if (int resumed = tty_take_resumed()) {
        // Back from a stop. Leaving and refreshing is curses' own way back
        // (modes, alternate screen, cursor), and the repaint draws every
        // cell again. Curses leaves as if its screen were up; when the stop
        // gave the shell its screen, that screen is entered first, so what
        // the leaving clears is curses' own and it puts the cursor back
        // where the shell has it now, to be saved again by the entering
        // (else the shell's cursor goes back to where the program began).
        if (resumed == 2) {
            char enter[64];
            std::size_t n = 0;
            addcap("smcup", enter, &n, sizeof enter);
            std::fwrite(enter, 1, n, ttyout);
            std::fflush(ttyout);
        }
        endwin();
        repaint();
        return;
    }
    bool changed = false;
    std::uint64_t generation = con_generation();
    if (repaintall || generation != showngeneration) {
        for (int y = 0; y < CON_ROWS; y++)
            for (int x = 0; x < CON_COLS; x++) {
                ConCell cell = con_cell(x + 1, y + 1);
                ConCell &old = shown[y][x];
                if (!repaintall && old.ch == cell.ch && old.attr == cell.attr) continue;
                drawcell(x, y, cell);
                old = cell;
                changed = true;
            }
        repaintall = false;
        showngeneration = generation;
    }
    int shape = con_cursorshape();
    int cx, cy;
    con_cursorpos(&cx, &cy);
    cx = cx < 1 ? 1 : cx > CON_COLS ? CON_COLS : cx;
    cy = cy < 1 ? 1 : cy > CON_ROWS ? CON_ROWS : cy;
    if (shape != shownshape) {
        curs_set(shape ? 1 : 0);
        shownshape = shape;
        changed = true;
    }
    if (changed || cx != shownx || cy != showny) {
        wmove(stdscr, cy - 1, cx - 1);
        shownx = cx;
        showny = cy;
        wrefresh(stdscr);
    }
}

void repaint() {
    wclear(stdscr); // clears the terminal too at the next refresh
    repaintall = true;
    shownx = showny = -1;
    present();
}

// The bell is byte 7 on standard output in every mode (while the screen holds
// standard output back, on the descriptor it really goes to).
void bell() {
    std::fflush(stdout);
    static const char BEL = 7;
    while (write(tty_stdout_fd(), &BEL, 1) < 0 && errno == EINTR) {
    }
}

// ---- Input -------------------------------------------------------------

void pushpending(int b) {
    if (pendingcount < PENDING_SIZE) pending[pendingcount++] = b;
}

// A character beyond ASCII, whose bytes curses gives one at a time: the
// locale joins them. A byte that can begin or go on no character is dropped
// alone, and one that breaks a character off is read again as a key of its
// own, so no key typed behind a stray byte is lost (curses' own joining
// swallows every byte up to the next pause). -1 when nothing came of it.
long takechar(int first) {
    char bytes[MB_LEN_MAX];
    std::size_t count = 0;
    int b = first;
    for (;;) {
        bytes[count++] = static_cast<char>(b);
        std::mbstate_t state{};
        wchar_t wc;
        std::size_t rc = std::mbrtowc(&wc, bytes, count, &state);
        if (rc == static_cast<std::size_t>(-2) && count < sizeof bytes) {
            wtimeout(stdscr, ESCAPE_DELAY_MS);
            b = wgetch(stdscr);
            if (b >= 0 && b <= 0xFF) continue;
            if (b != ERR) ungetch(b);
            return -1;
        }
        if (rc > count) {
            if (count > 1) ungetch(static_cast<unsigned char>(bytes[count - 1]));
            return -1;
        }
        return static_cast<long>(wc);
    }
}

// An Esc that curses could not join to a key it knows of. The bytes behind it
// (in curses' queue already, or within the escape delay) are read as the
// console keyboard reads a sequence, so a key the terminal's description
// leaves out (Ctrl or Shift with a cursor key, on `screen`) is one key or
// none, never an Esc and the letters of its sequence. What makes no sequence
// is given back to curses, to be read as typed.
void takeescape() {
    unsigned char bytes[16];
    std::size_t count = 1;
    bytes[0] = KEYCODE_ESC;
    int scan = 0, taken = 0, ender = ERR;
    while (count < sizeof bytes) {
        taken = keyboard_parse_escape(bytes, count, &scan);
        if (taken != 0) break;
        // Curses waited out the delay after the Esc itself already.
        wtimeout(stdscr, count == 1 ? 0 : ESCAPE_DELAY_MS);
        int b = wgetch(stdscr);
        if (b < 0 || b > 0xFF) {
            ender = b; // a key of curses' own, or nothing more
            break;
        }
        bytes[count++] = static_cast<unsigned char>(b);
    }
    if (taken > 0) {
        if (scan) {
            pushpending(KEYCODE_EXTENDED);
            pushpending(scan);
        }
    } else {
        pushpending(KEYCODE_ESC);
        taken = 1;
    }
    if (ender != ERR) ungetch(ender);
    for (std::size_t i = count; i-- > static_cast<std::size_t>(taken);) ungetch(bytes[i]);
}

// Takes one key from curses (waiting at most `wait_ms`) into `pending`;
// false when curses had none.
bool fetchkey(int wait_ms) {
    wtimeout(stdscr, wait_ms);
    errno = 0; // a timeout leaves errno as it was
    int rc = wgetch(stdscr);
    if (rc == ERR) {
        if (errno == EINTR) return false;
        struct pollfd p = {inputfd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
                inputgone = true;
            else if (++emptyreads > EMPTY_READS_LIMIT)
                inputgone = true;
        } else {
            emptyreads = 0;
        }
        return false;
    }
    emptyreads = 0;
    int c = rc;
    if (c > 0xFF) {
        if (c == KEY_RESIZE) {
            repaint();
            return true;
        }
        if (c == KEY_ENTER) {
            pushpending(KEYCODE_ENTER);
            return true;
        }
        if (c == KEY_BACKSPACE) {
            pushpending(KEYCODE_BACKSPACE);
            return true;
        }
        for (const KeyMap &k : EXTENDED_KEYS)
            if (k.curses == c) {
                pushpending(KEYCODE_EXTENDED);
                pushpending(k.scan);
                return true;
            }
        return true; // a key DOS never had (mouse, shifted keys): not seen
    }
    if (c == KEYCODE_ESC)
        takeescape();
    else if (c == '\n' || c == KEYCODE_ENTER)
        pushpending(KEYCODE_ENTER);
    else if (c == KEYCODE_RUBOUT || c == KEYCODE_BACKSPACE)
        pushpending(KEYCODE_BACKSPACE);
    else if (c >= 1 && c < KEYCODE_RUBOUT)
        pushpending(static_cast<int>(c));
    else if (c >= 128) {
        long u = takechar(c);
        int b = u < 0 ? -1 : unicode_to_cp437(static_cast<std::uint32_t>(u));
        if (b >= 0) pushpending(b);
    }
    return true;
}

// One key (waiting at most `wait_ms`), then every key curses can give
// without waiting, while there is room.
void fetchkeys(int wait_ms) {
    bool got = fetchkey(wait_ms);
    while (got && !inputgone && pendingcount <= PENDING_SIZE - 4) got = fetchkey(0);
    lookagain = got && !inputgone;
}

int popbyte() {
    int b = pending[0];
    pendingcount--;
    std::memmove(pending, pending + 1, sizeof pending[0] * static_cast<unsigned>(pendingcount));
    return b;
}

int readbyte() {
    for (;;) {
        if (pendingcount) return popbyte();
        if (inputgone) return -1;
        present();
        fetchkeys(KEY_WAIT_MS);
        platform_check_signal();
    }
}

// Asked before every entry of a walk: nothing is asked of the terminal until
// its input signal says keys arrived. The flag is cleared before the look, so
// a key that comes after it raises it again.
int waiting() {
    if (pendingcount || inputgone) return 1;
    if (armed && !lookagain) {
        if (!tty_input_arrived) return 0;
        tty_input_arrived = 0;
    }
    fetchkeys(0);
    return pendingcount || inputgone;
}

// Keys typed so far: those taken from curses, those inside it and those the
// terminal holds (flushinp drops the last two).
int discard() {
    pendingcount = 0;
    lookagain = false;
    flushinp();
    return 1;
}

const ConsoleBackend terminal_backend = {readbyte, waiting, present, bell, nullptr, discard};

// ---- Start and end -----------------------------------------------------

int refuse(const char *why) {
    std::fprintf(stderr, "purgix: %s.\nUse /B (with /C or /L) to run without the full screen.\n",
                 why);
    return 0;
}

void closetty() {
    if (owntty) {
        if (ttyin) std::fclose(ttyin);
        if (ttyout) std::fclose(ttyout);
    }
    ttyin = ttyout = nullptr;
    owntty = false;
}

bool opentty() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        int fd2 = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ttyin = fdopen(fd, "r");
        ttyout = fd2 >= 0 ? fdopen(fd2, "w") : nullptr;
        if (ttyin && ttyout) {
            owntty = true;
            return true;
        }
        if (ttyin)
            std::fclose(ttyin);
        else
            close(fd);
        if (ttyout)
            std::fclose(ttyout);
        else if (fd2 >= 0)
            close(fd2);
        ttyin = ttyout = nullptr;
    }
    // Without a controlling terminal: standard input and output, through
    // descriptors of their own, so standard output can be held back while
    // the screen is up.
    if (tty_stdin_is_terminal() && tty_is_terminal(STDOUT_FILENO)) {
        int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ttyin = in >= 0 ? fdopen(in, "r") : nullptr;
        ttyout = out >= 0 ? fdopen(out, "w") : nullptr;
        if (ttyin && ttyout) {
            owntty = true;
            return true;
        }
        if (ttyin)
            std::fclose(ttyin);
        else if (in >= 0)
            close(in);
        if (ttyout)
            std::fclose(ttyout);
        else if (out >= 0)
            close(out);
        ttyin = ttyout = nullptr;
    }
    return false;
}

// What gives the terminal back without curses (a crash): attributes reset,
// keypad off, cursor shown, alternate screen left; padding left out.
void saveleavebytes() {
    char bytes[256];
    std::size_t n = 0;
    bytes[0] = '\0';
    static const char *const NAMES[] = {"sgr0", "rmkx", "cnorm", "rmcup"};
    for (const char *name : NAMES) addcap(name, bytes, &n, sizeof bytes);
    tty_set_leave_bytes(fileno(ttyout), bytes);
}

void definekeys() {
    for (const ExtraKey &k : EXTRA_KEYS)
        if (key_defined(k.sequence) == 0) define_key(k.sequence, k.curses);
}

// Takes the terminal for the full screen; on failure (no terminal, or one
// smaller than 80 x 25) writes a message suggesting /B to standard error and
// returns 0. The console puts the terminal's backend in force once it is open.
int terminal_open() {
    if (active) return 1;
    std::setlocale(LC_CTYPE, "");
    utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (!opentty()) return refuse("the full screen needs a terminal, and there is none");
    const char *term = std::getenv("TERM");
    if (!term || !*term) {
        closetty();
        return refuse("the full screen needs a terminal, and TERM is not set");
    }
    tty_screen_before(fileno(ttyin));
    termscreen = newterm(nullptr, ttyout, ttyin);
    if (!termscreen) {
        closetty();
        return refuse("this terminal type is not known");
    }
    set_term(termscreen);
    const char *cup = tigetstr("cup");
    int cols = getmaxx(stdscr), rows = getmaxy(stdscr);
    if (!cup || cup == reinterpret_cast<char *>(-1) || cols < CON_COLS || rows < CON_ROWS) {
        endwin();
        delscreen(termscreen);
        termscreen = nullptr;
        closetty();
        char why[120];
        if (!cup || cup == reinterpret_cast<char *>(-1))
            std::snprintf(why, sizeof why, "this terminal cannot place the cursor");
        else
            std::snprintf(
                why, sizeof why,
                "the full screen needs a terminal of 80 x 25 or more; this one is %d x %d", cols,
                rows);
        return refuse(why);
    }
    inputfd = fileno(ttyin);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    // Every refresh completes: keys waiting never cut the drawing short.
    typeahead(-1);
    definekeys();
    setupcolours();
    pendingcount = 0;
    inputgone = false;
    emptyreads = 0;
    lookagain = false;
    shownshape = -1;
    armed = false;
    if (tty_screen_after(inputfd)) {
        saveleavebytes();
        armed = tty_arm_input(TTY_SCREEN);
    }
    tty_watch_resize();
    tty_hold_output(fileno(ttyout));
    active = true;
    repaint();
    return 1;
}

// Gives the terminal back as it was; safe to call twice.
void terminal_close() {
    if (!active) return;
    present(); // the last state of the screen (cleared at a normal exit)
    curs_set(1);
    endwin();
    tty_given_back(TTY_SCREEN);
    armed = false;
    delscreen(termscreen);
    termscreen = nullptr;
    closetty();
    // After the screen is gone, so what was printed under it is read.
    tty_release_output();
    active = false;
}

const ConsoleDisplay terminal = {terminal_open, terminal_close, &terminal_backend};
} // namespace

const ConsoleDisplay *terminal_display() {
    return &terminal;
}
