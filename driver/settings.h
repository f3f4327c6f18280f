// Run settings, the command line, the main loop and the exit handler.
#pragma once
#include <cstdint>
#include <cstdio>

#include "clean/searchrun.h"

struct RunSettings {
    RunMode mode;
    int batch;
    int yes_to_all;
    char *search_path; // tracked block
    char *program_dir; // tracked block ending in '/', or null
    // The long options; each is set once by the parse.
    int verbose = 0;         // --verbose
    int one_file_system = 0; // --one-file-system
    // --skip DIR..., resolved, then the mounts that show their contents
    // again; tracked block or null.
    DirId *skip = nullptr;
    std::uint32_t skip_count = 0;
    const char **skip_names = nullptr;     // the --skip arguments as given; tracked block or null
    std::uint32_t skip_name_count = 0;     // the first skip_name_count of `skip` are theirs
    const char *json_path = nullptr;       // --json FILE, from argv, or null
    const char *quarantine_path = nullptr; // --quarantine DIR, from argv, or null
    const char *apply_path = nullptr;      // --apply REPORT, from argv, or null
    // What is done with a quarantine instead of a search (from argv, or null):
    const char *restore_path = nullptr; // --restore DIR/RUN, or DIR with --run
    const char *run_id = nullptr;       // --run ID
    const char *list_path = nullptr;    // --list-quarantine DIR
    const char *purge_path = nullptr;   // --purge-quarantine DIR
    long older_than = -1;               // --older-than DAYS, -1 when not given
    const char *database_dir = nullptr; // --database DIR, from argv, or null
    int quiet = 0;                      // --quiet
    std::uint32_t jobs = 0;             // --jobs N, 0 when not given
};

extern RunSettings settings;

// Fills `settings` from the arguments, in their order; a bad one is fatal.
// --help and --version print their text and end the program here, before
// any default log is opened or the database is read.
void parse_command_line(int argc, char **argv);
[[noreturn]] void print_usage();
// The usage text, then the long options (--help).
[[noreturn]] void print_long_help();
// The program and its version, then the database found and its game count,
// or that none was found (--version). Needs no database.
[[noreturn]] void print_version();
[[noreturn]] void main_loop();
void select_search_path();
void cleanup_at_exit();
// Opens the JSON report and starts the progress line, as the settings ask.
void start_report_and_progress();

// The program's start-up sequence; main() calls it after installing the
// terminal backend. Never returns.
[[noreturn]] void purgix_main(int argc, char **argv);
