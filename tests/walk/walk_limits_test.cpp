// The walk under hostile conditions: few descriptors, opens that run short
// of them, directories it cannot open, a directory that shows an ancestor
// again, and the file systems it never enters.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "clean/logfile.h"
#include "database/dbfiles.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "tests/support/child.h"
#include "tests/support/clean_fixture.h"
#include "tests/support/db_fixture.h"
#include "tests/support/search_fixture.h"
#include "tests/support/tree.h"
#include "walk/walk.h"

using Names = std::vector<std::string>;

namespace {
// Four games whose name lists are so long that each fills a files overlay of
// its own: a search that finds them all holds the verify file and four
// overlays.
DatabasePlan four_overlay_database() {
    DatabasePlan plan;
    const char *stamps[4][2] = {{"11 22 33 44 55 66", "A1 B2 C3 D4 E5 F6"},
                                {"12 22 33 44 55 66", "A2 B2 C3 D4 E5 F6"},
                                {"13 22 33 44 55 66", "A3 B2 C3 D4 E5 F6"},
                                {"14 22 33 44 55 66", "A4 B2 C3 D4 E5 F6"}};
    for (int g = 0; g < 4; g++) {
        std::string exe = "GAME" + std::to_string(g + 1) + ".EXE";
        GamePlan game =
            make_game(("Game " + std::to_string(g + 1)).c_str(), exe.c_str(),
                      30000 + 1000 * static_cast<std::uint32_t>(g), stamps[g][0], stamps[g][1]);
        for (int n = 0; n < 5000; n++) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d.d%02d", n, g);
            game.files.push_back(name);
        }
        plan.games.push_back(game);
    }
    return plan;
}

// A chain d1/d2/.../d29 with a game at each depth from 5 to 29 (the four
// games in turn) beside a file of its list, and a side directory with an
// unknown executable at every level, so that the walk goes up and down.
// Gives the number of games planted.
int plant_deep_games(TempTree &tree, const DatabasePlan &plan) {
    std::string dir;
    int games = 0;
    for (int depth = 1; depth <= 29; depth++) {
        dir += (dir.empty() ? "" : "/") + std::string("d") + std::to_string(depth);
        tree.put_file(dir + "/side/other.exe", "MZ");
        if (depth < 5) continue;
        int g = depth % 4;
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(standin_bytes(plan.games[static_cast<std::size_t>(g)], bytes));
        tree.put_bytes(dir + "/" + plan.games[static_cast<std::size_t>(g)].exe_name, bytes);
        char listed[16];
        std::snprintf(listed, sizeof listed, "f0007.d%02d", g);
        tree.put_file(dir + "/" + listed, "data");
        games++;
    }
    return games;
}

// The lowest descriptor number free now: where the next open lands.
int lowest_free() {
    int fd = dup(0);
    close(fd);
    return fd;
}

// The descriptor limit played through the platform seam: an open that would
// get a number at or above `cap` gets `error` instead, as the kernel hands
// out the lowest free number. Opens of `always` fail with it every time,
// opens of `once` only the first time.
struct ShortSeam {
    static inline PlatformCalls real;
    static inline int cap = 1 << 30;
    static inline int error = EMFILE;
    static inline std::string always, once;
    static inline int refused = 0;
    // The read-ahead stage's threads open too.
    static inline std::mutex m;
    // Descriptors open at the refusal of `once` and at its next open.
    static inline int held_at_refusal = -1, held_at_retry = -1;

    static int openat(int dirfd, const char *name, int flags, mode_t mode) {
        std::lock_guard<std::mutex> hold(m);
        std::string leaf = name;
        while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
        if (leaf.find('/') != std::string::npos) leaf = leaf.substr(leaf.rfind('/') + 1);
        if (!always.empty() && leaf == always) {
            refused++;
            errno = error;
            return -1;
        }
        if (!once.empty() && leaf == once) {
            if (held_at_refusal < 0) {
                held_at_refusal = open_descriptors();
                refused++;
                errno = error;
                return -1;
            }
            if (held_at_retry < 0) held_at_retry = open_descriptors();
        }
        int fd = real.openat(dirfd, name, flags, mode);
        if (fd >= cap) {
            ::close(fd);
            refused++;
            errno = error;
            return -1;
        }
        return fd;
    }
    ShortSeam() {
        real = host;
        cap = 1 << 30;
        error = EMFILE;
        always.clear();
        once.clear();
        refused = 0;
        held_at_refusal = held_at_retry = -1;
        host.openat = openat;
    }
    ~ShortSeam() { host = real; }
};

