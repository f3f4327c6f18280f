// Helpers for the tests of a found game's files, the exclude list and the log.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"

// What the driver's settings give a run: the tests set these, and test_run()
// hands them to the walk, to found games and to the questions.
struct TestSettings {
    RunMode mode;
    int batch;
    int yes_to_all;
    char *search_path; // tracked block, or null
    // Threads reading ahead; 1 (no thread) unless a test asks for more, so
    // that the tests that record host calls see them in order.
    unsigned jobs;
};
extern TestSettings tsettings;
// The run of tsettings (valid until the next call); also sets how questions
// are answered from tsettings.
const SearchRun *test_run();

// Run-wide state back to a quiet start: batch SearchAndClean, no /Y, no log,
// zero totals, empty exclude list, console form, real host calls, the real
// clock, keys from standard input. The log name and search path, when set,
// must be tracked blocks: they are released here.
void clean_reset();

// Builds the screen objects once per process (they live for the whole run,
// as in the program); drawing still takes the console form until
// screenactive is set.
void clean_screen();

// Host calls made while a HostCounter is alive (the real calls still run).
struct HostCounts {
    int openat = 0, close = 0, fstatat = 0, fstat = 0, pread = 0, faccessat = 0, unlinkat = 0;
    int getdents = 0; // directory reads, besides the calls above
    int listings = 0; // directories read to their end
    // The only change the program makes to the tree is removing a name.
    int changes() const { return unlinkat; }
    int total() const { return openat + close + fstatat + fstat + pread + faccessat + unlinkat; }
};
class HostCounter {
  public:
    HostCounter();
    ~HostCounter();
    HostCounter(const HostCounter &) = delete;
    HostCounter &operator=(const HostCounter &) = delete;
    const HostCounts &counts() const;
};

// A FileEntry of a name as on disk, with its lowered form beside it.
struct OwnedEntry {
    explicit OwnedEntry(const std::string &diskname, std::uint32_t size = 0);
    OwnedEntry(const OwnedEntry &other);
    std::string lowered, disk;
    FileEntry entry;
};

// A directory opened as the walk opens one; closed when it goes.
class DirFd {
  public:
    explicit DirFd(const std::string &path);
    ~DirFd();
    DirFd(const DirFd &) = delete;
    DirFd &operator=(const DirFd &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The verify record of game `game` of the planted database.
VerifyRecord record_of(std::uint32_t game);

// Names as on disk of the collected entries, sorted.
struct GameFiles;
std::vector<std::string> taken_names(const GameFiles &files);

// The lines of `text`, sorted (for output whose order follows the directory's).
std::vector<std::string> sorted_lines(const std::string &text);

std::string file_bytes(const std::string &path);
