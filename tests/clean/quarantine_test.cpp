#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/quarantine.h"
#include "clean/restore.h"
#include "host/platform.h"
#include "tests/support/child.h"
#include "tests/support/tree.h"

using json = nlohmann::json;

namespace {
// Calls answered otherwise: a rename into another directory fails with
// EXDEV (as onto another file system), or every write after the first
// `writes_allowed` fails with ENOSPC, or a file without a name cannot be
// made (as on a file system that has none).
bool cross_device = false;
// Negative means no limit. A positive count drops by one with each write passed on, and at 0
// writes fail until a test sets it again.
int writes_allowed = -1;
bool no_unnamed = false;
PlatformCalls real;

int open_without_unnamed(int dirfd, const char *name, int flags, mode_t mode) {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; testing for any
    // common bit would also fail plain directory opens.
    if (no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real.openat(dirfd, name, flags, mode);
}

int rename_as_across(int olddirfd, const char *oldname, int newdirfd, const char *newname,
                     unsigned flags) {
    // Directories are told apart by descriptor number alone. A rename within one descriptor still
    // works, as it would on a real second file system.
    if (cross_device && olddirfd != newdirfd) {
        errno = EXDEV;
        return -1;
    }
    return real.renameat2(olddirfd, oldname, newdirfd, newname, flags);
}

ssize_t write_until_full(int fd, const void *buffer, size_t count) {
    if (writes_allowed == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (writes_allowed > 0) writes_allowed--;
    return real.write(fd, buffer, count);
}

class quarantine_test : public ::testing::Test {
  protected:
    void SetUp() override {
        real = host;
        host.renameat2 = rename_as_across;
        host.write = write_until_full;
        host.openat = open_without_unnamed;
        // The switches outlive a test, so they are cleared before quarantine_open can meet a
        // failure left over from the test before.
        cross_device = false;
        writes_allowed = -1;
        no_unnamed = false;
        tree.put_dir("games");
        quarantine_open(tree.path("q").c_str());
        dirfd = open(tree.path("games").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override {
        close(dirfd);
        quarantine_close();
        host = real;
    }
    // The identity describes the file at this moment; a test that changes the file afterwards
    // expects quarantine_move to refuse it. A failed lstat is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    FileIdentity identity_of(const std::string &rel) {
        struct stat st;
        EXPECT_EQ(lstat(tree.path(rel).c_str(), &st), 0);
        return file_identity(&st);
    }
    // The games directory's whole path, without a link, as the walk names it.
    std::string games() {
        // realpath allocates the result, so it is freed here; on failure it is null, the answer is
        // empty, and free accepts the null.
        char *real = realpath(tree.path("games").c_str(), nullptr);
        std::string out = real ? std::string(real) + "/" : "";
        std::free(real);
        return out;
    }
    // The one run folder, and its manifest's lines.
    std::string run_dir() {
        std::vector<std::string> runs;
        if (DIR *d = opendir(tree.path("q").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') runs.push_back(e->d_name);
            closedir(d);
        }
        // Anything but exactly one run folder gives an empty string instead of a guess at which
        // run is meant.
        return runs.size() == 1 ? "q/" + runs[0] : "";
    }
    std::vector<json> manifest() {
        std::vector<json> lines;
        std::string text = tree.read(run_dir() + "/manifest.jsonl");
        // Each line, the last included, has to end in a newline, since the next one starts just
        // past it: for two lines of "{}", `at` goes 0, 3, 6 and stops at the size.
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            lines.push_back(json::parse(text.substr(at, end - at)));
            at = end + 1;
        }
        return lines;
    }
    TempTree tree;
    int dirfd = -1;
};
} // namespace

TEST_F(quarantine_test, a_file_is_moved_or_copied_and_the_manifest_tells_each_step) {
    struct Case {
        const char *what;
        bool across, no_unnamed;
    };
    const Case cases[] = {{"a rename on the same file system", false, false},
                          {"a checked copy onto another one", true, false},
                          {"a copy where no file without a name can be made", true, true}};
    std::uint32_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cross_device = c.across;
        no_unnamed = c.no_unnamed;
        std::string rel = std::string("games/") + std::to_string(id) + ".dat";
        tree.put_file(rel, "the game's bytes");
        // An uncommon mode and an old time, so that a copy which merely took the defaults of a new
        // file would not match below.
        ASSERT_EQ(chmod(tree.path(rel).c_str(), 0604), 0);
        struct timespec old_times[2] = {{1000000000, 5}, {1000000000, 7}};
        ASSERT_EQ(utimensat(AT_FDCWD, tree.path(rel).c_str(), old_times, 0), 0);
        // Taken after chmod and utimensat, so it describes the file as quarantine_move will find
        // it.
        FileIdentity identity = identity_of(rel);
        // Skips the six characters of "games/", as the name is looked up relative to dirfd; it
        // points into `rel`.
        const char *name = rel.c_str() + 6;
        EXPECT_EQ(quarantine_move(dirfd, name, &identity, games().c_str(), 3), MoveResult::Moved);
        // Stored files are numbered from 1, so 0.dat becomes f000001. All cases share one run, and
        // the numbers go on.
        id++;
        EXPECT_FALSE(tree.exists(rel));
        char stored[16];
        std::snprintf(stored, sizeof stored, "f%06u", id);
        std::string kept = run_dir() + "/" + stored;
        EXPECT_EQ(tree.read(kept), "the game's bytes");
        struct stat st;
        ASSERT_EQ(stat(tree.path(kept).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        std::vector<json> lines = manifest();
        ASSERT_GE(lines.size(), 3u);
        // The last two lines belong to this move, "file" and then "done"; earlier lines are the
        // run's first one and those of previous cases.
        const json &file = lines[lines.size() - 2];
        EXPECT_EQ(file["type"], "file");
        EXPECT_EQ(file["path"], games() + name);
        EXPECT_EQ(file["game"], 3);
        EXPECT_EQ(file["mode"], 0604);
        EXPECT_EQ(file["mtime"][1], 7);
        EXPECT_EQ(file["stored"], stored);
        EXPECT_EQ(lines.back()["type"], "done");
        EXPECT_EQ(lines.back()["id"], id);
        // No temporary copy is left beside it.
        EXPECT_FALSE(tree.exists(run_dir() + "/." + stored));
    }
}

// A restore takes only whole paths without "." or ".." and without a link:
// the manifest records the directory so, however the search path was typed.
TEST_F(quarantine_test, the_manifest_records_a_path_a_restore_can_take) {
    std::string real = games();
    ASSERT_NE(real, "");
    // The search starts at size - 2 to pass over the closing slash: "/tmp/t/games/" gives
    // "/tmp/t".
    std::string parent = real.substr(0, real.rfind('/', real.size() - 2));
    ASSERT_EQ(symlink(parent.c_str(), tree.path("link").c_str()), 0);
    const std::string link = tree.path("link");
    struct Case {
        const char *what;
        std::string directory;
    };
    // Every case passes the same dirfd and differs in the text alone, so the recorded path must
    // come from the open directory, even where the text names another place.
    const Case cases[] = {
        {"as the walk names it", real},
        {"with \".\" and \"..\"", parent + "/./games/../games/"},
        {"through a link", link + "/games/"},
        {"past a link, then \"..\"", link + "/games/../games/"},
        {"a text that leads elsewhere", "/g/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree.put_file("games/f.dat", c.what);
        FileIdentity identity = identity_of("games/f.dat");
        EXPECT_EQ(quarantine_move(dirfd, "f.dat", &identity, c.directory.c_str(), 1),
                  MoveResult::Moved);
        std::vector<json> lines = manifest();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2]["path"], real + "f.dat");
    }
}

TEST_F(quarantine_test, a_file_that_changed_or_met_a_full_disk_stays_in_place) {
    struct Case {
        const char *what;
        bool change, across;
        int writes;
        MoveResult result;
    };
    // The write counts follow the order of work: with 1, the run's first line fits and the file's
    // line does not; with 2, both fit and the copy's first write fails.
    const Case cases[] = {
        {"changed since it was shown", true, false, -1, MoveResult::Refused},
        {"changed, across", true, true, -1, MoveResult::Refused},
        {"no room for its manifest line", false, false, 1, MoveResult::Full},
        {"no room for its copy", false, true, 2, MoveResult::Full},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A full quarantine stays full, and the counts above start at a run's first line, so each
        // case opens a new run.
        quarantine_close();
        quarantine_open(tree.path("q").c_str());
        tree.put_file("games/f.dat", "0123456789");
        FileIdentity identity = identity_of("games/f.dat");
        // The size goes from 10 to 20 bytes, so the change shows even if both writes fall within
        // one clock tick.
        if (c.change) tree.put_file("games/f.dat", "another, longer file");
        cross_device = c.across;
        writes_allowed = c.writes; // the run's first line always fits
        EXPECT_EQ(quarantine_move(dirfd, "f.dat", &identity, "/g/", 1), c.result);
        // With the limit lifted, a second Full can only come from what the quarantine remembers,
        // not from another failed write.
        writes_allowed = -1;
        EXPECT_TRUE(tree.exists("games/f.dat")) << "left where it was";
        EXPECT_EQ(quarantine_full(), c.result == MoveResult::Full ? 1 : 0);
        EXPECT_EQ(quarantine_move(dirfd, "f.dat", &identity, "/g/", 1) == MoveResult::Full,
                  c.result == MoveResult::Full)
            << "a full quarantine takes nothing more";
        tree.remove("games/f.dat");
    }
}

// A manifest that cannot be read whole restores nothing: a restore of the
// lines read before the failure would end as if it were done.
TEST_F(quarantine_test, a_manifest_that_fails_to_read_restores_nothing) {
    tree.put_file("games/f.dat", "the game's bytes");
    FileIdentity identity = identity_of("games/f.dat");
    ASSERT_EQ(quarantine_move(dirfd, "f.dat", &identity, games().c_str(), 1), MoveResult::Moved);
    quarantine_close();
    std::string run = tree.path(run_dir());
    // The child keeps both the failing read and the exit away from this process, whose own `host`
    // can still be used for the checks.
    ChildResult r = run_in_child([&] {
        host.read = [](int, void *, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        std::exit(restore_run(run.c_str()));
    });
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Refused: can't read the manifest of"), std::string::npos) << r.out;
    EXPECT_FALSE(tree.exists("games/f.dat"));
    EXPECT_EQ(tree.read(run_dir() + "/f000001"), "the game's bytes");
}

TEST(quarantine_open, refuses_what_others_could_plant_in) {
    TempTree tree;
    tree.put_dir("real");
    tree.put_symlink("link", tree.path("real"));
    tree.put_dir("open");
    ASSERT_EQ(chmod(tree.path("open").c_str(), 0777), 0);
    tree.put_file("file");
    // In turn: a link itself, a path that leads through a link, a directory that others may write
    // to, and something that is no directory.
    for (const char *rel : {"link", "link/q", "open", "file"}) {
        SCOPED_TRACE(rel);
        ChildResult r = run_in_child([&] { quarantine_open(tree.path(rel).c_str()); });
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Can't use quarantine directory"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(tree.exists("real/q")) << "nothing made through the link";
    ChildResult made = run_in_child([&] { quarantine_open(tree.path("new").c_str()); });
    EXPECT_EQ(made.exit_code, 0);
    struct stat st;
    ASSERT_EQ(stat(tree.path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
