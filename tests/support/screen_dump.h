// Reading the terminal-free screen in tests, and keys from a script.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/keys.h"

// The characters of a rectangle (1-based screen coordinates, inclusive), one
// string a row, CP437 bytes as they are.
std::vector<std::string> screen_chars(int left, int top, int right, int bottom);
// The attributes of the same rectangle, two hex digits a cell ("1F1F...").
std::vector<std::string> screen_attrs(int left, int top, int right, int bottom);
// One row's characters from `left` to `right`.
std::string screen_row(int row, int left = 1, int right = 80);
// `count` cells of `attr` as screen_attrs spells them.
std::string attr_run(std::uint8_t attr, int count);
// The first cell of the rectangle whose attribute is not `attr`, as
// "column,row=XX"; empty when every cell has it.
std::string first_other_attr(int left, int top, int right, int bottom, std::uint8_t attr);

// A fresh console: blank cells in 0x07, whole-screen window, normal cursor,
// no pushed-back keys, no key source, the screen not active.
void screen_reset();
// buildscreen, keeping the objects of an earlier build reachable: the program
// builds once and never frees them, and the leak checker should agree.
void screen_build();
// The screen of a started program: objects built, screen entered (active).
void screen_start();
// Keeps a test's own screen object reachable until the tests end.
void keep_alive(const void *object);

// Key bytes from a script: installed as the console's keys, with no display. An
// extended key is written ext(scan). When the script runs out the source
// reports the end of input.
void script_keys(const std::string &bytes);
std::string ext(int scan);
// Bells rung and presents asked for since script_keys; key bytes not yet read.
int script_bells();
int script_presents();
std::size_t script_left();
// Runs `hook` at every present, that is just before each key byte is read:
// the place to look at the screen while a key is awaited. script_keys clears it.
void script_on_present(std::function<void()> hook);
