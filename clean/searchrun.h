// What one search is asked to do. The driver fills it from the command line
// or the menu and hands it to the walk, which hands it to every step that
// needs it: nothing below the driver keeps its own copy.
#pragma once
#include <cstdint>
#include <sys/types.h>

enum class RunMode : std::int16_t {
    None = 0,
    Search = 1,
    SearchAndClean = 2,
    SearchAndLog = 3,
    Help = 4,
};

// A directory by identity, as --skip names it: resolved once at start, so a
// later rename or a second path to it changes nothing.
struct DirId {
    dev_t dev;
    ino_t ino;
};

struct SearchRun {
    RunMode mode;
    int batch;               // plain lines on standard output, no full screen
    const char *search_path; // where the walk starts
    // Threads that read ahead of the walk: 1 is the walk alone, with no
    // thread; 0 the number of CPUs, at most 16.
    unsigned jobs = 0;
    int verbose = 0;             // each directory passed over named on standard error
    int one_file_system = 0;     // never enter a directory on another device than the search path
    const DirId *skip = nullptr; // directories never entered (nor what is below them)
    std::uint32_t skip_count = 0;
};
