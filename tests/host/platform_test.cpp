/*
 * Checks the platform layer against fixed answers: DOS-style attributes and dates, environment
 * values, the program's own directory, the locale's date and time style, the clock, exits,
 * signals, and directory names beyond PATH_MAX. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the case that failed. Where a test sets the locale, ends the program or
 * raises signals, its body runs through run_in_child and is judged by the text it printed or its
 * exit code. The other tests work in the test process itself, so the fixed clock and the working
 * directory are put back before they end.
 */
#include "host/platform.h"

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/mymalloc.h"
#include "tests/support/child.h"
#include "tests/support/tree.h"

TEST(attrib_of, maps_type_write_access_and_dot_names) {
    struct Case {
        mode_t mode;
        const char *name;
        bool writable;
        std::uint8_t attrib;
    };
    // The expected values are sums of bits: 0x10 for a directory, 0x20 for a regular file, 0x02
    // for a name with a leading dot, 0x01 for read-only. Either a mode without write bits or a
    // false writable flag is enough for 0x01. So ".x" with mode 0400 gives 0x20 + 0x02 + 0x01 =
    // 0x23, although writable is true.
    const Case cases[] = {
        {S_IFDIR | 0755, "dir", true, 0x10},     {S_IFREG | 0644, "a.exe", true, 0x20},
        {S_IFREG | 0444, "a.exe", true, 0x21},   {S_IFREG | 0644, "a.exe", false, 0x21},
        {S_IFREG | 0644, ".hidden", true, 0x22}, {S_IFREG | 0400, ".x", true, 0x23},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_mode = c.mode;
        EXPECT_EQ(attrib_of(&st, c.name, c.writable), c.attrib);
    }
}

TEST(dos_date, packs_local_date_and_time) {
    // The packed values are in local time, so the zone is pinned; otherwise the expected numbers
    // would depend on the machine. tzset makes the C library take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    std::time_t t = 1046991903; // 2003-03-06 23:05:03 UTC
    // The date holds years since 1980 from bit 9, the month from bit 5 and the day below: 23, 3
    // and 6 give 11878. The time holds hours from bit 11, minutes from bit 5 and seconds halved,
    // so 3 seconds are stored as 1.
    EXPECT_EQ(dos_date(t), ((2003 - 1980) << 9) | (3 << 5) | 6);
    EXPECT_EQ(dos_time(t), (23 << 11) | (5 << 5) | 1);
}

TEST(lower_ascii, lowers_only_a_to_z) {
    // The two bytes above 0x7F must come through unchanged, as they may belong to a longer
    // character. The '[' directly follows 'Z' in ASCII and so catches a range that is one too
    // wide.
    char text[] = "GAME.EXE \xC4\xD6z[";
    lower_ascii(text);
    EXPECT_STREQ(text, "game.exe \xC4\xD6z[");
}

TEST(env_value, empty_counts_as_unset) {
    setenv("PURGIX_TEST_VAR", "", 1);
    EXPECT_EQ(env_value("PURGIX_TEST_VAR"), nullptr);
    setenv("PURGIX_TEST_VAR", "/db", 1);
    EXPECT_STREQ(env_value("PURGIX_TEST_VAR"), "/db");
    unsetenv("PURGIX_TEST_VAR");
    EXPECT_EQ(env_value("PURGIX_TEST_VAR"), nullptr);
}

TEST(find_program_dir, is_the_running_executables_directory) {
    // The argument is no path to this test program, so a right answer has to come from the running
    // process. The caller owns the result and gives it back with myfree.
    char *dir = find_program_dir("ignored");
    ASSERT_NE(dir, nullptr);
    std::size_t n = std::strlen(dir);
    EXPECT_EQ(dir[n - 1], '/');
    EXPECT_EQ(dir[0], '/');
    myfree(dir);
}

