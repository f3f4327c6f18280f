#include "search/helpers.h"

void pool_run(HelperPool *, std::uint32_t count, void (*task)(void *context, std::uint32_t i),
              void *context) {
    for (std::uint32_t i = 0; i < count; i++) task(context, i);
}
