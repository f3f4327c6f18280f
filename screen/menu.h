// The main menu: six buttons in a ring, with help texts in the info box.
#pragma once
#include "screen/objects.h"

struct MenuItem {
    char name[40];
    int hotkey;
    TextField *field;
    TextLines *help;
    MenuItem *next;
    MenuItem *previous;
};

extern MenuItem *searchitem, *cleanitem, *logitem, *logfileitem, *pathitem, *exititem;
extern MenuItem *currentitem;

int makemenuitem(MenuItem **item, int x, int y, const char *name, int hotkey, TextLines *help);
int linkmenu(int count, ...);
void buildmenu();
void drawmenuitem(const MenuItem *item);
MenuItem *selectmenuitem(MenuItem *old, MenuItem *item);
// The chosen item's letter: 'S', 'C', 'L', 'F', 'P' or 'X'.
int runmenu(MenuItem *start);
