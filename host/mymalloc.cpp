#include "host/mymalloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "host/messages.h"
#include "host/platform.h"
#include "host/ttystate.h"

long mallocspace = 0;

// The header keeps the caller's size; it is a full alignment unit wide so the
// area stays aligned for any type.
namespace {
const std::size_t HEADER = alignof(std::max_align_t);
long fail_countdown = 0;

bool injected_failure() {
    if (fail_countdown <= 0) return false;
    return --fail_countdown == 0;
}

void *area_of(void *block, std::size_t size) {
    std::memcpy(block, &size, sizeof size);
    mallocspace += static_cast<long>(size);
    return static_cast<char *>(block) + HEADER;
}

std::size_t size_of(void *area) {
    std::size_t size;
    std::memcpy(&size, static_cast<char *>(area) - HEADER, sizeof size);
    return size;
}
} // namespace

void mymalloc_fail_after(long n) {
    fail_countdown = n;
}

void *mymalloc(std::size_t size) {
    void *block =
        size > SIZE_MAX - HEADER || injected_failure() ? nullptr : std::malloc(size + HEADER);
    if (!block) {
        // On standard error, as a fatal error is: stderr is unbuffered, so
        // the report needs no memory of its own.
        fatal_bell();
        std::fprintf(stderr, "Out of memory in mymalloc\n try to alloc %zu bytes\n", size);
        std::fprintf(stderr, "mallocspace = %ld \n", mallocspace);
        platform_exit(1);
    }
    return area_of(block, size);
}

void myfree(void *area) {
    mallocspace -= static_cast<long>(size_of(area));
    std::free(static_cast<char *>(area) - HEADER);
}

void *myrealloc(void *area, std::size_t size) {
    std::size_t old = size_of(area);
    void *block = size > SIZE_MAX - HEADER || injected_failure()
                      ? nullptr
                      : std::realloc(static_cast<char *>(area) - HEADER, size + HEADER);
    if (!block) fatal_error("Out of memory in realloc");
    mallocspace -= static_cast<long>(old);
    return area_of(block, size);
}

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
