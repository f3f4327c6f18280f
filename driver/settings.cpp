#include "driver/settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "database/dbfiles.h"
#include "driver/keyboard.h"
#include "driver/messages.h"
#include "driver/mymalloc.h"
#include "driver/platform.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "screen/menu.h"
#include "screen/objects.h"
#include "search/dirlist.h"
#include "search/walk.h"

RunSettings settings;
const char *const version_text = "Version 1.1";

// " Unknown switch  %s\n" and its kind, composed to fit whatever the argument.
[[noreturn]] static void fatal_with(const char *format_head, const char *argument) {
    std::string text = std::string(format_head) + argument + "\n";
    fatal_error(text.c_str());
}

static void open_named_log(const char *name) {
    std::FILE *file = open_log(name);
    if (!file) fatal_with(" Can't open log file  ", name);
    // An earlier /F file stays as created, empty.
    if (settings.log_file) std::fclose(settings.log_file);
    if (settings.log_file_name) myfree(settings.log_file_name);
    settings.log_file = file;
    settings.log_file_name = mystrdup(name);
}

// '/' starts both switches and absolute paths here. A two-character argument
// is always a switch; an argument that names something on disk is a path;
// /F and /X take any name (also one with slashes); otherwise a second '/'
// makes it a path, so a missing /some/dir is reported as a missing path.
static bool is_switch(const char *arg) {
    if (arg[0] == '-') return true;
    if (arg[0] != '/') return false;
    if (arg[1] == '\0' || arg[2] == '\0') return true;
    struct stat st;
    if (lstat(arg, &st) == 0) return false;
    if (std::strchr("fFxX", arg[1])) return true;
    return std::strchr(arg + 1, '/') == nullptr;
}

// "--jobs N" or "--jobs=N": the text of N ("" when it is the next argument),
// or null for any other argument.
static const char *jobs_value(const char *arg) {
    if (std::strncmp(arg, "--jobs", 6) != 0) return nullptr;
    if (arg[6] == '\0') return arg + 6;
    return arg[6] == '=' ? arg + 7 : nullptr;
}

// Threads that read ahead of the walk: a whole number from 1 (none) to 256.
static void set_jobs(const char *text) {
    unsigned n = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && n <= 256) n = n * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == text || *p || n < 1 || n > 256) fatal_with(" Bad number of jobs  ", text);
    walk_set_jobs(n);
}

void parse_command_line(int argc, char **argv) {
    settings = RunSettings{RunMode::None, 0, 0, nullptr, nullptr, nullptr, nullptr};
    settings.program_dir = find_program_dir(argc > 0 ? argv[0] : nullptr);

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (const char *jobs = jobs_value(arg)) {
            if (!*jobs) {
                if (i + 1 >= argc) fatal_with(" Missing number after  ", arg);
                jobs = argv[++i];
            }
            set_jobs(jobs);
            continue;
        }
        if (is_switch(arg)) {
            switch (arg[1]) {
            case 's':
            case 'S':
                settings.mode = RunMode::Search;
                break;
            case 'c':
            case 'C':
                settings.mode = RunMode::SearchAndClean;
                break;
            case 'l':
            case 'L':
                settings.mode = RunMode::SearchAndLog;
                break;
            case '?':
            case 'h':
            case 'H':
                settings.mode = RunMode::Help;
                break;
            case 'b':
            case 'B':
                settings.batch = 1;
                break;
            case 'y':
            case 'Y':
                settings.yes_to_all = 1;
                break;
            case 'f':
            case 'F':
                open_named_log(arg + 2);
                break;
            case 'x':
            case 'X':
                load_exclude_list(arg + 2);
                break;
            default:
                fatal_with(" Unknown switch  ", arg);
            }
            continue;
        }
        if (settings.search_path) myfree(settings.search_path);
        settings.search_path = mystrdup(arg);
        if (!path_exists(arg)) fatal_with(" Can't find search path  ", arg);
    }

    if (settings.batch && settings.mode != RunMode::SearchAndClean &&
        settings.mode != RunMode::SearchAndLog)
        fatal_error("Batch mode should be used with /L or /C modes only.");

    // No drives here: the default is the root of the file tree.
    if (!settings.search_path) settings.search_path = mystrdup("/");

    if (!settings.log_file_name && settings.mode != RunMode::Help) {
        settings.log_file = open_log("purgix.log");
        settings.log_file_name = mystrdup("purgix.log");
    }
}

