#include "driver/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logdialog.h"
#include "clean/logfile.h"
#include "clean/outfile.h"
#include "clean/quarantine.h"
#include "clean/report.h"
#include "clean/restore.h"
#include "database/dbfiles.h"
#include "database/records.h"
#include "database/scramble.h"
#include "driver/apply.h"
#include "driver/mounts.h"
#include "host/charset.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/progress.h"
#include "host/version.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "screen/menu.h"
#include "screen/msgbox.h"
#include "screen/objects.h"
#include "search/dirlist.h"
#include "walk/walk.h"

RunSettings settings;

// " Unknown switch  %s\n" and its kind, composed to fit whatever the argument.
[[noreturn]] static void fatal_with(const char *format_head, const char *argument) {
    std::string text = std::string(format_head) + argument + "\n";
    fatal_error(text.c_str());
}

// The second line of a refusal to write over a file the program reads.
static std::string input_file_hint(const char *what, const char *name) {
    return std::string("the ") + what + " named " + quoted_name(name) +
           " is a file this run reads (the exclude list or the game database); name another";
}

// The second line of a refusal of a file that may have been put under the
// name for this run to write (see open_output_file), "" for another refusal.
static std::string planted_hint(int error, const char *what, const char *name) {
    if (error == EMLINK)
        return std::string("the ") + what + " named " + quoted_name(name) +
               " has other names (hard links) and lies in a directory others may write; name "
               "another";
    if (error == EPERM)
        return std::string("the ") + what + " named " + quoted_name(name) +
               " belongs to another user, in a directory others may write; name another";
    return "";
}

[[noreturn]] static void refuse_log_name(const char *name) {
    std::string text = std::string(" Can't open log file  ") + name + "\n";
    fatal_error_hint(text.c_str(), input_file_hint("log file", name).c_str());
}

// Another run holds the log: it is that run's until it ends.
[[noreturn]] static void refuse_log_in_use(const char *name) {
    std::string text = std::string(" Can't open log file  ") + name + "\n";
    std::string hint = "another run of purgix is writing the log file named " + quoted_name(name) +
                       "; name another with /F";
    fatal_error_hint(text.c_str(), hint.c_str());
}

static void open_named_log(const char *name) {
    std::FILE *file = open_log(name);
    if (!file && errno == ETXTBSY) refuse_log_name(name);
    if (!file && errno == EWOULDBLOCK) refuse_log_in_use(name);
    if (!file) {
        std::string text = std::string(" Can't open log file  ") + name + "\n";
        std::string hint = planted_hint(errno, "log file", name);
        if (!hint.empty()) fatal_error_hint(text.c_str(), hint.c_str());
        // A name that the line shows as nothing, or with '?' in place of
        // what it holds, is written once more as it really is.
        if (!*name || has_unprintable(name))
            fatal_error_hint(text.c_str(), ("the log file named " + quoted_name(name)).c_str());
        fatal_error(text.c_str());
    }
    // An earlier /F file stays as created, empty.
    use_log(file, name);
}

// '/' starts both switches and absolute paths here, and a mistyped switch
// must never become a search of the root. So only two characters (/C), or
// /F and /X with their names, are switches; every other '/' argument is a
// path and is tested as one. A /F or /X argument that names an existing
// directory is that directory. Arguments with '-' are always switches.
static bool is_switch(const char *arg) {
    if (arg[0] == '-') return true;
    if (arg[0] != '/' || arg[1] == '\0') return false;
    if (arg[2] == '\0') return true;
    if (!std::strchr("fFxX", arg[1])) return false;
    struct stat st;
    return !(stat(arg, &st) == 0 && S_ISDIR(st.st_mode));
}

// ---- Long options ----