class walk_limits_test : public WalkFixture {};
} // namespace

TEST(descriptor_budget, fits_the_window_and_the_data_files_into_the_limit) {
    struct Case {
        std::uint64_t limit, in_use;
        std::uint32_t window, data_files;
    };
    const Case cases[] = {
        {1024, 4, 64, 31},       {1048576, 40, 64, 31}, {12, 4, 4, 1}, {16, 4, 7, 2},
        {40, 4, 25, 8},          {9, 4, 1, 1},          {7, 4, 1, 1},  {4, 4, 1, 1},
        {3, 10, 1, 1}, // already past the limit: the least, and every open may give back
        {UINT32_MAX, 3, 64, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.in_use));
        DescriptorBudget b = descriptor_budget(c.limit, c.in_use);
        EXPECT_EQ(b.window, c.window);
        EXPECT_EQ(b.data_files, c.data_files);
        // What a search can hold at its busiest: the search path and the
        // window, one file or subdirectory, one step of a way back, and the
        // data files.
        if (c.limit >= c.in_use + 5) {
            EXPECT_LE(c.in_use + 1 + b.window + 2 + b.data_files, c.limit);
        }
        // The read-ahead stage has at most half of what is left beside them.
        EXPECT_LE(c.in_use + 1 + b.window + 2 + b.data_files + 2 * b.helpers,
                  std::max<std::uint64_t>(c.limit, c.in_use + 4 + b.window + b.data_files));
    }
}

TEST(descriptor_budget, gives_the_read_ahead_stage_half_of_the_rest_at_most_1024) {
    struct Case {
        std::uint64_t limit, in_use;
        std::uint32_t stage;
    };
    const Case cases[] = {
        {1024, 4, 461}, {1048576, 40, 1024}, {200, 10, 46}, {16, 4, 0}, {40, 4, 0}, {4, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.in_use));
        EXPECT_EQ(descriptor_budget(c.limit, c.in_use).helpers, c.stage);
    }
}

TEST(pseudo_file_system_name, tells_the_file_systems_that_hold_no_files_by_magic) {
    struct Case {
        std::uint64_t magic;
        const char *name; // null: a real file system, walked
    };
    const Case cases[] = {
        {0x9fa0, "proc"},
        {0x62656572, "sysfs"},
        {0x1cd1, "devpts"},
        {0x27e0eb, "cgroup"},
        {0x63677270, "cgroup2"},
        {0x74726163, "tracefs"},
        {0x64626720, "debugfs"},
        {0x73636673, "securityfs"},
        {0x62656570, "configfs"},
        {0xcafe4a11, "bpf"},
        {0x6165676c, "pstore"},
        {0xde5e81e4, "efivarfs"},
        {0x19800202, "mqueue"},
        {0x958458f6, "hugetlbfs"},
        {0x0187, "autofs"},
        {0x65735543, "fusectl"},
        {0x42494e4d, "binfmt_misc"},
        {0xf97cff8c, "selinuxfs"},
        {0x01021994, nullptr}, // tmpfs, and devtmpfs, which is told by its devices
        {0x858458f6, nullptr}, // ramfs
        {0xef53, nullptr},     // ext2/3/4
        {0x58465342, nullptr}, // xfs
        {0x9123683e, nullptr}, // btrfs
        {0x6969, nullptr},     // nfs
        {0x65735546, nullptr}, // fuse: sshfs and its kin hold real files
        {0x794c7630, nullptr}, // overlay
        {0x73717368, nullptr}, // squashfs
        {0x4d44, nullptr},     // vfat
        {0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.magic);
        const char *name = pseudo_file_system_name(c.magic);
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
}

// Far fewer descriptors than the walk would like to hold, played through the
// seam so that the budget cannot see it coming: every open that runs short
// gives the held ones back and tries again, and every game is found, down to
// the least that can work (the directory in hand and one more).
TEST_F(walk_limits_test, every_game_is_found_with_few_descriptors_by_giving_them_back) {
    DatabasePlan plan = four_overlay_database();
    DbFixture db(plan);
    int planted = plant_deep_games(tree, plan);
    int before = open_descriptors();
    long held = mallocspace;
    for (unsigned jobs : {1u, 8u})
        for (int spare : {40, 8, 5, 3, 2}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + " spare " + std::to_string(spare));
            tsettings.jobs = jobs;
            search_totals = SearchTotals{};
            int refused;
            {
                ShortSeam seam;
                // The capture of standard output takes two descriptors of its own.
                ShortSeam::cap = lowest_free() + 2 + spare;
                walk();
                refused = ShortSeam::refused;
            }
            EXPECT_EQ(search_totals.games_found, planted);
            EXPECT_EQ(search_totals.exe_com_checked, planted + 29);
            EXPECT_EQ(walk_passed_over(), 0u);
            if (spare <= 5) {
                EXPECT_GT(refused, 0) << "the limit was never reached";
            }
            EXPECT_EQ(open_descriptors(), before);
            EXPECT_EQ(mallocspace, held);
        }
}

