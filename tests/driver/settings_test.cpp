#include "driver/settings.h"

#include "clean/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/keyboard.h"
#include "host/mymalloc.h"
#include "tests/support/child.h"
#include "tests/support/screen_dump.h"
#include "tests/support/tree.h"

namespace {
// Parses `args` in a child whose current directory is `dir`; prints the
// resulting settings as "mode batch yes path log".
ChildResult parse(const std::string &dir, std::vector<std::string> args) {
    return run_in_child([&] {
        // Must come before the parse, which resolves relative names and creates purgix.log in the
        // current directory. Parsing elsewhere after a failed move would leave a log outside the
        // tree, so the child aborts.
        if (chdir(dir.c_str()) != 0) std::abort();
        con_install(keyboard_keys(), nullptr);
        // The pointers lead into prog and args, so neither may be changed or destroyed while the
        // parse or the printing below still runs.
        std::vector<char *> argv;
        std::string prog = "purgix";
        argv.push_back(prog.data());
        for (std::string &a : args) argv.push_back(a.data());
        parse_command_line(static_cast<int>(argv.size()), argv.data());
        std::printf("%d %d %d %s %s", static_cast<int>(settings.mode), settings.batch,
                    settings.yes_to_all, settings.search_path,
                    log_file_name() ? log_file_name() : "-");
    });
}
} // namespace