// Without /proc the program is found from argv0: through PATH for a bare
// name, never as the current directory, and through its links.
TEST(program_dir_from_argv0, follows_path_and_links_like_proc_self_exe) {
    TempTree t;
    t.put_file("lib/purgix/purgix", "#!/bin/sh\n");
    chmod(t.path("lib/purgix/purgix").c_str(), 0755);
    t.put_dir("bin");
    t.put_symlink("bin/purgix", "../lib/purgix/purgix");
    t.put_file("noexec/purgix", "not a program");
    t.put_dir("adir/purgix");
    // The answer has its links resolved, so the expected path must be resolved too: the temporary
    // directory may itself lie behind a link.
    char *real = realpath(t.root().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string lib = std::string(real) + "/lib/purgix/";
    std::free(real);
    std::string bin = t.path("bin");
    // Both directories hold the right name but nothing to run: one a plain file that is not made
    // executable, the other a directory. Placed ahead of bin in PATH, they must be passed over,
    // not end the search.
    std::string shadows = t.path("noexec") + ":" + t.path("adir");
    std::string found = shadows + ":" + bin;
    struct Case {
        std::string argv0;
        const char *path_variable;
        const char *want; // null: no directory
    };
    // A name with a slash is used as it is, so an empty PATH does no harm there. An empty argv0
    // finds nothing even with bin in PATH, and an unset PATH finds nothing for a bare name.
    const Case cases[] = {
        {"purgix", found.c_str(), lib.c_str()},
        {t.path("bin/purgix"), "", lib.c_str()},
        {"purgix", shadows.c_str(), nullptr},
        {"purgix", nullptr, nullptr},
        {"", bin.c_str(), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0 + " PATH=" + (c.path_variable ? c.path_variable : "(unset)"));
        char *dir = program_dir_from_argv0(c.argv0.c_str(), c.path_variable);
        if (c.want) {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir, c.want);
        } else {
            EXPECT_EQ(dir, nullptr);
        }
        if (dir) myfree(dir);
    }
}

TEST(country_info, c_locale_is_month_day_year_with_slash_and_colon) {
    ChildResult r = run_in_child([] {
        setenv("LC_ALL", "C", 1);
        CountryInfo info;
        country_info(&info);
        std::printf("%d %s %s", info.date_order, info.date_sep, info.time_sep);
    });
    EXPECT_EQ(r.out, "0 / :");
}

struct CountryCase {
    const char *date_fmt, *time_fmt;
    // 0 is month-day-year, 1 is day-month-year, 2 is year-month-day.
    int order;
    const char *date_sep, *time_sep;
};

TEST(country_info, order_and_separators_come_from_the_conversions_only) {
    // A separator is the literal text between two neighbouring conversions, at most 3 bytes long.
    // In "%d %%%m %Y" the "%%" stands for a literal percent sign, so the text between day and
    // month is " %". A format without a year, such as "%d long sep %m", gives order 0, and a time
    // without minutes gives ":".
    const CountryCase cases[] = {
        {"%m/%d/%y", "%H:%M:%S", 0, "/", ":"},
        {"%d.%m.%Y", "%T", 1, ".", ":"},
        {"%F", "%H.%M.%S", 2, "-", "."},
        {"%D", "%r", 0, "/", ":"},
        {"%-d/%-m/%Y", "%OH:%OM:%OS", 1, "/", ":"},
        {"%Y. %m. %d.", "%H:%M:%S", 2, ". ", ":"},
        {"%e %b %Y", "%H:%M", 1, " ", ":"},
        {"%Ey\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", "%H\xE6\x99\x82%M", 2, "\xE5\xB9\xB4",
         "\xE6\x99\x82"},
        // Letters in the literal text are no conversions: "day" and "month"
        // hold d, m and y, which must not set the order.
        {"day %Y month %m year %d", "%H:%M", 2, "/", ":"},
        {"%d de %B de %Y", "%H:%M", 1, "/", ":"}, // " de " is more than 3 bytes
        {"%d %%%m %Y", "%H:%M", 1, " %", ":"},
        // Separators that are no printable text fall back.
        {"%d\t%m\t%Y", "%H\x1B%M", 1, "/", ":"},
        {"%d%n%m%n%Y", "%H\x7F%M", 1, "/", ":"},
        {"%d\xFF%m\xFF%Y", "%H\xC2\x9B%M", 1, "/", ":"},
        {"%d%m%Y", "%H%M%S", 1, "/", ":"},
        {"%d long sep %m", "%H", 0, "/", ":"},
        {"", "", 0, "/", ":"},
        {"%a %d %b %Y", "%l:%M %p", 1, " ", ":"}, // the weekday is no date part
    };
    for (const CountryCase &c : cases) {
        SCOPED_TRACE(std::string(c.date_fmt) + " | " + c.time_fmt);
        CountryInfo info{};
        country_info_of(c.date_fmt, c.time_fmt, &info);
        EXPECT_EQ(info.date_order, c.order);
        EXPECT_STREQ(info.date_sep, c.date_sep);
        EXPECT_STREQ(info.time_sep, c.time_sep);
    }
}

