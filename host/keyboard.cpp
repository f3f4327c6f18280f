#include "host/keyboard.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "host/console.h"
#include "host/platform.h"
#include "host/ttystate.h"

// ---- Escape sequences ----------------------------------------------------

namespace {
const int SCAN_HOME = 71, SCAN_UP = 72, SCAN_PGUP = 73, SCAN_LEFT = 75, SCAN_CENTRE = 76,
          SCAN_RIGHT = 77, SCAN_END = 79, SCAN_DOWN = 80, SCAN_PGDN = 81, SCAN_INS = 82,
          SCAN_DEL = 83, SCAN_F1 = 59, SCAN_BACKTAB = 15;

// The final letter of "Esc [ x" and "Esc O x" (cursor keys in either mode).
int letter_key(unsigned char c) {
    switch (c) {
    case 'A':
        return SCAN_UP;
    case 'B':
        return SCAN_DOWN;
    case 'C':
        return SCAN_RIGHT;
    case 'D':
        return SCAN_LEFT;
    case 'E':
        return SCAN_CENTRE;
    case 'H':
        return SCAN_HOME;
    case 'F':
        return SCAN_END;
    case 'Z':
        return SCAN_BACKTAB;
    default:
        return 0;
    }
}

// The number of "Esc [ n ~".
int tilde_key(int n) {
    static const int KEYS[] = {0,           SCAN_HOME,   SCAN_INS,    SCAN_DEL,    SCAN_END,
                               SCAN_PGUP,   SCAN_PGDN,   SCAN_HOME,   SCAN_END,    0,
                               0,           SCAN_F1,     SCAN_F1 + 1, SCAN_F1 + 2, SCAN_F1 + 3,
                               SCAN_F1 + 4, 0,           SCAN_F1 + 5, SCAN_F1 + 6, SCAN_F1 + 7,
                               SCAN_F1 + 8, SCAN_F1 + 9, 0,           133,         134};
    return n >= 0 && n < static_cast<int>(sizeof KEYS / sizeof KEYS[0]) ? KEYS[n] : 0;
}

bool is_final(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

// Longer than any key's sequence: what has no end by then is typing.
const std::size_t SEQUENCE_MAX = 16;
} // namespace

int keyboard_parse_escape(const unsigned char *bytes, std::size_t count, int *scan) {
    *scan = 0;
    if (count < 2) return 0;
    if (bytes[1] == 'O') { // SS3: one letter, perhaps after modifiers
        std::size_t i = 2;
        while (i < count && i < SEQUENCE_MAX && bytes[i] >= 0x30 && bytes[i] <= 0x3F) i++;
        if (i >= SEQUENCE_MAX) return -1;
        if (i == count) return 0;
        if (!is_final(bytes[i])) return -1;
        unsigned char c = bytes[i];
        if (i == 2) *scan = c >= 'P' && c <= 'S' ? SCAN_F1 + (c - 'P') : letter_key(c);
        return static_cast<int>(i + 1);
    }
    if (bytes[1] != '[') return -1;
    if (count >= 3 && bytes[2] == '[') { // the Linux console's F1 to F5
        if (count < 4) return 0;
        if (!is_final(bytes[3])) return -1;
        if (bytes[3] >= 'A' && bytes[3] <= 'E') *scan = SCAN_F1 + (bytes[3] - 'A');
        return 4;
    }
    // CSI: parameters, intermediates, one final byte.
    std::size_t i = 2;
    while (i < count && i < SEQUENCE_MAX && bytes[i] >= 0x30 && bytes[i] <= 0x3F) i++;
    std::size_t params_end = i;
    while (i < count && i < SEQUENCE_MAX && bytes[i] >= 0x20 && bytes[i] <= 0x2F) i++;
    if (i >= SEQUENCE_MAX) return -1;
    if (i == count) return 0;
    if (!is_final(bytes[i])) return -1;
    unsigned char final = bytes[i];
    bool plain = params_end == i; // no intermediates
    // Only the unmodified keys: a key with Shift or Ctrl held ("1;5A") is
    // one DOS never had here.
    int number = 0;
    bool digits_only = true;
    for (std::size_t k = 2; k < params_end; k++) {
        if (bytes[k] < '0' || bytes[k] > '9' || number > 1000) {
            digits_only = false;
            break;
        }
        number = number * 10 + (bytes[k] - '0');
    }
    if (plain && digits_only) {
        if (final == '~' && params_end > 2)
            *scan = tilde_key(number);
        else if (final != '~' && (params_end == 2 || number == 1))
            *scan = letter_key(final);
    }
    return static_cast<int>(i + 1);
}

// ---- The key source --------------------------------------------------------

// With a terminal on standard input, keys are read one at a time without
// echo, from a descriptor of that terminal opened here: the input signal and
// its owner are set on that description alone, never on the shell's. The
// terminal's settings are restored at exit. Ctrl-C still signals.
namespace {
bool decided = false;
int keyfd = STDIN_FILENO;
bool keytty = false; // the keys come from a terminal
bool armed = false;  // the terminal signals its input
bool ended = false;  // the terminal hung up
bool raw = false;
struct termios saved;

// Key bytes decoded and not yet taken; a read fills it only when empty.
const int QUEUE_SIZE = 64;
int queue[QUEUE_SIZE];
int queuehead = 0, queuecount = 0;

void push(int b) {
    if (queuecount < QUEUE_SIZE) queue[(queuehead + queuecount++) % QUEUE_SIZE] = b;
}

int pop() {
    int b = queue[queuehead];
    queuehead = (queuehead + 1) % QUEUE_SIZE;
    queuecount--;
    return b;
}

// A descriptor of its own on the terminal of standard input: the controlling
// terminal when that is the one, else the terminal by its name.
int open_own_terminal() {
    const char *names[] = {"/dev/tty", ttyname(STDIN_FILENO)};
    for (const char *name : names) {
        if (!name) continue;
        int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (tty_same_terminal(fd, STDIN_FILENO)) return fd;
        close(fd);
    }
    return -1;
}

void decide() {
    if (decided) return;
    decided = true;
    if (!isatty(STDIN_FILENO)) return;
    keytty = true;
    int fd = open_own_terminal();
    if (fd >= 0) keyfd = fd;
}

void restore_terminal() {
    if (raw) {
        tty_given_back(TTY_KEYS);
        tcsetattr(keyfd, TCSAFLUSH, &saved);
        raw = false;
    }
}

void enter_raw() {
    if (raw || !keytty || tcgetattr(keyfd, &saved) != 0) return;
    struct termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
        std::atexit(restore_terminal);
        registered = true;
    }
    tty_taken(TTY_KEYS, keyfd, &saved, &t);
    if (tcsetattr(keyfd, TCSANOW, &t) != 0) {
        tty_given_back(TTY_KEYS);
        return;
    }
    raw = true;
    // Standard input itself is the shell's description: no signal set on it.
    armed = keyfd != STDIN_FILENO && tty_arm_input(TTY_KEYS);
}

// Waits up to `wait_ms` (-1: for ever) for input; true when some is there.
// A signal that asks the program to end ends it here; any other (the input
// signal itself) only shortens nothing.
bool wait_input(int wait_ms) {
    std::uint64_t deadline = wait_ms > 0 ? monotonic_ms() + static_cast<unsigned>(wait_ms) : 0;
    for (;;) {
        struct pollfd p = {keyfd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) {
            platform_check_signal();
            if (wait_ms > 0) {
                std::uint64_t now = monotonic_ms();
                wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            continue;
        }
        return n > 0;
    }
}

// Reads what the terminal holds into `buffer` after `have` bytes; the count
// read, 0 when nothing was there, -1 when the terminal is gone.
int read_more(unsigned char *buffer, std::size_t have, std::size_t room) {
    for (;;) {
        ssize_t n = read(keyfd, buffer + have, room - have);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) {
            platform_check_signal();
            continue;
        }
        if (n < 0 && errno == EAGAIN) return 0;
        return -1;
    }
}

// Turns the bytes into keys: a line feed is Enter, an escape sequence one
// extended key (its rest waited for up to ESCAPE_WAIT_MS), a sequence of a
// key DOS never had nothing at all.
void decode(unsigned char *bytes, std::size_t count, std::size_t room) {
    std::size_t at = 0;
    std::uint64_t deadline = 0;
    while (at < count) {
        unsigned char c = bytes[at];
        if (c != 27) {
            push(c == '\n' ? 13 : c);
            at++;
            continue;
        }
        int scan = 0;
        int taken = keyboard_parse_escape(bytes + at, count - at, &scan);
        if (taken == 0) {
            std::uint64_t now = monotonic_ms();
            if (deadline == 0) deadline = now + ESCAPE_WAIT_MS;
            if (count < room && now < deadline && wait_input(static_cast<int>(deadline - now))) {
                int n = read_more(bytes, count, room);
                if (n >= 0) {
                    count += static_cast<std::size_t>(n);
                    continue;
                }
                ended = true;
            }
            taken = -1; // nothing more in time: the Esc key itself
        }
        deadline = 0;
        if (taken < 0) {
            push(27);
            at++;
        } else {
            if (scan) {
                push(0);
                push(scan);
            }
            at += static_cast<std::size_t>(taken);
        }
    }
}

// Reads and decodes what waits (after waiting `wait_ms` for it); false when
// nothing came.
bool fill(int wait_ms) {
    if (ended || !wait_input(wait_ms)) return false;
    unsigned char bytes[QUEUE_SIZE / 2];
    int n = read_more(bytes, 0, sizeof bytes);
    if (n < 0) {
        ended = true;
        return false;
    }
    decode(bytes, static_cast<std::size_t>(n), sizeof bytes);
    return n > 0;
}

int console_readbyte() {
    out_flush();
    decide();
    if (!keytty) {
        // From a file or a pipe: byte by byte, nothing read ahead.
        for (;;) {
            if (!wait_input(-1)) return -1;
            unsigned char c;
            ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n == 1) return c;
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                platform_check_signal();
                continue;
            }
            return -1;
        }
    }
    enter_raw();
    while (queuecount == 0) {
        if (ended) return -1;
        fill(-1);
    }
    return pop();
}

// Asked before every entry of a walk: with the terminal signalling its input,
// a look costs no system call until a key has arrived.
int console_waiting() {
    decide();
    if (!keytty) return 0;
    enter_raw();
    if (queuecount) return 1;
    if (armed) {
        if (!tty_input_arrived) return 0;
        tty_input_arrived = 0; // before the look: a key after it raises it again
    }
    if (fill(0) && armed) tty_input_arrived = 1; // more may wait: look again next time
    return queuecount > 0;
}

// Keys typed before a question are dropped, from a terminal only: answers
// given in a file or a pipe are kept.
int console_discard() {
    decide();
    if (!keytty) return 0;
    out_flush();
    tcflush(keyfd, TCIFLUSH);
    queuecount = 0;
    return 1;
}

const ConsoleBackend console_backend = {console_readbyte, console_waiting, nullptr,
                                        nullptr,          nullptr,         console_discard};
} // namespace

void keyboard_use_console() {
    con_set_backend(&console_backend);
}
