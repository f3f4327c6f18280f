// Keys in console form (batch mode and before the screen is entered): one key
// from the terminal in raw mode when standard input is one, else one byte at a
// time from standard input.
#pragma once

// Installs the console-form key source into the console layer.
void keyboard_use_console();
