// The counters of a search run.
#pragma once
#include <cstdint>

// Sizes of several gigabytes are common on this host, so all are 64-bit.
// The last is not shown in the log's final block, whose lines are fixed: it
// decides a batch run's exit code.
struct SearchTotals {
    std::int64_t exe_com_checked;
    std::int64_t files_checked;
    std::int64_t games_found;
    std::int64_t games_files;
    std::int64_t games_size;
    std::int64_t games_deleted;
    std::int64_t files_deleted;
    std::int64_t bytes_deleted;
    std::int64_t files_failed = 0; // files that were to go and could not
};
// Reset by the walk at each search; counted by the walk and by found games.
extern SearchTotals search_totals;

// Adds to one of the counters. Every counter stops at the top of its range
// rather than wrap negative.
inline void add_count(std::int64_t *counter, std::uint64_t amount) {
    std::uint64_t now = static_cast<std::uint64_t>(*counter);
    std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX) - now;
    *counter = amount >= room ? INT64_MAX : static_cast<std::int64_t>(now + amount);
}

// The exit code of a batch search that ran to its end: 2 when a file that
// was to go could not, else 0.
int search_exit_code();
