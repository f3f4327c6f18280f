// The read-ahead stage on its own: what it hands the walk equals what the walk
// would have read itself, in every order and under every limit; what the walk
// passes over is dropped; pause, stop and a thread stuck in the kernel.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clean/logfile.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "search/dirlist.h"
#include "search/identify.h"
#include "search/readahead.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"
#include "walk/walk.h"

namespace {
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory as the walk without the stage sees it: the listings, and
// the sampled facts of each executable, as text.
struct Seen {
    std::vector<std::string> lines;
};

std::string facts_text(const SampledFacts &f) {
    char text[96];
    std::snprintf(text, sizeof text, "r%d p%d g%u l%llu v%02x%02x%02x%02x%02x%02x", f.result,
                  f.report ? 1 : 0, f.game, static_cast<unsigned long long>(f.length),
                  f.verify_stamp.b[0], f.verify_stamp.b[1], f.verify_stamp.b[2],
                  f.verify_stamp.b[3], f.verify_stamp.b[4], f.verify_stamp.b[5]);
    return text;
}

// The directory open as `fd` read the plain way, into `seen`; its
// subdirectories' names into `subdirs`.
void read_plainly(int fd, const std::string &path, bool exes_only, Seen *seen,
                  std::vector<std::string> *subdirs) {
    Listing files, dirs;
    make_listing(&files);
    make_listing(&dirs);
    std::uint32_t others = 0;
    if (exes_only)
        relist_executables(fd, &files, &dirs, &others);
    else
        relist_directory(fd, &files, &dirs, false, true);
    seen->lines.push_back("dir " + path + " others " + std::to_string(others));
    for (std::uint32_t i = 0; i < files.count; i++) {
        std::string line = "file " + std::string(files.entries[i].diskname) + " " +
                           std::to_string(files.entries[i].attrib);
        if (is_executable_name(files.entries[i].name)) {
            SampledFacts facts;
            sample_executable(fd, files.entries[i].diskname, &facts, true);
            line += " " + facts_text(facts);
        }
        seen->lines.push_back(line);
    }
    subdirs->clear();
    for (std::uint32_t i = 0; i < dirs.count; i++) subdirs->push_back(dirs.entries[i].diskname);
    free_listing(&files);
    free_listing(&dirs);
}

void walk_plainly(int fd, const std::string &path, bool exes_only, Seen *seen) {
    std::vector<std::string> subdirs;
    read_plainly(fd, path, exes_only, seen, &subdirs);
    for (const std::string &name : subdirs) {
        int sub = openat(fd, name.c_str(), DIR_FLAGS);
        if (sub < 0) {
            seen->lines.push_back("cannot open " + path + name);
            continue;
        }
        walk_plainly(sub, path + name + "/", exes_only, seen);
        close(sub);
    }
}

// The same through the stage's hand-overs; `skip` names directories whose
// subtrees the walk leaves unvisited after entering them.
void record_read(const ReadAheadDir &read, int fd, const std::string &path, bool exes_only,
                 Seen *seen, std::vector<std::string> *subdirs) {
    if (!read.scan) {
        read_plainly(fd, path, exes_only, seen, subdirs);
        return;
    }
    Listing files, dirs;
    make_listing(&files);
    make_listing(&dirs);
    std::uint32_t others = 0;
    relist_from_scan(read.scan, &files, &dirs, exes_only ? &others : nullptr);
    seen->lines.push_back("dir " + path + " others " + std::to_string(others));
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < files.count; i++) {
        std::string line = "file " + std::string(files.entries[i].diskname) + " " +
                           std::to_string(files.entries[i].attrib);
        if (is_executable_name(files.entries[i].name)) line += " " + facts_text(read.facts[k++]);
        seen->lines.push_back(line);
    }
    EXPECT_EQ(k, read.scan->executables);
    subdirs->clear();
    for (std::uint32_t i = 0; i < dirs.count; i++) subdirs->push_back(dirs.entries[i].diskname);
    free_listing(&files);
    free_listing(&dirs);
}

