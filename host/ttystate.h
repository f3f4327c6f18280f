// The one owner of the terminal's modes, and the one place that tells
// whether input is a terminal. What the program has changed on the terminal
// is kept where a signal handler can reach it: the settings found at the
// start (given back on every way out, a crash included), the settings the
// program runs with (set again after a stop and continue), the bytes that
// leave the full screen, the input signal that tells the key readers that
// keys arrived, and the program's own output held back while the full
// screen covers the terminal.
#pragma once
#include <csignal>
#include <termios.h>

// Raised by the input signal (and when input is armed); a key reader clears
// it before it looks, so a key that arrives after the look raises it again.
extern volatile std::sig_atomic_t tty_input_arrived;

// Who changed the terminal: the batch-mode key reader or the full screen.
enum TtyUser { TTY_KEYS = 0, TTY_SCREEN = 1 };

// Whether standard input is a terminal, asked once: it stays the same
// descriptor for the whole run.
int tty_stdin_is_terminal();
// Whether `fd` is a terminal.
int tty_is_terminal(int fd);

// The batch-mode key reader's mode on `fd`: one key at a time, without echo
// (Ctrl-C still signals). The settings found are given back at exit and on
// every other way out. Returns 1 when the mode is in force.
int tty_keys_raw(int fd);
// Drops the keys typed on the terminal `fd` and not yet read.
void tty_drop_typed(int fd);

// The full screen's modes, which curses sets: tty_screen_before reads the
// settings of the terminal on `fd` before curses changes anything, and
// tty_screen_after, once curses has set its own, records both (tty_taken).
// tty_screen_after returns 1 when recorded, 0 when either could not be read.
void tty_screen_before(int fd);
int tty_screen_after(int fd);

// Records that `user` changed the terminal on `fd`: `shell` is given back on
// every way out, `program` is set again after a stop and continue.
void tty_taken(int user, int fd, const struct termios *shell, const struct termios *program);
// Forgets what tty_taken recorded and disarms the input signal; the caller
// has already given the settings back (or is about to).
void tty_given_back(int user);

// The bytes that leave the full screen (alternate screen off, cursor shown,
// attributes reset, keypad off) and the descriptor they go to, copied into a
// fixed buffer; cut if longer. Written at a stop and at a crash.
void tty_set_leave_bytes(int fd, const char *bytes);

// Makes the terminal signal input on the recorded descriptor of `user`
// (O_ASYNC, owned by this process) and raises tty_input_arrived so the
// first look is a real one. Returns 1 when armed, 0 when the terminal refused
// (the reader then asks the terminal at every look).
int tty_arm_input(int user);

// Not 0 once after the program was continued from a stop while the full
// screen was taken: the screen must be drawn again from scratch. 2 when the
// stop gave the shell its screen back (Ctrl-Z), 1 when the full screen
// stayed (SIGSTOP).
int tty_take_resumed();

// While the full screen covers the terminal on `screenfd`, standard output
// and standard error that go to the same terminal are held in memory;
// tty_release_output puts them back and writes what was held, so a message
// printed under the screen is read after it. Both safe to call twice.
void tty_hold_output(int screenfd);
void tty_release_output();
// 1 when descriptors `a` and `b` are one terminal.
int tty_same_terminal(int a, int b);

// Where standard output really goes (the held one's original descriptor).
int tty_stdout_fd();

// Everything recorded given back at once, as at a crash: the shell's
// settings on every terminal taken, the full screen left, the held output
// written. For a way out that skips the exit functions (_exit).
void tty_give_back_everything();

// A terminal resize raises tty_input_arrived too, after the handler found
// (curses' own) has run. Called once curses has set its handlers.
void tty_watch_resize();

// The handlers: the input signal, stop and continue, and the crash signals
// (terminal given back, then the default action). Installed once.
void tty_install_handlers();