static void add_skip(const char *dir) {
    // Resolved now, by identity: the walk compares each directory it would
    // enter with these, whatever path leads to it.
    struct stat st;
    if (dir[0] == '\0' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        fatal_with(" Can't find skip directory  ", dir);
    settings.skip = static_cast<DirId *>(
        settings.skip ? myrealloc(settings.skip, (settings.skip_count + 1) * sizeof(DirId))
                      : mymalloc(sizeof(DirId)));
    settings.skip_names = static_cast<const char **>(
        settings.skip_names
            ? myrealloc(settings.skip_names, (settings.skip_count + 1) * sizeof(const char *))
            : mymalloc(sizeof(const char *)));
    settings.skip_names[settings.skip_count] = dir;
    settings.skip[settings.skip_count++] = DirId{st.st_dev, st.st_ino};
    settings.skip_name_count = settings.skip_count;
}

// A skipped directory's contents are skipped wherever the walk meets them:
// also through a bind mount of a directory below it, which has an identity
// of its own. Such mounts are found once, before the search. Without the
// mount table (no /proc, as in a bare chroot) such a mount looks like any
// other directory, and a clean would delete what --skip keeps: the run ends.
static void skip_mounts_inside() {
    std::vector<DirId> more;
    if (!skipped_mounts(settings.skip, settings.skip_names, settings.skip_name_count, &more)) {
        std::string hint = std::string("--skip needs it to find the bind mounts of a skipped "
                                       "directory: ") +
                           std::strerror(errno);
        fatal_error_hint(" Can't read the mount table  /proc/self/mountinfo\n", hint.c_str());
    }
    if (more.empty()) return;
    std::size_t size = (settings.skip_count + more.size()) * sizeof(DirId);
    settings.skip = static_cast<DirId *>(myrealloc(settings.skip, size));
    for (const DirId &id : more) settings.skip[settings.skip_count++] = id;
}

// A directory named by an option. An empty value is refused as a missing
// one: for a quarantine command it would be the current directory, and a
// script whose variable was never set would list or purge there and end
// with 0.
static const char *directory_value(const char *value, const char *option) {
    if (!*value) fatal_with(" Option needs a value  ", option);
    return value;
}

static void set_database(const char *dir) {
    // As PURGIX, an empty value would name no directory at all.
    settings.database_dir = directory_value(dir, "--database");
    set_database_dir(dir);
}

static void set_jobs(const char *text) {
    const std::uint32_t MOST_JOBS = 1024;
    std::uint32_t n = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && n <= MOST_JOBS; p++)
        n = n * 10 + static_cast<std::uint32_t>(*p - '0');
    if (p == text || *p != '\0' || n == 0 || n > MOST_JOBS)
        fatal_with(" Bad number of jobs  ", text);
    settings.jobs = n;
}

static void set_older_than(const char *text) {
    long days = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && days < 1000000; p++) days = days * 10 + (*p - '0');
    if (p == text || *p != '\0' || days >= 1000000) fatal_with(" Bad number of days  ", text);
    settings.older_than = days;
}

// One line each: an option's name without its "--", whether it takes a
// value (as --name=VALUE or as the next argument), what it does with it, and
// its line in --help (none: not listed yet); for a value that is a number,
// what it counts, since no file name can stand for it.
struct LongOption {
    const char *name;
    bool takes_value;
    void (*handler)(const char *value);
    const char *help;
    const char *number = nullptr;
};