// A locale's formats are in its own character set: the log is UTF-8, so
// they are converted, and what cannot be is no separator.
TEST(country_info, a_locale_of_another_character_set_gives_its_text_in_utf8) {
    struct Case {
        const char *text, *codeset, *utf8;
    };
    // Each byte that cannot be converted becomes \x01, while the ASCII around it survives, so the
    // conversions can still be read. As a control character, \x01 is no printable separator, and
    // country_info_of then falls back to ":" or "/".
    const Case cases[] = {
        {"%H\xCA\xB1%M\xB7\xD6", "GB18030", "%H\xE6\x97\xB6%M\xE5\x88\x86"},
        {"%Y\xC7\xAF%m\xB7\xEE", "EUC-JP", "%Y\xE5\xB9\xB4%m\xE6\x9C\x88"},
        {"%d\xB7%m\xB7%Y", "ISO-8859-1", "%d\xC2\xB7%m\xC2\xB7%Y"},
        {"%H\xE6\x99\x82%M", "UTF-8", "%H\xE6\x99\x82%M"},
        {"%d.%m.%Y", "NO-SUCH-SET", "%d.%m.%Y"},
        {"%H\xCA\xB1%M", "NO-SUCH-SET", "%H\x01\x01%M"},
        {"%H\xFF\xFF%M", "EUC-JP", "%H\x01\x01%M"},
        {"%H\xCA", "GB18030", "%H\x01"}, // cut short
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codeset) + " " + c.text);
        EXPECT_EQ(locale_text_to_utf8(c.text, c.codeset), c.utf8);
    }
}

// The character set is LC_TIME's, not LC_CTYPE's: with LC_TIME alone in a
// GB18030 locale the time separator still reads as the locale means it.
TEST(country_info, the_character_set_is_that_of_the_time_locale) {
    TempTree tree;
    std::string cmd =
        "localedef -i zh_CN -f GB18030 " + tree.path("zh_CN.GB18030") + " >/dev/null 2>&1";
    // Building the locale needs localedef and its zh_CN source, which a system may lack; that is a
    // skip, not a failure.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no zh_CN locale source to build";
    std::string locpath = tree.root();
    ChildResult r = run_in_child([&locpath] {
        setenv("LOCPATH", locpath.c_str(), 1);
        // LC_ALL would override both settings below, and the two categories could then not differ.
        unsetenv("LC_ALL");
        setenv("LC_CTYPE", "C", 1);
        setenv("LC_TIME", "zh_CN.GB18030", 1);
        CountryInfo info;
        country_info(&info);
        std::printf("%d %s %s", info.date_order, info.date_sep, info.time_sep);
    });
    EXPECT_EQ(r.out, "2 \xE5\xB9\xB4 \xE6\x97\xB6");
}

TEST(current_datetime, fixed_time_is_served_until_cleared) {
    // The year is far enough back that the last check can tell the real clock from this one.
    DateTime fixed = {7, 3, 2003, 9, 5, 3};
    set_fixed_time(&fixed);
    DateTime dt;
    current_datetime(&dt);
    EXPECT_EQ(dt.day, 7);
    EXPECT_EQ(dt.year, 2003);
    set_fixed_time(nullptr);
    current_datetime(&dt);
    EXPECT_GE(dt.year, 2024);
}

TEST(platform_exit, runs_the_handler_once_then_exits_with_the_code) {
    ChildResult r = run_in_child([] {
        // The call with 3 starts the handler, which prints and calls platform_exit(5). That inner
        // call must end the process at once: the later code wins, and "handler;" appears a single
        // time.
        platform_set_exit_handler([] {
            std::printf("handler;");
            platform_exit(5); // an exit from inside the handler does not rerun it
        });
        platform_exit(3);
    });
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "handler;");
}

