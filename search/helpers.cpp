#include "search/helpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "host/platform.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PURGIX_CLANG_TSAN 1
#endif
#endif
#ifndef PURGIX_CLANG_TSAN
#define PURGIX_CLANG_TSAN 0
#endif

namespace {
const std::size_t GETDENTS_BUFFER = 32768;
// Executables a helper holds open at once, their first reads under way: a
// cold disk answers many reads at once about as fast as one.
const unsigned MAX_SAMPLE_BATCH = 8;
// A directory of POOL_SHARE_FROM executables or more is sampled by every
// helper free to help, in runs of SHARE_RUN.
const std::uint32_t SHARE_RUN = 32;
// Directories a helper starts at one go: each lock taken costs every other
// thread that wants it.
const unsigned READ_BATCH = 4;
const auto SIGNAL_CHECK = std::chrono::milliseconds(20);
// Reads the walk is done with, handed back at one go.
const std::size_t GIVE_BACK_BATCH = 16;
// Helpers let go at first, and again after the walk has not waited for
// one in WAIT_CALM directories.
const unsigned FIRST_AWAKE = 6;
const std::uint32_t WAIT_CALM = 1024;
// Jobs a helper keeps ready, and how much of a read's blocks a kept job
// holds on to.
const std::size_t SPARE_JOBS = 2 * READ_BATCH;
const std::size_t KEPT_GRAVES = 64;
const std::size_t KEEP_SCAN_BYTES = 16384;
const std::uint32_t KEEP_EXES = 256;
const int SPIN_TRIES = 2000;
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The pool's lock is held for a few hundred instructions at a time, so a
// thread that finds it taken spins rather than sleeps: with a mutex, a
// sleeper makes its holder's unlock a system call, and with a dozen helpers
// those calls cost more than all the waiting (measured: half the run's time
// in futex calls). Threads with nothing to do sleep on a condition, never
// on the lock.
class SpinLock {
  public:
    void lock() {
        for (unsigned spins = 0;;) {
            if (!taken_.exchange(true, std::memory_order_acquire)) return;
            while (taken_.load(std::memory_order_relaxed)) {
                cpu_relax();
                // Past a short spin the processor goes to others (a holder
                // that lost it among them) instead of burning in the loop.
                if (++spins > 128) sched_yield();
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> taken_{false};
};
using Hold = std::unique_lock<SpinLock>;

// A directory's place in the walk's order: the indices of the
// subdirectories that lead to it from the top, held inline.
class Key {
  public:
    std::size_t size() const { return depth_; }
    std::uint32_t operator[](std::size_t i) const { return index_[i]; }
    void push_back(std::uint32_t i) { index_[depth_++] = i; }

  private:
    std::uint32_t depth_ = 0;
    std::uint32_t index_[POOL_MAX_DEPTH + 1];
};

struct DirId {
    dev_t dev;
    ino_t ino;
};

struct DirJob;

// Names held one after another, each ended by a NUL: one block for a
// directory's subdirectories, however many.
struct Names {
    std::string text;
    std::vector<std::uint32_t> starts;
    void add(const char *name) {
        starts.push_back(static_cast<std::uint32_t>(text.size()));
        text.append(name).push_back('\0');
    }
};
} // namespace

// Owners: the pool's queue while names are left to start, each helper
// reading one of them, and the walk from the moment it enters the directory
// (the read that made the branch hands it on) until it leaves. It is freed
// when the last of them lets go; every count changes under the lock.
struct PoolBranch {
    Key key;                      // the directory's own place
    std::string relpath;          // from the top, "" for the top itself
    std::vector<DirId> ancestors; // from the top down to the directory itself
    Names names;
    // One per name: its read once a helper has started it. Written under
    // the lock; the walk reads them without it.
    std::vector<std::atomic<DirJob *>> slots;
    std::uint32_t next = 0;   // the first name not started, under the lock
    std::uint32_t walked = 0; // the walk's: the first name it has neither taken nor passed
    int owners = 0;
    bool queued = false; // in the pool's queue
    bool closed = false; // the walk left it, or dropped the read it came from
    std::int64_t bytes = 0;
    std::uint32_t count() const { return static_cast<std::uint32_t>(names.starts.size()); }
    const char *name(std::uint32_t i) const { return names.text.data() + names.starts[i]; }
};

namespace {
// Whether `a`'s next name comes before `b`'s in the walk's order.
struct NextFirst {
    bool operator()(const PoolBranch *a, const PoolBranch *b) const {
        std::size_t na = a->key.size(), nb = b->key.size();
        for (std::size_t i = 0; i <= na && i <= nb; i++) {
            std::uint32_t x = i < na ? a->key[i] : a->next;
            std::uint32_t y = i < nb ? b->key[i] : b->next;
            if (x != y) return x < y;
        }
        if (na != nb) return na < nb;
        return a < b;
    }
};

// A read's one state: its helper's while Running, the walk's once Done and
// taken; Dropped (the walk went past it while it ran) makes it its helper's
// to free. Changed from Running only by compare and exchange, so the two
// sides never both own it.
enum ReadState : int { Running, Done, Dropped };

// One directory a helper reads: name `index` of `parent`.
struct DirJob {
    PoolBranch *parent = nullptr;
    std::uint32_t index = 0;
    std::atomic<int> state{Running};
    std::uint64_t epoch = 0; // questions asked before it started
    bool have_scan = false;
    ReadIdentity id{};
    DirScan scan{};
    SampledFacts *facts = nullptr;
    ino_t *inodes = nullptr;
    std::uint32_t exe_room = 0;     // facts and inodes allocated
    PoolBranch *children = nullptr; // its subdirectories, owned by the read
    std::int64_t bytes = 0;
};

// Tasks shared out: each thread takes the next index not taken.
struct RunJob {
    PoolDir dir;
    void (*task)(void *, std::uint32_t, int);
    void *context;
    std::uint32_t count;
    std::atomic<std::uint32_t> next{0};
    unsigned helpers = 0;     // helpers in it, under the lock
    bool unreachable = false; // a helper could not open its directory: the caller does it all
};
} // namespace

struct HelperPool {
    SpinLock lock;
    std::condition_variable_any work;  // helpers: something to do, or stop
    std::condition_variable_any done;  // waiters: a read or a helper's tasks ended
    std::condition_variable_any ended; // the exit handler: a helper has ended
    std::vector<pthread_t> threads;
    unsigned running = 0;
    unsigned idle = 0;
    std::atomic<bool> stopping{false};
    PoolLimits limits;
    int topfd = -1; // the walk's duplicate; each helper has one of its own
    unsigned batch = 1;
    // Under the lock: the branches with names to start, next first.
    std::set<PoolBranch *, NextFirst> queue;
    std::uint64_t epoch = 0; // questions asked so far
    bool paused = false;
    bool given_back = false;
    // Helpers awake at once. On a warm tree a few keep ahead of the walk and
    // more only cost processor time in each other's way; when the walk has
    // to wait for them (a cold disk), more are let go, up to all of them.
    unsigned awake_limit = 0;
    std::uint32_t takes_since_wait = 0; // the walk's
    // Reads started and not yet taken or passed by the walk, and the bytes
    // of all reads and branches not yet freed (under the lock).
    std::atomic<std::uint32_t> held{0};
    std::int64_t bytes = 0;
    // The reads filled their room and have not shrunk by a quarter.
    std::atomic<bool> full{false};
    std::vector<RunJob *> runs; // with tasks left to take
    // Done with: small jobs for the helpers to read with again, the others
    // freed by a helper outside the lock, as are the branches.
    std::vector<DirJob *> graves;
    std::vector<DirJob *> dead;
    std::vector<PoolBranch *> branch_graves;
    std::atomic<const DirJob *> awaited{nullptr}; // the read the walk waits for, if any
    // The walk's alone: the read it handed over last, and the reads it is
    // done with, given to the graves at one go.
    DirJob *taken = nullptr;
    std::vector<DirJob *> done_with;
};

namespace {
std::atomic<HelperPool *> active{nullptr};

// Whether there is room to read one more directory ahead. Once the reads
// fill their room, the helpers wait until a quarter of it is free again, so
// that they are woken once for many directories, not once for each.
bool may_read(HelperPool *pool) {
    std::uint32_t dirs = pool->limits.max_dirs;
    std::int64_t bytes = static_cast<std::int64_t>(pool->limits.max_bytes);
    std::uint32_t held = pool->held.load(std::memory_order_relaxed);
    if (held >= dirs || pool->bytes >= bytes)
        pool->full.store(true, std::memory_order_relaxed);
    else if (held < dirs - dirs / 4 && pool->bytes < bytes - bytes / 4)
        pool->full.store(false, std::memory_order_relaxed);
    return !pool->paused && !pool->given_back && !pool->queue.empty() &&
           !pool->full.load(std::memory_order_relaxed);
}

RunJob *open_run(const HelperPool *pool) {
    for (RunJob *run : pool->runs)
        if (!run->unreachable && run->next.load(std::memory_order_relaxed) < run->count) return run;
    return nullptr;
}

// Whether a sleeping helper should be woken for work it could take. The
// walk's thread wakes one only when none is awake: one that is wakes the
// next itself, so the walk seldom pays for a wake-up.
bool should_wake(HelperPool *pool, bool by_walk) {
    if (pool->idle == 0 || (by_walk && pool->idle < pool->running)) return false;
    if (pool->running - pool->idle >= pool->awake_limit) return false;
    return may_read(pool) || open_run(pool) != nullptr;
}

// Lets go of the lock, then wakes a helper when asked to: a wake-up given
// under the lock would hold everybody else up for as long.
void unlock_and_wake(HelperPool *pool, Hold &hold, bool wake) {
    hold.unlock();
    if (wake) pool->work.notify_one();
}

void free_samples(DirJob *job) {
    std::free(job->facts);
    std::free(job->inodes);
    job->facts = nullptr;
    job->inodes = nullptr;
    job->exe_room = 0;
}

void delete_job(DirJob *job) {
    free_scan(&job->scan);
    free_samples(job);
    delete job;
}

// A job done with, made ready to read another directory. Its blocks are
// kept, up to a size: allocating and freeing them for every directory was
// an eighth of the helpers' time, much of it waiting for each other's heaps.
void recycle_job(DirJob *job) {
    job->parent = nullptr;
    job->state.store(Running, std::memory_order_relaxed);
    job->have_scan = false;
    job->id = ReadIdentity{};
    job->children = nullptr;
    job->bytes = 0;
    if (job->scan.size > KEEP_SCAN_BYTES || job->scan.inoroom > KEEP_EXES) free_scan(&job->scan);
    if (job->exe_room > KEEP_EXES) free_samples(job);
}

// Under the lock, for a helper to free outside it: a free of another
// thread's blocks costs the walk's thread more than it costs a helper.
void bury_job(HelperPool *pool, DirJob *job) {
    pool->bytes -= job->bytes;
    bool keep = job->scan.size <= KEEP_SCAN_BYTES && job->exe_room <= KEEP_EXES &&
                pool->graves.size() < KEPT_GRAVES;
    (keep ? pool->graves : pool->dead).push_back(job);
}

// Under the lock: one owner of `branch` lets go.
void let_go(HelperPool *pool, PoolBranch *branch) {
    if (--branch->owners > 0) return;
    pool->bytes -= branch->bytes;
    pool->branch_graves.push_back(branch);
}

// Under the lock: the branch leaves the queue.
void dequeue(HelperPool *pool, PoolBranch *branch) {
    if (!branch->queued) return;
    pool->queue.erase(branch);
    branch->queued = false;
    let_go(pool, branch);
}

// Under the lock: nothing before name `from` of `branch` is started from
// now on.
void start_from(HelperPool *pool, PoolBranch *branch, std::uint32_t from) {
    if (branch->next >= from) return;
    if (!branch->queued) {
        branch->next = from;
        return;
    }
    pool->queue.erase(branch);
    branch->next = from;
    if (from < branch->count())
        pool->queue.insert(branch);
    else {
        branch->queued = false;
        let_go(pool, branch);
    }
}

void drop_branch(HelperPool *pool, PoolBranch *branch);

// Under the lock: the walk gives up a read it will not use. Its helper frees
// one still running, with anything it read below; one done is the walk's.
void give_up(HelperPool *pool, DirJob *job) {
    int running = Running;
    if (job->state.compare_exchange_strong(running, Dropped)) return;
    if (job->children) drop_branch(pool, job->children);
    job->children = nullptr;
    bury_job(pool, job);
}

// Under the lock: the walk passes the names of `branch` before `end` that it
// has not taken, and gives up what was read of them. None of them is started
// afterwards: a read behind the walk would never be given up.
void pass_until(HelperPool *pool, PoolBranch *branch, std::uint32_t end) {
    start_from(pool, branch, end);
    for (; branch->walked < end; branch->walked++)
        if (DirJob *job = branch->slots[branch->walked].load(std::memory_order_relaxed)) {
            pool->held.fetch_sub(1, std::memory_order_relaxed);
            give_up(pool, job);
        }
}

// Under the lock: what was read below `branch`, and is still to be read
// there, will never be used; the owner that drops it lets go of it.
void drop_branch(HelperPool *pool, PoolBranch *branch) {
    branch->closed = true;
    dequeue(pool, branch);
    pass_until(pool, branch, branch->count());
    let_go(pool, branch);
}

// A branch for the subdirectory names `names` of the directory `self`, name
// `index` of `parent` (the top when null).
PoolBranch *make_branch(const PoolBranch *parent, std::uint32_t index, DirId self, Names names) {
    PoolBranch *branch = new PoolBranch;
    if (parent) {
        branch->key = parent->key;
        branch->key.push_back(index);
        branch->relpath = parent->relpath;
        if (!branch->relpath.empty()) branch->relpath += '/';
        branch->relpath += parent->name(index);
        branch->ancestors = parent->ancestors;
    }
    branch->ancestors.push_back(self);
    branch->names = std::move(names);
    branch->slots = std::vector<std::atomic<DirJob *>>(branch->count());
    std::size_t bytes = sizeof(PoolBranch) + branch->relpath.size() +
                        branch->ancestors.size() * sizeof(DirId) + branch->names.text.size() +
                        branch->count() * (sizeof(std::uint32_t) + sizeof(std::atomic<DirJob *>));
    branch->bytes = static_cast<std::int64_t>(bytes);
    return branch;
}

// Under the lock: a new branch joins the queue, unless the walk has left it
// already or there is nothing left to start. The caller's ownership passes
// to the queue.
void enqueue(HelperPool *pool, PoolBranch *branch) {
    pool->bytes += branch->bytes;
    if (branch->closed || branch->next >= branch->count()) {
        let_go(pool, branch);
        return;
    }
    branch->queued = true;
    pool->queue.insert(branch);
}

void run_tasks(RunJob *run, int dirfd) {
    for (std::uint32_t i; (i = run->next.fetch_add(1, std::memory_order_relaxed)) < run->count;)
        run->task(run->context, i, dirfd);
}

// The directory `relpath` ("" for the top itself) opened by a helper below
// its own top; -1 when that is not the very directory `dev` and `ino`
// (moved, replaced) or cannot be opened.
int open_checked(int topfd, const char *relpath, dev_t dev, ino_t ino) {
    if (!relpath || topfd < 0) return -1;
    const char *path = relpath[0] ? relpath : ".";
    int fd = retry_interrupted([&] { return host.open_beneath(topfd, path); });
    struct stat st;
    if (fd >= 0 && (host.fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino)) {
        host.close(fd);
        fd = -1;
    }
    return fd;
}

// ---- Sampling ----

// Executables whose first samples are on their way from the disk, oldest
// first, each open until it is sampled.
struct SampleRing {
    struct Started {
        SampledFacts *facts;
        int fd;
    } started[MAX_SAMPLE_BATCH];
    unsigned first = 0, waiting = 0;

    void add(SampledFacts *facts, int fd) {
        started[(first + waiting++) % MAX_SAMPLE_BATCH] = {facts, fd};
    }
    void finish_oldest() {
        Started &oldest = started[first];
        first = (first + 1) % MAX_SAMPLE_BATCH;
        waiting--;
        sample_open_executable(oldest.fd, nullptr, oldest.facts);
    }
    void drain() {
        while (waiting) finish_oldest();
    }
};

// Samples `count` executables of the directory open as `fd`, each with the
// inode of the file it was taken from (0 when none was opened). Up to
// `batch` of them have their first read under way at once.
void sample_names(int fd, const char *const *names, std::uint32_t count, unsigned batch,
                  SampledFacts *facts, ino_t *inodes) {
    SampleRing ring;
    for (std::uint32_t i = 0; i < count; i++) {
        int file = open_for_sample(fd, names[i], &facts[i], false);
        inodes[i] = 0;
        if (file < 0) continue;
        struct stat st;
        if (host.fstat(file, &st) == 0) inodes[i] = st.st_ino;
        Stamp main_stamp;
        SampleStart start = batch > 1 ? start_main_stamp(file, &main_stamp) : SampleNotRead;
        if (start == SampleStarted) {
            if (ring.waiting == batch) ring.finish_oldest();
            ring.add(&facts[i], file);
        } else {
            sample_open_executable(file, start == SampleRead ? &main_stamp : nullptr, &facts[i]);
        }
    }
    ring.drain();
}

struct SampleShare {
    const char *const *names;
    std::uint32_t count;
    unsigned batch;
    SampledFacts *facts;
    ino_t *inodes;
};

void sample_task(void *context, std::uint32_t run, int dirfd) {
    // Ctrl-C ends a long sampling at once; only the walk's thread acts on it.
    platform_check_signal();
    const SampleShare *share = static_cast<const SampleShare *>(context);
    std::uint32_t first = run * SHARE_RUN;
    std::uint32_t n = std::min(SHARE_RUN, share->count - first);
    sample_names(dirfd, share->names + first, n, share->batch, share->facts + first,
                 share->inodes + first);
}

// A few executables on this thread; many, in runs, on every helper free to
// help.
void sample_all(HelperPool *pool, const PoolDir &dir, const char *const *names, std::uint32_t count,
                SampledFacts *facts, ino_t *inodes) {
    if (count < POOL_SHARE_FROM || !pool) {
        sample_names(dir.fd, names, count, pool ? pool->batch : 1, facts, inodes);
        return;
    }
    SampleShare share{names, count, pool->batch, facts, inodes};
    pool_run(pool, dir, (count + SHARE_RUN - 1) / SHARE_RUN, sample_task, &share);
}

// ---- Reading a directory on a helper ----

bool in_loop(const std::vector<DirId> &ancestors, const struct stat &st) {
    for (const DirId &up : ancestors)
        if (up.dev == st.st_dev && up.ino == st.st_ino) return true;
    return false;
}

// What a helper uses for every directory it reads, kept so that it seldom
// allocates.
struct Scratch {
    std::vector<char> buffer; // made at the first read: many helpers only share out tasks
    std::string relpath;
    std::vector<const char *> names;
};

// Opens the job's directory by its name from `parentfd` (this helper's own
// open of the parent, checked to be the one listed) and reads it; its
// subdirectories' names into `subdirs`. Without the lock: the job is this
// helper's while it runs, and its parent stays fixed while it is read.
void read_job(HelperPool *pool, int parentfd, DirJob *job, Scratch &scratch, Names *subdirs) {
    const PoolBranch *parent = job->parent;
    // One name of the parent's listing, never a link: it cannot lead out.
    int fd = retry_interrupted(
        [&] { return host.openat(parentfd, parent->name(job->index), DIR_FLAGS, 0); });
    if (fd < 0) return; // the walk's own open says why
    struct stat st;
    if (host.fstat(fd, &st) != 0 || in_loop(parent->ancestors, st) ||
        (pool->limits.refuse &&
         pool->limits.refuse(pool->limits.refuse_context, fd, &st, parent->ancestors.back().dev))) {
        host.close(fd);
        return;
    }
    // Taken before the listing: any entry made, removed or renamed after
    // this moment changes the directory's times, and the walk sees that.
    job->id = identity_of(&st);
    job->scan.limit = pool->limits.max_scan_bytes;
    if (scratch.buffer.empty()) scratch.buffer.resize(GETDENTS_BUFFER);
    if (!scan_directory(fd, pool->limits.exes_only, &job->scan, scratch.buffer.data(),
                        GETDENTS_BUFFER)) {
        free_scan(&job->scan);
        host.close(fd);
        return;
    }
    std::uint32_t exes = job->scan.executables;
    std::vector<const char *> &names = scratch.names;
    names.clear();
    for (std::size_t pos = 0; pos < job->scan.used;) {
        char kind = job->scan.data[pos];
        const char *entry = job->scan.data + pos + 1;
        if (kind == SCAN_EXECUTABLE) names.push_back(entry);
        if (kind == SCAN_DIR) subdirs->add(entry);
        pos += std::strlen(entry) + 2;
    }
    if (exes > job->exe_room) {
        free_samples(job);
        job->facts = static_cast<SampledFacts *>(std::malloc(exes * sizeof(SampledFacts)));
        job->inodes = static_cast<ino_t *>(std::malloc(exes * sizeof(ino_t)));
        if (!job->facts || !job->inodes) {
            free_samples(job);
            free_scan(&job->scan);
            host.close(fd);
            return;
        }
        job->exe_room = exes;
    }
    if (exes) {
        // Where other helpers find the directory, when its samples are shared.
        std::string &relpath = scratch.relpath;
        if (exes >= POOL_SHARE_FROM) {
            relpath = parent->relpath;
            if (!relpath.empty()) relpath += '/';
            relpath += parent->name(job->index);
        }
        PoolDir dir{fd, exes >= POOL_SHARE_FROM ? relpath.c_str() : nullptr, st.st_dev, st.st_ino};
        sample_all(pool, dir, names.data(), exes, job->facts, job->inodes);
    }
    host.close(fd);
    job->have_scan = true;
    job->bytes = static_cast<std::int64_t>(sizeof(DirJob) + job->scan.size + job->scan.inoroom * 8 +
                                           job->exe_room * (sizeof(SampledFacts) + sizeof(ino_t)));
}

// Starts the next directory in the walk's order with `job`. Under the lock.
void start_job(HelperPool *pool, DirJob *job) {
    PoolBranch *branch = *pool->queue.begin();
    pool->queue.erase(pool->queue.begin());
    job->parent = branch;
    job->index = branch->next++;
    job->epoch = pool->epoch;
    branch->owners++; // the helper's, while it reads
    branch->slots[job->index].store(job, std::memory_order_release);
    pool->held.fetch_add(1, std::memory_order_relaxed);
    if (branch->next < branch->count())
        pool->queue.insert(branch);
    else {
        branch->queued = false;
        let_go(pool, branch);
    }
}

// One directory started at one go with others, and what its helper keeps
// of it: once Done the read is the walk's, which may free it at once.
struct Started {
    DirJob *job;
    PoolBranch *parent;
    PoolBranch *children;
    std::int64_t bytes;
    bool dropped; // the walk went past it: still this helper's
};

// Reads the directories started, publishing each as soon as it is read.
// Those of one parent (most of a batch) are opened from one open of it.
void read_started(HelperPool *pool, int topfd, Started *started, unsigned n, Scratch &scratch) {
    const PoolBranch *opened = nullptr;
    int parentfd = -1;
    for (unsigned k = 0; k < n; k++) {
        Started &s = started[k];
        DirJob *job = s.job;
        Names subdirs;
        bool stopping = pool->stopping.load(std::memory_order_relaxed);
        if (!stopping && job->parent != opened) {
            if (parentfd >= 0) host.close(parentfd);
            const DirId &self = job->parent->ancestors.back();
            parentfd = open_checked(topfd, job->parent->relpath.c_str(), self.dev, self.ino);
            opened = job->parent;
        }
        if (!stopping && parentfd >= 0) read_job(pool, parentfd, job, scratch, &subdirs);
        if (!subdirs.starts.empty() && job->parent->key.size() + 1 < POOL_MAX_DEPTH) {
            job->children = make_branch(job->parent, job->index, {job->id.dev, job->id.ino},
                                        std::move(subdirs));
            job->children->owners = 2; // the read's, and the queue's to be
        }
        s.parent = job->parent;
        s.children = job->children;
        s.bytes = job->bytes;
        int running = Running;
        s.dropped = !job->state.compare_exchange_strong(running, Done);
        if (!s.dropped && pool->awaited.load() == job) {
            // Under the lock, so the walk is either still to look or waiting.
            Hold hold(pool->lock);
            pool->done.notify_all();
        }
    }
    if (parentfd >= 0) host.close(parentfd);
}

// Back under the lock: the subdirectories of what was read may be read next;
// a read the walk went past meanwhile is freed with them.
void finish_started(HelperPool *pool, Started *started, unsigned n) {
    for (unsigned k = 0; k < n; k++) {
        Started &s = started[k];
        pool->bytes += s.bytes;
        if (s.dropped) {
            s.job->children = nullptr;
            bury_job(pool, s.job);
            if (s.children) pool->branch_graves.push_back(s.children);
        } else if (s.children) {
            enqueue(pool, s.children);
        }
        let_go(pool, s.parent);
    }
}
// Each helper has a table of descriptors of its own, holding only its copy
// of the top: no descriptor of the walk's is ever reachable from a helper,
// and a helper's opens never compete with the walk's for the table.
int own_descriptors(int topfd) {
    // The thread sanitizer tells descriptors by number alone, as if all
    // threads shared one table: under it the helpers do share the walk's.
#if defined(CLOSE_RANGE_UNSHARE) && !defined(__SANITIZE_THREAD__) && !PURGIX_CLANG_TSAN
    if (topfd >= 3 &&
        close_range(static_cast<unsigned>(topfd) + 1, UINT_MAX, CLOSE_RANGE_UNSHARE) == 0) {
        if (topfd > 3) close_range(3, static_cast<unsigned>(topfd) - 1, 0);
        return topfd;
    }
#endif
    // Where the table cannot be made private, the helpers use the walk's,
    // through their own duplicate of the top.
    return fcntl(topfd, F_DUPFD_CLOEXEC, 0);
}

// Each helper has a copy of the process's credentials of its own, the same
// in every field: each open and close counts a reference on the opener's
// credentials, and with one copy shared by all threads that count passing
// between processors cost a tenth of the helpers' time. Setting the
// keep-capabilities flag to the value it has is the call that makes the
// copy; where it fails, the shared one serves.
void own_credentials() {
    int keep = prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
    if (keep >= 0) prctl(PR_SET_KEEPCAPS, keep, 0, 0, 0);
}

// What a helper has taken out of the graves: jobs to read with again, as
// many as it has room for, and what is to be freed, outside the lock.
struct Burial {
    std::vector<DirJob *> jobs;
    std::vector<DirJob *> dead;
    std::vector<PoolBranch *> branches;
    void take(HelperPool *pool, std::size_t room) {
        for (; room > 0 && !pool->graves.empty(); room--) {
            jobs.push_back(pool->graves.back());
            pool->graves.pop_back();
        }
        dead.swap(pool->dead);
        branches.swap(pool->branch_graves);
    }
    bool empty() const { return jobs.empty() && dead.empty() && branches.empty(); }
    void free(std::vector<DirJob *> &spare) {
        for (DirJob *job : jobs) {
            recycle_job(job);
            spare.push_back(job);
        }
        for (DirJob *job : dead) delete_job(job);
        for (PoolBranch *branch : branches) delete branch;
        jobs.clear();
        dead.clear();
        branches.clear();
    }
};

void helper(HelperPool *pool) {
    Scratch scratch;
    int topfd = own_descriptors(pool->topfd);
    own_credentials();
    bool own_table = topfd == pool->topfd;
    Started started[READ_BATCH];
    // Jobs made before the lock is taken: nothing is allocated under it.
    std::vector<DirJob *> spare;
    spare.reserve(SPARE_JOBS);
    Burial burial;
    Hold hold(pool->lock);
    while (!pool->stopping.load()) {
        if (burial.empty()) burial.take(pool, SPARE_JOBS - spare.size());
        if (RunJob *run = open_run(pool)) {
            run->helpers++;
            unlock_and_wake(pool, hold, should_wake(pool, false));
            burial.free(spare);
            // A directory no helper reaches is left to the caller.
            int dirfd = open_checked(topfd, run->dir.relpath, run->dir.dev, run->dir.ino);
            if (dirfd >= 0) {
                run_tasks(run, dirfd);
                host.close(dirfd);
            }
            hold.lock();
            if (dirfd < 0) run->unreachable = true;
            if (--run->helpers == 0) pool->done.notify_all();
            continue;
        }
        if (may_read(pool) && !spare.empty()) {
            unsigned n = 0;
            for (; n < READ_BATCH && !spare.empty() && may_read(pool); n++) {
                started[n].job = spare.back();
                spare.pop_back();
                start_job(pool, started[n].job);
            }
            // Each helper that finds more to do wakes the next.
            unlock_and_wake(pool, hold, should_wake(pool, false));
            burial.free(spare);
            read_started(pool, topfd, started, n, scratch);
            while (spare.size() < READ_BATCH) spare.push_back(new DirJob);
            hold.lock();
            finish_started(pool, started, n);
            continue;
        }
        if (may_read(pool) || !burial.empty()) {
            hold.unlock();
            burial.free(spare);
            while (spare.size() < READ_BATCH) spare.push_back(new DirJob);
            hold.lock();
            continue;
        }
        // Asked again under the lock: a stop may have come while it was let go.
        if (pool->stopping.load()) break;
        pool->idle++;
        pool->work.wait(hold);
        pool->idle--;
    }
    pool->running--;
    pool->ended.notify_all();
    hold.unlock();
    burial.free(spare);
    for (DirJob *job : spare) delete_job(job);
    if (!own_table) host.close(topfd);
}

extern "C" void *run_helper(void *pool) {
    helper(static_cast<HelperPool *>(pool));
    return nullptr;
}

bool stop_helpers(HelperPool *pool, unsigned wait_ms) {
    Hold hold(pool->lock);
    pool->stopping.store(true);
    pool->work.notify_all();
    return pool->ended.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                [pool] { return pool->running == 0; });
}

// Waits for a read a helper is on, seeing signals meanwhile (a helper stuck
// in the kernel must not hold up Ctrl-C).
void wait_for(HelperPool *pool, DirJob *job, Hold &hold) {
    if (job->state.load(std::memory_order_acquire) != Running) return;
    pool->awaited.store(job);
    hold.unlock();
    // Most reads the walk waits for are a few microseconds from done.
    for (int i = 0; i < SPIN_TRIES && job->state.load(std::memory_order_acquire) == Running; i++)
        cpu_relax();
    hold.lock();
    while (job->state.load(std::memory_order_acquire) == Running) {
        pool->done.wait_for(hold, SIGNAL_CHECK);
        if (job->state.load(std::memory_order_acquire) != Running) break;
        hold.unlock();
        platform_check_signal();
        hold.lock();
    }
    pool->awaited.store(nullptr);
}

// Under the lock: the walk had to wait for a helper, so more may run.
void let_more_go(HelperPool *pool) {
    pool->takes_since_wait = 0;
    if (pool->awake_limit < pool->running) pool->awake_limit++;
}

// Under the lock: the walk has not waited for a while.
void calm_down(HelperPool *pool) {
    pool->takes_since_wait = 0;
    unsigned first = std::min<unsigned>(FIRST_AWAKE, pool->running);
    if (pool->awake_limit > first) pool->awake_limit--;
}

// Under the lock: the reads the walk is done with go to the graves, and
// helpers that waited for room may go on.
void hand_back(HelperPool *pool, Hold &hold) {
    for (DirJob *job : pool->done_with) bury_job(pool, job);
    pool->done_with.clear();
    unlock_and_wake(pool, hold, should_wake(pool, true));
}

// What helpers wrote is in other processors' caches: the walk asks for the
// next read's blocks while it works on this one, instead of waiting for
// each line as it comes to it (measured: a third of the walk's own time).
void prefetch(const DirJob *job) {
    if (!job) return;
    const char *at = reinterpret_cast<const char *>(job);
    for (std::size_t offset = 0; offset < sizeof(DirJob); offset += 64)
        __builtin_prefetch(at + offset);
    if (job->state.load(std::memory_order_acquire) == Running) return;
    __builtin_prefetch(job->scan.data);
    __builtin_prefetch(job->scan.data + 64);
    __builtin_prefetch(job->scan.inodes);
    __builtin_prefetch(job->facts);
    __builtin_prefetch(job->inodes);
}
} // namespace

ReadIdentity identity_of(const struct stat *st) {
    return {st->st_dev,          st->st_ino,         st->st_mtim.tv_sec,
            st->st_mtim.tv_nsec, st->st_ctim.tv_sec, st->st_ctim.tv_nsec};
}

bool same_identity(const ReadIdentity &a, const ReadIdentity &b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec &&
           a.ctime_nsec == b.ctime_nsec;
}

HelperPool *pool_start(int topfd, const PoolLimits &limits) {
    unsigned threads = limits.threads;
    // Each helper holds a directory, its parent and the executables it
    // samples open; with
    // few descriptors to spare it samples one file at a time, or fewer
    // helpers run.
    unsigned batch = MAX_SAMPLE_BATCH;
    if (threads * (3 + batch) > limits.descriptors) batch = 1;
    if (threads * 4 > limits.descriptors) threads = limits.descriptors / 4;
    if (threads == 0 || active.load()) return nullptr;
    int fd = fcntl(topfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;

    HelperPool *pool = new HelperPool;
    pool->limits = limits;
    pool->topfd = fd;
    pool->batch = batch;
    // Signals are the walk's: the helpers never take them, so no system call
    // of theirs is cut short and the walk's thread always sees them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    for (unsigned i = 0; i < threads; i++) {
        pthread_t thread;
        if (platform_start_thread(&thread, run_helper, pool) != 0) break;
        pool->threads.push_back(thread);
        pool->running++;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pool->threads.empty()) {
        close(fd);
        delete pool;
        return nullptr;
    }
    pool->awake_limit = std::min<unsigned>(FIRST_AWAKE, pool->running);
    active.store(pool);
    platform_set_thread_stop(pool_stop_at_exit);
    return pool;
}

void pool_stop(HelperPool *pool) {
    if (!pool) return;
    stop_helpers(pool, 0);
    for (pthread_t t : pool->threads) pthread_join(t, nullptr);
    active.store(nullptr);
    // The walk has left every branch, which dropped every read below them:
    // what is left is in the graves.
    if (pool->taken) pool->done_with.push_back(pool->taken);
    Burial burial;
    burial.take(pool, pool->graves.size());
    std::vector<DirJob *> spare;
    burial.free(spare);
    for (DirJob *job : spare) delete_job(job);
    for (DirJob *job : pool->done_with) delete_job(job);
    if (pool->topfd >= 0) close(pool->topfd);
    delete pool;
}

bool pool_stop_at_exit(unsigned wait_ms) {
    HelperPool *pool = active.load();
    if (!pool) return false;
    if (!stop_helpers(pool, wait_ms)) return true;
    for (pthread_t t : pool->threads) pthread_join(t, nullptr);
    pool->threads.clear();
    return false;
}

void pool_run(HelperPool *pool, const PoolDir &dir, std::uint32_t count,
              void (*task)(void *context, std::uint32_t i, int dirfd), void *context) {
    RunJob run;
    run.dir = dir;
    run.task = task;
    run.context = context;
    run.count = count;
    if (!pool || count < 2 || pool->stopping.load() || !dir.relpath) {
        run_tasks(&run, dir.fd);
        return;
    }
    Hold hold(pool->lock);
    pool->runs.push_back(&run);
    unsigned wakes = std::min<unsigned>(pool->idle, count - 1);
    hold.unlock();
    for (unsigned n = 0; n < wakes; n++) pool->work.notify_one();
    run_tasks(&run, dir.fd);
    hold.lock();
    pool->runs.erase(std::find(pool->runs.begin(), pool->runs.end(), &run));
    // The helpers' last tasks write into what the caller holds.
    pool->done.wait(hold, [&run] { return run.helpers == 0; });
}

void pool_sample(HelperPool *pool, const PoolDir &dir, const char *const *names,
                 std::uint32_t count, SampledFacts *facts) {
    std::vector<ino_t> inodes(count);
    sample_all(pool, dir, names, count, facts, inodes.data());
}

PoolBranch *pool_offer(HelperPool *pool, PoolBranch *parent, std::uint32_t index,
                       const Listing *subdirs, PoolDirId self) {
    if (!pool) return nullptr;
    // The walk's own listing of the directory stands for whatever a helper
    // read of it: below it, nothing is read twice.
    if (parent && parent->walked <= index) {
        Hold hold(pool->lock);
        pass_until(pool, parent, index + 1);
    }
    if (subdirs->count == 0 || (parent && parent->key.size() + 1 >= POOL_MAX_DEPTH)) return nullptr;
    Names names;
    names.starts.reserve(subdirs->count);
    for (std::uint32_t i = 0; i < subdirs->count; i++) names.add(subdirs->entries[i].diskname);
    PoolBranch *branch = make_branch(parent, index, {self.dev, self.ino}, std::move(names));
    branch->owners = 2; // the walk's, and the queue's
    Hold hold(pool->lock);
    enqueue(pool, branch);
    unlock_and_wake(pool, hold, should_wake(pool, true));
    return branch;
}

bool pool_take(HelperPool *pool, PoolBranch *parent, std::uint32_t index, const char *name,
               const struct stat *st, bool changed, PoolRead *read) {
    // The walk never goes back in a listing.
    if (!pool || !parent || index >= parent->count() || index < parent->walked) return false;
    if (pool->taken) pool->done_with.push_back(pool->taken);
    pool->taken = nullptr;
    if (pool->done_with.size() >= GIVE_BACK_BATCH ||
        (pool->full.load(std::memory_order_relaxed) &&
         pool->held.load(std::memory_order_relaxed) < pool->limits.max_dirs / 2)) {
        Hold hold(pool->lock);
        hand_back(pool, hold);
    }
    // What the walk went past without taking it (a subdirectory it did not
    // enter) is given up.
    if (parent->walked < index) {
        Hold hold(pool->lock);
        pass_until(pool, parent, index);
    }
    parent->walked = index + 1;
    DirJob *job = parent->slots[index].load(std::memory_order_acquire);
    if (!job) {
        Hold hold(pool->lock);
        job = parent->slots[index].load(std::memory_order_relaxed);
        if (!job) {
            // Not started yet: the helpers are behind the walk, which reads
            // it itself; no helper starts it now.
            start_from(pool, parent, index + 1);
            let_more_go(pool);
            unlock_and_wake(pool, hold, should_wake(pool, false));
            return false;
        }
    }
    pool->held.fetch_sub(1, std::memory_order_relaxed);
    if (index + 1 < parent->count())
        prefetch(parent->slots[index + 1].load(std::memory_order_acquire));
    if (job->state.load(std::memory_order_acquire) == Running) {
        Hold hold(pool->lock);
        let_more_go(pool);
        if (should_wake(pool, false)) pool->work.notify_one();
        wait_for(pool, job, hold);
    } else if (++pool->takes_since_wait == WAIT_CALM) {
        Hold hold(pool->lock);
        calm_down(pool);
    }
    // The same directory, unchanged since it was read, and read after the
    // last question: anything else the walk reads itself. Only the walk's
    // thread changes the epoch.
    bool usable = job->have_scan && std::strcmp(parent->name(index), name) == 0 &&
                  job->epoch == pool->epoch && !changed && same_identity(job->id, identity_of(st));
    if (!usable) {
        Hold hold(pool->lock);
        give_up(pool, job);
        return false;
    }
    pool->taken = job;
    read->scan = &job->scan;
    read->facts = job->facts;
    read->inodes = job->inodes;
    read->branch = job->children;
    job->children = nullptr;
    return true;
}

void pool_leave(HelperPool *pool, PoolBranch *branch) {
    if (!pool || !branch) return;
    Hold hold(pool->lock);
    drop_branch(pool, branch);
    hand_back(pool, hold);
}

void pool_pause(HelperPool *pool, bool paused) {
    if (!pool) return;
    Hold hold(pool->lock);
    pool->paused = paused;
    // What was read before or during a question may be what the user changed
    // meanwhile: from now on it is only dropped.
    pool->epoch++;
    unlock_and_wake(pool, hold, !paused && should_wake(pool, true));
}

void pool_give_back(HelperPool *pool) {
    if (!pool) return;
    Hold hold(pool->lock);
    pool->given_back = true;
    // Every helper's own descriptors are closed once it waits for work; the
    // walk's duplicate of the top serves no more reading.
    while (pool->idle < pool->running) {
        hold.unlock();
        platform_check_signal();
        sched_yield();
        hold.lock();
    }
    if (pool->topfd >= 0) host.close(pool->topfd);
    pool->topfd = -1;
}