static const LongOption long_options[] = {
    {"help", false, [](const char *) { print_long_help(); },
     "--help               Display this help and these long options."},
    {"version", false, [](const char *) { print_version(); },
     "--version            Display the version and the game database found."},
    {"verbose", false, [](const char *) { settings.verbose = 1; },
     "--verbose            Name each directory that cannot be read on standard error."},
    {"one-file-system", false, [](const char *) { settings.one_file_system = 1; },
     "--one-file-system    Never enter a directory on another file system than the\n"
     "                     search path."},
    {"skip", true, add_skip,
     "--skip DIR           Never enter the directory DIR (may be given again)."},
    {"database", true, set_database,
     "--database DIR       Read the game database in DIR (before PURGIX and the\n"
     "                     program's own directory)."},
    {"json", true, [](const char *value) { settings.json_path = value; },
     "--json FILE          Write a JSON Lines report of every game and file to FILE\n"
     "                     (- for standard output, with /B only; the console then\n"
     "                     uses standard error)."},
    {"apply", true, [](const char *value) { settings.apply_path = value; },
     "--apply REPORT       With /B: clean exactly the games that REPORT (the --json\n"
     "                     report of an earlier /L run, reviewed or filtered) lists,\n"
     "                     each file only while it is still as the report saw it."},
    {"quarantine", true, [](const char *value) { settings.quarantine_path = value; },
     "--quarantine DIR     Move the files a clean would delete into a new folder in\n"
     "                     DIR, with a manifest, instead of deleting them."},
    {"restore", true,
     [](const char *value) { settings.restore_path = directory_value(value, "--restore"); },
     "--restore DIR/RUN    Put every file of a quarantine run back where it was, then\n"
     "                     end (or --restore DIR --run RUN)."},
    {"run", true, [](const char *value) { settings.run_id = value; }, nullptr},
    {"list-quarantine", true,
     [](const char *value) { settings.list_path = directory_value(value, "--list-quarantine"); },
     "--list-quarantine DIR  List the runs of a quarantine, their games and sizes."},
    {"purge-quarantine", true,
     [](const char *value) { settings.purge_path = directory_value(value, "--purge-quarantine"); },
     "--purge-quarantine DIR --older-than DAYS\n"
     "                     Remove the quarantine's runs older than DAYS days."},
    {"older-than", true, set_older_than, nullptr, "a number of days"},
    {"quiet", false, [](const char *) { settings.quiet = 1; },
     "--quiet              In batch mode, nothing on standard output but questions\n"
     "                     (the results still go to the log and the JSON report),\n"
     "                     and no progress line."},
    {"jobs", true, set_jobs,
     "--jobs N             Threads that read ahead of the search, 1 to 1024 (1: none;\n"
     "                     default: one per processor, at most 16).",
     "a number of threads from 1 to 1024"},
};

// A value that looks like a switch (begins with '-', other than a lone "-",
// or is a two-character '/' switch) is a value the user left out: taken as
// a file name, `--json -L` would run the search without its /L and write a
// file named "-L".
static bool looks_like_switch(const char *value) {
    if (value[0] == '-') return value[1] != '\0';
    return value[0] == '/' && value[1] != '\0' && value[2] == '\0';
}

// Handles the long option argv[*i] (which begins with "--"), taking its
// value from the next argument when it has none of its own.
static void parse_long_option(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    const char *name = arg + 2;
    const char *equals = std::strchr(name, '=');
    std::size_t len = equals ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    for (const LongOption &option : long_options) {
        if (std::strlen(option.name) != len || std::strncmp(option.name, name, len) != 0) continue;
        const char *value = nullptr;
        if (option.takes_value) {
            if (equals) {
                value = equals + 1;
            } else if (*i + 1 < argc) {
                value = argv[++*i];
            } else {
                fatal_with(" Option needs a value  ", arg);
            }
        } else if (equals) {
            fatal_with(" Option takes no value  ", arg);
        }
        if (value && looks_like_switch(value)) {
            std::string text = std::string(" Option value looks like a switch  --") + option.name +
                               " " + value + "\n";
            // The same file under a name that is no switch: ./-L, or //L.
            // A number has no other spelling: say what it counts.
            std::string hint = std::string("--") + option.name + " needs its value next";
            if (option.number)
                hint += std::string(", ") + option.number;
            else
                hint += std::string("; to name that file, write ") +
                        (value[0] == '/' ? "/" : "./") + value;
            fatal_error_hint(text.c_str(), hint.c_str());
        }
        option.handler(value);
        return;
    }
    fatal_with(" Unknown switch  ", arg);
}

