/*
 * Reads console cells back as text or hex, plays scripted keys through a console backend, and puts
 * the screen into a known state. The script, its read position, the counters and the present hook
 * are file-wide, so script_keys starts them afresh for each script. screen_start does its setup in
 * a fixed order: reset the console, build the objects, then enter the screen.
 */
#include "tests/support/screen_dump.h"

#include "host/messages.h"
#include "screen/msgbox.h"

#include <cstdio>
#include <utility>

#include "host/console.h"
#include "screen/layout.h"
#include "screen/menu.h"
#include "screen/objects.h"

// Both corners are included: columns 2 to 5 of rows 1 to 3 give three strings of four characters.
std::vector<std::string> screen_chars(int left, int top, int right, int bottom) {
    std::vector<std::string> rows;
    for (int y = top; y <= bottom; y++) {
        std::string row;
        for (int x = left; x <= right; x++) row += static_cast<char>(con_cell(x, y).ch);
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> screen_attrs(int left, int top, int right, int bottom) {
    std::vector<std::string> rows;
    for (int y = top; y <= bottom; y++) {
        std::string row;
        // Two digits and the closing null. Attribute 7 becomes 07, so the cell n places from left
        // starts at character 2n of its row.
        char hex[3];
        for (int x = left; x <= right; x++) {
            std::snprintf(hex, sizeof hex, "%02X", con_cell(x, y).attr);
            row += hex;
        }
        rows.push_back(row);
    }
    return rows;
}

std::string screen_row(int row, int left, int right) {
    return screen_chars(left, row, right, row)[0];
}

// Matches the form of a screen_attrs row: attr_run(0x1F, 3) gives 1F1F1F.
std::string attr_run(std::uint8_t attr, int count) {
    std::string run;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", attr);
    for (int i = 0; i < count; i++) run += hex;
    return run;
}

// Goes row by row and stops at the first mismatch, written as column, row and attribute, such as
// 3,1=1F. An empty string means that none differed.
std::string first_other_attr(int left, int top, int right, int bottom, std::uint8_t attr) {
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++)
            if (con_cell(x, y).attr != attr) {
                char text[32];
                std::snprintf(text, sizeof text, "%d,%d=%02X", x, y, con_cell(x, y).attr);
                return text;
            }
    return "";
}

namespace {
std::string script;
std::size_t scriptpos = 0;
int bells = 0;
int presents = 0;
std::function<void()> presenthook;

int script_readbyte() {
    if (scriptpos >= script.size()) return -1;
    // The unsigned cast keeps byte 255 apart from the -1 that marks the end of the script.
    return static_cast<unsigned char>(script[scriptpos++]);
}
int script_waiting() {
    return scriptpos < script.size();
}
void script_present() {
    presents++;
    if (presenthook) presenthook();
}
void script_bell() {
    bells++;
}

const ConsoleBackend script_backend = {script_readbyte, script_waiting, script_present,
                                       script_bell,     nullptr,        nullptr};
} // namespace

void script_keys(const std::string &bytes) {
    script = bytes;
    scriptpos = 0;
    bells = 0;
    presents = 0;
    // A hook is dropped here, so script_on_present has to come after this call.
    presenthook = nullptr;
    con_reset_input();
    con_set_backend(&script_backend);
}

std::string ext(int scan) {
    // The zero byte is built by count, since a literal would end at it: ext(72) is two bytes, 0
    // then 72.
    return std::string(1, '\0') + static_cast<char>(scan);
}
int script_bells() {
    return bells;
}
int script_presents() {
    return presents;
}
std::size_t script_left() {
    return script.size() - scriptpos;
}
void script_on_present(std::function<void()> hook) {
    presenthook = std::move(hook);
}

void screen_reset() {
    screenactive = 0;
    con_set_backend(nullptr);
    con_set_display(nullptr, nullptr);
    con_reset_input();
    con_textmode();
    con_clrscr();
    con_cursor(2);
    msg_set_box(messagebox);
    msg_set_answers(0, 0);
}

namespace {
// Never destroyed, so what it holds is still reachable when leaks are checked.
std::vector<const void *> &kept = *new std::vector<const void *>;
} // namespace

void keep_alive(const void *object) {
    kept.push_back(object);
}

void screen_build() {
    // Recorded before buildscreen runs, since the old objects may be unreachable once these
    // pointers are set again. Null pointers are skipped.
    for (const void *object :
         {static_cast<const void *>(titlefield),     static_cast<const void *>(statusfield),
          static_cast<const void *>(activitylabel),  static_cast<const void *>(activitytext),
          static_cast<const void *>(activityinput),  static_cast<const void *>(msgnarrowfield),
          static_cast<const void *>(msgwidefield),   static_cast<const void *>(infobox),
          static_cast<const void *>(activitybox),    static_cast<const void *>(msgnarrowleft),
          static_cast<const void *>(msgnarrowright), static_cast<const void *>(msgwideleft),
          static_cast<const void *>(msgwideright),   static_cast<const void *>(gamelabels),
          static_cast<const void *>(searchlabels),   static_cast<const void *>(resultlabels),
          static_cast<const void *>(searchitem),     static_cast<const void *>(cleanitem),
          static_cast<const void *>(logitem),        static_cast<const void *>(logfileitem),
          static_cast<const void *>(pathitem),       static_cast<const void *>(exititem)})
        if (object) kept.push_back(object);
    for (const TextField *f : valuefields)
        if (f) kept.push_back(f);
    // An item of the earlier build must not stay current.
    currentitem = nullptr;
    buildscreen();
}

void screen_start() {
    screen_reset();
    screen_build();
    enterscreen();
}
