// Kept apart from the tracked heap's own file: builds that bring their own
// heap (the fuzzers) link the program's code without it.
#include <atomic>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/ttystate.h"

namespace {
// Given back when memory runs out, so that the fatal error's own texts, the
// exit handler and the log's last lines can still be had.
void *reserve = nullptr;
std::atomic<bool> out_of_memory{false};

void new_failed() {
    if (out_of_memory.exchange(true) || !platform_on_main_thread()) {
        // Only the main thread may end the program through its handlers; a
        // second failure means even the reserve was not enough.
        static const char text[] = "Out of memory\n";
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        tty_give_back_everything();
        _exit(1);
    }
    std::free(reserve);
    reserve = nullptr;
    fatal_error("Out of memory");
}
} // namespace

void mymalloc_install_new_handler() {
    if (!reserve) reserve = std::malloc(64 * 1024);
    std::set_new_handler(new_failed);
}
