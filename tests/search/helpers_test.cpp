// The helper pool on its own: what it hands over is of the very directory the
// walk opened, read since the last question; anything changed since is read
// again by the walk. Work shared out runs every task once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/mymalloc.h"
#include "host/platform.h"
#include "search/dirlist.h"
#include "search/helpers.h"
#include "tests/support/tree.h"

namespace {
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class helpers_test : public ::testing::Test {
  protected:
    TempTree tree;
    HelperPool *pool = nullptr;
    int topfd = -1;
    // What the walk holds, as the walk holds them, until it leaves them.
    std::vector<PoolBranch *> held;
    PoolBranch *top_branch = nullptr;
    std::vector<std::string> order; // the top's subdirectories as the walk listed them

    void start(unsigned threads = 4) { start_at(tree.root(), threads); }
    void start_at(const std::string &root, unsigned threads = 4) {
        topfd = open(root.c_str(), DIR_FLAGS);
        ASSERT_GE(topfd, 0);
        PoolLimits limits;
        limits.threads = threads;
        pool = pool_start(topfd, limits);
        ASSERT_NE(pool, nullptr);
    }
    void stop() {
        for (PoolBranch *branch : held) pool_leave(pool, branch);
        held.clear();
        pool_stop(pool);
        pool = nullptr;
    }
    void TearDown() override {
        stop();
        if (topfd >= 0) close(topfd);
    }
    // The walk's own listing of the top, offered to the helpers.
    void offer_top() {
        Listing files, subdirs;
        list_directory(topfd, &files, &subdirs, false);
        order.clear();
        for (std::uint32_t i = 0; i < subdirs.count; i++)
            order.push_back(subdirs.entries[i].diskname);
        struct stat st;
        ASSERT_EQ(fstat(topfd, &st), 0);
        PoolDirId top{st.st_dev, st.st_ino};
        top_branch = pool_offer(pool, nullptr, 0, &subdirs, top);
        held.push_back(top_branch);
        free_listing(&files);
        free_listing(&subdirs);
    }
    // Waits until the helpers have read the top's subdirectories (a read in
    // flight is waited for by pool_take; this only gives them time to start).
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    std::uint32_t index_of(const std::string &name) const {
        return static_cast<std::uint32_t>(std::find(order.begin(), order.end(), name) -
                                          order.begin());
    }
    // The walk enters the top's subdirectory `name` by its own open, as the
    // entry at `index` of its listing.
    bool take(const std::string &name, bool changed, PoolRead *read) {
        return take_as(index_of(name), name, changed, read);
    }
    bool take_as(std::uint32_t index, const std::string &name, bool changed, PoolRead *read) {
        return take_below(top_branch, index, name, changed, read);
    }
    bool take_below(PoolBranch *parent, std::uint32_t index, const std::string &path, bool changed,
                    PoolRead *read) {
        struct stat st;
        EXPECT_EQ(fstatat(topfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
        std::string name = path.substr(path.rfind('/') + 1);
        bool used = pool_take(pool, parent, index, name.c_str(), &st, changed, read);
        if (used && read->branch) held.push_back(read->branch);
        return used;
    }
};

// The names of a scan's records, kind first.
std::vector<std::string> records(const DirScan *scan) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < scan->used;) {
        const char *name = scan->data + pos + 1;
        out.push_back(std::string(1, scan->data[pos]) + name);
        pos += std::strlen(name) + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace

TEST_F(helpers_test, a_directory_read_ahead_is_handed_over_with_its_samples) {
    tree.put_file("a/GAME.EXE", std::string(2000, 'x'));
    tree.put_file("a/readme.txt", "hi");
    tree.put_dir("a/sub");
    tree.put_file("b/x.com", "MZ");
    start();
    offer_top();
    settle();
    PoolRead read{};
    if (index_of("b") < index_of("a")) {
        ASSERT_TRUE(take("b", false, &read));
    }
    ASSERT_TRUE(take("a", false, &read));
    EXPECT_EQ(records(read.scan), (std::vector<std::string>{"dsub", "freadme.txt", "xGAME.EXE"}));
    ASSERT_EQ(read.scan->executables, 1u);
    EXPECT_EQ(read.facts[0].result, int{IdUnknown});
    struct stat st;
    ASSERT_EQ(stat(tree.path("a/GAME.EXE").c_str(), &st), 0);
    EXPECT_EQ(read.inodes[0], st.st_ino);
    EXPECT_EQ(read.scan->inodes[0], st.st_ino);
    if (index_of("b") > index_of("a")) {
        ASSERT_TRUE(take("b", false, &read));
    }
}

// Each change made after the helpers read "a" and before the walk comes to
// it makes the walk read it itself.
TEST_F(helpers_test, a_read_of_anything_changed_since_is_not_used) {
    struct Case {
        const char *what;
        std::function<void(TempTree &)> change;
        bool changed_by_walk;
        bool question;
    };
    const Case cases[] = {
        {"nothing", [](TempTree &) {}, false, false},
        {"a file added", [](TempTree &t) { t.put_file("a/NEW.EXE", "MZ"); }, false, false},
        {"a file removed", [](TempTree &t) { t.remove("a/QUILL.EXE"); }, false, false},
        {"a file replaced",
         [](TempTree &t) {
             t.put_file("other", "not a game");
             ASSERT_EQ(rename(t.path("other").c_str(), t.path("a/QUILL.EXE").c_str()), 0);
         },
         false, false},
        {"the directory replaced",
         [](TempTree &t) {
             ASSERT_EQ(rename(t.path("a").c_str(), t.path("gone").c_str()), 0);
             t.put_file("a/QUILL.EXE", "MZ");
         },
         false, false},
        {"files deleted there by the walk", [](TempTree &) {}, true, false},
        {"a question asked meanwhile", [](TempTree &) {}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree fresh;
        fresh.put_file("a/QUILL.EXE", std::string(1000, 'q'));
        fresh.put_file("b/x.txt", "");
        start_at(fresh.root());
        offer_top();
        settle();
        c.change(fresh);
        if (c.question) {
            pool_pause(pool, true);
            pool_pause(pool, false);
        }
        PoolRead read{};
        bool used = take("a", c.changed_by_walk, &read);
        EXPECT_EQ(used, std::string(c.what) == "nothing");
        stop();
        close(topfd);
        topfd = -1;
    }
}

// A directory the walk reaches before any helper started it is the walk's
// to read: no helper reads it afterwards, and the next ones are still read
// ahead and handed over. The walk reaches it by a take that finds nothing,
// or by listing it itself (where it was not to take a read: another file
// system), with subdirectories or without.
TEST_F(helpers_test, a_directory_the_walk_reached_first_is_left_to_it) {
    enum Reach { Taken, ListedWithSubdirs, ListedAlone };
    static PlatformCalls real;
    real = host;
    static std::atomic<int> opened_first{0};
    static std::string first;
    host.openat = [](int dirfd, const char *name, int flags, mode_t mode) {
        if (first == name && (flags & O_DIRECTORY)) opened_first++;
        return real.openat(dirfd, name, flags, mode);
    };
    for (Reach reach : {Taken, ListedWithSubdirs, ListedAlone}) {
        SCOPED_TRACE(reach);
        TempTree fresh;
        for (const char *dir : {"a", "b", "c"}) fresh.put_file(std::string(dir) + "/x.exe", "MZ");
        if (reach == ListedWithSubdirs)
            for (const char *dir : {"a", "b", "c"}) fresh.put_dir(std::string(dir) + "/sub");
        start_at(fresh.root());
        pool_pause(pool, true); // nothing is started yet
        offer_top();
        first = order[0];
        opened_first = 0;
        PoolRead read{};
        if (reach == Taken) {
            EXPECT_FALSE(take(order[0], false, &read));
        } else {
            int fd = openat(topfd, first.c_str(), DIR_FLAGS);
            ASSERT_GE(fd, 0);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            Listing files, subdirs;
            list_directory(fd, &files, &subdirs, false);
            PoolBranch *below = pool_offer(pool, top_branch, 0, &subdirs, {st.st_dev, st.st_ino});
            if (below) held.push_back(below);
            free_listing(&files);
            free_listing(&subdirs);
            close(fd);
        }
        pool_pause(pool, false);
        settle();
        EXPECT_TRUE(take(order[1], false, &read));
        EXPECT_TRUE(take(order[2], false, &read));
        EXPECT_EQ(opened_first.load(), 0);
        stop();
        close(topfd);
        topfd = -1;
    }
    host = real;
}

TEST_F(helpers_test, a_read_under_another_name_or_place_is_not_used) {
    tree.put_file("a/x.exe", "MZ");
    tree.put_file("b/y.exe", "MZ");
    start();
    offer_top();
    settle();
    PoolRead read{};
    // "b" stands where the helpers read "a": the walk's listing differs.
    EXPECT_FALSE(take_as(index_of("a"), "b", false, &read));
    // What stood before it in the walk's order is dropped, never handed over.
    if (index_of("b") < index_of("a")) {
        EXPECT_FALSE(take("b", false, &read));
    }
}

TEST_F(helpers_test, directories_below_the_top_are_read_ahead_in_the_walks_order) {
    // a/a1 comes right after a in the walk's order, and is read ahead by
    // the helpers from their own read of a.
    tree.put_file("a/a1/deep.exe", "MZ");
    start(1);
    offer_top();
    settle();
    PoolRead read{};
    ASSERT_TRUE(take("a", false, &read));
    ASSERT_NE(read.branch, nullptr);
    ASSERT_TRUE(take_below(read.branch, 0, "a/a1", false, &read));
    EXPECT_EQ(records(read.scan), (std::vector<std::string>{"xdeep.exe"}));
}

// A loop of directories (a bind mount of an ancestor, seen here through a
// seam) is not read into.
TEST_F(helpers_test, a_directory_that_is_its_own_ancestor_is_not_read) {
    tree.put_file("a/loop/inside.exe", "MZ");
    static std::string top;
    top = tree.root();
    static PlatformCalls real;
    real = host;
    static std::atomic<int> loop_fd{-1};
    host.openat = [](int dirfd, const char *name, int flags, mode_t mode) {
        int fd = real.openat(dirfd, name, flags, mode);
        if (std::string(name) == "loop") loop_fd = fd;
        return fd;
    };
    host.fstat = [](int fd, struct stat *st) {
        return fd == loop_fd.load() ? ::stat(top.c_str(), st) : real.fstat(fd, st);
    };
    start(1);
    offer_top();
    settle();
    PoolRead read{};
    ASSERT_TRUE(take("a", false, &read));
    settle();
    ASSERT_NE(read.branch, nullptr);
    EXPECT_FALSE(take_below(read.branch, 0, "a/loop", false, &read));
    stop();
    host = real;
}

// Every task runs once, on helpers that reached the directory by their own
// open or on the caller; a directory no helper can reach (here: an identity
// that is not the directory's) leaves every task to the caller.
TEST(helpers_run, every_task_runs_once_with_and_without_helpers) {
    TempTree tree;
    tree.put_dir("d");
    int topfd = open(tree.root().c_str(), DIR_FLAGS);
    int dfd = openat(topfd, "d", DIR_FLAGS);
    struct stat st;
    ASSERT_EQ(fstat(dfd, &st), 0);
    PoolLimits limits;
    limits.threads = 8;
    HelperPool *pool = pool_start(topfd, limits);
    ASSERT_NE(pool, nullptr);
    struct Context {
        std::vector<std::atomic<int>> *runs;
        ino_t ino;
        std::atomic<int> elsewhere;
    };
    for (bool reachable : {true, false})
        for (HelperPool *p : {pool, static_cast<HelperPool *>(nullptr)})
            for (std::uint32_t count : {0u, 1u, 2u, 1000u}) {
                SCOPED_TRACE(std::to_string(count) + (reachable ? " reachable" : " not"));
                std::vector<std::atomic<int>> runs(count);
                Context context{&runs, st.st_ino, {0}};
                PoolDir dir{dfd, "d", st.st_dev, reachable ? st.st_ino : st.st_ino + 1};
                pool_run(
                    p, dir, count,
                    [](void *c, std::uint32_t i, int fd) {
                        Context *ctx = static_cast<Context *>(c);
                        struct stat at;
                        if (fstat(fd, &at) != 0 || at.st_ino != ctx->ino) ctx->elsewhere++;
                        (*ctx->runs)[i]++;
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    },
                    &context);
                for (std::uint32_t i = 0; i < count; i++) EXPECT_EQ(runs[i].load(), 1) << i;
                EXPECT_EQ(context.elsewhere.load(), 0);
            }
    pool_stop(pool);
    close(dfd);
    close(topfd);
}