void print_usage() {
    std::printf("\nPURGIX - The Vorlank, %s.\n", version_text);
    std::fputs("PURGIX [search path] [/S] [/C] [/L] [/B] [/Y] [/?] [/Flogfile] [/Xexclude]\n\n"
               "search path  Path/Disk to begin the search.\n"
               "/S           Search mode.\n"
               "/C           Search and clean mode.\n"
               "/L           Search and log mode.\n"
               "/B           Batch mode: Does not display the GUI. Exit the program on \n"
               "             completion. This mode should be executed with the /C or /L only.\n"
               "/Y           Automatic \"yes\" answer to all safety prompts issued by PURGIX.\n"
               "             Should be used with cation !\n"
               "/F           Set the log file name.\n"
               "/?           Display this help.\n"
               "/X           The filename of a file which contains the names of games and files\n"
               "             to exclude from the search (so they will not be deleted.)\n"
               "\nNote: All command line options can be specified in either upper case or lower\n"
               "      case.\n",
               stdout);
    platform_exit(0);
}

void ask_terminate() {
    if (ask_yes_no("Terminate Purgix ? [y/n]") == 'y') platform_exit(1);
}

void select_search_path() {
    drawbox(activitybox);
    showtext(activitylabel, "Enter search path:");
    for (;;) {
        char *typed = editfield(activityinput, settings.search_path);
        if (!typed) return;
        if (path_exists(typed)) {
            std::size_t n = std::strlen(typed);
            settings.search_path = static_cast<char *>(myrealloc(settings.search_path, n + 1));
            std::memcpy(settings.search_path, typed, n + 1);
            myfree(typed);
            return;
        }
        show_message(" Can't find search path !");
        myfree(typed);
    }
}

void cleanup_at_exit() {
    log_game_in_hand();
    close_log(settings.log_file_name);
    leavescreen();
}

static void carry_out(int choice) {
    switch (choice) {
    case 'S':
        settings.mode = RunMode::Search;
        run_search();
        break;
    case 'C':
        if (ask_yes_no("Going to clean games !  Are you sure ? [y/n]") == 'y') {
            settings.mode = RunMode::SearchAndClean;
            run_search();
        }
        break;
    case 'L':
        settings.mode = RunMode::SearchAndLog;
        run_search();
        break;
    case 'F':
        showtext(statusfield, "Select log file");
        set_log_file();
        break;
    case 'P':
        showtext(statusfield, "Select search path");
        select_search_path();
        break;
    case 'X':
        ask_terminate();
        break;
    default:
        break;
    }
}

void main_loop() {
    int choice;
    switch (settings.mode) {
    case RunMode::Search:
        selectmenuitem(nullptr, searchitem);
        choice = 'S';
        break;
    case RunMode::SearchAndClean:
        selectmenuitem(nullptr, cleanitem);
        choice = 'C';
        break;
    case RunMode::SearchAndLog:
        selectmenuitem(nullptr, logitem);
        choice = 'L';
        break;
    default:
        choice = runmenu(searchitem);
        break;
    }
    for (;;) {
        carry_out(choice);
        clearbox(activitybox);
        choice = runmenu(nullptr);
    }
}

void purgix_main(int argc, char **argv) {
    platform_open_standard_files();
    platform_install_signals();
    keyboard_use_console();
    parse_command_line(argc, argv);
    set_data_paths();
    read_header();
    if (settings.mode == RunMode::Help) print_usage();
    load_main_index();
    buildscreen();
    // The handler is in force before the terminal is taken, so a terminal
    // that refuses still gets the log closed (and an empty one removed).
    platform_set_exit_handler(cleanup_at_exit);
    if (!settings.batch) enterscreen();
    main_loop();
}
