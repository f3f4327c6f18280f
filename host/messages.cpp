#include "host/messages.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/console.h"
#include "host/keys.h"
#include "host/platform.h"
#include "host/progress.h"
#include "host/ttystate.h"

static std::uint8_t (*box_hook)(const char *text) = nullptr;
static void (*wait_hook)(bool waiting) = nullptr;
static int batch_answers = 0;
static int yes_to_all_answers = 0;
static std::uint64_t waits = 0;

void msg_set_box(std::uint8_t (*box)(const char *text)) {
    box_hook = box;
}

void msg_set_wait_hook(void (*waiting)(bool)) {
    wait_hook = waiting;
}

void msg_set_answers(int batch, int yes_to_all) {
    batch_answers = batch;
    yes_to_all_answers = yes_to_all;
}

int msg_yes_to_all() {
    return yes_to_all_answers;
}

int msg_answers_file(dev_t dev, ino_t ino) {
    struct stat in;
    if (!batch_answers || yes_to_all_answers || tty_stdin_is_terminal()) return 0;
    if (host.fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode)) return 0;
    return in.st_dev == dev && in.st_ino == ino ? 1 : 0;
}

// Without the message box (the database tool, or before the program installs
// it) a message is a line on standard output, as the box's console form is.
static std::uint8_t show_box(const char *text) {
    if (box_hook) return box_hook(text);
    con_line(text);
    return 0;
}

void beep() {
    if (con_quiet()) return;
    const ConsoleBackend *backend = con_backend();
    if (screenactive && backend && backend->bell) {
        backend->bell();
        return;
    }
    std::fputc(7, stdout);
}

std::uint64_t msg_waits() {
    return waits;
}

void show_message(const char *text) {
    // Only the full screen's box waits for a key; a line in console form
    // does not.
    if (screenactive) waits++;
    beep();
    bool pauses = screenactive && box_hook && wait_hook;
    if (pauses) wait_hook(true);
    show_box(text);
    if (pauses) wait_hook(false);
}

void fatal_bell() {
    if (screenactive) {
        beep();
        return;
    }
    // What was written before stays before the report, where both streams
    // reach the same file or terminal.
    std::fflush(stdout);
    progress_erase();
    std::fputc(7, stderr);
}

static bool in_fatal = false;

static void show_fatal(const char *text) {
    std::string composed = std::string("Fatal error: ") + text;
    // In console form the report goes to standard error, its bell with it,
    // so a run whose output is redirected to a report file never hides it.
    if (!screenactive) {
        fatal_bell();
        con_errline(composed.c_str());
        return;
    }
    beep();
    // A fatal error met while showing one (the keyboard ending under the
    // message box) only ends the program.
    if (!in_fatal) {
        in_fatal = true;
        show_box(composed.c_str());
    }
}

void fatal_error(const char *text) {
    show_fatal(text);
    platform_exit(1);
}

void fatal_error_hint(const char *text, const char *hint) {
    show_fatal(text);
    if (!screenactive) con_errline((std::string("purgix: ") + hint).c_str());
    platform_exit(1);
}

void fatal_error_close(const char *text, std::FILE *file) {
    show_fatal(text);
    if (file) std::fclose(file);
    platform_exit(1);
}

// One key for a question. Fed from a file or a pipe, line ends only separate
// the answers; from a terminal every key counts.
static int answer_key() {
    for (;;) {
        // An end met by a word typed before (Set Log File in the console
        // form gives null for it) leaves every later read an Esc: a question
        // would take it for a wrong answer for ever.
        if (con_input_ended() && !con_keywaiting() && !platform_exiting())
            fatal_error("Keyboard input ended");
        int key = con_readkey();
        if ((key == KEYCODE_ENTER || key == '\n') && batch_answers && !tty_stdin_is_terminal())
            continue;
        return key;
    }
}

static int ask(const char *text, bool fresh) {
    if (yes_to_all_answers) return 'y';
    waits++;
    // A question is shown even in a quiet run: an answer is needed.
    ConQuietPause speak;
    if (fresh) con_discard_typed_ahead();
    for (;;) {
        int key;
        if (text) {
            key = show_box(text);
            if (batch_answers) key = answer_key();
        } else {
            key = answer_key();
        }
        if (key == 'y' || key == 'Y') return 'y';
        if (key == 'n' || key == 'N') return 'n';
        // The full screen's box reads the key itself: an ended input gives
        // it Esc for ever, so the question ends the program here.
        if (con_input_ended() && !con_keywaiting() && !platform_exiting())
            fatal_error("Keyboard input ended");
        beep();
    }
}

int ask_yes_no(const char *text) {
    return ask(text, true);
}

int ask_yes_no_typed_ahead(const char *text) {
    return ask(text, false);
}

// Every call looks: the key sources keep their own queues and learn from the
// terminal's input signal that keys arrived, so a look with nothing typed
// costs no system call.
int poll_key() {
    platform_check_signal();
    con_idle();
    if (!con_keywaiting()) return 0;
    int key;
    do {
        key = con_readkey();
    } while (key == KEYCODE_EXTENDED);
    return key;
}

void ask_terminate() {
    if (ask_yes_no_typed_ahead("Terminate Purgix ? [y/n]") == 'y') platform_exit(1);
}
