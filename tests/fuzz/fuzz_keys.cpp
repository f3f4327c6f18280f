// Any key bytes, typed into the full screen's key handlers: the menu, the
// line editor, a field, the message box, a question, the search-path dialog
// and the results display. Each must return a sound answer or, when the keys
// run out, end the program with "Keyboard input ended"; never overrun a
// buffer, loop without reading, or leave the screen other than it found it
// (the message box).
#include <cstdint>
#include <cstring>
#include <string>

#include "clean/logfile.h"
#include "clean/results.h"
#include "driver/settings.h"
#include "host/charset.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "screen/menu.h"
#include "screen/msgbox.h"
#include "screen/objects.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
const std::uint8_t *keys = nullptr;
std::size_t keycount = 0, keyat = 0;

int script_readbyte() {
    return keyat < keycount ? keys[keyat++] : -1;
}
int script_waiting() {
    return keyat < keycount;
}
const ConsoleBackend script_backend = {script_readbyte, script_waiting, nullptr,
                                       nullptr,         nullptr,        nullptr};

struct Snapshot {
    ConCell cells[CON_ROWS][CON_COLS];
};
void snapshot(Snapshot *s) {
    for (int y = 1; y <= CON_ROWS; y++)
        for (int x = 1; x <= CON_COLS; x++) s->cells[y - 1][x - 1] = con_cell(x, y);
}
bool same_screen(const Snapshot &a, const Snapshot &b) {
    for (int y = 0; y < CON_ROWS; y++)
        for (int x = 0; x < CON_COLS; x++)
            if (a.cells[y][x].ch != b.cells[y][x].ch || a.cells[y][x].attr != b.cells[y][x].attr)
                return false;
    return true;
}

// A text from the input: up to `most` bytes, to the first NUL. Held in a
// static buffer so an exit in the middle leaves nothing to free.
const char *take_text(const std::uint8_t *&p, const std::uint8_t *end, std::size_t most) {
    static char text[300];
    std::size_t n = 0;
    while (p < end && n < most && n < sizeof text - 1 && *p) text[n++] = static_cast<char>(*p++);
    if (p < end) p++; // the NUL or the byte that ended it
    text[n] = '\0';
    return text;
}

bool is_menu_letter(int c) {
    return c == 'S' || c == 'C' || c == 'L' || c == 'F' || c == 'P' || c == 'X';
}

Snapshot before, after;
TextField fuzzfield;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_capture_stdout();
    settings = RunSettings{RunMode::None, 0, 0, nullptr, nullptr, 1};
    msg_set_box(messagebox);
    msg_set_answers(0, 0);
    con_install(&script_backend, nullptr);
    buildscreen();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t *p = data + 2, *end = data + size;
    int op = data[0] % 8;
    int param = data[1];
    // Texts come first, then the keys.
    const char *text = op == 0 || op == 6 ? "" : take_text(p, end, 260);
    keys = p;
    keycount = static_cast<std::size_t>(end - p);
    keyat = 0;

    con_reset_input();
    int result = 0;
    const char *typed = nullptr;
    int code = fuzz_run([&] {
        settings.search_path = mystrdup("/");
        settings.mode = RunMode::None;
        enterscreen();
        switch (op) {
        case 0: {
            MenuItem *starts[] = {nullptr,     searchitem, cleanitem, logitem,
                                  logfileitem, pathitem,   exititem};
            result = runmenu(starts[param % 7]);
            break;
        }
        case 1:
            con_window(10, 12, 70, 12);
            typed = editline(static_cast<std::uint8_t>(param), text, 0x1F);
            con_window(1, 1, CON_COLS, CON_ROWS);
            break;
        case 2: {
            int width = param % 90;
            fuzzfield = TextField{'l', static_cast<std::int16_t>(1 + param % 40), 20,
                                  -1,  static_cast<std::int16_t>(width),          0x1F};
            typed = editfield(&fuzzfield, text);
            break;
        }
        case 3:
            snapshot(&before);
            messagebox(text);
            snapshot(&after);
            if (!same_screen(before, after)) fuzz_fail("the message box left a trace");
            break;
        case 4:
            result = ask_yes_no(param & 1 ? text : nullptr);
            if (result != 'y' && result != 'n') fuzz_fail("a question answered neither y nor n");
            break;
        case 5:
            show_message(text);
            break;
        case 6: {
            SearchRun run = {settings.mode, settings.batch, settings.search_path, 1};
            show_results(&run);
        }
            result = runmenu(nullptr);
            break;
        default:
            select_search_path();
            if (!settings.search_path) fuzz_fail("the search path was lost");
            break;
        }
        // Checked here: what the body obtained is taken back when it ends.
        if ((op == 0 || op == 6) && !is_menu_letter(result))
            fuzz_fail("the menu gave no menu letter", std::to_string(result));
        if (typed) {
            std::size_t limit =
                op == 1 ? static_cast<std::size_t>(param)
                        : static_cast<std::size_t>(fuzzfield.width > 0 ? fuzzfield.width - 1 : 0);
            // Only the offered default, taken unchanged, may be longer. The
            // field holds characters (one cell each), of at most four bytes.
            std::size_t bytes = std::strlen(typed);
            std::size_t chars = name_cell_count(typed, bytes);
            if ((chars > limit || bytes > 4 * limit) && std::strcmp(typed, text) != 0)
                fuzz_fail("an edited text is longer than its field",
                          std::to_string(chars) + " characters, " + std::to_string(bytes) +
                              " bytes > " + std::to_string(limit));
        }
    });
    fuzz_take_stdout();
    screenactive = 0;
    if (code != -1) {
        if (code != 1) fuzz_fail("the key handlers ended with an exit code other than 1");
        if (fuzz_last_fatal() != "Keyboard input ended")
            fuzz_fail("the key handlers ended with another message", fuzz_last_fatal());
        if (keyat < keycount) fuzz_fail("the program ended before the keys ran out");
    }
    return 0;
}
