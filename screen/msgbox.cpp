#include "screen/msgbox.h"

#include <cstdio>
#include <cstring>

#include "host/charset.h"
#include "host/console.h"
#include "host/mymalloc.h"
#include "screen/layout.h"

namespace {
// Texts up to this length fit the narrow box.
const std::size_t NARROW_MAX = 38;
const int BOX_TOP = 9;
const int SAVE_BOTTOM = 13;
// The characters the wide box shows, when it is not built yet.
const std::size_t WIDE_ROOM = 57;
const std::size_t ELLIPSIS_LEN = 3;
} // namespace

std::uint8_t messagebox(const char *text) {
    if (!screenactive) {
        con_line(text);
        return 0;
    }
    // Sizes count characters: a name's UTF-8 character is one cell.
    bool narrow = name_cell_count(text, std::strlen(text)) <= NARROW_MAX;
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

char *fit_name_message(const char *head, const char *name, const char *tail) {
    std::size_t hl = std::strlen(head), nl = std::strlen(name), tl = std::strlen(tail);
    std::size_t fixed = name_cell_count(head, hl) + name_cell_count(tail, tl);
    std::size_t chars = name_cell_count(name, nl);
    std::size_t room = msgwidefield && msgwidefield->width > 1
                           ? static_cast<std::size_t>(msgwidefield->width - 1)
                           : WIDE_ROOM;
    std::size_t front = nl, back = nl;
    // Two characters of the name at least, or the name is not worth cutting.
    if (screenactive && fixed + chars > room && room >= fixed + ELLIPSIS_LEN + 2) {
        std::size_t keep = room - fixed - ELLIPSIS_LEN;
        // The end of a name (its extension) tells most: it gets the odd one.
        front = name_char_offset(name, nl, keep / 2);
        back = name_char_offset(name, nl, chars - (keep - keep / 2));
    }
    bool cut = front < back;
    std::size_t n = hl + front + (cut ? ELLIPSIS_LEN + (nl - back) : 0) + tl + 1;
    char *text = static_cast<char *>(mymalloc(n));
    char *out = text;
    std::memcpy(out, head, hl);
    out += hl;
    std::memcpy(out, name, front);
    out += front;
    if (cut) {
        std::memcpy(out, "...", ELLIPSIS_LEN);
        out += ELLIPSIS_LEN;
        std::memcpy(out, name + back, nl - back);
        out += nl - back;
    }
    std::memcpy(out, tail, tl + 1);
    return text;
}