// Opens the JSON report and starts the progress line, once the command line
// is read: both need the search path and the mode.
void start_report_and_progress() {
    if (settings.mode == RunMode::Help) return;
    // The full screen takes the terminal that standard output reaches, so a
    // report there would be drawn over, and would draw over the questions.
    if (settings.json_path && std::strcmp(settings.json_path, "-") == 0 && !settings.batch)
        fatal_error_hint(" JSON report on standard output needs /B",
                         "the full screen uses standard output; name a file with --json FILE");
    if (const char *name = settings.json_path) {
        struct stat st;
        // The log and the report in one file would spoil both. Standard
        // output may be the log's file too (--json - /Fout.txt >out.txt,
        // or >purgix.log).
        bool to_stdout = std::strcmp(name, "-") == 0;
        bool is_log = to_stdout ? host.fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
                                      is_open_log(st.st_dev, st.st_ino)
                                : host.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      is_open_log(st.st_dev, st.st_ino);
        if (is_log && to_stdout)
            fatal_error_hint(
                " Can't open JSON report  -\n",
                "standard output is the log file; name another with /F or --json FILE");
        if (is_log || !*name) fatal_with(" Can't open JSON report  ", name);
        if (!to_stdout && host.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_apply_report_file(st.st_dev, st.st_ino)) {
            std::string text = std::string(" Can't open JSON report  ") + name + "\n";
            fatal_error_hint(text.c_str(), "it is the report being applied; name another");
        }
        if (!report_open(name, settings.search_path)) {
            if (errno == ETXTBSY) {
                std::string text = std::string(" Can't open JSON report  ") + name + "\n";
                fatal_error_hint(text.c_str(), input_file_hint("JSON report", name).c_str());
            }
            if (errno == EWOULDBLOCK) {
                std::string text = std::string(" Can't open JSON report  ") + name + "\n";
                std::string hint = "another run of purgix is writing the file named " +
                                   quoted_name(name) + "; name another with --json";
                fatal_error_hint(text.c_str(), hint.c_str());
            }
            std::string hint = planted_hint(errno, "JSON report", name);
            if (!hint.empty())
                fatal_error_hint((std::string(" Can't open JSON report  ") + name + "\n").c_str(),
                                 hint.c_str());
            fatal_with(" Can't open JSON report  ", name);
        }
        const char *mode = settings.apply_path                        ? "apply"
                           : settings.mode == RunMode::SearchAndClean ? "clean"
                           : settings.mode == RunMode::SearchAndLog   ? "log"
                                                                      : "search";
        report_header(mode, settings.search_path);
        report_where(settings.one_file_system, settings.skip_names, settings.skip_name_count);
    }
    if (settings.batch && !settings.quiet)
        progress_enable(&search_totals.files_checked, &search_totals.games_found);
    // Quiet applies to the batch console only: the full screen is all there
    // is to see.
    con_set_quiet(settings.batch && settings.quiet ? 1 : 0);
}

// A quarantine command is done instead of a search, and only one of them
// is done: a search, an apply or a second command given with it would be
// left undone without a word, and the exit code would not say so. So would
// a log, a report or a quarantine asked of it: it writes none. --run and
// --older-than mean nothing without their command.
static void refuse_quarantine_conflicts() {
    const char *command = settings.restore_path ? "--restore"
                          : settings.list_path  ? "--list-quarantine"
                          : settings.purge_path ? "--purge-quarantine"
                                                : nullptr;
    int commands = (settings.restore_path != nullptr) + (settings.list_path != nullptr) +
                   (settings.purge_path != nullptr);
    if (commands > 1)
        fatal_error("--restore, --list-quarantine and --purge-quarantine go one at a time.");
    if (settings.run_id && !settings.restore_path) fatal_error("--run goes with --restore.");
    if (settings.older_than >= 0 && !settings.purge_path)
        fatal_error("--older-than goes with --purge-quarantine.");
    if (command &&
        (settings.mode != RunMode::None || settings.search_path || settings.apply_path)) {
        std::string text = std::string(command) +
                           " searches nothing: use it without /S, /C, /L, /?, a search path"
                           " or --apply.";
        fatal_error(text.c_str());
    }
    if (command && (log_file_name() || settings.json_path || settings.quarantine_path)) {
        std::string text = std::string(command) +
                           " writes no log, JSON report or quarantine: use it without /F,"
                           " --json or --quarantine.";
        fatal_error(text.c_str());
    }
}

