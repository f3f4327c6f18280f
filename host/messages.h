// Messages, questions and fatal errors, on the screen or the console.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Where messages and questions are shown: the program installs the message
// box at start-up. Until then, and in the database tool, each is a line on
// standard output.
void msg_set_box(std::uint8_t (*box)(const char *text));
// Called with true before a message waits for its key (the full screen's
// box) and with false after it: the search reads nothing ahead meanwhile,
// and what it read before may be what the user changed.
void msg_set_wait_hook(void (*waiting)(bool));
// How questions are answered: batch reads answers in console form (line ends
// between piped answers skipped); yes_to_all answers every question y at once.
void msg_set_answers(int batch, int yes_to_all);
// 1 when every question is answered y at once (nobody is ever asked).
int msg_yes_to_all();
// 1 when questions read their answers from standard input and that is the
// regular file of device `dev` and inode `ino`: a file the run then writes
// would answer them with its own bytes.
int msg_answers_file(dev_t dev, ino_t ino);

// Writes the bell (byte 7) to standard output.
void beep();

// The bell of a fatal report: on the terminal under the full screen, else
// byte 7 on standard error, standard output flushed first.
void fatal_bell();

// Bell, then the text in the message box (screen: waits for a key; console:
// one line).
void show_message(const char *text);

// "Fatal error: " + text, bell, message box, exit code 1. The text is shown
// whole, never cut. In console form (no full screen) the bell and the line
// go to standard error.
[[noreturn]] void fatal_error(const char *text);

// As fatal_error, with a second line of the host's own on standard error,
// "purgix: " + hint, that tells what the first cannot (which file, where the
// program looked). The full screen shows the first line alone.
[[noreturn]] void fatal_error_hint(const char *text, const char *hint);

// As fatal_error, closing `file` before the exit.
[[noreturn]] void fatal_error_close(const char *text, std::FILE *file);

// 'y' or 'n'. With yes_to_all set, 'y' at once with nothing shown. With a
// text, the question is shown (and re-shown after each wrong key, with a
// bell); without one, keys are read until one answers. Keys typed on a
// terminal before the question was shown are dropped first, so a key meant
// for something earlier never answers it; answers from a file or a pipe are
// kept.
int ask_yes_no(const char *text);

// "Terminate Purgix ? [y/n]": a yes ends the program with exit code 1.
void ask_terminate();
// As ask_yes_no, but a key typed ahead answers (for a question that deletes
// nothing: Esc then y ends a search at once).
int ask_yes_no_typed_ahead(const char *text);

// How many questions and full-screen messages have been put to the user so
// far: each is a pause in which the user, or another program, may have
// changed the tree. What was read before one is no longer the tree.
std::uint64_t msg_waits();

// 0 when no key waits, else the key (the scan code of an extended key). Every
// call sees a key that waits, and uses it up.
int poll_key();
