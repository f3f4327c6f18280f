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
    unsigned jobs;     // --jobs: threads reading ahead of the walk, 0 for the default
};

extern RunSettings settings;

void parse_command_line(int argc, char **argv);
[[noreturn]] void print_usage();
[[noreturn]] void main_loop();
void select_search_path();
void cleanup_at_exit();

// The program's start-up sequence; main() calls it after installing the
// terminal backend. Never returns.
[[noreturn]] void purgix_main(int argc, char **argv);
