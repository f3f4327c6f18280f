// Any bytes typed on a real terminal (a pseudo-terminal this target owns),
// read through the terminal layer as DOS key codes. Every key must be a byte
// of its own or 0 followed by a known scan code; reading must never crash,
// overrun or stall. Run it without a controlling terminal (setsid -w), so
// the terminal layer takes the pseudo-terminal and nothing else.
//
// The first input byte picks the locale (bit 0: UTF-8 or not) and whether
// the screen is drawn between keys (bit 1); the rest is typed.
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/console.h"
#include "host/terminal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
int master = -1, slave = -1;
// F10, typed after the input: the key that says everything has been read.
const char SENTINEL[] = "\033[21~";
const int SENTINEL_SCAN = 68;

bool known_scan(int scan) {
    static const int scans[] = {15, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68,  71,
                                72, 73, 75, 76, 77, 79, 80, 81, 82, 83, 133, 134};
    for (int s : scans)
        if (s == scan) return true;
    return false;
}

// The terminal layer's output goes nowhere, so it can never fill the
// pseudo-terminal and stall a write.
void drain() {
    char buf[4096];
    for (;;)
        if (read(master, buf, sizeof buf) < 0) usleep(1000);
}

// Every input byte reaches the reader as typed: no flow control that would
// stop output, no signal or literal-next characters that would eat bytes.
void plain_line() {
    struct termios t;
    if (tcgetattr(slave, &t) != 0) return;
    t.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ISTRIP | INLCR | IGNCR | ICRNL));
    t.c_lflag &= static_cast<tcflag_t>(~(ISIG | IEXTEN | ICANON | ECHO));
    tcsetattr(slave, TCSANOW, &t);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty >= 0) {
        std::fprintf(stderr, "fuzz_termkeys: run it without a controlling terminal "
                             "(setsid -w fuzz_termkeys ...)\n");
        std::exit(2);
    }
    struct winsize ws = {25, 80, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::abort();
    // The terminal layer falls back to standard input and output when there
    // is no /dev/tty: both become the pseudo-terminal.
    if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0) std::abort();
    setenv("TERM", "xterm", 1);
    std::thread(drain).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    bool utf8 = data[0] & 1;
    bool draw = data[0] & 2;
    setenv("LC_ALL", utf8 ? "C.UTF-8" : "C", 1);
    std::vector<int> keys;
    int code = fuzz_run([&] {
        if (!terminal_open()) fuzz_fail("the terminal layer refused the pseudo-terminal");
        plain_line();
        tcflush(slave, TCIFLUSH);
        con_reset_input();
        std::string typed(reinterpret_cast<const char *>(data + 1), size - 1);
        typed += SENTINEL;
        if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            std::abort();
        for (;;) {
            int b = con_readkey();
            keys.push_back(b);
            if (b == 0) {
                int scan = con_readkey();
                keys.push_back(scan);
                if (!known_scan(scan)) fuzz_fail("an unknown scan code", std::to_string(scan));
                if (scan == SENTINEL_SCAN) break;
            }
            if (draw) con_putch(static_cast<std::uint8_t>(b));
            if (keys.size() > 2 * size + 8) fuzz_fail("more keys than bytes typed");
        }
        terminal_close();
    });
    if (code != -1) fuzz_fail("reading keys ended the program", fuzz_last_fatal());
    return 0;
}
