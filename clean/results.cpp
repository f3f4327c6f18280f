/*
 * Reports the shared counters, as plain lines for a batch run or as a panel on the full screen,
 * then writes them to the log.
 */
#include "clean/results.h"

#include <cinttypes>
#include <cstdio>

#include "clean/logfile.h"
#include "clean/panels.h"
#include "clean/totals.h"
#include "host/console.h"
#include "host/progress.h"

void show_results(const SearchRun *run) {
    const SearchTotals &t = search_totals;
    if (run->batch && !con_quiet()) {
        progress_erase();
        std::printf("Total files checked : %" PRId64 "\n", t.files_checked);
        std::printf("Games found         : %" PRId64 "\n", t.games_found);
        std::printf("Total games size    : %" PRId64 " Bytes\n", t.games_size);
        std::printf("Total games files   : %" PRId64 "\n", t.games_files);
        std::printf("Games deleted       : %" PRId64 "\n", t.games_deleted);
        std::printf("Files deleted       : %" PRId64 "\n", t.files_deleted);
        std::printf("Total bytes deleted : %" PRId64 "\n", t.bytes_deleted);
    } else if (!run->batch) {
        show_results_panel();
    }
    // Reached on every path: a quiet batch run takes neither branch above, yet is still logged.
    log_results(run);

    if (!run->batch) {
        // The key that ends the display is the menu's first key, whole.
        int first = con_readkey();
        // A first value of 0 means a second follows; otherwise -1 marks that there is none.
        int second = first == 0 ? con_readkey() : -1;
        con_pushkey(first, second);
    }
}