void parse_command_line(int argc, char **argv) {
    settings = RunSettings{RunMode::None, 0, 0, nullptr, nullptr, 0};
    set_database_dir(nullptr);
    settings.program_dir = find_program_dir(argc > 0 ? argv[0] : nullptr);

    bool options = true;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // "--" ends the switches: what follows is a path, whatever it looks like.
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
            continue;
        }
        if (options && arg[0] == '-' && arg[1] == '-') {
            parse_long_option(argc, argv, &i);
            continue;
        }
        if (options && is_switch(arg)) {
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
        // An empty argument names nothing; it is never the root.
        if (arg[0] == '\0' || !path_exists(arg)) fatal_with(" Can't find search path  ", arg);
    }

    refuse_quarantine_conflicts();

    // An apply is a clean of what the report lists: no other mode, and no
    // tree of its own to search.
    if (settings.apply_path) {
        if (!settings.batch) fatal_error("--apply needs /B.");
        if (settings.mode != RunMode::None && settings.mode != RunMode::SearchAndClean)
            fatal_error("--apply cleans: use it without /S, /L or /?.");
        if (settings.search_path)
            fatal_error("--apply takes no search path: the report names the games.");
        // Neither would keep a listed game: the report alone names what goes,
        // so a directory to keep is taken out of the report.
        if (settings.skip_count || settings.one_file_system)
            fatal_error("--apply takes no --skip or --one-file-system: leave out of the report "
                        "the games to keep.");
        settings.mode = RunMode::SearchAndClean;
    }

    if (settings.batch && settings.mode != RunMode::SearchAndClean &&
        settings.mode != RunMode::SearchAndLog)
        fatal_error("Batch mode should be used with /L or /C modes only.");

    // No drives here: the default is the root of the file tree.
    if (!settings.search_path) settings.search_path = mystrdup("/");

    if (!log_file_name() && settings.mode != RunMode::Help) {
        std::FILE *log = open_default_log("purgix.log");
        // Refused rather than dropped: a search would log nothing with no
        // word of it, and the other run's log is not to be touched. The
        // quarantine's commands write no log and need none.
        bool logs = !settings.restore_path && !settings.list_path && !settings.purge_path;
        if (!log && errno == EWOULDBLOCK && logs) refuse_log_in_use("purgix.log");
        use_log(log, "purgix.log");
    }
    skip_mounts_inside();
}

static void write_usage_text() {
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
}

// Text that never reached its reader is no success; a reader that went away
// (a broken pipe) ends the program as its signal does, with 141.
static void check_standard_output() {
    if (con_out_check()) return;
    platform_check_signal();
    fatal_error(" Can't write standard output");
}

[[noreturn]] static void end_after_text() {
    check_standard_output();
    platform_exit(0);
}

void print_usage() {
    write_usage_text();
    end_after_text();
}

void print_long_help() {
    write_usage_text();
    std::fputs("\nLong options, beside the switches above (a value as --option=VALUE or as\n"
               "the next argument):\n",
               stdout);
    for (const LongOption &option : long_options)
        if (option.help) std::printf("%s\n", option.help);
    std::fputs("--                   End the switches: every later argument is a search path.\n",
               stdout);
    set_data_paths(settings.program_dir);
    std::printf("\nThe game database is looked for in\n  %s.\n", database_where().c_str());
    end_after_text();
}

// The game count of the database at header_path; -1 when there is none
// there, -2 when its header cannot be read or is damaged. Never fatal.
static long database_game_count() {
    int status;
    std::FILE *file = open_read(header_path, &status);
    if (status == FileMissing) return -1;
    if (!file) return -2;
    std::uint8_t bytes[HEADER_SIZE];
    DatabaseHeader header{};
    bool whole = read_scrambled(bytes, HEADER_SIZE, 1, file) == 1;
    std::fclose(file);
    if (!whole) return -2;
    decode_header(bytes, &header);
    if (header.Ovl_verify != OVL_VERIFY_MARK) return -2;
    return header.game_count;
}

void print_version() {
    set_data_paths(settings.program_dir);
    std::printf("purgix %s\n", version_number());
    char *shown = safe_utf8_copy(header_path);
    std::string where = shown;
    myfree(shown);
    long games = database_game_count();
    if (games >= 0)
        std::printf("Game database: %s, %ld game%s\n", where.c_str(), games, games == 1 ? "" : "s");
    else if (games == -1)
        std::printf("Game database: none found (%s)\n", where.c_str());
    else
        std::printf("Game database: %s cannot be read or is damaged\n", where.c_str());
    end_after_text();
}

