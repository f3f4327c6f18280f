#include "host/progress.h"

#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/charset.h"

namespace {
const std::uint64_t REDRAW_MS = 100; // ten times a second at most
const std::size_t TAIL_BYTES = 1024; // of the directory, enough for any width
const int FALLBACK_COLUMNS = 80;

bool enabled = false;
const std::int64_t *files = nullptr;
const std::int64_t *games = nullptr;
std::uint64_t directories = 0;
char directory[TAIL_BYTES + 1] = "";
bool cut = false; // the directory's start was dropped
std::uint64_t last_draw = 0;
std::size_t shown = 0; // columns of the line on the terminal, 0 when none

void put(const char *text, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0) return; // nothing to tell a failure to
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void blank(std::size_t count) {
    static const char spaces[] = "                                                                ";
    while (count > 0) {
        std::size_t n = count < sizeof spaces - 1 ? count : sizeof spaces - 1;
        put(spaces, n);
        count -= n;
    }
}

int terminal_columns() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return FALLBACK_COLUMNS;
}

// The terminal columns of one character of valid, printable UTF-8: 2 for
// the wide (CJK, most emoji), 0 for a combining mark. Measured in a UTF-8
// locale of its own, whatever the program's is; without one every
// character past ASCII counts 2, so the line is never wider than counted.
std::size_t char_columns(std::uint32_t c) {
    if (c < 0x80) return 1;
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) return 2;
    locale_t before = uselocale(utf8);
    int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(before);
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

// The columns of the text (valid UTF-8 with no control characters, as
// safe_utf8_text leaves it).
std::size_t text_columns(const char *text, std::size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t columns = 0;
    for (std::size_t i = 0, used; i < len; i += used) {
        long c = utf8_decode(p + i, len - i, &used);
        columns += c < 0 ? 1 : char_columns(static_cast<std::uint32_t>(c));
    }
    return columns;
}

// The byte offset of the shortest end of `text` that takes at most `room`
// columns.
std::size_t tail_within(const char *text, std::size_t len, std::size_t room) {
    std::size_t from = len;
    std::size_t used_columns = 0;
    while (from > 0) {
        std::size_t start = from - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
        std::size_t n = text_columns(text + start, from - start);
        if (used_columns + n > room) break;
        used_columns += n;
        from = start;
    }
    return from;
}
} // namespace

int progress_enable(const std::int64_t *files_checked, const std::int64_t *games_found) {
    files = files_checked;
    games = games_found;
    directories = 0;
    directory[0] = '\0';
    cut = false;
    last_draw = 0;
    enabled = isatty(STDERR_FILENO) != 0;
    return enabled ? 1 : 0;
}

void progress_disable() {
    progress_erase();
    enabled = false;
}

int progress_enabled() {
    return enabled ? 1 : 0;
}

void progress_directory(const char *path) {
    if (!enabled) return;
    directories++;
    // Only the end of a long path can show: its start is dropped at once,
    // at a character's first byte.
    std::size_t len = std::strlen(path);
    cut = len > TAIL_BYTES;
    const char *from = cut ? path + len - TAIL_BYTES : path;
    while (cut && (static_cast<unsigned char>(*from) & 0xC0) == 0x80) from++;
    std::size_t n = std::strlen(from);
    std::memcpy(directory, from, n + 1);
}

std::size_t progress_text(int columns, char *out, std::size_t room) {
    if (room == 0) return 0;
    // The last column stays free, so the terminal never wraps the line.
    std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    char counts[160];
    int c =
        std::snprintf(counts, sizeof counts,
                      "%" PRIu64 " directories, %" PRId64 " files checked, %" PRId64 " games found",
                      directories, files ? *files : 0, games ? *games : 0);
    std::size_t head = c < 0 ? 0 : static_cast<std::size_t>(c);
    if (head >= sizeof counts) head = sizeof counts - 1;
    if (head > width) head = width;
    if (head >= room) head = room - 1;
    std::memcpy(out, counts, head);
    std::size_t used = head;
    out[used] = '\0';

    // The directory as it may be shown: no control characters, no invalid
    // bytes; its end is kept when it must be shortened.
    const std::size_t GAP = 2;
    if (!directory[0] || width < head + GAP + 8) return used;
    char safe[TAIL_BYTES + 1];
    std::size_t n = safe_utf8_text(directory, std::strlen(directory), safe, sizeof safe, nullptr);
    // Room is counted in terminal columns: a wide character takes two, so
    // a name in CJK characters never wraps the line.
    std::size_t fit = width - head - GAP;
    bool dots = cut || text_columns(safe, n) > fit;
    const char *shown_from = dots ? safe + tail_within(safe, n, fit - 3) : safe;
    std::size_t tail = std::strlen(shown_from);
    if (used + GAP + (dots ? 3 : 0) + tail + 1 > room) return used;
    std::memcpy(out + used, "  ", GAP);
    used += GAP;
    if (dots) {
        std::memcpy(out + used, "...", 3);
        used += 3;
    }
    std::memcpy(out + used, shown_from, tail);
    used += tail;
    out[used] = '\0';
    return used;
}

void progress_tick(std::uint64_t now_ms) {
    if (!enabled || now_ms - last_draw < REDRAW_MS) return;
    last_draw = now_ms;
    char line[2048];
    std::size_t n = progress_text(terminal_columns(), line, sizeof line);
    std::size_t chars = text_columns(line, n);
    // Drawn over the line before; what is left of a longer one is blanked
    // and the cursor brought back behind the text.
    put("\r", 1);
    put(line, n);
    if (chars < shown) {
        blank(shown - chars);
        put("\r", 1);
        put(line, n);
    }
    shown = chars;
}

void progress_erase() {
    if (shown == 0) return;
    put("\r", 1);
    blank(shown);
    put("\r", 1);
    shown = 0;
}