TEST(parse_command_line, switches_set_the_run_settings) {
    TempTree tree;
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The first number is the mode: 0 when no switch sets one, 1 for /S, 2 for /C, 3 for /L and 4
    // for help. So "-B", "-L" gives "3 1 0": log mode, batch on, no automatic yes. A "-" at the
    // end means that no log was opened.
    const Case cases[] = {
        {{}, "0 0 0 / purgix.log"},
        {{"/S"}, "1 0 0 / purgix.log"},
        {{"-l"}, "3 0 0 / purgix.log"},
        {{"-Sxyz"}, "1 0 0 / purgix.log"}, // after '-' only the letter counts
        {{"/c", "/y"}, "2 0 1 / purgix.log"},
        {{"-B", "-L"}, "3 1 0 / purgix.log"},
        {{"/S", "/?"}, "4 0 0 / -"}, // the last mode switch wins
        {{"/h"}, "4 0 0 / -"},
        {{"/?", "/S"}, "1 0 0 / purgix.log"},
        {{"/L", tree.root()}, "3 0 0 " + tree.root() + " purgix.log"},
        // '/' also starts absolute paths: what exists is a path, /F takes any name
        {{"/L", "/F" + tree.path("x.log")}, "3 0 0 / " + tree.path("x.log")},
        {{"/", "/L"}, "3 0 0 / purgix.log"}, // a lone '/' is the root
        {{"/L", "/" + tree.root()}, "3 0 0 /" + tree.root() + " purgix.log"},
        {{"/L", "--", tree.root()}, "3 0 0 " + tree.root() + " purgix.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ChildResult r = parse(tree.root(), c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST(parse_command_line, bad_arguments_are_fatal_with_their_message) {
    TempTree tree;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"//"}, " Unknown switch  //\n"},
        {{"-"}, " Unknown switch  -\n"},
        {{"/q"}, " Unknown switch  /q\n"},
        {{"/S", "-Zebra"}, " Unknown switch  -Zebra\n"},
        {{"/B"}, "Batch mode should be used with /L or /C modes only."},
        {{"/B", "/S"}, "Batch mode should be used with /L or /C modes only."},
        {{"/B", "/?"}, "Batch mode should be used with /L or /C modes only."},
        {{tree.path("missing")}, " Can't find search path  " + tree.path("missing") + "\n"},
        {{"/F" + tree.path("no/such/dir.log")},
         " Can't open log file  " + tree.path("no/such/dir.log") + "\n"},
        // The exclude list's message names no file: the line after it does.
        {{"/X" + tree.path("none.lst")},
         "Can't find exclude list file \npurgix: the exclude list file named '" +
             tree.path("none.lst") + "'"},
        {{"/X"}, "Can't find exclude list file \npurgix: the exclude list file named ''"},
        // A log name that the message cannot show is written out after it.
        {{"/F"}, " Can't open log file  \n\npurgix: the log file named ''"},
        {{"/F" + tree.path("no/a\tb")},
         " Can't open log file  " + tree.path("no/a?b") + "\n\npurgix: the log file named '" +
             tree.path("no/a\\x09b") + "'"},
        {{"/no-such-purgix-dir/games"}, " Can't find search path  /no-such-purgix-dir/games\n"},
        // A '/' argument longer than two characters is a path unless it is /F
        // or /X: a mistyped switch never turns into a search of the root.
        {{"/nosuchpurgixdir"}, " Can't find search path  /nosuchpurgixdir\n"},
        {{"/L", "/cgames"}, " Can't find search path  /cgames\n"},
        {{"/yard", "/L"}, " Can't find search path  /yard\n"},
        {{"/Sxyz"}, " Can't find search path  /Sxyz\n"},
        {{""}, " Can't find search path  \n"}, // empty is not the root
        {{"/L", ""}, " Can't find search path  \n"},
        {{"--", "/L"}, " Can't find search path  /L\n"}, // after "--" all are paths
        {{"--", "-S"}, " Can't find search path  -S\n"},
        {{"--", "--"}, " Can't find search path  --\n"},
        {{"--", "--help"}, " Can't find search path  --help\n"},
        // Long options: whole names only, as written, each value where it belongs.
        {{"--hel"}, " Unknown switch  --hel\n"},
        {{"--Help"}, " Unknown switch  --Help\n"},
        {{"--no-such=x"}, " Unknown switch  --no-such=x\n"},
        {{"---help"}, " Unknown switch  ---help\n"},
        {{"/S", "--skip"}, " Option needs a value  --skip\n"},
        // A value that looks like a switch is one the user left out.
        {{"/B", "/C", "/Y", "--json", "-L", "."},
         " Option value looks like a switch  --json -L\n\npurgix: --json needs its value next; "
         "to name that file, write ./-L"},
        {{"--json", "/L"},
         " Option value looks like a switch  --json /L\n\npurgix: --json needs "
         "its value next; to name that file, write //L"},
        {{"--json=--quiet"},
         " Option value looks like a switch  --json --quiet\n\npurgix: --json "
         "needs its value next; to name that file, write ./--quiet"},
        {{"--skip", "-x"},
         " Option value looks like a switch  --skip -x\n\npurgix: --skip needs "
         "its value next; to name that file, write ./-x"},
        {{"--database"}, " Option needs a value  --database\n"},
        {{"--database="}, " Option needs a value  --database\n"},
        {{"--database", "-L"},
         " Option value looks like a switch  --database -L\n\npurgix: "
         "--database needs its value next; to name that file, write ./-L"},
        {{"--verbose=yes"}, " Option takes no value  --verbose=yes\n"},
        {{"--skip=" + tree.path("gone")},
         " Can't find skip directory  " + tree.path("gone") + "\n"},
        {{"--skip", ""}, " Can't find skip directory  \n"},
        {{"--skip=a-file"}, " Can't find skip directory  a-file\n"},
        // A number has no other spelling, so no file name is offered for it.
        {{"--jobs", "-4"},
         " Option value looks like a switch  --jobs -4\n\npurgix: --jobs needs its "
         "value next, a number of threads from 1 to 1024"},
        {{"--purge-quarantine", "q", "--older-than=-1"},
         " Option value looks like a switch  --older-than -1\n\npurgix: --older-than "
         "needs its value next, a number of days"},
        {{"--jobs", "0"}, " Bad number of jobs  0\n"},
        {{"--jobs=4x"}, " Bad number of jobs  4x\n"},
        {{"--jobs="}, " Bad number of jobs  \n"},
        {{"--jobs=99999999999999999999"}, " Bad number of jobs  99999999999999999999\n"},
        // In argument order: a bad argument before --help ends the run.
        {{"/q", "--help"}, " Unknown switch  /q\n"},
    };
    tree.put_file("a-file");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ChildResult r = parse(tree.root(), c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "\aFatal error: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

namespace {
// Parses `args` in a child; prints the long options' settings as "verbose
// one_file_system skip_count json quiet jobs" (json "(none)" when not given), then each skipped
// identity as " dev:ino".
ChildResult parse_long(const std::string &dir, std::vector<std::string> args) {
    return run_in_child([&] {
        if (chdir(dir.c_str()) != 0) std::abort();
        // Built as in parse(): the strings in args and prog must outlive both the parse and the
        // printing, since argv only points at them.
        std::vector<char *> argv;
        std::string prog = "purgix";
        argv.push_back(prog.data());
        for (std::string &a : args) argv.push_back(a.data());
        parse_command_line(static_cast<int>(argv.size()), argv.data());
        std::printf("%d %d %u %s %d %u", settings.verbose, settings.one_file_system,
                    settings.skip_count, settings.json_path ? settings.json_path : "(none)",
                    settings.quiet, settings.jobs);
        for (std::uint32_t i = 0; i < settings.skip_count; i++)
            std::printf(" %lu:%lu", static_cast<unsigned long>(settings.skip[i].dev),
                        static_cast<unsigned long>(settings.skip[i].ino));
    });
}

std::string identity(const std::string &path) {
    // Device and inode number together name a directory whatever path leads to it. stat follows
    // symbolic links, so "link" and "a" give the same text. A failed stat gives "?", which can
    // never equal a printed pair of numbers.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "?";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
} // namespace

TEST(parse_command_line, long_options_take_their_values_in_either_form) {
    TempTree tree;
    tree.put_dir("a/b");
    tree.put_symlink("link", "a");
    std::string a = identity(tree.path("a")), b = identity(tree.path("a/b"));
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "0 0 0 (none) 0 0"},
        {{"--verbose", "--one-file-system"}, "1 1 0 (none) 0 0"},
        {{"--json=r.json"}, "0 0 0 r.json 0 0"},
        {{"--json", "r.json"}, "0 0 0 r.json 0 0"},
        {{"--json="}, "0 0 0  0 0"},
        // The next argument is the value unless it looks like a switch: a
        // lone "-", a path, a name after "./" are values.
        {{"--json", "-"}, "0 0 0 - 0 0"},
        {{"--json", "./-L"}, "0 0 0 ./-L 0 0"},
        {{"--json", "//L"}, "0 0 0 //L 0 0"},
        {{"--json", "/tmp/r.json"}, "0 0 0 /tmp/r.json 0 0"},
        {{"--json=a=b"}, "0 0 0 a=b 0 0"},
        {{"--quiet", "--jobs", "16"}, "0 0 0 (none) 1 16"},
        {{"--jobs=1024"}, "0 0 0 (none) 0 1024"},
        // Repeated, nested, and by identity: a link names its target.
        {{"--skip", "a", "--skip=" + tree.path("a/b"), "--skip=link"},
         "0 0 3 (none) 0 0 " + a + " " + b + " " + a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ChildResult r = parse_long(tree.root(), c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST(parse_command_line, long_options_stand_among_the_switches) {
    TempTree tree;
    ChildResult r = parse(tree.root(), {"/L", "--verbose", "-b", "--", tree.root()});
    EXPECT_EQ(r.out, "3 1 0 " + tree.root() + " purgix.log");
    r = parse(tree.root(), {"--json", "//S", "/L"});
    EXPECT_EQ(r.out, "3 0 0 / purgix.log") << "//S is the value of --json, not a switch";
}

TEST(parse_command_line, help_and_version_end_the_parse_without_a_log) {
    TempTree tree;
    struct Case {
        std::vector<std::string> args;
        const char *shows;
    };
    // Each text is only searched for in the output, so the rest of the help and version text can
    // change without touching this table.
    const Case cases[] = {
        {{"--help"}, "--skip DIR"},
        {{"--help", "/q", "--no-such"}, "--one-file-system"}, // nothing after it is read
        {{"/B", "--help"}, "--verbose"},                      // nor checked after the parse
        {{"--version"}, "purgix 1.1\nGame database: "},
        {{"/L", "--version", "/q"}, "purgix 1.1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shows);
        ChildResult r = parse(tree.root(), c.args);
        // Reading on would show here: "/q" and "--no-such" are unknown switches, and "/B" without
        // /L or /C is refused, each with exit code 1 and a message on standard error.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        // All rows share one tree, so a log created by one row would make the later rows fail as
        // well.
        EXPECT_FALSE(tree.exists("purgix.log"));
    }
}

TEST(parse_command_line, a_missing_path_is_rejected_even_when_a_later_one_exists) {
    TempTree tree;
    // Each path is checked when it is met. If only the last one were checked, the missing path
    // would go unnoticed, because the existing root takes its place.
    ChildResult r = parse(tree.root(), {tree.path("gone"), tree.root()});
    EXPECT_EQ(r.exit_code, 1);
    tree.put_dir("a");
    r = parse(tree.root(), {tree.path("a"), tree.root()});
    EXPECT_EQ(r.out, "0 0 0 " + tree.root() + " purgix.log"); // the second path is used
}

TEST(parse_command_line, every_log_switch_creates_its_file_and_the_last_is_the_log) {
    TempTree tree;
    tree.put_file("a.log", "old contents");
    ChildResult r = parse(tree.root(), {"/Fa.log", "/Fb.log"});
    EXPECT_EQ(r.out, "0 0 0 / b.log");
    EXPECT_TRUE(tree.exists("a.log"));
    EXPECT_EQ(tree.read("a.log"), "old contents") << "no line was written to it";
    EXPECT_TRUE(tree.exists("b.log"));
    EXPECT_FALSE(tree.exists("purgix.log"));
}

TEST(parse_command_line, help_opens_no_default_log) {
    TempTree tree;
    // Help has to be tried first: /L leaves purgix.log in the same tree, and after that its
    // absence could no longer be checked.
    parse(tree.root(), {"/?"});
    EXPECT_FALSE(tree.exists("purgix.log"));
    parse(tree.root(), {"/L"});
    EXPECT_TRUE(tree.exists("purgix.log"));
}

TEST(print_usage, writes_the_usage_text_and_exits_0) {
    ChildResult r = run_in_child([] { print_usage(); });
    EXPECT_EQ(r.exit_code, 0);
    // The comparison is byte for byte, including the space at the end of the "Exit the program on"
    // line, so a change of wording in print_usage has to be repeated here.
    const char *expected =
        "\nPURGIX - The Vorlank, Version 1.1.\n"
        "PURGIX [search path] [/S] [/C] [/L] [/B] [/Y] [/?] [/Flogfile] [/Xexclude]\n\n"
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
        "      case.\n";
    EXPECT_EQ(r.out, expected);
}

TEST(select_search_path, an_empty_text_is_refused_and_never_means_the_root) {
    TempTree tree;
    screen_start();
    // No command line is parsed in this test, so the settings are filled by hand. The path is a
    // heap copy, separate from the tree's own string, and it is the text that the editor offers
    // first.
    settings = RunSettings{RunMode::None, 0, 0, mystrdup(tree.root().c_str()), nullptr, 0};
    // Backspaces empty the offered path, Enter gives the empty text, a key
    // closes the refusal, Esc gives up the second editing.
    script_keys(std::string(tree.root().size(), '\b') + "\r \x1B");
    bool refused = false;
    // A key closes the refusal before select_search_path returns, so the screen has to be looked
    // at during the call. The flag keeps what was seen, and the hook must be in place before the
    // call.
    script_on_present([&] {
        if (screen_row(10).find("Can't find search path !") != std::string::npos) refused = true;
    });
    select_search_path();
    EXPECT_TRUE(refused);
    // Giving up with Esc leaves the setting as it was, so the refused empty text must not have
    // replaced it.
    EXPECT_EQ(std::string(settings.search_path), tree.root());
    // Nothing left over means that every scripted key was used: one Backspace per character of the
    // path, Enter, the key that closes the refusal, and Esc.
    EXPECT_EQ(script_left(), 0u);
    screen_reset();
}
