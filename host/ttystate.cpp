#include "host/ttystate.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

volatile std::sig_atomic_t tty_input_arrived = 0;

// Everything here is read by signal handlers, so it is plain data in fixed
// places, and a record counts only once its `active` flag is set (after the
// rest is written).
namespace {
struct Taken {
    volatile std::sig_atomic_t active;
    volatile std::sig_atomic_t armed;
    // The input signal was asked for: only then is it set again after a
    // continue (never on a descriptor that is the shell's own input).
    volatile std::sig_atomic_t wanted;
    int fd;
    struct termios shell;
    struct termios program;
};
Taken taken[2];

const std::size_t LEAVE_ROOM = 256;
char leavebytes[LEAVE_ROOM];
volatile std::sig_atomic_t leavelength = 0;
int leavefd = -1;

volatile std::sig_atomic_t resumed = 0;
// The stop left the full screen (the shell's screen is up since).
volatile std::sig_atomic_t screenleft = 0;
volatile std::sig_atomic_t stopping = 0;

// Held output: the original standard output and error (or -1 when not
// held) and the memory file that takes their place.
volatile std::sig_atomic_t holding = 0;
int heldout = -1, heldfd[2] = {-1, -1};

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
const int CRASH_COUNT = sizeof CRASH_SIGNALS / sizeof CRASH_SIGNALS[0];
// What each crash signal did before (the default, or a sanitizer's report).
struct sigaction previous[CRASH_COUNT];

void writeall(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void disarm(Taken &t) {
    if (!t.armed) return;
    int flags = fcntl(t.fd, F_GETFL);
    if (flags != -1) fcntl(t.fd, F_SETFL, flags & ~O_ASYNC);
    fcntl(t.fd, F_SETOWN, 0);
    t.armed = 0;
}

void install_input_handler();

int arm(Taken &t) {
    // Whoever arms the input signal needs its handler: its default action
    // would end the program at the first key.
    install_input_handler();
    if (fcntl(t.fd, F_SETOWN, getpid()) != 0) return 0;
    int flags = fcntl(t.fd, F_GETFL);
    if (flags == -1 || fcntl(t.fd, F_SETFL, flags | O_ASYNC) != 0) {
        fcntl(t.fd, F_SETOWN, 0);
        return 0;
    }
    t.armed = 1;
    tty_input_arrived = 1;
    return 1;
}

// Only async-signal-safe calls from here to the handlers' end.

// Puts the held output back where it was and writes what was held, from
// the memory file's start (its offset is shared, so pread).
void release_output_now() {
    if (!holding) return;
    holding = 0;
    for (int i = 0; i < 2; i++)
        if (heldfd[i] >= 0) {
            dup2(heldfd[i], i + 1);
            close(heldfd[i]);
        }
    int to = heldfd[0] >= 0 ? 1 : 2;
    heldfd[0] = heldfd[1] = -1;
    char buffer[512];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(heldout, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeall(to, buffer, static_cast<std::size_t>(n));
        at += n;
    }
    close(heldout);
    heldout = -1;
}

// The terminal as the shell had it; the full screen's leave bytes too when
// `screen` is set.
void give_back_all(bool screen) {
    // Last taken, first given back: the key reader may have set its raw mode
    // over what the screen saved, and the shell's own settings come last.
    for (int i = static_cast<int>(sizeof taken / sizeof taken[0]) - 1; i >= 0; i--) {
        Taken &t = taken[i];
        if (!t.active) continue;
        disarm(t);
        tcsetattr(t.fd, TCSANOW, &t.shell);
    }
    if (screen && taken[TTY_SCREEN].active && leavelength > 0)
        writeall(leavefd, leavebytes, static_cast<std::size_t>(leavelength));
}

// After a continue, in the foreground only: a background process that set
// the terminal would be stopped again at once.
void take_again() {
    for (Taken &t : taken) {
        if (!t.active) continue;
        if (tcgetpgrp(t.fd) != getpgrp()) continue;
        tcsetattr(t.fd, TCSANOW, &t.program);
        // What was typed while stopped was typed at the shell, with no
        // question in sight: it answers nothing here.
        tcflush(t.fd, TCIFLUSH);
        if (t.wanted && !t.armed) arm(t);
        if (&t == &taken[TTY_SCREEN]) resumed = 1;
    }
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

extern "C" void on_input(int) {
    tty_input_arrived = 1;
}

extern "C" void on_stop(int) {
    int saved = errno;
    stopping = 1;
    give_back_all(true);
    if (taken[TTY_SCREEN].active && leavelength > 0) screenleft = 1;
    install(SIGTSTP, SIG_DFL, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Here again after the continue.
    install(SIGTSTP, on_stop, SA_RESTART);
    take_again();
    stopping = 0;
    errno = saved;
}

extern "C" void on_continue(int) {
    // A stop by SIGSTOP gave nothing back, but the shell may have set the
    // terminal its own way meanwhile.
    if (stopping) return;
    int saved = errno;
    take_again();
    errno = saved;
}

// The terminal given back, then the signal's earlier action (the default:
// the program ends as the signal would have ended it, core dump included; in
// a sanitizer build its report). A fault the kernel raised is left to happen
// again on return, with its true details; a signal sent is raised again.
extern "C" void on_crash(int sig, siginfo_t *info, void *) {
    give_back_all(true);
    release_output_now();
    for (int i = 0; i < CRASH_COUNT; i++)
        if (CRASH_SIGNALS[i] == sig) {
            if (previous[i].sa_handler == SIG_IGN) previous[i].sa_handler = SIG_DFL;
            sigaction(sig, &previous[i], nullptr);
        }
    bool fault = info && info->si_code > 0 && sig != SIGABRT && sig != SIGTRAP && sig != SIGSYS;
    if (fault) return;
    raise(sig);
    // Still here: the earlier action returned. End as the default would.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Curses notes a resize in its own handler and reports it at its next key
// read; a walk reads keys only once the input flag is raised, so the resize
// raises it too and the walk's next look brings the repaint.
struct sigaction cursesresize;

extern "C" void on_resize(int sig, siginfo_t *info, void *context) {
    int saved = errno;
    if (cursesresize.sa_flags & SA_SIGINFO)
        cursesresize.sa_sigaction(sig, info, context);
    else if (cursesresize.sa_handler != SIG_DFL && cursesresize.sa_handler != SIG_IGN)
        cursesresize.sa_handler(sig);
    tty_input_arrived = 1;
    errno = saved;
}

void install_input_handler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    install(SIGIO, on_input, SA_RESTART);
}
} // namespace

int tty_stdin_is_terminal() {
    static int answer = -1;
    if (answer < 0) answer = isatty(STDIN_FILENO) ? 1 : 0;
    return answer;
}

int tty_is_terminal(int fd) {
    return isatty(fd) ? 1 : 0;
}

namespace {
// The key reader's raw mode and the settings it replaced, given back at exit.
bool keysraw = false;
int keysfd = -1;
struct termios keysshell;

void give_back_keys() {
    if (!keysraw) return;
    tty_given_back(TTY_KEYS);
    tcsetattr(keysfd, TCSAFLUSH, &keysshell);
    keysraw = false;
}

// The settings found before the full screen, until curses has set its own.
bool screenbefore = false;
struct termios screenshell;
} // namespace

int tty_keys_raw(int fd) {
    if (keysraw) return 1;
    struct termios shell;
    if (tcgetattr(fd, &shell) != 0) return 0;
    struct termios t = shell;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
        std::atexit(give_back_keys);
        registered = true;
    }
    tty_taken(TTY_KEYS, fd, &shell, &t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        tty_given_back(TTY_KEYS);
        return 0;
    }
    keysfd = fd;
    keysshell = shell;
    keysraw = true;
    return 1;
}

void tty_drop_typed(int fd) {
    tcflush(fd, TCIFLUSH);
}

void tty_screen_before(int fd) {
    screenbefore = tcgetattr(fd, &screenshell) == 0;
}

int tty_screen_after(int fd) {
    if (!screenbefore) return 0;
    screenbefore = false;
    struct termios program;
    if (tcgetattr(fd, &program) != 0) return 0;
    tty_taken(TTY_SCREEN, fd, &screenshell, &program);
    return 1;
}

void tty_taken(int user, int fd, const struct termios *shell, const struct termios *program) {
    Taken &t = taken[user];
    t.active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.fd = fd;
    t.shell = *shell;
    t.program = *program;
    t.armed = 0;
    t.wanted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.active = 1;
}

void tty_given_back(int user) {
    Taken &t = taken[user];
    if (!t.active) return;
    disarm(t);
    t.active = 0;
    if (user == TTY_SCREEN) leavelength = 0;
}

void tty_set_leave_bytes(int fd, const char *bytes) {
    std::size_t n = std::strlen(bytes);
    if (n > LEAVE_ROOM) n = LEAVE_ROOM;
    leavelength = 0;
    leavefd = fd;
    std::memcpy(leavebytes, bytes, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    leavelength = static_cast<std::sig_atomic_t>(n);
}

int tty_arm_input(int user) {
    Taken &t = taken[user];
    if (!t.active) return 0;
    t.wanted = 1;
    if (t.armed) return 1;
    return arm(t);
}

int tty_take_resumed() {
    if (!resumed) return 0;
    resumed = 0;
    if (!screenleft) return 1;
    screenleft = 0;
    return 2;
}

// One device number; or both the controlling terminal (a descriptor opened
// by /dev/tty shows that name's device number, not the terminal's).
int tty_same_terminal(int a, int b) {
    if (!isatty(a) || !isatty(b)) return 0;
    struct stat sa, sb;
    if (fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev) return 1;
    pid_t ta = tcgetsid(a), tb = tcgetsid(b);
    return ta != -1 && ta == tb;
}

void tty_hold_output(int screenfd) {
    if (holding) return;
    bool out = tty_same_terminal(STDOUT_FILENO, screenfd);
    bool err = tty_same_terminal(STDERR_FILENO, screenfd);
    if (!out && !err) return;
    int memory = memfd_create("purgix-output", MFD_CLOEXEC);
    if (memory < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; i++) {
        if (!(i == 0 ? out : err)) continue;
        heldfd[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
        if (heldfd[i] >= 0 && dup2(memory, i + 1) < 0) {
            close(heldfd[i]);
            heldfd[i] = -1;
        }
    }
    heldout = memory;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding = 1;
}

void tty_release_output() {
    if (!holding) return;
    std::fflush(stdout);
    std::fflush(stderr);
    release_output_now();
}

void tty_give_back_everything() {
    std::fflush(stdout);
    std::fflush(stderr);
    give_back_all(true);
    release_output_now();
    for (Taken &t : taken) t.active = 0;
    leavelength = 0;
}

int tty_stdout_fd() {
    return holding && heldfd[0] >= 0 ? heldfd[0] : STDOUT_FILENO;
}

void tty_watch_resize() {
    static bool installed = false;
    if (installed) return;
    struct sigaction old {};
    if (sigaction(SIGWINCH, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    installed = true;
    cursesresize = old;
    struct sigaction sa = old;
    sa.sa_sigaction = on_resize;
    sa.sa_flags = old.sa_flags | SA_SIGINFO;
    sigaction(SIGWINCH, &sa, nullptr);
}

void tty_install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    install_input_handler();
    // A stop that was ignored where the program was started stays ignored.
    struct sigaction old {};
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        install(SIGTSTP, on_stop, SA_RESTART);
    install(SIGCONT, on_continue, SA_RESTART);
    for (int i = 0; i < CRASH_COUNT; i++) {
        struct sigaction sa {};
        sa.sa_sigaction = on_crash;
        sigemptyset(&sa.sa_mask);
        // Unblocked while it runs, so raising it again acts at once.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(CRASH_SIGNALS[i], &sa, &previous[i]);
    }
}