TEST(platform_signals, a_pending_signal_ends_through_the_handler_with_128_plus_it) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        ChildResult r = run_in_child([sig] {
            platform_install_signals();
            platform_set_exit_handler([] { std::printf("closed"); });
            raise(sig);
            // This call must not return. If it did, "not reached" would join the output; instead
            // the code is, for example, 128 + 15 = 143 for SIGTERM.
            platform_check_signal();
            std::printf("not reached");
        });
        EXPECT_EQ(r.exit_code, 128 + sig);
        EXPECT_EQ(r.out, "closed");
    }
}

namespace {
// The directory `rel` below `top`, opened one name at a time, so that it
// may lie beyond PATH_MAX.
int open_down(const std::string &top, const std::vector<std::string> &names) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string &name : names) {
        // Each name is opened relative to the directory before it, so the kernel is never handed
        // the whole path. After a failure fd stays -1 through the remaining names and is returned;
        // otherwise the caller closes the descriptor.
        int next = fd >= 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (fd >= 0) close(fd);
        fd = next;
    }
    return fd;
}
} // namespace

TEST(directory_path, names_a_directory_from_the_root_at_any_length) {
    TempTree tree;
    char real[PATH_MAX];
    ASSERT_NE(realpath(tree.root().c_str(), real), nullptr);
    // 250 bytes fit the usual limit of 255 for one name. Twenty levels, each with its slash, add
    // 20 * 251 = 5020 bytes.
    const std::string name(250, 'D');
    std::vector<std::string> chain;
    std::string whole = real;
    int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 20; i++) { // over 5,000 bytes: past PATH_MAX
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        chain.push_back(name);
        whole += "/" + name;
    }
    close(fd);
    ASSERT_GT(whole.size(), static_cast<std::size_t>(PATH_MAX));

    struct Case {
        const char *what;
        std::size_t depth;
    };
    for (Case c : {Case{"short", 1}, Case{"past PATH_MAX", 20}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> down(chain.begin(), chain.begin() + c.depth);
        std::string expected = real;
        for (const std::string &part : down) expected += "/" + part;
        int dir = open_down(real, down);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(directory_path(dir), expected);
        // The working directory there, which getcwd cannot give.
        int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(fchdir(dir), 0);
        std::string cwd = working_directory();
        // Go back before comparing, so that a mismatch cannot leave the following cases and tests
        // in the deep directory.
        ASSERT_EQ(fchdir(back), 0);
        close(back);
        EXPECT_EQ(cwd, expected);
        close(dir);
    }

    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(directory_path(root), "/");
    close(root);

    // A directory removed while open lies below no name.
    tree.put_dir("gone");
    int gone = open(tree.path("gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(rmdir(tree.path("gone").c_str()), 0);
    EXPECT_EQ(directory_path(gone), "");
    close(gone);
}

// nohup's ignored hangup, and a profiler's handler of its timer signals,
// are as the program found them.
static volatile std::sig_atomic_t theirs_ran = 0;
TEST(platform_signals, an_action_found_at_start_on_a_hangup_or_a_profiling_timer_stays) {
    for (int sig : {SIGHUP, SIGPROF, SIGVTALRM}) {
        SCOPED_TRACE(sig);
        ChildResult r = run_in_child([sig] {
            // The actions are set before platform_install_signals, because the rule under test is
            // that it leaves alone what it finds.
            if (sig == SIGHUP)
                std::signal(sig, SIG_IGN);
            else
                std::signal(sig, [](int) { theirs_ran = 1; });
            platform_install_signals();
            platform_set_exit_handler([] { std::printf("closed"); });
            raise(sig);
            platform_check_signal();
            // An ignored hangup runs no handler, so reaching this line is its whole proof. For the
            // two timer signals the flag must also be set, which shows that the handler found at
            // the start really ran.
            std::printf(theirs_ran || sig == SIGHUP ? "going on" : "lost");
            // _exit does not flush stdio, so the text would be lost without this. It also ends the
            // child without the exit handler, so "closed" can only come from a signal that was
            // wrongly taken over.
            std::fflush(stdout);
            _exit(0);
        });
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "going on");
    }
}