void walk_staged(ReadAhead *ra, ReadAheadNode *node, const ReadAheadDir &read, int fd,
                 const std::string &path, bool exes_only, Seen *seen,
                 const std::string &skip = "") {
    std::vector<std::string> subdirs;
    record_read(read, fd, path, exes_only, seen, &subdirs);
    for (std::uint32_t i = 0; i < subdirs.size() && path != skip; i++) {
        ReadAheadDir sub{};
        ReadAheadNode *child = readahead_enter(ra, node, i, fd, subdirs[i].c_str(), &sub);
        if (sub.fd < 0) {
            seen->lines.push_back("cannot open " + path + subdirs[i]);
            readahead_leave(ra, child, -1);
            continue;
        }
        walk_staged(ra, child, sub, sub.fd, path + subdirs[i] + "/", exes_only, seen, skip);
        readahead_leave(ra, child, sub.fd);
    }
}

// The stage started by hand and its top read, for tests that enter the
// directories one by one: the top's subdirectories are in `dirs`. Gone
// with the object: the top left, the stage stopped.
struct ByHand {
    ReadAhead *ra = nullptr;
    ReadAheadNode *top = nullptr;
    ReadAheadDir read{};
    Listing files, dirs;

    ByHand(int topfd, const ReadAheadLimits &limits, bool paused) {
        make_listing(&files);
        make_listing(&dirs);
        ra = readahead_start(topfd, true, limits);
        if (!ra) return;
        if (paused) readahead_pause(ra, true); // nothing more read ahead from here
        top = readahead_top(ra, &read);
        if (read.scan) relist_from_scan(read.scan, &files, &dirs, nullptr);
    }
    ~ByHand() {
        if (ra) {
            readahead_leave(ra, top, -1);
            readahead_stop(ra);
        }
        free_listing(&files);
        free_listing(&dirs);
    }
    bool ok() const { return ra && read.scan; }
};

class readahead_test : public ::testing::Test {
  protected:
    void SetUp() override {
        search_reset();
        DatabasePlan plan;
        plan.games.push_back(make_game("Ember Quest", "EMBER.EXE", 3000, "11 22 33 44 55 66",
                                       "A1 B2 C3 D4 E5 F6", {"ember.dat"}));
        db = std::make_unique<DbFixture>(plan);
        ASSERT_TRUE(standin_bytes(plan.games[0], ember));
        const std::vector<std::uint8_t> &exe = ember;
        // A tree of shared names, executables of every kind (found, near
        // misses by length, another stamp, short), links and FIFOs: wide
        // enough that several threads are busy at once.
        const std::uint8_t other[6] = {9, 9, 9, 9, 9, 9};
        for (int a = 0; a < 6; a++) {
            for (int b = 0; b < 5; b++) {
                std::string dir = "d" + std::to_string(a) + "/e" + std::to_string(b) + "/";
                std::vector<std::uint8_t> bytes = exe;
                bytes.resize(exe.size() + (b == 1 ? 5 : b == 4 ? 11 : 0), 0x5A);
                if (b == 3) bytes.resize(exe.size() - 11);
                tree.put_bytes(dir + "EMBER.EXE", bytes);
                tree.put_file(dir + "ember.dat", "data");
                tree.put_exe(dir + "Other.Com", 4000, other, other);
                tree.put_file(dir + "short.exe", "MZ");
                tree.put_file(dir + "readme.txt", "x");
                tree.put_file(dir + ".hidden.exe");
                tree.put_symlink(dir + "link.exe", "EMBER.EXE");
                if (b == 2) tree.put_fifo(dir + "pipe.exe");
                if (b == 3) tree.put_dir(dir + "f/g/h");
            }
        }
        topfd = open(tree.root().c_str(), DIR_FLAGS);
        ASSERT_GE(topfd, 0);
    }
    void TearDown() override {
        if (topfd >= 0) close(topfd);
        platform_reset_calls();
    }

    Seen plain(bool exes_only) {
        Seen seen;
        lseek(topfd, 0, SEEK_SET);
        walk_plainly(topfd, "/", exes_only, &seen);
        return seen;
    }

