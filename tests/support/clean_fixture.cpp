/*
 * Keeps one shared tsettings, turns it into a run, and puts program-wide state back to defaults
 * between tests. A HostCounter swaps entries of the global host table for wrappers that add to one
 * file-wide tally and pass the call on to the saved table. The other helpers own strings and
 * descriptors that tested code borrows, or turn results into text that can be compared.
 */
#include "tests/support/clean_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "host/console.h"
#include "host/keyboard.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/msgbox.h"
#include "screen/objects.h"

TestSettings tsettings = {RunMode::SearchAndClean, 1, 0, nullptr, 1};

const SearchRun *test_run() {
    static SearchRun run;
    // One static run is refilled, so a pointer kept from an earlier call shows the new settings; a
    // change to tsettings reaches the run at the next call.
    run = SearchRun{tsettings.mode, tsettings.batch, tsettings.search_path, tsettings.jobs};
    msg_set_answers(tsettings.batch, tsettings.yes_to_all);
    return &run;
}

void clean_reset() {
    use_log(nullptr, nullptr);
    tsettings.mode = RunMode::SearchAndClean;
    tsettings.batch = 1;
    tsettings.yes_to_all = 0;
    tsettings.jobs = 1;
    msg_set_box(messagebox);
    msg_set_answers(1, 0);
    if (tsettings.search_path) myfree(tsettings.search_path);
    // Cleared so that a second reset does not release the block again.
    tsettings.search_path = nullptr;
    search_totals = SearchTotals{};
    clear_exclude_list();
    screenactive = 0;
    platform_reset_calls();
    set_fixed_time(nullptr);
    con_install(keyboard_keys(), nullptr);
    con_reset_input();
}

void clean_screen() {
    static bool built = false;
    if (!built) buildscreen();
    built = true;
}

namespace {
HostCounts tally;
// Shared by every HostCounter, so keep one alive at a time: a second would save the wrappers as
// the real calls, and they would then call themselves.
PlatformCalls saved;
int c_openat(int d, const char *n, int f, mode_t m) {
    tally.openat++;
    return saved.openat(d, n, f, m);
}
int c_close(int fd) {
    tally.close++;
    return saved.close(fd);
}
int c_fstatat(int d, const char *n, struct stat *st, int f) {
    tally.fstatat++;
    return saved.fstatat(d, n, st, f);
}
int c_fstat(int fd, struct stat *st) {
    tally.fstat++;
    return saved.fstat(fd, st);
}
ssize_t c_pread(int fd, void *b, size_t n, off_t o) {
    tally.pread++;
    return saved.pread(fd, b, n, o);
}
int c_faccessat(int d, const char *n, int m, int f) {
    tally.faccessat++;
    return saved.faccessat(d, n, m, f);
}
int c_unlinkat(int d, const char *n, int f) {
    tally.unlinkat++;
    return saved.unlinkat(d, n, f);
}
// A listing read to its end takes one read that returns nothing.
ssize_t c_getdents(int fd, void *b, size_t n) {
    tally.getdents++;
    ssize_t got = saved.getdents(fd, b, n);
    // A failed read, below zero, ends no listing. A small directory read in one go adds 2 to
    // getdents and 1 to listings.
    if (got == 0) tally.listings++;
    return got;
}
} // namespace

HostCounter::HostCounter() {
    tally = HostCounts{};
    saved = host;
    // The calls it does not count stay as they were.
    host.openat = c_openat;
    host.close = c_close;
    host.fstatat = c_fstatat;
    host.fstat = c_fstat;
    host.pread = c_pread;
    host.faccessat = c_faccessat;
    host.unlinkat = c_unlinkat;
    host.getdents = c_getdents;
}

HostCounter::~HostCounter() {
    host = saved;
}

const HostCounts &HostCounter::counts() const {
    return tally;
}

static std::string lowered_of(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

OwnedEntry::OwnedEntry(const std::string &diskname, std::uint32_t size)
    : lowered(lowered_of(diskname)), disk(diskname) {
    entry = FileEntry{lowered.c_str(), disk.c_str(), 0x20, size, 0, 0};
}

OwnedEntry::OwnedEntry(const OwnedEntry &other) : lowered(other.lowered), disk(other.disk) {
    entry = other.entry;
    // The copied pointers still lead into the other object's strings, which may go first, as when
    // a vector grows.
    entry.name = lowered.c_str();
    entry.diskname = disk.c_str();
}

DirFd::DirFd(const std::string &path) {
    // A symbolic link as the last part of the path is refused too. When this constructor throws,
    // the destructor does not run, so close gets a valid descriptor.
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open directory " + path);
}

DirFd::~DirFd() {
    close(fd_);
}

VerifyRecord record_of(std::uint32_t game) {
    VerifyRecord record{};
    read_verify_record(game, &record);
    return record;
}

std::vector<std::string> taken_names(const GameFiles &files) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < files.count; i++) names.push_back(files.taken[i]->diskname);
    std::sort(names.begin(), names.end());
    return names;
}

// A newline at the end of the text adds no empty line, but blank lines inside it are kept.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
