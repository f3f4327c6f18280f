// The pop-up message box.
#pragma once
#include <cstdint>

// Screen: shows the text, waits for a key, restores the screen, returns the
// key's first code (0 for an extended key). Console: one line, no key, 0.
std::uint8_t messagebox(const char *text);
