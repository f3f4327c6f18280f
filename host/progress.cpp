#include "host/progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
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
    std::size_t chars = 0;
    std::size_t n = safe_utf8_text(directory, std::strlen(directory), safe, sizeof safe, &chars);
    std::size_t fit = width - head - GAP;
    const char *shown_from = safe;
    bool dots = cut;
    if (chars > fit) {
        dots = true;
        std::size_t skip = chars - (fit - 3);
        shown_from = safe + name_char_offset(safe, n, skip);
    } else if (dots && chars + 3 > fit) {
        std::size_t skip = chars + 3 - fit;
        shown_from = safe + name_char_offset(safe, n, skip);
    }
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
    std::size_t chars = name_cell_count(line, n);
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
