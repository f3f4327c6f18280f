// Calls cut short by a signal: every loop that reads or writes through the
// host table makes the same call again until it goes through, however often
// it is interrupted, and ends as an uninterrupted run does.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "clean/logfile.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "search/dirlist.h"
#include "search/identify.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"
#include "tools/dbread.h"
#include "tools/dbwrite.h"
#include "walk/walk.h"

namespace {
// Well past any limit a loop might have kept for itself.
const int INTERRUPTS = 20;

// The interruptions still to give, and the calls that went through after
// them, for the one call a case interrupts.
int interrupts_left = 0;
int went_through = 0;

bool interrupt() {
    if (interrupts_left > 0) {
        interrupts_left--;
        errno = EINTR;
        return true;
    }
    went_through++;
    return false;
}

PlatformCalls real;

void interrupt_file_opens() {
    host.openat = [](int dirfd, const char *name, int flags, mode_t mode) {
        if (!(flags & O_DIRECTORY) && interrupt()) return -1;
        return real.openat(dirfd, name, flags, mode);
    };
}
// Reads at one offset only, so that one loop and no other is interrupted.
off_t interrupted_offset = -1;
void interrupt_preads_at(off_t offset) {
    interrupted_offset = offset;
    host.pread = [](int fd, void *buf, size_t count, off_t at) -> ssize_t {
        if (at == interrupted_offset && interrupt()) return -1;
        return real.pread(fd, buf, count, at);
    };
}
void interrupt_directory_reads() {
    host.getdents = [](int fd, void *buf, size_t count) -> ssize_t {
        if (interrupt()) return -1;
        return real.getdents(fd, buf, count);
    };
}
void interrupt_reads() {
    host.read = [](int fd, void *buf, size_t count) -> ssize_t {
        if (interrupt()) return -1;
        return real.read(fd, buf, count);
    };
}
void interrupt_writes() {
    host.write = [](int fd, const void *buf, size_t count) -> ssize_t {
        if (interrupt()) return -1;
        return real.write(fd, buf, count);
    };
}

const char *const MAIN = "11 22 33 44 55 66";
const char *const VERIFY = "A1 B2 C3 D4 E5 F6";

DatabasePlan ember() {
    DatabasePlan plan;
    plan.games.push_back(make_game("Ember Quest", "EMBER.EXE", 0x1000, MAIN, VERIFY));
    return plan;
}

// Each case plants what it needs in `tree`, then arms the interruptions
// (after the set-up, whose own calls are not under test), and gives whether
// the run ended as it does when nothing is interrupted.
using Arm = void (*)();

bool identifies_the_game(TempTree &tree, Arm arm) {
    DatabasePlan plan = ember();
    DbFixture db(plan);
    std::vector<std::uint8_t> exe;
    standin_bytes(plan.games[0], exe);
    tree.put_bytes("EMBER.EXE", exe);
    OwnedEntry entry("EMBER.EXE");
    DirFd dir(tree.root());
    VerifyRecord record{};
    arm();
    return identify_game(dir.fd(), &entry.entry, &record) == IdMatch &&
           std::string(record.description) == "Ember Quest";
}

bool lists_the_directory(TempTree &tree, Arm arm) {
    tree.put_file("one.exe");
    tree.put_file("two.txt");
    tree.put_dir("sub");
    Listing files{}, subdirs{};
    DirFd dir(tree.root());
    arm();
    list_directory(dir.fd(), &files, &subdirs, true);
    bool whole = listing_read_error() == 0 &&
                 disk_names(files) == std::vector<std::string>{"one.exe", "two.txt"} &&
                 disk_names(subdirs) == std::vector<std::string>{"sub"};
    free_listing(&files);
    free_listing(&subdirs);
    return whole;
}

bool walks_the_tree(TempTree &tree, Arm arm) {
    static bool built = false;
    if (!built) buildscreen();
    built = true;
    tree.put_file("a/one.exe");
    tree.put_file("b/two.exe");
    StdoutCapture capture;
    arm();
    walk_directory(test_run(), tree.root().c_str());
    capture.finish();
    return search_totals.exe_com_checked == 2;
}

bool reads_the_database_back(TempTree &tree, Arm arm) {
    if (write_database(ember(), tree.root()) != "") return false;
    DatabasePlan back;
    arm();
    return read_database(tree.root(), &back) == "" && back.games.size() == 1 &&
           back.games[0].description == "Ember Quest";
}

bool writes_the_database(TempTree &tree, Arm arm) {
    arm();
    if (write_database(ember(), tree.root()) != "") return false;
    platform_reset_calls();
    DatabasePlan back;
    return read_database(tree.root(), &back) == "" && back.games.size() == 1 &&
           back.games[0].exe_name == "EMBER.EXE";
}
} // namespace

TEST(interrupted, every_retry_loop_tries_until_the_call_goes_through) {
    struct Case {
        const char *loop;
        Arm interrupt;
        bool (*run)(TempTree &tree, Arm arm);
    };
    const Case cases[] = {
        {"identification: opening the executable", interrupt_file_opens, identifies_the_game},
        {"identification: reading the main stamp", [] { interrupt_preads_at(0x300); },
         identifies_the_game},
        {"sampling: reading the verify stamp", [] { interrupt_preads_at(0x800); },
         identifies_the_game},
        {"listing: reading the directory", interrupt_directory_reads, lists_the_directory},
        {"walk: reading the mount table", interrupt_reads, walks_the_tree},
        {"database tool: reading a database file", [] { interrupt_preads_at(0); },
         reads_the_database_back},
        {"database tool: writing a database file", interrupt_writes, writes_the_database},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loop);
        search_reset();
        real = host;
        TempTree tree;
        interrupts_left = INTERRUPTS;
        went_through = 0;
        EXPECT_TRUE(c.run(tree, c.interrupt)) << "the run ends as an uninterrupted one";
        platform_reset_calls();
        EXPECT_EQ(interrupts_left, 0) << "every interruption was met";
        EXPECT_GT(went_through, 0) << "the call was made again and went through";
    }
}
