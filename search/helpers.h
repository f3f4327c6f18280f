// The helper pool of one search: threads that read directories ahead of the
// walk, in its depth-first order, and share out work the walk's thread hands
// them.
//
// Owners, in one sentence each:
// - A read belongs to its helper while it runs, to the walk once the walk
//   has taken it, and to its helper again when the walk went past it first.
// - A branch (a directory's subdirectories) belongs to the queue while it
//   has names to start, to each helper reading one, and to the walk while
//   it is in the directory; the last to let go frees it.
// - A helper opens, reads and closes its own descriptors, in a table of
//   its own: no descriptor passes between a helper and the walk.
// - What a helper read is a hint: it carries the identity of what it was
//   read from, and the walk checks that identity against its own look at
//   the directory before it uses any of it.
//
// The pool allocates nothing through the tracked heap, reads no database
// record and changes nothing but what a removal task is handed.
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

// The subdirectories of one directory the walk is in, as its listing names
// them: the helpers read them ahead in that order, and the walk takes each
// read by its index there. The walk holds it from the moment it enters the
// directory until it leaves it (pool_leave).
struct PoolBranch;
const std::uint32_t POOL_MAX_DEPTH = 64; // deeper directories are not read ahead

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
    PoolBranch *branch;        // its subdirectories, being read ahead already; may be null
};

// A directory on the way down from the top.
struct PoolDirId {
    dev_t dev;
    ino_t ino;
};

// The walk has listed the directory `self` itself, with these subdirectory
// names: the helpers may read them ahead. It is entry `index` of `parent`'s
// subdirectories, or with a null parent the top itself. Null when nothing is
// to be read below it.
PoolBranch *pool_offer(HelperPool *pool, PoolBranch *parent, std::uint32_t index,
                       const Listing *subdirs, PoolDirId self);
// Samples the `count` executables `names` of the directory `dir`, on free
// helpers and the calling thread, when there are enough of them to share;
// each result as sample_executable gives it.
void pool_sample(HelperPool *pool, const PoolDir &dir, const char *const *names,
                 std::uint32_t count, SampledFacts *facts);
// Fewer executables than this are sampled faster on one thread.
const std::uint32_t POOL_SHARE_FROM = 256;
// The walk enters entry `index` of `parent`'s subdirectories, named `name`,
// which its own look at it found to be `st`. True with `*read` filled when a
// helper read that very directory (same name, same identity, read since the
// last question and since the walk last changed anything in it). Entries
// before `index` it has not taken are dropped. `changed` says the walk
// deleted files in this directory earlier in the search.
bool pool_take(HelperPool *pool, PoolBranch *parent, std::uint32_t index, const char *name,
               const struct stat *st, bool changed, PoolRead *read);
// The walk leaves the directory of `branch`: nothing more is read below it.
void pool_leave(HelperPool *pool, PoolBranch *branch);
// Holds the helpers back from reading anything new (a question is up), or
// lets them go on; what was read before a question is never used after it.
void pool_pause(HelperPool *pool, bool paused);
// The walk ran short of descriptors: the helpers finish what they hold,
// close it, and read nothing more ahead in this search.
void pool_give_back(HelperPool *pool);
