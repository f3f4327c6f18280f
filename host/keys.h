// The DOS key codes every part of the program speaks. A plain key is one
// byte; an extended key is KEYCODE_EXTENDED followed by its scan code, read
// as two bytes. The terminal and the console keyboard turn what a terminal
// sends into these, and the menu, the editor, the message box and the walk
// read nothing else.
#pragma once

// Plain keys.
inline constexpr int KEYCODE_BACKSPACE = 8;
inline constexpr int KEYCODE_TAB = 9;
inline constexpr int KEYCODE_ENTER = 13;
inline constexpr int KEYCODE_ESC = 27;
// What many terminals send for Backspace; never a key of its own.
inline constexpr int KEYCODE_RUBOUT = 127;

// The first byte of an extended key.
inline constexpr int KEYCODE_EXTENDED = 0;

// Scan codes of the extended keys.
inline constexpr int SCAN_CTRL_AT = 3;  // Ctrl-@ (Ctrl-Space): the terminal sends a NUL
inline constexpr int SCAN_BACKTAB = 15; // Shift-Tab
inline constexpr int SCAN_F1 = 59;
inline constexpr int SCAN_F2 = 60;
inline constexpr int SCAN_F3 = 61;
inline constexpr int SCAN_F4 = 62;
inline constexpr int SCAN_F5 = 63;
inline constexpr int SCAN_F6 = 64;
inline constexpr int SCAN_F7 = 65;
inline constexpr int SCAN_F8 = 66;
inline constexpr int SCAN_F9 = 67;
inline constexpr int SCAN_F10 = 68;
inline constexpr int SCAN_HOME = 71;
inline constexpr int SCAN_UP = 72;
inline constexpr int SCAN_PGUP = 73;
inline constexpr int SCAN_LEFT = 75;
inline constexpr int SCAN_CENTRE = 76; // keypad 5
inline constexpr int SCAN_RIGHT = 77;
inline constexpr int SCAN_END = 79;
inline constexpr int SCAN_DOWN = 80;
inline constexpr int SCAN_PGDN = 81;
inline constexpr int SCAN_INS = 82;
inline constexpr int SCAN_DEL = 83;
inline constexpr int SCAN_F11 = 133;
inline constexpr int SCAN_F12 = 134;
