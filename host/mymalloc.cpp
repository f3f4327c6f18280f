#include "host/mymalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/messages.h"
#include "host/platform.h"

long mallocspace = 0;

// The header keeps the caller's size; it is a full alignment unit wide so the
// area stays aligned for any type.
namespace {
const std::size_t HEADER = alignof(std::max_align_t);
long fail_countdown = 0;

// Set to 2, the first call leaves 1 and passes, the second reaches 0 and fails, and later ones
// pass.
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
    // Read now, since realloc may free the old block.
    std::size_t old = size_of(area);
    void *block = size > SIZE_MAX - HEADER || injected_failure()
                      ? nullptr
                      : std::realloc(static_cast<char *>(area) - HEADER, size + HEADER);
    if (!block) fatal_error("Out of memory in realloc");
    // Growing 100 to 250 takes off 100 here, then area_of adds 250.
    mallocspace -= static_cast<long>(old);
    return area_of(block, size);
}
