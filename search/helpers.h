// The helper pool of one search: threads that read ahead of the walk and
// share out work the walk's thread hands them, from one queue of typed jobs
// taken in the walk's depth-first order.
//
// Owners, in one sentence each:
// - A job belongs to the queue while queued, to its helper while running,
//   and to the walk once the walk has taken what it produced.
// - A helper opens, reads and closes its own descriptors, in a table of
//   its own: no descriptor passes between a helper and the walk.
// - What a helper read is a hint: it carries the identity of what it was
//   read from, and the walk checks that identity against its own open
//   before it uses any of it.
//
// The pool allocates nothing through the tracked heap, reads no database
// record and changes nothing but what a removal job is handed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "search/dirlist.h"
#include "search/identify.h"

struct HelperPool;

// Whether the directory just opened as `fd` (`st` its fstat) is one the walk
// will refuse to enter; `parent` is its parent's device. Must be safe on any
// thread.
typedef bool PoolRefuse(const void *context, int fd, const struct stat *st, dev_t parent);

struct PoolLimits {
    unsigned threads = 1;                  // helpers, the walk's thread not counted
    unsigned descriptors = 64;             // the most all helpers hold open at once
    std::uint32_t max_dirs = 1024;         // directories read ahead and not yet taken
    std::size_t max_bytes = 4u << 20;      // their records and samples
    std::size_t max_scan_bytes = 8u << 20; // one directory's records; past it the walk reads it
    bool exes_only = false;                // only executables recorded, other files counted
    PoolRefuse *refuse = nullptr;          // null: every directory may be read
    const void *refuse_context = nullptr;
};

// Starts the pool of a search whose top directory is open as `topfd` (the
// pool keeps a duplicate of its own). Null when no helper could be started
// or the limits leave room for none: the walk then goes on alone.
HelperPool *pool_start(int topfd, const PoolLimits &limits);
// Stops the helpers, joins them and frees everything.
void pool_stop(HelperPool *pool);
// For the exit handler: asks the running pool (if any) to stop and waits at
// most `wait_ms` for its helpers. True when one is still running after that
// (stuck in the kernel): the process must then end with _exit.
bool pool_stop_at_exit(unsigned wait_ms);

// ---- Sharing out work (any caller; a null pool runs it all here) ----

// The directory a run of tasks works in: the caller's own descriptor of it,
// and where a helper finds it, by its path below the search path and its
// identity. A helper opens it itself and does its share only when that
// open leads to the very directory; otherwise the caller does the rest.
struct PoolDir {
    int fd;
    const char *relpath; // null: the tasks run on the calling thread alone
    dev_t dev;
    ino_t ino;
};

// Runs task(context, i, dirfd) for every i below `count`, on free helpers
// and the calling thread, each with its own descriptor of `dir`, and returns
// when all have run. A task must not touch the tracked heap nor show
// anything.
void pool_run(HelperPool *pool, const PoolDir &dir, std::uint32_t count,
              void (*task)(void *context, std::uint32_t i, int dirfd), void *context);

// ---- Reading ahead (the walk's thread only) ----

// Where a directory stands in the walk's order: the indices of the
// subdirectories that lead to it from the top, each in its parent's listing.
// The walk names each directory it enters by its place.
const std::uint32_t POOL_MAX_DEPTH = 64; // deeper directories are not read ahead

struct DirPlace {
    std::uint32_t depth; // 0 for the top
    const std::uint32_t *index;
};

// The identity of a directory when it was read, and of a file when it was
// sampled.
struct ReadIdentity {
    dev_t dev;
    ino_t ino;
    std::int64_t mtime_sec, mtime_nsec;
    std::int64_t ctime_sec, ctime_nsec;
};
ReadIdentity identity_of(const struct stat *st);
bool same_identity(const ReadIdentity &a, const ReadIdentity &b);

// What a helper read of one directory, valid until the next pool_take.
struct PoolRead {
    const DirScan *scan;       // its records, in the directory's order
    const SampledFacts *facts; // one per executable record, in the same order
    const ino_t *inodes;       // one per executable record: the file sampled, 0 when none
};

// A directory on the way down from the top.
struct PoolDirId {
    dev_t dev;
    ino_t ino;
};

// The walk has listed the directory at `place` itself, `relpath` relative to
// the top ("" for the top), with these subdirectory names: the helpers may
// read them ahead. `ancestors` are the place.depth + 1 directories from the
// top down to this one, so that no helper reads into a loop.
void pool_offer(HelperPool *pool, const DirPlace &place, const char *relpath,
                const Listing *subdirs, const PoolDirId *ancestors);
// Samples the `count` executables `names` of the directory `dir`, on free
// helpers and the calling thread, when there are enough of them to share;
// each result as sample_executable gives it.
void pool_sample(HelperPool *pool, const PoolDir &dir, const char *const *names,
                 std::uint32_t count, SampledFacts *facts);
// Fewer executables than this are sampled faster on one thread.
const std::uint32_t POOL_SHARE_FROM = 256;
// The walk enters the directory at `place`, named `name`, which its own
// open found to be `st`. True with `*read` filled when a helper read that
// very directory (same name, same identity, read since the last question
// and since the walk last changed anything in it); then its subdirectories
// are being read ahead already. Everything before `place` in the walk's
// order is dropped. `changed` says the walk deleted files in this directory
// earlier in the search.
bool pool_take(HelperPool *pool, const DirPlace &place, const char *name, const struct stat *st,
               bool changed, PoolRead *read);
// Holds the helpers back from reading anything new (a question is up), or
// lets them go on; what was read before a question is never used after it.
void pool_pause(HelperPool *pool, bool paused);
// The walk ran short of descriptors: the helpers finish what they hold,
// close it, and read nothing more ahead in this search.
void pool_give_back(HelperPool *pool);
