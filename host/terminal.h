// The real terminal, through ncursesw: presents the console's cells and reads
// keys as DOS codes. The only part of the program that knows curses.
#pragma once

// Takes the terminal for the full screen and installs it as the console
// backend. On failure (no terminal, or smaller than 80 x 25) writes a message
// suggesting /B to standard error and returns 0.
int terminal_open();
// Gives the terminal back as it was; safe to call twice.
void terminal_close();
