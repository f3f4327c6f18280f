// Identification of one executable against the game database.
#pragma once
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "database/dbfiles.h"
#include "search/dirlist.h"

// Which file a name led to when it was looked at: what a decision about the
// file (showing it, asking about it, removing it) stays bound to. Another
// file under the name, or the same file rewritten, has another identity.
struct FileIdentity {
    dev_t dev;
    ino_t ino;
    std::uint64_t size;
    std::int64_t mtime_sec, mtime_nsec;
};
FileIdentity file_identity(const struct stat *st);
bool same_file(const FileIdentity &a, const FileIdentity &b);

enum IdentifyResult {
    IdCannotOpen = 0,
    IdUnknown = 6,
    IdLengthDiffers = 7,
    IdStampDiffers = 8,
    IdMatch = 9,
};

// Opens `entry` relative to `dirfd` (read-only, never following a link, never
// blocking; only regular files are sampled) and checks it. On IdMatch
// `record` holds the matching game's record.
int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record);
// As above; on IdMatch `*identity` is the file that was sampled (its fstat),
// the one a found game's deletion is bound to. Untouched otherwise.
int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record, FileIdentity *identity);
// True while `name` in `dirfd` is a regular file: one that has vanished (an
// earlier game of the directory took it) or become a link is no file of the
// tree any more, neither worth a message nor passed over. A name in a
// directory this user may list but not enter counts as one.
bool still_a_file(int dirfd, const char *name);

// What identification reads of one executable, before the database's
// records are consulted: the part a worker thread may do. It only reads the
// file (as identify_game opens it), the stamp table and the header; it shows
// nothing and uses no tracked memory.
struct SampledFacts {
    int result;         // IdCannotOpen, IdUnknown, or IdMatch: a game to verify
    bool report;        // IdCannotOpen of what is still a regular file: worth a message
    bool retry;         // not opened for want of a descriptor: to be identified again
    std::uint16_t game; // the first game of the main stamp's chain
    std::uint64_t length;
    Stamp verify_stamp;
    FileIdentity identity; // with IdMatch: the file the stamps were read from
};
// With `give_back` false (any thread but the walk's) an open that runs
// short of descriptors gives nothing back and ends nothing: the facts say
// `retry` instead.
void sample_executable(int dirfd, const char *diskname, SampledFacts *facts, bool give_back);

// The same in steps, so a thread can start the disk reads of several
// executables before it waits for the first (a cold disk answers many reads
// at once about as fast as one):
// open_for_sample opens the file, or fills `facts` and returns -1;
int open_for_sample(int dirfd, const char *diskname, SampledFacts *facts, bool give_back);
// start_main_stamp asks for the six bytes at 0x300 without waiting: read
// (SampleRead), not in memory yet but on their way (SampleStarted), or not
// read at all (SampleNotRead: the sample reads them as ever);
enum SampleStart { SampleRead, SampleStarted, SampleNotRead };
SampleStart start_main_stamp(int fd, Stamp *main_stamp);
// sample_open_executable takes the sample and closes `fd`; `first` is the
// main stamp when start_main_stamp read it, else null.
void sample_open_executable(int fd, const Stamp *first, SampledFacts *facts);
// The rest, on the walk's thread: the message for a file that could not be
// opened, and the chain of verify records. Returns as identify_game.
int finish_identify(const SampledFacts *facts, VerifyRecord *record);
