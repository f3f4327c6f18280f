// Kept apart from the tracked heap's own file: builds that bring their own
// heap (the fuzzers) link the program's code without it.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unistd.h>

#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/ttystate.h"

namespace {
// Given back when memory runs out, so that the fatal error's own texts, the
// exit handler and the log's last lines can still be had. The main
// thread's alone.
void *reserve = nullptr;
std::atomic<bool> out_of_memory{false};

// How long a helper thread short of memory waits for the main thread to end
// the program, in tenths of a second.
const int HELPER_WAIT_TENTHS = 20;

[[noreturn]] void end_at_once() {
    static const char text[] = "Out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    tty_give_back_everything();
    _exit(1);
}

// On the main thread: the fatal error, with the log's and the report's
// last lines. A second failure means even the reserve was not enough.
void end_on_main() {
    if (out_of_memory.exchange(true)) end_at_once();
    std::free(reserve);
    reserve = nullptr;
    fatal_error("Out of memory");
}

void new_failed() {
    if (platform_on_main_thread()) end_on_main();
    // A helper may not end the program: the main thread is asked to at its
    // next look (a few milliseconds), and this one waits, never to return,
    // so the log still counts every file that went. Should the main thread
    // never look (held up by a lock this one holds), it ends here.
    platform_end_on_main_thread(end_on_main);
    for (int i = 0; i < HELPER_WAIT_TENTHS; i++) {
        struct timespec tenth = {0, 100 * 1000 * 1000};
        nanosleep(&tenth, nullptr);
    }
    end_at_once();
}
} // namespace

void mymalloc_install_new_handler() {
    if (!reserve) reserve = std::malloc(64 * 1024);
    std::set_new_handler(new_failed);
}
