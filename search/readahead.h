// The read-ahead stage under the walk: a pool of threads that lists the
// directories the walk will enter next, in the walk's own depth-first order,
// and samples their executables, so the kernel's work (opening, listing,
// reading, fstat) overlaps. The walk's thread stays the only one that decides,
// shows, asks, logs or changes anything: the stage only reads, relative to
// directory descriptors, and hands over what it read.
//
// The walk asks for its directories in the order it enters them. Each is a
// node of the stage; the walk enters subdirectory `index` of a node it holds
// with readahead_enter and gives the node back with readahead_leave when it
// leaves the directory. A directory the stage has not reached yet is read on
// the walk's thread, so the walk never waits on work that is not under way.
//
// Bounded: directories held ahead, the bytes of their records and the
// descriptors they keep open all have limits; past them the threads wait.
// The stage allocates nothing through the tracked heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "search/dirlist.h"
#include "search/identify.h"

// Whether the directory just opened as `fd` (`st` its fstat) is one the walk
// will refuse to enter, asked of every directory the stage opens; `parent`
// is its parent's identity. Must be safe on any thread. The stage itself
// never reads below a directory already on the way down to it.
typedef bool ReadAheadRefuse(const void *context, int fd, const struct stat *st, dev_t parent);

struct ReadAheadLimits {
    unsigned threads = 1;
    std::uint32_t max_dirs = 4096;         // directories read and not yet entered
    std::size_t max_bytes = 16u << 20;     // their records and samples
    unsigned max_descriptors = 512;        // held open by the stage at once
    std::size_t max_scan_bytes = 8u << 20; // one directory's records; past it the walk reads it
    ReadAheadRefuse *refuse = nullptr;     // null: every directory may be read
    const void *refuse_context = nullptr;
};

// What the stage read of one directory, for the walk.
struct ReadAheadDir {
    // The directory's descriptor, now the walk's to close; -1 when it could
    // not be opened (`error` then holds why), and always -1 for the top.
    int fd;
    int error;
    // The directory's fstat, when `stat_known`.
    bool stat_known;
    struct stat st;
    // Its entries, or null when the stage has none for it (too big, out of
    // memory): the walk then reads the directory itself through `fd`.
    const DirScan *scan;
    // One per executable record of `scan`, in the same order. Valid until
    // the walk enters a subdirectory of this one or leaves it.
    const SampledFacts *facts;
};

struct ReadAhead;
struct ReadAheadNode;

// The smallest pool that fits: the thread count and the descriptor window
// shrink to what `limits.max_descriptors` allows. `topfd` (the walk's
// descriptor of the search path) is duplicated; the caller keeps its own.
// With `exes_only` only executables are recorded and other files counted.
// Null when no thread could be started, or the descriptors allow none: the
// walk then goes on alone.
ReadAhead *readahead_start(int topfd, bool exes_only, const ReadAheadLimits &limits);

// The top directory (out->fd is -1: the walk has its own).
ReadAheadNode *readahead_top(ReadAhead *ra, ReadAheadDir *out);

// Enters subdirectory `index` of `parent`'s subdirectories, in the order of
// the parent's listing, named `name`. `parentfd` is the walk's own
// descriptor of the parent: a directory not read ahead is opened through it
// and read on the calling thread. Returns the node, to be given back with
// readahead_leave, also when the directory could not be opened.
ReadAheadNode *readahead_enter(ReadAhead *ra, ReadAheadNode *parent, std::uint32_t index,
                               int parentfd, const char *name, ReadAheadDir *out);

// The walk has left `node`: what was read below it and not entered is
// dropped. `fd` (the walk's descriptor of the directory, or -1) is closed by
// the stage, off the walk's thread.
void readahead_leave(ReadAhead *ra, ReadAheadNode *node, int fd = -1);

// Closes every descriptor the stage holds only to read ahead (the process
// has run out of them), and from then on holds half as many.
void readahead_give_back(ReadAhead *ra);

// Holds the threads back from starting more directories (a question is
// up) or lets them go on.
void readahead_pause(ReadAhead *ra, bool paused);

// Stops the threads, joins them and frees everything. Descriptors handed to
// the walk stay the walk's.
void readahead_stop(ReadAhead *ra);

// For the exit handler: asks the running pool (if any) to stop and waits at
// most `wait_ms` for its threads. True when a thread is still running after
// that (stuck in the kernel): the process must then end with _exit.
bool readahead_stop_at_exit(unsigned wait_ms);
