#include "host/messages.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "host/console.h"
#include "host/platform.h"

static std::uint8_t (*box_hook)(const char *text) = nullptr;
static int batch_answers = 0;
static int yes_to_all_answers = 0;

void msg_set_box(std::uint8_t (*box)(const char *text)) {
    box_hook = box;
}

void msg_set_answers(int batch, int yes_to_all) {
    batch_answers = batch;
    yes_to_all_answers = yes_to_all;
}

// Without the message box (the database tool, the lower layers' tests) a
// message is a line on standard output, as the box's console form is.
static std::uint8_t messagebox(const char *text) {
    if (box_hook) return box_hook(text);
    std::printf("%s\n", text);
    return 0;
}

void beep() {
    const ConsoleBackend *backend = con_backend();
    if (screenactive && backend && backend->bell) {
        backend->bell();
        return;
    }
    std::fputc(7, stdout);
}

void show_message(const char *text) {
    beep();
    messagebox(text);
}

static bool in_fatal = false;

static void show_fatal(const char *text) {
    std::string composed = std::string("Fatal error: ") + text;
    // With standard output broken the console form could not be seen: the
    // message and its bell go to standard error.
    if (!screenactive && con_out_failed()) {
        std::fputc(7, stderr);
        con_errline(composed.c_str());
        return;
    }
    beep();
    // A fatal error met while showing one (the keyboard ending under the
    // message box) only ends the program.
    if (!in_fatal) {
        in_fatal = true;
        messagebox(composed.c_str());
    }
}

void fatal_error(const char *text) {
    show_fatal(text);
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
        int key = con_readkey();
        if ((key == 13 || key == 10) && batch_answers && !isatty(STDIN_FILENO)) continue;
        return key;
    }
}

int ask_yes_no(const char *text) {
    if (yes_to_all_answers) return 'y';
    for (;;) {
        int key;
        if (text) {
            key = messagebox(text);
            if (batch_answers) key = answer_key();
        } else {
            key = answer_key();
        }
        if (key == 'y' || key == 'Y') return 'y';
        if (key == 'n' || key == 'N') return 'n';
        beep();
    }
}

// Asking the keyboard costs a system call; during a walk it is asked at most
// every poll_interval_ms, which still stops the walk within a few entries.
// The walk polls before every entry, so even the clock is read only every
// CLOCK_EVERY calls.
static std::uint64_t poll_interval_ms = 10;
static const unsigned CLOCK_EVERY = 32;

void poll_key_interval(unsigned ms) {
    poll_interval_ms = ms;
}

int poll_key() {
    platform_check_signal();
    static std::uint64_t last_poll = 0;
    static unsigned calls = 0;
    if (poll_interval_ms && ++calls % CLOCK_EVERY != 0) return 0;
    std::uint64_t now = monotonic_ms();
    if (poll_interval_ms && now - last_poll < poll_interval_ms) return 0;
    last_poll = now;
    con_idle();
    if (!con_keywaiting()) return 0;
    int key;
    do {
        key = con_readkey();
    } while (key == 0);
    return key;
}

void ask_terminate() {
    if (ask_yes_no("Terminate Purgix ? [y/n]") == 'y') platform_exit(1);
}
