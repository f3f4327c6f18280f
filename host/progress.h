// The progress line of a long batch run: one line on standard error, when
// that is a terminal, redrawn on the console's clock (see con_idle) at most
// ten times a second and erased before any other line is written.
#pragma once
#include <cstdint>

// Starts showing progress on standard error, counting from the two counters
// given (files checked, games found), which must outlive the run. Nothing is
// shown unless standard error is a terminal; 1 when it is.
int progress_enable(const std::int64_t *files_checked, const std::int64_t *games_found);
// Stops it (the line is erased first).
void progress_disable();
// 1 while the line may be drawn.
int progress_enabled();
// The directory being searched now (copied: the caller's text may change).
void progress_directory(const char *path);
// The console's clock, in milliseconds: draws the line when it is due.
void progress_tick(std::uint64_t now_ms);
// Erases the line if it is shown; cheap when it is not.
void progress_erase();

// For tests: the line as it would be drawn for `columns` columns.
// Returns its length in bytes (at most `room` - 1, NUL-terminated).
std::size_t progress_text(int columns, char *out, std::size_t room);
