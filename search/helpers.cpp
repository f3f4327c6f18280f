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
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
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
// thread that wants it, the walk's most of all.
const unsigned READ_BATCH = 4;
const auto SIGNAL_CHECK = std::chrono::milliseconds(20);
// Reads the walk takes out of the shared ones at one go.
const unsigned TAKE_BATCH = 16;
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

// A place in the walk's order, held inline: making or copying one under the
// lock allocates nothing.
class Key {
  public:
    std::size_t size() const { return depth_; }
    std::uint32_t operator[](std::size_t i) const { return index_[i]; }
    const std::uint32_t *begin() const { return index_; }
    const std::uint32_t *end() const { return index_ + depth_; }
    void push_back(std::uint32_t i) { index_[depth_++] = i; }
    void assign(const DirPlace &place) {
        depth_ = place.depth;
        std::copy(place.index, place.index + place.depth, index_);
    }
    // Element by element, a place before every place below it.
    bool operator<(const Key &o) const {
        return std::lexicographical_compare(begin(), end(), o.begin(), o.end());
    }
    bool operator==(const Key &o) const {
        return depth_ == o.depth_ && std::equal(begin(), end(), o.begin());
    }
    // Whether this place is `o` or below it.
    bool within(const Key &o) const {
        return depth_ >= o.depth_ && std::equal(o.begin(), o.end(), begin());
    }

  private:
    std::uint32_t depth_ = 0;
    std::uint32_t index_[POOL_MAX_DEPTH + 1];
};

struct DirId {
    dev_t dev;
    ino_t ino;
};

// What stays fixed of a directory whose subdirectories are to be read: a
// helper that starts one keeps it alive while it reads, without the lock.
struct Branch {
    std::string relpath;          // from the top, "" for the top itself
    std::vector<DirId> ancestors; // from the top down to this directory
    std::vector<std::string> names;
};

// A directory whose subdirectories helpers may read next, from the first
// one not started yet.
struct Cursor {
    Key key; // the directory's own place
    std::shared_ptr<const Branch> branch;
    std::uint32_t next = 0;
    std::int64_t bytes = 0;
    std::uint32_t count() const { return static_cast<std::uint32_t>(branch->names.size()); }
    // Whether the place of the next subdirectory comes before `place` in
    // the walk's order (-1), is it (0) or comes after it (1).
    int next_against(const Key &place) const {
        std::size_t n = key.size();
        for (std::size_t i = 0; i <= n; i++) {
            if (i == place.size()) return 1;
            std::uint32_t mine = i < n ? key[i] : next;
            if (mine != place[i]) return mine < place[i] ? -1 : 1;
        }
        return place.size() == n + 1 ? 0 : -1;
    }
};

// Whether `a`'s next subdirectory comes before `b`'s in the walk's order.
struct NextFirst {
    bool operator()(const Cursor *a, const Cursor *b) const {
        std::size_t na = a->key.size(), nb = b->key.size();
        for (std::size_t i = 0; i <= na && i <= nb; i++) {
            std::uint32_t x = i < na ? a->key[i] : a->next;
            std::uint32_t y = i < nb ? b->key[i] : b->next;
            if (x != y) return x < y;
        }
        if (na != nb) return na < nb;
        return a < b; // the same place offered twice: both kept, told apart
    }
};

// A read's one state: its helper's while Running, the walk's once Done and
// taken; Dropped (the walk went past it while it ran) makes it its helper's
// to free. Changed from Running only by compare and exchange, so the two
// sides never both own it.
enum ReadState : int { Running, Done, Dropped };