    Seen staged(const ReadAheadLimits &limits, bool exes_only, const std::string &skip = "") {
        Seen seen;
        ReadAhead *ra = readahead_start(topfd, exes_only, limits);
        EXPECT_NE(ra, nullptr);
        if (!ra) return seen;
        ReadAheadDir read{};
        ReadAheadNode *top = readahead_top(ra, &read);
        EXPECT_EQ(read.fd, -1);
        walk_staged(ra, top, read, topfd, "/", exes_only, &seen, skip);
        readahead_leave(ra, top, -1);
        readahead_stop(ra);
        return seen;
    }

    TempTree tree;
    std::unique_ptr<DbFixture> db;
    std::vector<std::uint8_t> ember; // the game's executable
    int topfd = -1;
};
} // namespace

TEST_F(readahead_test, hands_over_what_the_walk_would_have_read_under_every_limit) {
    long held = mallocspace;
    int fds = open_descriptors();
    struct Case {
        unsigned threads;
        std::uint32_t max_dirs;
        std::size_t max_bytes;
        unsigned max_descriptors;
        std::size_t max_scan_bytes;
    };
    const Case cases[] = {
        {1, 4096, 16u << 20, 512, 8u << 20}, // one thread
        {8, 4096, 16u << 20, 512, 8u << 20}, // the usual
        {8, 2, 16u << 20, 512, 8u << 20},    // two directories ahead at most
        {4, 4096, 1, 512, 8u << 20},         // no bytes ahead: the walk reads most itself
        {2, 4096, 16u << 20, 8, 8u << 20},   // a tight descriptor budget
        {8, 4096, 16u << 20, 512, 64},       // directories too big to scan
    };
    // How the disk answers a read that may not wait: as it does (the files
    // are in memory), never in memory yet (every sample is started, then
    // waited for), or not at all (the sample reads as ever).
    using NoWait = ssize_t (*)(int, void *, size_t, off_t);
    const NoWait disks[] = {
        host.pread_nowait,
        [](int, void *, size_t, off_t) -> ssize_t { return errno = EAGAIN, -1; },
        [](int, void *, size_t, off_t) -> ssize_t { return errno = EOPNOTSUPP, -1; },
    };
    for (bool exes_only : {true, false}) {
        Seen want = plain(exes_only);
        for (const Case &c : cases)
            for (std::size_t disk = 0; disk < 3; disk++) {
                host.pread_nowait = disks[disk];
                ReadAheadLimits limits;
                limits.threads = c.threads;
                limits.max_dirs = c.max_dirs;
                limits.max_bytes = c.max_bytes;
                limits.max_descriptors = c.max_descriptors;
                limits.max_scan_bytes = c.max_scan_bytes;
                SCOPED_TRACE("threads " + std::to_string(c.threads) + " dirs " +
                             std::to_string(c.max_dirs) + " fds " +
                             std::to_string(c.max_descriptors) + " exes_only " +
                             std::to_string(exes_only) + " disk " + std::to_string(disk));
                EXPECT_EQ(staged(limits, exes_only).lines, want.lines);
            }
    }
    // Nothing of the tracked heap, no descriptor left behind.
    EXPECT_EQ(mallocspace, held);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(readahead_test, a_directory_of_many_executables_is_sampled_by_all_threads_alike) {
    // Enough executables at the top (read on the walk's thread) and in a
    // subdirectory (read by a thread) to be shared out in runs: games, near
    // misses, other stamps, short files, FIFOs and links among them.
    const std::uint8_t other[6] = {7, 7, 7, 7, 7, 7};
    for (const char *dir : {"", "d2/many/"}) {
        for (int i = 0; i < 700; i++) {
            std::string name = dir + ("G" + std::to_string(i));
            switch (i % 7) {
            case 0:
                tree.put_bytes(name + ".EXE", ember);
                break;
            case 1: {
                std::vector<std::uint8_t> longer = ember;
                longer.resize(ember.size() + 11, 0x5A);
                tree.put_bytes(name + ".exe", longer);
                break;
            }
            case 2:
                tree.put_exe(name + ".com", 5000, other, other);
                break;
            case 3:
                tree.put_file(name + ".exe", "MZ");
                break;
            case 4:
                tree.put_fifo(name + ".exe");
                break;
            case 5:
                tree.put_symlink(name + ".exe", "G0.EXE");
                break;
            default:
                tree.put_file(name + ".dat", "data");
            }
        }
    }
    using NoWait = ssize_t (*)(int, void *, size_t, off_t);
    const NoWait disks[] = {
        host.pread_nowait,
        [](int, void *, size_t, off_t) -> ssize_t { return errno = EAGAIN, -1; },
    };
    long held = mallocspace;
    for (bool exes_only : {true, false}) {
        Seen want = plain(exes_only);
        for (unsigned threads : {2u, 8u})
            for (std::size_t disk = 0; disk < 2; disk++) {
                host.pread_nowait = disks[disk];
                ReadAheadLimits limits;
                limits.threads = threads;
                SCOPED_TRACE("threads " + std::to_string(threads) + " disk " +
                             std::to_string(disk) + " exes_only " + std::to_string(exes_only));
                EXPECT_EQ(staged(limits, exes_only).lines, want.lines);
            }
    }
    EXPECT_EQ(mallocspace, held);
}

TEST_F(readahead_test, what_the_walk_passes_over_is_dropped_and_a_vanished_directory_fails) {
    int fds = open_descriptors();
    ReadAheadLimits limits;
    limits.threads = 8;
    // Leaving d1/ without its subdirectories drops what was read below it.
    Seen seen = staged(limits, true, "/d1/");
    bool below = false;
    for (const std::string &line : seen.lines) below |= line.rfind("dir /d1/e", 0) == 0;
    EXPECT_FALSE(below);
    EXPECT_EQ(open_descriptors(), fds);

    // A directory removed between its parent's reading and its own opening
    // comes back as a failure to open, as it would to the walk.
    {
        ByHand stage(topfd, limits, true);
        ASSERT_TRUE(stage.ok());
        ASSERT_EQ(stage.read.scan->subdirs, 6u);
        std::string gone = stage.dirs.entries[0].diskname;
        remove_deep(tree.path(gone));
        ReadAheadDir sub{};
        ReadAheadNode *child = readahead_enter(stage.ra, stage.top, 0, topfd, gone.c_str(), &sub);
        EXPECT_EQ(sub.fd, -1);
        EXPECT_EQ(sub.error, ENOENT);
        readahead_leave(stage.ra, child, -1);
        // Entered out of order (the first one was passed over): still right.
        child =
            readahead_enter(stage.ra, stage.top, 2, topfd, stage.dirs.entries[2].diskname, &sub);
        EXPECT_GE(sub.fd, 0);
        ASSERT_NE(sub.scan, nullptr);
        EXPECT_EQ(sub.scan->subdirs, 5u);
        readahead_leave(stage.ra, child, sub.fd);
    }
    EXPECT_EQ(open_descriptors(), fds);
}

namespace {
std::atomic<int> opens_seen{0};
std::atomic<bool> hold_opens{false};
std::atomic<bool> one_held{false};
PlatformCalls saved_calls;

int counting_openat(int dirfd, const char *name, int flags, mode_t mode) {
    opens_seen++;
    return saved_calls.openat(dirfd, name, flags, mode);
}

// A directory open that hangs, as on a dead network file system, until let go.
int hanging_openat(int dirfd, const char *name, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && hold_opens.load()) {
        one_held = true;
        while (hold_opens.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return saved_calls.openat(dirfd, name, flags, mode);
}
} // namespace

TEST_F(readahead_test, the_walk_never_holds_a_descriptor_a_thread_still_opens_through) {
    // Second-level directories open only once the walk has taken d0, so
    // the threads are still opening the subdirectories of d0 through its
    // descriptor when it does; no copy of a descriptor can be made.
    static std::atomic<int> opening;
    static std::atomic<bool> go;
    opening = 0;
    go = false;
    host.openat = [](int dirfd, const char *name, int flags, mode_t mode) {
        if ((flags & O_DIRECTORY) && name[0] == 'e') {
            opening++;
            for (int i = 0; i < 5000 && !go; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::openat(dirfd, name, flags, mode);
    };
    host.dup = [](int) { return errno = EMFILE, -1; };
    int fds = open_descriptors();
    ReadAheadLimits limits;
    limits.threads = 8;
    {
        ByHand stage(topfd, limits, false);
        ASSERT_TRUE(stage.ok());
        const char *name = stage.dirs.entries[0].diskname;
        for (int i = 0; i < 5000 && opening == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReadAheadDir sub{};
        ReadAheadNode *child = readahead_enter(stage.ra, stage.top, 0, topfd, name, &sub);
        go = true;
        // Not the stage's own descriptor: a shortage, as the walk knows it...
        EXPECT_EQ(sub.fd, -1);
        EXPECT_EQ(sub.error, EMFILE);
        readahead_leave(stage.ra, child, -1);
        // ...after which it gives back and the directory is read on its thread.
        readahead_give_back(stage.ra);
        child = readahead_enter(stage.ra, stage.top, 0, topfd, name, &sub);
        EXPECT_GE(sub.fd, 0);
        struct stat got, want;
        ASSERT_EQ(fstat(sub.fd, &got), 0);
        ASSERT_EQ(fstatat(topfd, name, &want, 0), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
        readahead_leave(stage.ra, child, sub.fd);
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(readahead_test, a_paused_stage_starts_nothing_and_a_stuck_thread_is_reported) {
    saved_calls = host;
    ReadAheadLimits limits;
    limits.threads = 4;
    ReadAhead *ra = readahead_start(topfd, true, limits);
    ASSERT_NE(ra, nullptr);
    readahead_pause(ra, true);
    host.openat = counting_openat;
    ReadAheadDir read{};
    ReadAheadNode *top = readahead_top(ra, &read);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(opens_seen.load(), 0) << "a paused stage opened directories";
    readahead_pause(ra, false);
    for (int i = 0; i < 500 && opens_seen.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(opens_seen.load(), 0) << "the stage did not go on after the pause";
    readahead_leave(ra, top, -1);
    readahead_stop(ra);

    // A thread stuck in a directory open: the exit handler's stop gives up
    // after its time and says so, so the process can end regardless.
    host.openat = hanging_openat;
    hold_opens = true;
    ra = readahead_start(topfd, true, limits);
    ASSERT_NE(ra, nullptr);
    top = readahead_top(ra, &read);
    for (int i = 0; i < 1000 && !one_held.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(one_held.load());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(readahead_stop_at_exit(100));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(2));
    hold_opens = false;
    // Once it comes back it ends, and the stage can be stopped for good.
    EXPECT_FALSE(readahead_stop_at_exit(5000));
    readahead_leave(ra, top, -1);
    readahead_stop(ra);
}

// The walk itself, with and without the stage: the same lines, counters and
// games on the same tree, in batch and console forms, log and clean modes.
TEST_F(readahead_test, the_walk_says_the_same_with_and_without_threads) {
    for (int batch : {1, 0}) {
        for (RunMode mode : {RunMode::SearchAndLog, RunMode::SearchAndClean}) {
            std::string out[2];
            SearchTotals totals[2];
            for (int run = 0; run < 2; run++) {
                TempTree copy;
                std::string cmd = "cp -a '" + tree.root() + "/.' '" + copy.root() + "/'";
                ASSERT_EQ(std::system(cmd.c_str()), 0);
                search_reset();
                tsettings.batch = batch;
                tsettings.mode = mode;
                tsettings.yes_to_all = 1;
                tsettings.jobs = run == 0 ? 1 : 8;
                StdoutCapture capture;
                walk_directory(test_run(), copy.root().c_str());
                out[run] = capture.finish();
                // The copies differ in their names only by their roots.
                std::size_t at;
                while ((at = out[run].find(copy.root())) != std::string::npos)
                    out[run].replace(at, copy.root().size(), "TREE");
                totals[run] = search_totals;
            }
            SCOPED_TRACE("batch " + std::to_string(batch) + " mode " +
                         std::to_string(static_cast<int>(mode)));
            EXPECT_EQ(out[1], out[0]);
            EXPECT_EQ(totals[1].files_checked, totals[0].files_checked);
            EXPECT_EQ(totals[1].exe_com_checked, totals[0].exe_com_checked);
            EXPECT_EQ(totals[1].games_found, totals[0].games_found);
            EXPECT_EQ(totals[1].files_deleted, totals[0].files_deleted);
            EXPECT_GT(totals[0].games_found, 0);
        }
    }
}
