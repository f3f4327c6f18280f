/*
 * Holds the shared counters; even one failed file gives exit code 2.
 */
#include "clean/totals.h"

SearchTotals search_totals;

int search_exit_code() {
    return search_totals.files_failed > 0 ? 2 : 0;
}