// Only the directory in hand fits: nothing can be opened from it even after
// everything else has been given back, and the run ends as a fatal error
// instead of reporting a search that saw nothing.
TEST_F(walk_limits_test, when_nothing_can_be_opened_the_run_ends_with_a_fatal_error) {
    DatabasePlan plan = four_overlay_database();
    DbFixture db(plan);
    plant_deep_games(tree, plan);
    tsettings.search_path = mystrdup(tree.root().c_str());
    ChildResult r = run_in_child([&] {
        ShortSeam seam;
        ShortSeam::cap = lowest_free() + 1;
        run_search(test_run());
        std::printf("run_search returned\n");
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Fatal error: Too many open files"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Search complete"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("run_search returned"), std::string::npos);
}

// One open of each kind runs short once: the held descriptors go back
// (fewer are open at the second try than at the first) and the second try
// finds everything. The same open running short every time ends the run.
TEST_F(walk_limits_test, an_open_that_runs_short_gives_back_and_tries_once_more) {
    DatabasePlan plan = four_overlay_database();
    DbFixture db(plan);
    int planted = plant_deep_games(tree, plan);
    struct Case {
        const char *what;
        const char *name; // the open that runs short
        bool gives_back;  // held descriptors other than the one in use exist then
    };
    const Case cases[] = {
        {"a subdirectory", "d12", true},         {"an executable", "GAME2.EXE", true},
        {"the verify file", "verify.ovl", true}, {"a files overlay", "files2.ovl", true},
        {"the search path", "", false},
    };
    struct Shortage {
        int error;
        const char *text;
    };
    const Shortage shortages[] = {{EMFILE, "Too many open files"},
                                  {ENFILE, "Too many open files"},
                                  {ENOMEM, "Out of memory to open a file"}};
    std::string rootname = tree.root().substr(tree.root().rfind('/') + 1);
    tsettings.search_path = mystrdup(tree.root().c_str());
    for (const Case &c : cases) {
        std::string name = *c.name ? c.name : rootname;
        for (const Shortage &s : shortages) {
            SCOPED_TRACE(std::string(c.what) + " " + std::strerror(s.error));
            search_totals = SearchTotals{};
            int refusal, retry;
            {
                ShortSeam seam;
                ShortSeam::error = s.error;
                ShortSeam::once = name;
                EXPECT_EQ(walk(), "");
                refusal = ShortSeam::held_at_refusal;
                retry = ShortSeam::held_at_retry;
            }
            EXPECT_EQ(search_totals.games_found, planted);
            EXPECT_EQ(walk_passed_over(), 0u);
            ASSERT_GE(refusal, 0) << "never opened";
            if (c.gives_back) {
                EXPECT_LT(retry, refusal);
            }

            ChildResult r = run_in_child([&] {
                ShortSeam seam;
                ShortSeam::error = s.error;
                ShortSeam::always = name;
                run_search(test_run());
            });
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find(std::string("Fatal error: ") + s.text), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("Search complete"), std::string::npos) << r.out;
        }
    }
}

// A real limit on open files, low: the walk sizes its window and the held
// data files to fit, so it never even runs short, and finds every game.
TEST_F(walk_limits_test, the_window_fits_a_low_limit_on_open_files) {
    DatabasePlan plan = four_overlay_database();
    DbFixture db(plan);
    int planted = plant_deep_games(tree, plan);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (unsigned jobs : {1u, 8u})
        for (int spare : {200, 64, 12, 8, 6, 5}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + " spare " + std::to_string(spare));
            tsettings.jobs = jobs;
            search_totals = SearchTotals{};
            StdoutCapture capture;
            struct rlimit low = saved;
            low.rlim_cur = static_cast<rlim_t>(open_descriptors() + spare);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            int refused;
            {
                ShortSeam seam; // only counts: the kernel refuses
                walk_directory(test_run(), tree.root().c_str());
                refused = ShortSeam::refused;
            }
            // Reading the count of open descriptors needs one more.
            setrlimit(RLIMIT_NOFILE, &saved);
            capture.finish();
            EXPECT_EQ(search_totals.games_found, planted);
            EXPECT_EQ(walk_passed_over(), 0u);
            EXPECT_LE(walk_window_used(), static_cast<std::uint32_t>(spare));
            EXPECT_EQ(refused, 0);
        }
}

