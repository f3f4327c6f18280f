#include "screen/layout.h"

#include "host/console.h"
#include "host/platform.h"
#include "screen/menu.h"

TextField *titlefield, *statusfield, *activitylabel, *activitytext, *activityinput;
TextField *valuefields[5];
TextField *msgnarrowfield, *msgwidefield;
ScreenBox *infobox, *activitybox;
ScreenBox *msgnarrowleft, *msgnarrowright, *msgwideleft, *msgwideright;
TextLines *gamelabels, *searchlabels, *resultlabels;

namespace {
// What the console was like at start-up, given back at exit. There are no
// video modes here: taking the terminal for the full screen stands for text
// mode 3, and giving it back for the saved mode.
struct SavedScreen {
    std::uint8_t attribute;
};
SavedScreen savedscreen = {0x07};

const std::uint8_t DESKTOP_ATTR = 0x70;
} // namespace

void buildscreen() {
    savedscreen.attribute = con_getattr();
    // Hidden for the whole run; the line editor shows it while it waits.
    con_cursor(0);

    makefield(&titlefield, 'c', 0x1F, 1, 1, -1, 80);
    makefield(&statusfield, 'c', 0x1F, 1, 25, -1, 80);
    buildmenu();
    makefield(&activitylabel, 'r', 0x1F, 6, 20, -1, 20);
    makefield(&activitytext, 'l', 0x1E, 27, 20, -1, 49);
    makefield(&activityinput, 'l', 0x1F, 27, 20, -1, 49);
    for (int i = 0; i < 5; i++) makefield(&valuefields[i], 'l', 0x1E, 56, 6 + 2 * i, -1, 20);
    makefield(&msgnarrowfield, 'c', 0x4F, 20, 10, -1, 39);
    makefield(&msgwidefield, 'c', 0x4F, 10, 10, -1, 58);

    makebox(&infobox, 40, 5, 36, 11, 0x1F, 0x70);
    makebox(&activitybox, 5, 19, 71, 3, 0x1F, 0x70);
    makebox(&msgnarrowleft, 20, 9, 19, 3, 0x4F, 0x70);
    makebox(&msgnarrowright, 39, 9, 20, 3, 0x4F, 0x10);
    makebox(&msgwideleft, 10, 9, 29, 3, 0x4F, 0x70);
    makebox(&msgwideright, 39, 9, 29, 3, 0x4F, 0x10);

    makelines(&gamelabels, "Game found   :", "  ", "Description  :", "  ", "Exe size     :", "  ",
              "No. of files :", "  ", "Total size   :", "");
    makelines(&searchlabels, "Games found  :", "  ", "Games deleted:", "  ", "Files deleted:", "  ",
              "Bytes deleted:", "  ", "Search path  :", "");
    makelines(&resultlabels, "Files checked:", "  ", "Games found  :", "  ", "Total size   :", "  ",
              "Files deleted:", "  ", "Total deleted:", "");
}

void enterscreen() {
    // The terminal has said why it refused (and suggested /B) on stderr.
    if (!con_display_open()) platform_exit(1);
    con_textmode();
    con_textattr(DESKTOP_ATTR);
    con_clrscr();
    screenactive = 1;
    showtext(titlefield, "Purgix - The Vorlank");
    MenuItem *item = searchitem;
    do {
        drawmenuitem(item);
        item = item->next;
    } while (item && item != searchitem);
    drawbox(infobox);
}

void leavescreen() {
    con_textattr(savedscreen.attribute);
    con_cursor(0);
    if (screenactive) {
        con_window(1, 1, CON_COLS, CON_ROWS);
        con_clrscr();
    }
    con_cursor(2);
    con_display_close();
    con_textmode();
    con_textattr(savedscreen.attribute);
    // The screen is gone: whatever is shown from here on is a plain line.
    screenactive = 0;
}