void select_search_path() {
    drawbox(activitybox);
    showtext(activitylabel, "Enter search path:");
    for (;;) {
        char *typed = editfield(activityinput, settings.search_path);
        if (!typed) return;
        if (typed[0] != '\0' && path_exists(typed)) {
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
    progress_disable();
    log_game_in_hand();
    report_finish(platform_exit_code(), settings.search_path,
                  walk_passed_over() + apply_passed_over());
    close_log();
    leavescreen();
}

static void search_as(RunMode mode) {
    settings.mode = mode;
    SearchRun run = {settings.mode, settings.batch, settings.search_path};
    run.verbose = settings.verbose;
    run.one_file_system = settings.one_file_system;
    run.skip = settings.skip;
    run.skip_count = settings.skip_count;
    run.jobs = settings.jobs;
    run_search(&run);
}

static void carry_out(int choice) {
    switch (choice) {
    case 'S':
        search_as(RunMode::Search);
        break;
    case 'C':
        if (ask_yes_no("Going to clean games !  Are you sure ? [y/n]") == 'y') {
            if (apply_loaded()) {
                settings.mode = RunMode::SearchAndClean;
                SearchRun run = {settings.mode, settings.batch, settings.search_path};
                apply_run(&run);
            } else {
                search_as(RunMode::SearchAndClean);
            }
        }
        break;
    case 'L':
        search_as(RunMode::SearchAndLog);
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
        // A batch run that gets here had its clean question answered n: it
        // goes on with the menu, which, like a question, must be seen.
        con_set_quiet(0);
        choice = runmenu(nullptr);
    }
}

// A name for standard error: valid UTF-8 as it is, every control character
// and invalid byte as '?', so a planted name cannot drive the terminal.
// The directory part of a database path, "." for a bare name.
static std::string directory_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

// A directory on the way to `path` (as named, and as its links resolve) in
// which another user could put another file or directory in its place: one
// of theirs, or one they may write that is not sticky (a sticky one keeps
// the entries of others, whose owners are checked in turn). "" when none.
static std::string changeable_ancestor(const char *path, uid_t me) {
    std::string named = path;
    if (named[0] != '/') named = working_directory() + "/" + named;
    std::string chains[2] = {named, ""};
    if (char *real = realpath(path, nullptr)) {
        chains[1] = real;
        std::free(real);
    }
    for (std::string &dir : chains) {
        for (std::size_t slash; (slash = dir.find_last_of('/')) != std::string::npos;) {
            dir.resize(slash ? slash : 1);
            struct stat st;
            if (stat(dir.c_str(), &st) == 0 &&
                (st.st_uid != me ||
                 ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))))
                return dir;
            if (slash == 0) break;
        }
    }
    return "";
}

// Run as root, the database decides which files are deleted anywhere. One
// that another user may change (a group or world write bit, or another
// owner) deserves a word, once; the run goes on, as the user asked for it.
static void warn_unsafe_database() {
    uid_t me = geteuid();
    if (me != 0 || !header_path) return;
    std::string directory = directory_of(header_path);
    const char *paths[3 + FILES_OVERLAYS + 1];
    int n = 0;
    paths[n++] = directory.c_str();
    paths[n++] = header_path;
    paths[n++] = main_path;
    paths[n++] = verify_path;
    for (int i = 0; i < FILES_OVERLAYS; i++) paths[n++] = files_paths[i];
    std::string changeable;
    for (int i = 0; i < n && changeable.empty(); i++) {
        struct stat st;
        if (!paths[i] || stat(paths[i], &st) != 0) continue; // missing: reported later
        if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)))
            changeable = paths[i];
        else
            changeable = changeable_ancestor(paths[i], me);
    }
    if (changeable.empty()) return;
    char *shown = safe_utf8_copy(changeable.c_str());
    std::fprintf(stderr,
                 "Warning: running as root with a game database that another user can "
                 "change: %s\n",
                 shown);
    myfree(shown);
}

