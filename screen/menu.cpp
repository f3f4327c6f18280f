/*
 * Builds the main menu and runs it until an item is chosen. Each item ties a button, a hot-key
 * letter and a help text together, and the items form a ring that the movement keys walk.
 * buildmenu has to run first, since the item pointers are null until then, and infobox must exist
 * before the first selection because the help is shown in it. currentitem keeps the last selection
 * between runs, while the caller learns the choice from the letter runmenu returns.
 */
#include "screen/menu.h"

#include <cstdarg>
#include <cstring>

#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/version.h"
#include "screen/layout.h"

MenuItem *searchitem, *cleanitem, *logitem, *logfileitem, *pathitem, *exititem;
MenuItem *currentitem = nullptr;

namespace {
const std::uint16_t BUTTON_ATTR = 0x30;
const std::uint16_t HIGHLIGHT_ATTR = 0x20;
const std::uint8_t BUTTON_SHADOW = 0x70;
const int BUTTON_WIDTH = 25;

// A to Z only: the keys are DOS codes, whatever the locale says.
int upperkey(int key) {
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}
int lowerkey(int key) {
    return key >= 'A' && key <= 'Z' ? key - 'A' + 'a' : key;
}
} // namespace

// hotkey is a zero-based position in name, not a letter; the letter found there is what Enter
// later returns from runmenu.
int makemenuitem(MenuItem **item, int x, int y, const char *name, int hotkey, TextLines *help) {
    MenuItem *m = static_cast<MenuItem *>(mymalloc(sizeof(MenuItem)));
    std::memset(m, 0, sizeof *m);
    // The block was zeroed, so copying at most 39 bytes leaves a terminator behind a longer name.
    std::strncpy(m->name, name, sizeof m->name - 1);
    // Checked against the stored, possibly cut name; a position outside it gives the letter 0.
    m->hotkey = hotkey >= 0 && static_cast<std::size_t>(hotkey) < std::strlen(m->name)
                    ? static_cast<unsigned char>(m->name[hotkey])
                    : 0;
    m->help = help;
    makefield(&m->field, 'l', BUTTON_ATTR, x, y, hotkey, BUTTON_WIDTH);
    *item = m;
    return 1;
}

// The arguments after count must be exactly that many MenuItem pointers, in the order Down visits
// them.
int linkmenu(int count, ...) {
    va_list args;
    va_start(args, count);
    MenuItem *first = nullptr;
    MenuItem *previous = nullptr;
    for (int i = 0; i < count; i++) {
        MenuItem *item = va_arg(args, MenuItem *);
        if (!first) first = item;
        if (previous) {
            item->previous = previous;
            previous->next = item;
        }
        previous = item;
    }
    va_end(args);
    // Closes the ring, so Down on the last item reaches the first and Up on the first reaches the
    // last. A single item points to itself; with a count of 0 nothing is linked.
    if (first) {
        previous->next = first;
        first->previous = previous;
    }
    return count;
}

void buildmenu() {
    TextLines *help;
    makelines(&help, "* The search option scans", "  the current drive for games.", "    ",
              "* If a game is found, you have", "  the option to clean all the",
              "  game files or continue without", "  cleaning.", "");
    makemenuitem(&searchitem, 5, 5, " Search", 1, help);
    makelines(&help, "* The search and clean option", "  scans the current drive for", "  games. ",
              "    ", "* If a game is found, the game", "  files are cleaned and the scan",
              "  continues.", "");
    // The leading blank is position 0, so 12 falls on the C of "Clean", matching the letter
    // runmenu handles.
    makemenuitem(&cleanitem, 5, 7, " Search and Clean", 12, help);
    makelines(&help, "* The search and log option", "  scans the current drive for", "  games. ",
              "    ", "* If a game is found, a message", "  is displayed, the log file is",
              "  updated and the scan continues.", "");
    makemenuitem(&logitem, 5, 9, " Search and Log", 12, help);
    makelines(&help, "* The set log file option lets", "  you specify a log file name.", "    ",
              "* All the purgix activities", "  will be writen to the log file.", "  ",
              "* The default name is: purgix.log", "");
    makemenuitem(&logfileitem, 5, 11, " Set Log File", 9, help);
    makelines(&help, "* The select search path option", "  lets you select a new path to",
              "  scan.", "  ", "* The default search path is the", "  current drive.", "");
    makemenuitem(&pathitem, 5, 13, " Select Search Path", 15, help);
    makelines(&help, "* This option quits the program", "  and exits to DOS", "");
    makemenuitem(&exititem, 5, 15, " EXit", 2, help);
    linkmenu(6, searchitem, cleanitem, logitem, logfileitem, pathitem, exititem);
}

void drawmenuitem(const MenuItem *item) {
    showtext(item->field, item->name);
    fieldshadow(item->field, BUTTON_SHADOW);
}

// A null item keeps the earlier selection, or takes searchitem when there is none yet.
MenuItem *selectmenuitem(MenuItem *old, MenuItem *item) {
    if (item) currentitem = item;
    if (!currentitem) currentitem = searchitem;
    // The old button is reset before the new one is lit, so it ends highlighted even when both are
    // the same item.
    if (old) {
        setfieldattr(old->field, BUTTON_ATTR);
        showtext(old->field, old->name);
    }
    setfieldattr(currentitem->field, HIGHLIGHT_ATTR);
    showtext(currentitem->field, currentitem->name);
    showlines(currentitem->help, infobox);
    return currentitem;
}

// Letters arrive upper-cased and extended codes lower-cased, so one switch
// tells the typed hot keys from the movement keys whose codes fall on letters.
int runmenu(MenuItem *start) {
    MenuItem *current = selectmenuitem(nullptr, start);
    showtext(statusfield, version_text);
    for (;;) {
        int key = upperkey(con_readkey());
        // A zero announces an extended key, whose code follows. Down sends 80, the code of 'P';
        // lower-cased it becomes 112, 'p', and moves the bar instead of choosing the path item.
        if (key == 0) key = lowerkey(con_readkey());
        MenuItem *chosen = nullptr;
        switch (key) {
        case 13:
            return current->hotkey;
        case 27:
        case 'X':
            // The bar moves to the exit item first, so the screen agrees with the answer, also
            // after Esc.
            selectmenuitem(current, exititem);
            return 'X';
        case 'C':
            selectmenuitem(current, cleanitem);
            return 'C';
        case 'F':
            selectmenuitem(current, logfileitem);
            return 'F';
        case 'L':
            selectmenuitem(current, logitem);
            return 'L';
        case 'P':
            selectmenuitem(current, pathitem);
            return 'P';
        case 'S':
            selectmenuitem(current, searchitem);
            return 'S';
        case 'g': // Home
        case 'i': // PgUp
            chosen = searchitem;
            break;
        case 'o': // End
        case 'q': // PgDn
            // In the ring, the item before the first is the last one.
            chosen = searchitem->previous;
            break;
        case 'h': // Up
            chosen = current->previous;
            break;
        case 'p': // Down
            chosen = current->next;
            break;
        default:
            beep();
            break;
        }
        // After an unknown key chosen is still null, and the selection stays without a redraw.
        if (chosen) current = selectmenuitem(current, chosen);
    }
}
