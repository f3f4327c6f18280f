// The line editor: a default text offered highlighted, then overwrite editing.
#pragma once
#include <cstdint>

#include "screen/objects.h"

// The edited text (tracked block, the caller's), or null after Esc.
char *editline(std::uint8_t maxlen, const char *deftext, std::uint8_t attribute);
char *editfield(const TextField *field, const char *deftext);