// Directories and files that cannot be opened for any other reason are
// passed over and counted, and the search goes on to its end.
TEST_F(walk_limits_test, other_failures_are_passed_over_and_counted) {
    tree.put_file("a/x.exe", "MZ");
    tree.put_file("b/y.exe", "MZ");
    tree.put_file("b/deeper/w.exe", "MZ");
    tree.put_file("c/z.exe", "MZ");
    for (int error : {EACCES, ENOENT, ENOTDIR, ELOOP, EIO}) {
        for (bool directory : {true, false}) {
            SCOPED_TRACE(std::string(std::strerror(error)) + (directory ? " directory" : " file"));
            search_totals = SearchTotals{};
            OpenRecorder opens;
            opens.fail(directory ? "b" : "y.exe", error, directory);
            std::string out = walk();
            EXPECT_EQ(walk_passed_over(), 1u);
            EXPECT_EQ(search_totals.files_checked, directory ? 2 : 4);
            EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;
        }
    }
    // A clean tree passes nothing over.
    search_totals = SearchTotals{};
    walk();
    EXPECT_EQ(walk_passed_over(), 0u);
}

namespace {
// Makes the directories named in `as` show the identity of another one, as a
// bind mount does, through the seam's fstat and fstatat.
struct IdentitySeam {
    static inline PlatformCalls real;
    static inline std::map<std::string, std::string> as; // name -> path whose identity it shows
    // open descriptor -> its path; each helper has a table of descriptors
    // of its own, so a number names a file only together with its thread.
    static inline std::map<std::pair<std::thread::id, int>, std::string> named;
    static std::pair<std::thread::id, int> at(int fd) { return {std::this_thread::get_id(), fd}; }
    static inline std::mutex m; // the read-ahead stage's threads use it too
    static int openat(int dirfd, const char *name, int flags, mode_t mode) {
        std::lock_guard<std::mutex> hold(m);
        int fd = real.openat(dirfd, name, flags, mode);
        if (fd >= 0 && (flags & O_DIRECTORY)) {
            auto it = as.find(name);
            if (it != as.end())
                named[at(fd)] = it->second;
            else
                named.erase(at(fd));
        }
        return fd;
    }
    // A helper reaches a directory by its path below the search path: the
    // path's last name tells it.
    static int open_beneath(int dirfd, const char *path) {
        std::lock_guard<std::mutex> hold(m);
        int fd = real.open_beneath(dirfd, path);
        const char *slash = std::strrchr(path, '/');
        auto it = as.find(slash ? slash + 1 : path);
        if (fd >= 0 && it != as.end())
            named[at(fd)] = it->second;
        else if (fd >= 0)
            named.erase(at(fd));
        return fd;
    }
    static int close(int fd) {
        std::lock_guard<std::mutex> hold(m);
        named.erase(at(fd));
        return real.close(fd);
    }
    static int fstat(int fd, struct stat *st) {
        std::lock_guard<std::mutex> hold(m);
        auto it = named.find(at(fd));
        if (it != named.end()) return ::stat(it->second.c_str(), st);
        return real.fstat(fd, st);
    }
    // The walk stats a directory read ahead by its name before it opens it.
    static int fstatat(int dirfd, const char *name, struct stat *st, int flags) {
        std::lock_guard<std::mutex> hold(m);
        auto it = as.find(name);
        if (it != as.end()) return ::stat(it->second.c_str(), st);
        return real.fstatat(dirfd, name, st, flags);
    }
    IdentitySeam() {
        real = host;
        as.clear();
        named.clear();
        host.openat = openat;
        host.open_beneath = open_beneath;
        host.close = close;
        host.fstat = fstat;
        host.fstatat = fstatat;
    }
    ~IdentitySeam() { host = real; }
};
} // namespace