// One directory a helper reads.
struct DirJob {
    Key key;
    std::string name;
    std::atomic<int> state{Running};
    std::uint64_t epoch = 0; // questions asked before it started
    bool have_scan = false;
    ReadIdentity id{};
    DirScan scan{};
    SampledFacts *facts = nullptr;
    ino_t *inodes = nullptr;
    std::uint32_t exe_room = 0; // facts and inodes allocated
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
    // Reading ahead, under the lock.
    std::set<Cursor *, NextFirst> cursors;
    std::map<Key, DirJob *> reads; // started and not taken nor dropped
    // Nodes of `reads` taken out, kept to be used again: no helper
    // allocates under the lock.
    std::vector<std::map<Key, DirJob *>::node_type> free_nodes;
    Key walkpos;             // the place the walk entered last
    DirJob *taken = nullptr; // handed to the walk, given up at its next take
    std::uint64_t epoch = 0; // questions asked so far
    bool paused = false;
    bool given_back = false;
    // Helpers awake at once. On a warm tree a few keep ahead of the walk and
    // more only cost processor time in each other's way; when the walk has
    // to wait for them (a cold disk), more are let go, up to all of them.
    unsigned awake_limit = 0;
    std::uint32_t takes_since_wait = 0; // the walk's, unlocked
    std::uint32_t held = 0;             // reads in `reads`
    std::int64_t bytes = 0; // theirs and the cursors'; briefly below 0 while a read is handed over
    bool full = false;      // the reads filled their room and have not shrunk by a quarter
    std::vector<RunJob *> runs; // with tasks left to take
    // Done with: small jobs for the helpers to read with again, the others
    // freed by a helper outside the lock.
    std::vector<DirJob *> graves;
    std::vector<DirJob *> dead;
    std::vector<Cursor *> cursor_graves;
    std::atomic<const DirJob *> awaited{nullptr}; // the read the walk waits for, if any
    // The walk's thread's alone: reads taken out of `reads` at one go, in the
    // walk's order, so that most directories cost the walk no lock; and the
    // reads it is done with, handed to the graves at its next lock.
    std::deque<DirJob *> in_hand;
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
    if (pool->held >= dirs || pool->bytes >= bytes)
        pool->full = true;
    else if (pool->held < dirs - dirs / 4 && pool->bytes < bytes - bytes / 4)
        pool->full = false;
    return !pool->paused && !pool->given_back && !pool->cursors.empty() && !pool->full;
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
    job->name.clear();
    job->state.store(Running, std::memory_order_relaxed);
    job->epoch = 0;
    job->have_scan = false;
    job->id = ReadIdentity{};
    job->bytes = 0;
    if (job->scan.size > KEEP_SCAN_BYTES || job->scan.inoroom > KEEP_EXES) free_scan(&job->scan);
    if (job->exe_room > KEEP_EXES) free_samples(job);
}

// Done with: a free of another thread's blocks costs the walk's thread more
// than it costs a helper.
void bury_job(HelperPool *pool, DirJob *job) {
    pool->bytes -= job->bytes;
    bool keep = job->scan.size <= KEEP_SCAN_BYTES && job->exe_room <= KEEP_EXES &&
                pool->graves.size() < KEPT_GRAVES;
    (keep ? pool->graves : pool->dead).push_back(job);
}

void bury_cursor(HelperPool *pool, Cursor *cursor) {
    pool->bytes -= cursor->bytes;
    pool->cursor_graves.push_back(cursor);
}

// Takes a read out of the shared ones, keeping its node for the next.
void keep_node(HelperPool *pool, std::map<Key, DirJob *>::iterator it) {
    if (pool->free_nodes.size() < 2 * TAKE_BATCH * READ_BATCH)
        pool->free_nodes.push_back(pool->reads.extract(it));
    else
        pool->reads.erase(it);
}

// A read nobody will take: the walk's to free when it is done, its helper's
// when it still runs.
void drop_read(HelperPool *pool, std::map<Key, DirJob *>::iterator it) {
    DirJob *job = it->second;
    keep_node(pool, it);
    pool->held--;
    int running = Running;
    if (!job->state.compare_exchange_strong(running, Dropped)) bury_job(pool, job);
}

void run_tasks(RunJob *run, int dirfd) {
    for (std::uint32_t i; (i = run->next.fetch_add(1, std::memory_order_relaxed)) < run->count;)
        run->task(run->context, i, dirfd);
}

