#include "host/keyboard.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "host/console.h"
#include "host/platform.h"

// With a terminal on standard input, keys are read one at a time without
// echo; the terminal's settings are restored at exit. Ctrl-C still signals.
namespace {
bool raw = false;
struct termios saved;

void restore_terminal() {
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        raw = false;
    }
}

void enter_raw() {
    if (raw || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    struct termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
        std::atexit(restore_terminal);
        registered = true;
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) raw = true;
}

int console_readbyte() {
    out_flush();
    bool tty = isatty(STDIN_FILENO);
    if (tty) enter_raw();
    for (;;) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return tty && c == '\n' ? 13 : c;
        if (n < 0 && errno == EINTR) {
            platform_check_signal();
            continue;
        }
        return -1;
    }
}

int console_waiting() {
    // Asked during every poll of a walk; what standard input is stays put.
    static const bool tty = isatty(STDIN_FILENO);
    if (!tty) return 0;
    enter_raw();
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

const ConsoleBackend console_backend = {console_readbyte, console_waiting, nullptr, nullptr,
                                        nullptr};
} // namespace

void keyboard_use_console() {
    con_set_backend(&console_backend);
}