// A log opened before the files the program reads were all known (a /F
// before the /X that names the same file, a /F naming a database file) is
// refused here, before its first line empties it.
static void refuse_log_over_input() {
    std::FILE *log = log_file();
    struct stat st;
    if (log && host.fstat(fileno(log), &st) == 0 &&
        (is_input_file(st.st_dev, st.st_ino) || is_apply_report_file(st.st_dev, st.st_ino)))
        refuse_log_name(log_file_name() ? log_file_name() : "");
}

// A question in batch mode reads standard input when it is no terminal. Were
// that a file the run reads or writes (the report applied, the exclude list,
// the log, the JSON report, standard output or error as well), its own
// bytes would be the answers: the "y" of `{"type"` would clean.
static void refuse_input_as_answers() {
    struct stat in, out;
    if (!settings.batch || settings.yes_to_all || settings.mode != RunMode::SearchAndClean) return;
    if (host.fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode)) return;
    auto same = [&in](const struct stat &st) {
        return st.st_dev == in.st_dev && st.st_ino == in.st_ino;
    };
    const char *json = settings.json_path;
    bool report = json && std::strcmp(json, "-") != 0 &&
                  host.fstatat(AT_FDCWD, json, &out, 0) == 0 && same(out);
    // `<f.txt >>f.txt`: the question's own line, or the report's with
    // --json -, would be read back as its answer.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (host.fstat(fd, &out) == 0 && same(out)) report = true;
    if (report || is_input_file(in.st_dev, in.st_ino) || is_open_log(in.st_dev, in.st_ino))
        fatal_error_hint(" Standard input is a file this run reads or writes, not answers\n",
                         "a question would take its bytes for answers; give /Y, or the answers "
                         "from another file");
}

// --restore, --list-quarantine and --purge-quarantine are done instead of
// a search, without the database; the program ends with their code.
static void quarantine_command() {
    int code = -1;
    // A signal ends the command through the exit handler: the log opened at
    // start goes then too.
    if (settings.restore_path || settings.list_path || settings.purge_path)
        platform_set_exit_handler([] { close_log(); });
    if (settings.restore_path) {
        code = settings.run_id ? restore_run_of(settings.restore_path, settings.run_id)
                               : restore_run(settings.restore_path);
    } else if (settings.list_path) {
        code = list_quarantine(settings.list_path);
    } else if (settings.purge_path) {
        if (settings.older_than < 0) fatal_with(" Option needs a value  ", "--older-than");
        code = purge_quarantine(settings.purge_path, static_cast<unsigned>(settings.older_than));
    }
    if (code < 0) return;
    close_log(); // the log opened at start has nothing to say, and goes
    check_standard_output();
    platform_exit(code);
}

void purgix_main(int argc, char **argv) {
    platform_open_standard_files();
    mymalloc_install_new_handler();
    platform_install_signals();
    msg_set_box(messagebox);
    parse_command_line(argc, argv);
    quarantine_command();
    // The database's files are known before any output is opened or
    // written, so that none of them can be one.
    set_data_paths(settings.program_dir);
    // The whole report is checked before anything is written or changed.
    if (settings.apply_path) {
        apply_load(settings.apply_path);
        myfree(settings.search_path);
        settings.search_path = mystrdup(apply_tree());
    }
    refuse_log_over_input();
    refuse_input_as_answers();
    if (settings.quarantine_path && settings.mode != RunMode::Help) {
        quarantine_open(settings.quarantine_path);
        // What is moved there is never found again by the search.
        DirId id{};
        if (quarantine_dir_id(&id.dev, &id.ino)) {
            std::size_t size = (settings.skip_count + 1) * sizeof(DirId);
            settings.skip = static_cast<DirId *>(settings.skip ? myrealloc(settings.skip, size)
                                                               : mymalloc(size));
            settings.skip[settings.skip_count++] = id;
        }
    }
    start_report_and_progress();
    msg_set_answers(settings.batch, settings.yes_to_all);
    warn_unsafe_database();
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
