// Run settings, the command line, the main loop and the exit handler.
#pragma once
#include <cstdint>
#include <cstdio>

enum class RunMode : std::int16_t {
    None = 0,
    Search = 1,
    SearchAndClean = 2,
    SearchAndLog = 3,
    Help = 4,
};

struct RunSettings {
    RunMode mode;
    int batch;
    int yes_to_all;
    char *search_path;   // tracked block
    char *log_file_name; // tracked block, or null
    std::FILE *log_file; // open log, or null
    char *program_dir;   // tracked block ending in '/', or null
};

extern RunSettings settings;
extern const char *const version_text;

void parse_command_line(int argc, char **argv);
[[noreturn]] void print_usage();
[[noreturn]] void main_loop();
void select_search_path();
void ask_terminate();
void cleanup_at_exit();

// The program's start-up sequence; main() calls it after installing the
// terminal backend. Never returns.
[[noreturn]] void purgix_main(int argc, char **argv);
