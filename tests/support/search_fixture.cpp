/*
 * Prepares the state a search walk runs in, steers its opens and reads back what it did. An
 * OpenRecorder puts recording_openat into the global host table, so opens made through that table
 * are logged and can be made to fail, lose an entry or meet a swapped one; its destructor puts the
 * table back. make_chain and remove_deep call the system directly, going one level at a time by
 * descriptor. WalkFixture resets the shared state before a test and again after it, because that
 * state is process-wide.
 */
#include "tests/support/search_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "host/console.h"
#include "host/messages.h"
#include "host/platform.h"
#include "tests/support/clean_fixture.h"
#include "walk/walk.h"

void search_reset() {
    clean_reset();
    tsettings.mode = RunMode::SearchAndLog;
    walk_set_open_window(64);
}

namespace {
OpenRecorder *recorder = nullptr;
// The whole table as it was at construction: recording_openat passes its opens on to it, and the
// destructor copies it back.
PlatformCalls saved;
// The read-ahead stage's threads open too.
std::mutex recording;

// The log entry comes first, so a failed open is listed too. A matching rule then ends the call
// before vanish or swap is acted on, which leaves those pending. The lock is held through the real
// open, so a change to the tree and the open after it are one step to other recorded opens.
int recording_openat(int dirfd, const char *name, int flags, mode_t mode) {
    std::lock_guard<std::mutex> hold(recording);
    bool directory = (flags & O_DIRECTORY) != 0;
    // Opens by path (the search path, the database) are not the walk's own.
    if (dirfd != AT_FDCWD) (directory ? recorder->directories : recorder->sampled).push_back(name);
    for (const OpenRecorder::Rule &rule : recorder->rules) {
        if (rule.name == name && rule.directory == directory) {
            errno = rule.error;
            return -1;
        }
    }
    // With no vanish_from, the real open below then finds the name gone. The graveyard has to be
    // on the tree's own file system, since rename does not cross to another.
    if (!recorder->vanish.empty() && recorder->vanish == name) {
        if (recorder->vanish_from.empty())
            renameat(dirfd, name, AT_FDCWD, recorder->graveyard.c_str());
        else
            rename(recorder->vanish_from.c_str(), recorder->graveyard.c_str());
        recorder->vanish.clear();
    }
    if (directory && !recorder->swap.empty() && recorder->swap == name) {
        std::string aside = recorder->swap + ".aside";
        if (renameat(dirfd, name, dirfd, aside.c_str()) != 0 ||
            symlinkat(recorder->swap_to.c_str(), dirfd, name) != 0)
            throw std::runtime_error("cannot swap " + recorder->swap);
        recorder->swap.clear();
    }
    if (std::strcmp(name, "..") == 0 && !recorder->dotdot_instead.empty())
        return saved.openat(AT_FDCWD, recorder->dotdot_instead.c_str(), flags, mode);
    return saved.openat(dirfd, name, flags, mode);
}
} // namespace

OpenRecorder::OpenRecorder() {
    // Checked before anything is changed, so a second recorder that throws leaves the first one
    // working.
    if (recorder) throw std::logic_error("one OpenRecorder at a time");
    saved = host;
    recorder = this;
    host.openat = recording_openat;
}

OpenRecorder::~OpenRecorder() {
    host = saved;
    recorder = nullptr;
}

void OpenRecorder::fail(const std::string &name, int error, bool directory) {
    rules.push_back({name, error, directory});
}

std::vector<std::string> disk_names(const Listing &listing) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < listing.count; i++) names.push_back(listing.entries[i].diskname);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lowered_names(const Listing &listing) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < listing.count; i++) names.push_back(listing.entries[i].name);
    std::sort(names.begin(), names.end());
    return names;
}

void make_chain(const std::string &top, int depth, const std::string &name,
                const std::vector<std::string> &files, const std::string &bottom,
                const std::vector<std::uint8_t> &bytes) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + top);
    // With depth 3 and the name d this makes top/d/d/d, with the files in the three new
    // directories but not in top. Depth 0 puts the bottom file into top itself.
    for (int level = 0; level < depth; level++) {
        if (mkdirat(fd, name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (sub < 0) throw std::runtime_error("cannot open a new directory");
        fd = sub;
        for (const std::string &file : files) {
            int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (f < 0) throw std::runtime_error("cannot make " + file);
            close(f);
        }
    }
    if (!bottom.empty()) {
        int f = openat(fd, bottom.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0 || write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + bottom);
        close(f);
    }
    close(fd);
}

namespace {
// Removes the directory's files, links and the like; gives the name of one
// subdirectory that is left, or false when none is.
bool clear_files(int fd, std::string *subdir) {
    for (;;) {
        // closedir also closes the descriptor under the stream, and the caller goes on using fd,
        // so the stream gets a duplicate.
        int copy = dup(fd);
        DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
        if (!dir) {
            if (copy >= 0) close(copy);
            return false;
        }
        // A duplicate shares its read position with fd; without this a second pass would start
        // where the first ended.
        rewinddir(dir);
        bool removed = false, found = false;
        while (const struct dirent *d = readdir(dir)) {
            if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
            struct stat st;
            if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (!found) *subdir = d->d_name;
                found = true;
            } else if (unlinkat(fd, d->d_name, 0) == 0) {
                removed = true;
            }
        }
        closedir(dir);
        // Removing entries while reading may make readdir miss some, so passes repeat until one
        // removes nothing or has met a subdirectory.
        if (found || !removed) return found;
    }
}
} // namespace

void remove_deep(const std::string &path) {
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlink(path.c_str());
        return;
    }
    std::vector<std::string> names; // the way down from `path`
    for (;;) {
        std::string name;
        if (clear_files(fd, &name)) {
            // A directory that stays closed fails the open or the removal below.
            [[maybe_unused]] int opened = fchmodat(fd, name.c_str(), 0700, 0);
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                // Either the closed directory was empty and is now gone, so this level is read
                // again, or it stays, and going on would meet it for ever.
                if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) break;
                continue;
            }
            close(fd);
            fd = sub;
            names.push_back(name);
            continue;
        }
        if (names.empty()) break;
        // Going up by ".." needs no descriptor kept for each level. For path/a/b, names is {a, b}
        // at the bottom; b is removed from a, then a from path.
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (parent < 0) return;
        fd = parent;
        unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
        names.pop_back();
    }
    close(fd);
    rmdir(path.c_str());
}

int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const struct dirent *d = readdir(dir))
        if (d->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; // the listing's own
}

// The text "a\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string> text_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void WalkFixture::SetUp() {
    search_reset();
    clean_screen();
}

void WalkFixture::TearDown() {
    platform_reset_calls();
    con_reset_input();
    clear_exclude_list();
    walk_set_open_window(64);
}

std::string WalkFixture::walk(const std::string &path) {
    StdoutCapture capture;
    walk_directory(test_run(), (path.empty() ? tree.root() : path).c_str());
    return capture.finish();
}
