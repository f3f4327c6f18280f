#include "screen/msgbox.h"

#include <cstdio>
#include <cstring>

#include "driver/console.h"
#include "driver/mymalloc.h"
#include "screen/layout.h"

namespace {
// Texts up to this length fit the narrow box.
const std::size_t NARROW_MAX = 38;
const int BOX_TOP = 9;
const int SAVE_BOTTOM = 13;
} // namespace

std::uint8_t messagebox(const char *text) {
    if (!screenactive) {
        con_line(text);
        return 0;
    }
    bool narrow = std::strlen(text) <= NARROW_MAX;
    ScreenBox *left = narrow ? msgnarrowleft : msgwideleft;
    ScreenBox *right = narrow ? msgnarrowright : msgwideright;
    TextField *field = narrow ? msgnarrowfield : msgwidefield;
    int l = field->x;
    int w = field->width;

    // The saved rectangle takes both halves, their shadows and one more
    // column and row, so the restore leaves no trace of the box.
    std::uint8_t *saved =
        static_cast<std::uint8_t *>(mymalloc(static_cast<std::size_t>(w + 3) * 12));
    con_gettext(l, BOX_TOP, l + w + 1, SAVE_BOTTOM, saved);
    drawbox(left);
    drawbox(right);
    showtext(field, text);
    int key = con_readkey();
    con_puttext(l, BOX_TOP, l + w + 1, SAVE_BOTTOM, saved);
    myfree(saved);
    return static_cast<std::uint8_t>(key);
}