// A directory that is one of its own ancestors again is never entered; one
// that shows a directory off the current path (already left, or not yet
// reached) is, as it holds no loop.
TEST_F(walk_limits_test, a_directory_that_is_its_own_ancestor_is_not_entered) {
    tree.put_file("a/top.exe", "MZ");
    tree.put_file("a/b/mid.exe", "MZ");
    tree.put_file("a/b/up/inside.exe", "MZ");
    tree.put_file("a/b/root/inside2.exe", "MZ");
    tree.put_file("a/b/self/inside3.exe", "MZ");
    tree.put_file("c/side.exe", "MZ");
    tree.put_file("c/again/side2.exe", "MZ");
    // With threads reading ahead, nothing below such a directory is read
    // ahead either: no file there is ever opened.
    for (unsigned jobs : {1u, 8u})
        for (std::uint32_t window : {64u, 1u}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + " window " + std::to_string(window));
            tsettings.jobs = jobs;
            walk_set_open_window(window);
            search_totals = SearchTotals{};
            IdentitySeam seam;
            IdentitySeam::as = {{"up", tree.path("a")},
                                {"root", tree.root()},
                                {"self", tree.path("a/b")},
                                {"again", tree.path("a")}};
            OpenRecorder opens;
            walk();
            std::sort(opens.sampled.begin(), opens.sampled.end());
            EXPECT_EQ(opens.sampled, (Names{"mid.exe", "side.exe", "side2.exe", "top.exe"}));
            EXPECT_EQ(walk_passed_over(), 0u);
        }
}

namespace {
// Replaces directory `victim` of the tree by another of the same name right
// after the walk's own stat of it, once a helper has read the first one
// (its descriptor closed) and had time to hand the read over.
struct SwapAfterStat {
    static inline PlatformCalls real;
    static inline std::string victim, top, replacement;
    static inline std::thread::id walk_thread;
    static inline std::atomic<int> helper_fd{-1};
    static inline std::atomic<bool> read_ahead{false}, swapped{false};
    static int openat(int dirfd, const char *name, int flags, mode_t mode) {
        int fd = real.openat(dirfd, name, flags, mode);
        if (victim == name && std::this_thread::get_id() != walk_thread) helper_fd = fd;
        return fd;
    }
    static int close(int fd) {
        if (fd >= 0 && fd == helper_fd.load() && std::this_thread::get_id() != walk_thread)
            read_ahead = true;
        return real.close(fd);
    }
    static int fstatat(int dirfd, const char *name, struct stat *st, int flags) {
        bool mine = std::this_thread::get_id() == walk_thread && victim == name && !swapped;
        for (int i = 0; mine && !read_ahead && i < 2000; i++) usleep(1000);
        if (mine) usleep(20000);
        int result = real.fstatat(dirfd, name, st, flags);
        if (mine) {
            swapped = true;
            EXPECT_EQ(::rename((top + "/" + victim).c_str(), replacement.c_str()), 0);
            EXPECT_EQ(::rename((replacement + ".new").c_str(), (top + "/" + victim).c_str()), 0);
        }
        return result;
    }
    SwapAfterStat() {
        real = host;
        walk_thread = std::this_thread::get_id();
        helper_fd = -1;
        read_ahead = swapped = false;
        host.openat = openat;
        host.close = close;
        host.fstatat = fstatat;
    }
    ~SwapAfterStat() { host = real; }
};
} // namespace

// A directory the walk found read ahead is opened only when something in it
// needs it (here: a game to identify again). When by then another directory
// has taken its name, what was read of the first is not used for the second:
// it is passed over, and its game is neither found nor looked at.
TEST_F(walk_limits_test, a_directory_replaced_after_the_walk_looked_is_passed_over) {
    DatabasePlan plan;
    plan.games.push_back(
        make_game("Game", "GAME.EXE", 30000, "11 22 33 44 55 66", "A1 B2 C3 D4 E5 F6"));
    DbFixture db(plan);
    std::vector<std::uint8_t> exe;
    ASSERT_TRUE(standin_bytes(plan.games[0], exe));
    for (int i = 0; i < 12; i++) tree.put_bytes("g" + std::to_string(10 + i) + "/GAME.EXE", exe);
    TempTree outside;
    outside.put_bytes("new/GAME.EXE", exe); // the same game, another directory
    tsettings.jobs = 8;
    search_totals = SearchTotals{};
    {
        SwapAfterStat seam;
        SwapAfterStat::victim = "g15";
        SwapAfterStat::top = tree.root();
        SwapAfterStat::replacement = outside.path("old");
        ASSERT_EQ(::rename(outside.path("new").c_str(), (outside.path("old") + ".new").c_str()), 0);
        walk();
        ASSERT_TRUE(SwapAfterStat::swapped.load());
        ASSERT_TRUE(SwapAfterStat::read_ahead.load()) << "no helper read the directory first";
    }
    EXPECT_EQ(search_totals.games_found, 11);
    EXPECT_EQ(walk_passed_over(), 1u);
}
