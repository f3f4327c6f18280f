/*
 * Draws three panels that share one box: each function puts its labels into infobox, then fills
 * valuefields by index, so an index has meaning only together with that panel's labels. Formatted
 * numbers pass through show_value, while names and paths go straight to the text calls. The search
 * and results panels read the global search_totals; the game panel works from its arguments.
 */
#include "clean/panels.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "clean/totals.h"
#include "screen/layout.h"
#include "screen/objects.h"

namespace {
__attribute__((format(printf, 2, 3))) void show_value(const TextField *field, const char *format,
                                                      ...) {
    // The longest text now is a 20-character number plus " Bytes", 27 bytes with the terminator;
    // anything over 63 characters would be cut.
    char text[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    showtext(field, text);
}
} // namespace

void show_search_panel(const SearchRun *run) {
    showlines(searchlabels, infobox);
    show_value(valuefields[0], "%" PRId64, search_totals.games_found);
    show_value(valuefields[1], "%" PRId64, search_totals.games_deleted);
    show_value(valuefields[2], "%" PRId64, search_totals.files_deleted);
    show_value(valuefields[3], "%" PRId64 " Bytes", search_totals.bytes_deleted);
    // A null search_path is shown as an empty field.
    showpath(valuefields[4], run->search_path ? run->search_path : "");
}

void show_game_panel(const FileEntry *exe_entry, const VerifyRecord *record,
                     std::uint64_t total_size) {
    showlines(gamelabels, infobox);
    showtext(valuefields[0], exe_entry->diskname);
    showdbtext(valuefields[1], record->description);
    // The smaller of the two, so the executable never shows larger than the whole game: 500
    // against a total of 300 shows 300.
    std::uint64_t exe_size = record->File_length < total_size ? record->File_length : total_size;
    show_value(valuefields[2], "%" PRIu64 " Bytes", exe_size);
    show_value(valuefields[3], "%d", static_cast<int>(record->files.file_count));
    show_value(valuefields[4], "%" PRIu64 " Bytes", total_size);
}

void show_results_panel() {
    const SearchTotals &t = search_totals;
    showtext(statusfield, "Displaying search results");
    showlines(resultlabels, infobox);
    // games_found sits in field 1 here, but in field 0 of the search panel.
    show_value(valuefields[0], "%" PRId64, t.files_checked);
    show_value(valuefields[1], "%" PRId64, t.games_found);
    show_value(valuefields[2], "%" PRId64 " Bytes", t.games_size);
    show_value(valuefields[3], "%" PRId64, t.files_deleted);
    show_value(valuefields[4], "%" PRId64 " Bytes", t.bytes_deleted);
}