// The directory a run of tasks is about, opened by a helper itself below its
// own top; -1 when that is not the very directory (moved, replaced) or
// cannot be opened: the caller then does the tasks.
int open_for_run(int topfd, const PoolDir &dir) {
    if (!dir.relpath || topfd < 0) return -1;
    // The search path itself is "" below itself.
    const char *path = dir.relpath[0] ? dir.relpath : ".";
    int fd = retry_interrupted([&] { return host.open_beneath(topfd, path); });
    if (fd < 0) return -1;
    struct stat st;
    if (host.fstat(fd, &st) != 0 || st.st_dev != dir.dev || st.st_ino != dir.ino) {
        host.close(fd);
        return -1;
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

// Opens and reads `relpath` into `job`, below the helper's own `topfd`; its
// subdirectories' names into `subdirs`. Without the lock: the job is this
// helper's while it runs.
void read_job(HelperPool *pool, int topfd, DirJob *job, const std::string &relpath,
              const std::vector<DirId> &ancestors, char *buffer, std::vector<const char *> &names,
              std::vector<std::string> *subdirs) {
    int fd = retry_interrupted([&] { return host.open_beneath(topfd, relpath.c_str()); });
    if (fd < 0) return; // the walk's own open says why
    struct stat st;
    dev_t parent = ancestors.empty() ? 0 : ancestors.back().dev;
    if (host.fstat(fd, &st) != 0 || in_loop(ancestors, st) ||
        (pool->limits.refuse &&
         pool->limits.refuse(pool->limits.refuse_context, fd, &st, parent))) {
        host.close(fd);
        return;
    }
    // Taken before the listing: any entry made, removed or renamed after
    // this moment changes the directory's times, and the walk sees that.
    job->id = identity_of(&st);
    job->scan.limit = pool->limits.max_scan_bytes;
    if (!scan_directory(fd, pool->limits.exes_only, &job->scan, buffer, GETDENTS_BUFFER)) {
        free_scan(&job->scan);
        host.close(fd);
        return;
    }
    std::uint32_t exes = job->scan.executables;
    names.clear();
    for (std::size_t pos = 0; pos < job->scan.used;) {
        char kind = job->scan.data[pos];
        const char *entry = job->scan.data + pos + 1;
        if (kind == SCAN_EXECUTABLE) names.push_back(entry);
        if (kind == SCAN_DIR) subdirs->push_back(entry);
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
        PoolDir dir{fd, relpath.c_str(), st.st_dev, st.st_ino};
        sample_all(pool, dir, names.data(), exes, job->facts, job->inodes);
    }
    host.close(fd);
    job->have_scan = true;
    job->bytes += static_cast<std::int64_t>(job->scan.size + job->scan.inoroom * 8 +
                                            job->exe_room * (sizeof(SampledFacts) + sizeof(ino_t)));
}

// The subdirectories of a directory a helper read, for the helpers to read
// next; made before the lock is taken.
Cursor *make_cursor(const DirJob *job, const std::string &relpath, std::vector<DirId> ancestors,
                    std::vector<std::string> &subdirs) {
    if (subdirs.empty() || job->key.size() >= POOL_MAX_DEPTH) return nullptr;
    auto branch = std::make_shared<Branch>();
    branch->relpath = relpath;
    ancestors.push_back({job->id.dev, job->id.ino});
    branch->ancestors = std::move(ancestors);
    branch->names = std::move(subdirs);
    Cursor *cursor = new Cursor;
    cursor->key = job->key;
    std::size_t bytes =
        sizeof(Cursor) + sizeof(Branch) + relpath.size() + branch->ancestors.size() * sizeof(DirId);
    for (const std::string &n : branch->names) bytes += n.size() + sizeof(std::string);
    cursor->bytes = static_cast<std::int64_t>(bytes);
    cursor->branch = std::move(branch);
    return cursor;
}

// Starts the next directory in the walk's order: `job` goes into the reads,
// the cursor moves on. Under the lock.
std::shared_ptr<const Branch> start_job(HelperPool *pool, DirJob *job, std::uint32_t *index) {
    Cursor *cursor = *pool->cursors.begin();
    pool->cursors.erase(pool->cursors.begin());
    *index = cursor->next++;
    job->key = cursor->key;
    job->key.push_back(*index);
    job->epoch = pool->epoch;
    std::shared_ptr<const Branch> branch = cursor->branch;
    if (cursor->next < cursor->count())
        pool->cursors.insert(cursor);
    else
        bury_cursor(pool, cursor);
    // A place already being read (a cursor made from a listing the walk has
    // since read again itself) is not read twice.
    if (pool->reads.count(job->key)) return nullptr;
    if (pool->free_nodes.empty()) {
        pool->reads.emplace(job->key, job);
    } else {
        auto node = std::move(pool->free_nodes.back());
        pool->free_nodes.pop_back();
        node.key() = job->key;
        node.mapped() = job;
        pool->reads.insert(std::move(node));
    }
    pool->held++;
    return branch;
}

// One directory started at one go with others: read without the lock.
struct Started {
    DirJob *job;
    std::shared_ptr<const Branch> branch;
    std::uint32_t index;
    Cursor *children = nullptr;
    std::int64_t bytes = 0;
    bool dropped = false; // the walk went past it: still this helper's
};

// What a helper uses for every directory it reads, kept so that it seldom
// allocates.
struct Scratch {
    std::vector<char> buffer = std::vector<char>(GETDENTS_BUFFER);
    std::string relpath;
    std::vector<const char *> names;
};

// Reads the directories started, publishing each as soon as it is read.
void read_started(HelperPool *pool, int topfd, Started *started, unsigned n, Scratch &scratch) {
    for (unsigned k = 0; k < n; k++) {
        Started &s = started[k];
        DirJob *job = s.job;
        job->name = s.branch->names[s.index];
        job->bytes = static_cast<std::int64_t>(sizeof(DirJob) + job->name.size());
        std::string &relpath = scratch.relpath;
        relpath = s.branch->relpath;
        if (!relpath.empty()) relpath += '/';
        relpath += job->name;
        std::vector<std::string> subdirs;
        if (!pool->stopping.load(std::memory_order_relaxed))
            read_job(pool, topfd, job, relpath, s.branch->ancestors, scratch.buffer.data(),
                     scratch.names, &subdirs);
        s.children = make_cursor(job, relpath, s.branch->ancestors, subdirs);
        s.branch.reset();
        s.bytes = job->bytes;
        // Once Done the read is the walk's, which may free it at once: it is
        // not touched again.
        int running = Running;
        s.dropped = !job->state.compare_exchange_strong(running, Done);
        if (!s.dropped && pool->awaited.load() == job) {
            // Under the lock, so the walk is either still to look or waiting.
            Hold hold(pool->lock);
            pool->done.notify_all();
        }
    }
}

// Puts `cursor` among those to read from, past what the walk has reached
// already: a subdirectory at or before the walk's place is never read
// ahead. False when nothing of it is left (the cursor is then buried).
bool place_cursor(HelperPool *pool, Cursor *cursor, bool replaces = false) {
    // The walk's own listing replaces a cursor a helper made of the same
    // directory (rare: only where the walk read a directory itself). One a
    // helper makes later reads nothing twice: a place being read is not
    // started again.
    if (replaces)
        for (auto it = pool->cursors.begin(); it != pool->cursors.end(); ++it) {
            if (!((*it)->key == cursor->key)) continue;
            Cursor *old = *it;
            pool->cursors.erase(it);
            bury_cursor(pool, old);
            break;
        }
    if (cursor->next_against(pool->walkpos) <= 0) {
        std::size_t depth = cursor->key.size();
        const Key &at = pool->walkpos;
        if (!at.within(cursor->key) || depth >= at.size() || at[depth] + 1 >= cursor->count()) {
            bury_cursor(pool, cursor);
            return false;
        }
        cursor->next = at[depth] + 1;
    }
    pool->cursors.insert(cursor);
    return true;
}

// Back under the lock: a read's bytes count, its subdirectories may be read
// next; one the walk went past meanwhile is freed.
void finish_started(HelperPool *pool, Started *started, unsigned n) {
    for (unsigned k = 0; k < n; k++) {
        Started &s = started[k];
        pool->bytes += s.bytes;
        if (s.dropped) {
            bury_job(pool, s.job);
            if (s.children) pool->cursor_graves.push_back(s.children);
            continue;
        }
        if (!s.children) continue;
        pool->bytes += s.children->bytes;
        place_cursor(pool, s.children);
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

// What a helper has taken out of the graves: jobs to read with again, as
// many as it has room for, and what is to be freed, outside the lock.
struct Burial {
    std::vector<DirJob *> jobs;
    std::vector<DirJob *> dead;
    std::vector<Cursor *> cursors;
    void take(HelperPool *pool, std::size_t room) {
        for (; room > 0 && !pool->graves.empty(); room--) {
            jobs.push_back(pool->graves.back());
            pool->graves.pop_back();
        }
        dead.swap(pool->dead);
        cursors.swap(pool->cursor_graves);
    }
    bool empty() const { return jobs.empty() && dead.empty() && cursors.empty(); }
    void free(std::vector<DirJob *> &spare) {
        for (DirJob *job : jobs) {
            recycle_job(job);
            spare.push_back(job);
        }
        for (DirJob *job : dead) delete_job(job);
        for (Cursor *cursor : cursors) delete cursor;
        jobs.clear();
        dead.clear();
        cursors.clear();
    }
};

void helper(HelperPool *pool) {
    Scratch scratch;
    int topfd = own_descriptors(pool->topfd);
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
            int dirfd = open_for_run(topfd, run->dir);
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
            while (n < READ_BATCH && !spare.empty() && may_read(pool)) {
                DirJob *job = spare.back();
                started[n].job = job;
                started[n].branch = start_job(pool, job, &started[n].index);
                if (!started[n].branch) continue;
                spare.pop_back();
                n++;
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

// The walk has reached `place`: what comes before it in the walk's order will
// never be entered. Cursors of directories on the way down move past the
// subdirectory the walk is in; others before it go.
void move_walk_to(HelperPool *pool, const DirPlace &place) {
    pool->walkpos.assign(place);
    while (!pool->reads.empty() && pool->reads.begin()->first < pool->walkpos)
        drop_read(pool, pool->reads.begin());
    while (!pool->cursors.empty()) {
        Cursor *cursor = *pool->cursors.begin();
        if (cursor->next_against(pool->walkpos) > 0) break;
        pool->cursors.erase(pool->cursors.begin());
        place_cursor(pool, cursor);
    }
}

// What was read below the walk's place from a listing the walk does not use.
void drop_below(HelperPool *pool) {
    for (auto it = pool->reads.upper_bound(pool->walkpos);
         it != pool->reads.end() && it->first.within(pool->walkpos);)
        drop_read(pool, it++);
    for (auto it = pool->cursors.begin(); it != pool->cursors.end();) {
        Cursor *cursor = *it;
        if (!cursor->key.within(pool->walkpos)) {
            ++it;
            continue;
        }
        it = pool->cursors.erase(it);
        bury_cursor(pool, cursor);
    }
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
    // Each helper holds a directory and the executables it samples open; with
    // few descriptors to spare it samples one file at a time, or fewer
    // helpers run.
    unsigned batch = MAX_SAMPLE_BATCH;
    if (threads * (2 + batch) > limits.descriptors) batch = 1;
    if (threads * 3 > limits.descriptors) threads = limits.descriptors / 3;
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
    for (Cursor *cursor : pool->cursors) delete cursor;
    for (Cursor *cursor : pool->cursor_graves) delete cursor;
    for (auto &read : pool->reads) delete_job(read.second);
    if (pool->taken) delete_job(pool->taken);
    for (DirJob *job : pool->graves) delete_job(job);
    for (DirJob *job : pool->dead) delete_job(job);
    for (DirJob *job : pool->in_hand) delete_job(job);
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

void pool_offer(HelperPool *pool, const DirPlace &place, const char *relpath,
                const Listing *subdirs, const PoolDirId *ancestors) {
    if (!pool || subdirs->count == 0 || place.depth >= POOL_MAX_DEPTH) return;
    auto branch = std::make_shared<Branch>();
    branch->relpath = relpath;
    for (std::uint32_t i = 0; i <= place.depth; i++)
        branch->ancestors.push_back({ancestors[i].dev, ancestors[i].ino});
    Cursor *cursor = new Cursor;
    cursor->key.assign(place);
    std::size_t bytes = sizeof(Cursor) + sizeof(Branch) + branch->relpath.size() +
                        branch->ancestors.size() * sizeof(DirId);
    branch->names.reserve(subdirs->count);
    for (std::uint32_t i = 0; i < subdirs->count; i++) {
        branch->names.emplace_back(subdirs->entries[i].diskname);
        bytes += branch->names.back().size() + sizeof(std::string);
    }
    cursor->bytes = static_cast<std::int64_t>(bytes);
    cursor->branch = std::move(branch);
    Hold hold(pool->lock);
    pool->bytes += cursor->bytes;
    place_cursor(pool, cursor, true);
    unlock_and_wake(pool, hold, should_wake(pool, true));
}

namespace {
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

// The walk gives up a read it holds: its helper's to free if it still runs.
void give_up(HelperPool *pool, DirJob *job) {
    int running = Running;
    if (!job->state.compare_exchange_strong(running, Dropped)) pool->done_with.push_back(job);
}

// Under the lock: what the walk is done with goes to the graves, and the
// walk's place is made known.
void catch_up(HelperPool *pool, const DirPlace &place) {
    for (DirJob *job : pool->done_with) bury_job(pool, job);
    pool->done_with.clear();
    move_walk_to(pool, place);
}

// Under the lock: the reads next in the walk's order (all at or after its
// place, and before what it holds already) join those it holds.
void take_more(HelperPool *pool) {
    std::vector<DirJob *> more;
    while (more.size() < TAKE_BATCH && !pool->reads.empty()) {
        auto it = pool->reads.begin();
        if (!pool->in_hand.empty() && !(it->first < pool->in_hand.front()->key)) break;
        more.push_back(it->second);
        keep_node(pool, it);
        pool->held--;
    }
    pool->in_hand.insert(pool->in_hand.begin(), more.begin(), more.end());
}

// What the walk holds below its place, read from a listing it does not use.
void give_up_below(HelperPool *pool, const Key &place) {
    while (!pool->in_hand.empty() && pool->in_hand.front()->key.within(place)) {
        give_up(pool, pool->in_hand.front());
        pool->in_hand.pop_front();
    }
}
} // namespace

namespace {
// What helpers wrote is in other processors' caches: the walk asks for the
// next reads' blocks while it works on this one, instead of waiting for
// each line as it comes to it (measured: a third of the walk's own time).
void prefetch_next(const HelperPool *pool) {
    std::size_t n = pool->in_hand.size();
    if (n > 1) {
        const char *next = reinterpret_cast<const char *>(pool->in_hand[1]);
        for (std::size_t at = 0; at < sizeof(DirJob); at += 64) __builtin_prefetch(next + at);
    }
    if (n > 0) {
        const DirJob *job = pool->in_hand[0];
        if (job->state.load(std::memory_order_acquire) == Running) return;
        __builtin_prefetch(job->scan.data);
        __builtin_prefetch(job->scan.data + 64);
        __builtin_prefetch(job->scan.inodes);
        __builtin_prefetch(job->facts);
        __builtin_prefetch(job->inodes);
    }
}
} // namespace

bool pool_take(HelperPool *pool, const DirPlace &place, const char *name, const struct stat *st,
               bool changed, PoolRead *read) {
    if (!pool || place.depth > POOL_MAX_DEPTH) return false;
    if (pool->taken) pool->done_with.push_back(pool->taken);
    pool->taken = nullptr;
    Key at;
    at.assign(place);
    // What the walk went past is given up.
    while (!pool->in_hand.empty() && pool->in_hand.front()->key < at) {
        give_up(pool, pool->in_hand.front());
        pool->in_hand.pop_front();
    }
    if (pool->in_hand.empty() || !(pool->in_hand.front()->key == at)) {
        Hold hold(pool->lock);
        catch_up(pool, place);
        take_more(pool);
        unlock_and_wake(pool, hold, should_wake(pool, true));
        if (pool->in_hand.empty() || !(pool->in_hand.front()->key == at)) {
            // Not read yet: the helpers are behind the walk.
            Hold again(pool->lock);
            let_more_go(pool);
            unlock_and_wake(pool, again, should_wake(pool, false));
            return false;
        }
    }
    DirJob *job = pool->in_hand.front();
    pool->in_hand.pop_front();
    prefetch_next(pool);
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
    bool usable = job->have_scan && job->name == name && job->epoch == pool->epoch && !changed &&
                  same_identity(job->id, identity_of(st));
    if (!usable) {
        pool->done_with.push_back(job);
        give_up_below(pool, at);
        Hold hold(pool->lock);
        catch_up(pool, place);
        drop_below(pool);
        unlock_and_wake(pool, hold, should_wake(pool, true));
        return false;
    }
    pool->taken = job;
    read->scan = &job->scan;
    read->facts = job->facts;
    read->inodes = job->inodes;
    return true;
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
