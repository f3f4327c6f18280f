// Helpers for the tests of listings, identification and the search walk.
#pragma once
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/dirlist.h"
#include "tests/support/tree.h"

// A quiet start for a walk: clean_reset (console form, batch, no log, zero
// totals, real host calls), then SearchAndLog, keys polled at every call and
// the walk's usual descriptor window.
void search_reset();

// Records every openat relative to a directory made through the host table
// while alive, in order, and fails the ones a test names. The real calls run
// otherwise. One at a time.
class OpenRecorder {
  public:
    OpenRecorder();
    ~OpenRecorder();
    OpenRecorder(const OpenRecorder &) = delete;
    OpenRecorder &operator=(const OpenRecorder &) = delete;

    // Names of files opened for sampling (opens without O_DIRECTORY), in order.
    std::vector<std::string> sampled;
    // Names of directories opened (O_DIRECTORY), in order.
    std::vector<std::string> directories;
    // Opens of `name` fail with `error`: directory opens when `directory`,
    // else file opens. Each further call adds a rule.
    void fail(const std::string &name, int error, bool directory);
    // Opens of ".." answer with this directory instead (a moved tree).
    std::string dotdot_instead;
    // Just before `vanish` is opened (file or directory), it is moved out of
    // the tree to `graveyard`, as if removed under the walk's feet; with
    // `vanish_from` (a path) that is moved instead. Once.
    std::string vanish, vanish_from, graveyard;
    // Just before the directory `swap` is opened, it is put aside (as
    // `swap` + ".aside") and a link to `swap_to` takes its name, as if
    // swapped between the listing and the open. Once.
    std::string swap, swap_to;

    struct Rule {
        std::string name;
        int error;
        bool directory;
    };
    std::vector<Rule> rules;
};

// The listing's names as on disk, and lowered, sorted.
std::vector<std::string> disk_names(const Listing &listing);
std::vector<std::string> lowered_names(const Listing &listing);

// A chain of `depth` nested directories named `name` below `top`, made by
// descriptor so that its paths may pass PATH_MAX; in each directory the empty
// files `files`, and in the deepest one `bottom` holding `bytes`. Throws on
// failure.
void make_chain(const std::string &top, int depth, const std::string &name,
                const std::vector<std::string> &files, const std::string &bottom = "",
                const std::vector<std::uint8_t> &bytes = {});
// Removes everything below and including `path`, by descriptor, so that trees
// deeper than PATH_MAX go too. Write and search bits are restored on the way.
void remove_deep(const std::string &path);

// Descriptors the process holds now.
int open_descriptors();

// The lines of `text` (split at '\n', a trailing empty line dropped).
std::vector<std::string> text_lines(const std::string &text);

// A walk over a temporary tree: a quiet start (search_reset, the screen
// objects built once) and the usual window again after each test.
class WalkFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Walks `path` (the tree's top by default); gives what was printed.
    std::string walk(const std::string &path = "");
    TempTree tree;
};
