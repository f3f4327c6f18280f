// Keys in console form (batch mode and before the screen is entered): one key
// from the terminal in raw mode when standard input is one, else one byte at a
// time from standard input.
#pragma once
#include <cstddef>

// Installs the console-form key source into the console layer.
void keyboard_use_console();

// How long the rest of an escape sequence may take after its Esc: what
// arrives later is typed keys, and a lone Esc is the Esc key.
const int ESCAPE_WAIT_MS = 25;

// Reads the escape sequence at the start of `bytes` (bytes[0] is Esc).
// Returns the bytes it takes when the sequence is complete, with `scan` the
// DOS scan code of its key or 0 for a key DOS never had (not seen); 0 when
// more bytes are needed; -1 when it is no sequence (a lone Esc, then the
// bytes as typed).
int keyboard_parse_escape(const unsigned char *bytes, std::size_t count, int *scan);
