// The pop-up message box.
#pragma once
#include <cstdint>

// Screen: shows the text, waits for a key, restores the screen, returns the
// key's first code (0 for an extended key). Console: one line, no key, 0.
std::uint8_t messagebox(const char *text);

// A message that holds a name, as a tracked text the caller frees: head, name
// and tail joined. On the full screen a name too long for the wide box loses
// characters from its middle, "..." in their place, so that the message's
// fixed parts (the "[y/n]" that ends a question) stay in sight. In console
// form, and whenever it fits, the name stays whole.
char *fit_name_message(const char *head, const char *name, const char *tail);
