// The real terminal, through ncursesw: presents the console's cells and reads
// keys as DOS codes. The only part of the program that knows curses.
#pragma once
#include "host/console.h"

// The terminal as the console's display, for con_install. Opening takes the
// terminal for the full screen; on failure (no terminal, or smaller than
// 80 x 25) it writes a message suggesting /B to standard error and refuses.
// Closing gives the terminal back as it was, and is safe twice.
const ConsoleDisplay *terminal_display();
