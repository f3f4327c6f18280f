// Apart from the allocator, so that a stand-in allocator (the fuzz harness
// links its own) keeps this one copy.
#include <cstring>

#include "host/mymalloc.h"

char *mystrdup(const char *text) {
    std::size_t n = std::strlen(text);
    char *copy = static_cast<char *>(mymalloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}
