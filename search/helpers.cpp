#include "search/helpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/platform.h"

namespace {
const std::size_t GETDENTS_BUFFER = 32768;
// Executables a helper holds open at once, their first reads under way: a
// cold disk answers many reads at once about as fast as one.
const unsigned MAX_SAMPLE_BATCH = 8;
// A directory of POOL_SHARE_FROM executables or more is sampled by every
// helper free to help, in runs of SHARE_RUN.
const std::uint32_t SHARE_RUN = 32;
const auto SIGNAL_CHECK = std::chrono::milliseconds(20);
const int SPIN_TRIES = 4000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using Key = std::vector<std::uint32_t>;

struct DirId {
    dev_t dev;
    ino_t ino;
};

// A directory whose subdirectories helpers may read next: the names, and the
// first one not started yet.
struct Cursor {
    Key key;                      // the directory's own place
    std::string relpath;          // from the top, "" for the top itself
    std::vector<DirId> ancestors; // from the top down to this directory
    std::vector<std::string> names;
    std::uint32_t next = 0;
    std::size_t bytes = 0;
};

// Whether `a`'s next subdirectory comes before `b`'s in the walk's order:
// their places compared element by element, a place before every place
// below it.
struct NextFirst {
    static std::uint32_t at(const Cursor *c, std::size_t i) {
        return i < c->key.size() ? c->key[i] : c->next;
    }
    bool operator()(const Cursor *a, const Cursor *b) const {
        std::size_t na = a->key.size() + 1, nb = b->key.size() + 1;
        for (std::size_t i = 0; i < na && i < nb; i++) {
            std::uint32_t x = at(a, i), y = at(b, i);
            if (x != y) return x < y;
        }
        if (na != nb) return na < nb;
        return a < b; // the same place offered twice: both kept, told apart
    }
};

enum class ReadState { Running, Done, Dropped };

// One directory a helper reads: its job while running, the walk's once taken.
struct DirJob {
    Key key;
    std::string name;
    ReadState state = ReadState::Running;
    bool awaited = false;
    std::uint64_t epoch = 0; // questions asked before it started
    bool have_scan = false;
    ReadIdentity id{};
    DirScan scan{};
    SampledFacts *facts = nullptr;
    ino_t *inodes = nullptr;
    std::size_t bytes = 0;
};

bool is_prefix(const Key &prefix, const std::uint32_t *index, std::uint32_t depth) {
    if (prefix.size() > depth) return false;
    return std::equal(prefix.begin(), prefix.end(), index);
}

// A run of tasks shared out: each thread takes the next index not taken.
struct RunJob {
    void (*task)(void *, std::uint32_t);
    void *context;
    std::uint32_t count;
    std::atomic<std::uint32_t> next{0};
    unsigned helpers = 0; // threads in it besides its owner, under the lock
};
} // namespace

struct HelperPool {
    std::mutex lock;
    std::condition_variable work;  // helpers: something to do, or stop
    std::condition_variable done;  // waiters: a read or a helper's run ended
    std::condition_variable ended; // the exit handler: a helper has ended
    std::vector<pthread_t> threads;
    unsigned running = 0;
    unsigned idle = 0;
    std::atomic<bool> stopping{false};
    PoolLimits limits;
    int topfd = -1;
    unsigned batch = 1;
    // Reading ahead: the walk's thread and the helpers, under the lock.
    std::set<Cursor *, NextFirst> cursors;
    std::map<Key, DirJob *> reads;
    Key walkpos;             // the place the walk entered last
    DirJob *taken = nullptr; // handed to the walk, until pool_release
    std::uint64_t epoch = 0; // questions asked so far
    bool paused = false;
    bool given_back = false;
    std::uint32_t held = 0; // reads not yet taken or dropped
    std::size_t bytes = 0;
    std::vector<RunJob *> runs; // with tasks left to take
};

namespace {
std::atomic<HelperPool *> active{nullptr};

bool may_read(const HelperPool *pool) {
    return !pool->paused && !pool->given_back && !pool->cursors.empty() &&
           pool->held < pool->limits.max_dirs && pool->bytes < pool->limits.max_bytes;
}

RunJob *open_run(const HelperPool *pool) {
    for (RunJob *run : pool->runs)
        if (run->next.load(std::memory_order_relaxed) < run->count) return run;
    return nullptr;
}

// One more helper woken when there is work a sleeping one could take.
void wake_one(HelperPool *pool) {
    if (pool->idle > 0 && (may_read(pool) || open_run(pool))) pool->work.notify_one();
}

void free_job(HelperPool *pool, DirJob *job) {
    pool->bytes -= job->bytes;
    free_scan(&job->scan);
    std::free(job->facts);
    std::free(job->inodes);
    delete job;
}

void free_cursor(HelperPool *pool, Cursor *cursor) {
    pool->bytes -= cursor->bytes;
    delete cursor;
}

// A read nobody will take: freed now, or by its helper when it ends.
void drop_read(HelperPool *pool, std::map<Key, DirJob *>::iterator it) {
    DirJob *job = it->second;
    pool->reads.erase(it);
    pool->held--;
    if (job->state == ReadState::Running)
        job->state = ReadState::Dropped;
    else
        free_job(pool, job);
}

void run_tasks(RunJob *run) {
    for (std::uint32_t i; (i = run->next.fetch_add(1, std::memory_order_relaxed)) < run->count;)
        run->task(run->context, i);
}

// ---- Sampling ----

// Never through a link, never out of the search path: what a helper reads
// is the walk's tree or nothing, and the walk's own open tells which.
int open_beneath(int topfd, const std::string &relpath) {
    return retry_interrupted([&] { return host.open_beneath(topfd, relpath.c_str()); });
}

// What one executable's sample records of the file it was taken from.
void note_identity(int fd, ReadIdentity *id) {
    struct stat st;
    *id = host.fstat(fd, &st) == 0 ? identity_of(&st) : ReadIdentity{};
}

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

// Samples `count` executables of the directory open as `fd`. Up to `batch`
// of them have their first read under way at once.
void sample_names(int fd, const char *const *names, std::uint32_t count, unsigned batch,
                  SampledFacts *facts, ReadIdentity *ids) {
    SampleRing ring;
    for (std::uint32_t i = 0; i < count; i++) {
        int file = open_for_sample(fd, names[i], &facts[i], false);
        if (file < 0) {
            ids[i] = ReadIdentity{};
            continue;
        }
        note_identity(file, &ids[i]);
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
    int fd;
    const char *const *names;
    std::uint32_t count;
    unsigned batch;
    SampledFacts *facts;
    ReadIdentity *ids;
};

void sample_task(void *context, std::uint32_t run) {
    // Ctrl-C ends a long sampling at once; only the walk's thread acts on it.
    platform_check_signal();
    const SampleShare *share = static_cast<const SampleShare *>(context);
    std::uint32_t first = run * SHARE_RUN;
    std::uint32_t n = std::min(SHARE_RUN, share->count - first);
    sample_names(share->fd, share->names + first, n, share->batch, share->facts + first,
                 share->ids + first);
}

// A few executables here; many, in runs, on every helper free to help.
void sample_all(HelperPool *pool, int fd, const char *const *names, std::uint32_t count,
                SampledFacts *facts, ReadIdentity *ids) {
    if (count < POOL_SHARE_FROM || !pool) {
        sample_names(fd, names, count, pool ? pool->batch : 1, facts, ids);
        return;
    }
    SampleShare share{fd, names, count, pool->batch, facts, ids};
    pool_run(pool, (count + SHARE_RUN - 1) / SHARE_RUN, sample_task, &share);
}

// ---- Reading a directory on a helper ----

bool in_loop(const std::vector<DirId> &ancestors, const struct stat &st) {
    for (const DirId &up : ancestors)
        if (up.dev == st.st_dev && up.ino == st.st_ino) return true;
    return false;
}

// Opens and reads `relpath` into `job`; its subdirectories' names into
// `subdirs`. Runs without the lock: the job is this helper's until it ends.
void read_job(HelperPool *pool, DirJob *job, const std::string &relpath,
              const std::vector<DirId> &ancestors, char *buffer,
              std::vector<std::string> *subdirs) {
    int fd = open_beneath(pool->topfd, relpath);
    if (fd < 0) return; // the walk's own open says why
    struct stat st;
    if (host.fstat(fd, &st) != 0 || in_loop(ancestors, st) ||
        (pool->limits.refuse &&
         pool->limits.refuse(pool->limits.refuse_context, fd, &st,
                             ancestors.empty() ? st.st_dev : ancestors.back().dev))) {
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
    std::vector<const char *> names;
    names.reserve(exes);
    for (std::size_t pos = 0; pos < job->scan.used;) {
        char kind = job->scan.data[pos];
        const char *entry = job->scan.data + pos + 1;
        if (kind == SCAN_EXECUTABLE) names.push_back(entry);
        if (kind == SCAN_DIR) subdirs->push_back(entry);
        pos += std::strlen(entry) + 2;
    }
    std::vector<ReadIdentity> ids(exes);
    job->facts =
        exes ? static_cast<SampledFacts *>(std::malloc(exes * sizeof(SampledFacts))) : nullptr;
    job->inodes = exes ? static_cast<ino_t *>(std::malloc(exes * sizeof(ino_t))) : nullptr;
    if (exes && (!job->facts || !job->inodes)) {
        host.close(fd);
        return;
    }
    sample_all(pool, fd, names.data(), exes, job->facts, ids.data());
    host.close(fd);
    // A sample is the file's only while it was the one the name led to.
    for (std::uint32_t k = 0; k < exes; k++)
        job->inodes[k] = ids[k].dev == st.st_dev ? ids[k].ino : 0;
    job->have_scan = true;
}

// Back under the lock: the read is handed over, or freed when the walk
// has gone past it meanwhile; its subdirectories may be read next.
void finish_job(HelperPool *pool, DirJob *job, const std::string &relpath,
                std::vector<DirId> ancestors, std::vector<std::string> &subdirs) {
    if (job->have_scan)
        job->bytes +=
            job->scan.size + job->scan.executables * (sizeof(SampledFacts) + sizeof(ino_t));
    pool->bytes += job->bytes;
    if (job->state == ReadState::Dropped) {
        free_job(pool, job);
        return;
    }
    job->state = ReadState::Done;
    if (job->awaited) pool->done.notify_all();
    if (subdirs.empty() || job->key.size() >= POOL_MAX_DEPTH) return;
    Cursor *cursor = new Cursor;
    cursor->key = job->key;
    cursor->relpath = relpath;
    ancestors.push_back({job->id.dev, job->id.ino});
    cursor->ancestors = std::move(ancestors);
    cursor->names = std::move(subdirs);
    cursor->bytes = sizeof(Cursor) + relpath.size() + cursor->ancestors.size() * sizeof(DirId);
    for (const std::string &n : cursor->names) cursor->bytes += n.size() + sizeof(std::string);
    pool->bytes += cursor->bytes;
    pool->cursors.insert(cursor);
}

// Starts the next directory in the walk's order: its job goes into the
// reads, the cursor moves on. Under the lock.
DirJob *start_job(HelperPool *pool, std::string *relpath, std::vector<DirId> *ancestors) {
    Cursor *cursor = *pool->cursors.begin();
    pool->cursors.erase(pool->cursors.begin());
    std::uint32_t index = cursor->next++;
    DirJob *job = new DirJob;
    job->key = cursor->key;
    job->key.push_back(index);
    job->name = cursor->names[index];
    job->epoch = pool->epoch;
    job->bytes = sizeof(DirJob) + job->key.size() * sizeof(std::uint32_t) + job->name.size();
    *relpath = cursor->relpath.empty() ? job->name : cursor->relpath + "/" + job->name;
    *ancestors = cursor->ancestors;
    if (cursor->next < cursor->names.size())
        pool->cursors.insert(cursor);
    else
        free_cursor(pool, cursor);
    pool->reads[job->key] = job;
    pool->held++;
    return job;
}

void helper(HelperPool *pool) {
    std::vector<char> buffer(GETDENTS_BUFFER);
    std::unique_lock<std::mutex> hold(pool->lock);
    while (!pool->stopping.load()) {
        if (RunJob *run = open_run(pool)) {
            run->helpers++;
            wake_one(pool);
            hold.unlock();
            run_tasks(run);
            hold.lock();
            if (--run->helpers == 0) pool->done.notify_all();
            continue;
        }
        if (may_read(pool)) {
            std::string relpath;
            std::vector<DirId> ancestors;
            DirJob *job = start_job(pool, &relpath, &ancestors);
            wake_one(pool); // each helper that finds more wakes the next
            hold.unlock();
            std::vector<std::string> subdirs;
            read_job(pool, job, relpath, ancestors, buffer.data(), &subdirs);
            hold.lock();
            finish_job(pool, job, relpath, std::move(ancestors), subdirs);
            wake_one(pool);
            continue;
        }
        pool->idle++;
        pool->work.wait(hold);
        pool->idle--;
    }
    pool->running--;
    pool->ended.notify_all();
}

extern "C" void *run_helper(void *pool) {
    helper(static_cast<HelperPool *>(pool));
    return nullptr;
}

bool stop_helpers(HelperPool *pool, unsigned wait_ms) {
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->stopping.store(true);
    pool->work.notify_all();
    return pool->ended.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                [pool] { return pool->running == 0; });
}

// The walk has reached `place`: what comes before it in the walk's order will
// never be entered. Cursors of directories on the way down move past the
// subdirectory the walk is in; others before it go.
void move_walk_to(HelperPool *pool, const DirPlace &place) {
    pool->walkpos.assign(place.index, place.index + place.depth);
    while (!pool->reads.empty() && pool->reads.begin()->first < pool->walkpos)
        drop_read(pool, pool->reads.begin());
    while (!pool->cursors.empty()) {
        Cursor *cursor = *pool->cursors.begin();
        Key next = cursor->key;
        next.push_back(cursor->next);
        if (pool->walkpos < next) break;
        pool->cursors.erase(pool->cursors.begin());
        std::size_t depth = cursor->key.size();
        if (is_prefix(cursor->key, place.index, place.depth) && depth < place.depth &&
            place.index[depth] + 1 < cursor->names.size()) {
            cursor->next = place.index[depth] + 1;
            pool->cursors.insert(cursor);
        } else {
            free_cursor(pool, cursor);
        }
    }
}

// What was read below `place` from a listing the walk does not use.
void drop_below(HelperPool *pool, const DirPlace &place) {
    for (auto it = pool->reads.upper_bound(pool->walkpos);
         it != pool->reads.end() &&
         is_prefix(pool->walkpos, it->first.data(), static_cast<std::uint32_t>(it->first.size()));)
        drop_read(pool, it++);
    for (auto it = pool->cursors.begin(); it != pool->cursors.end();) {
        Cursor *cursor = *it;
        if (!is_prefix(pool->walkpos, cursor->key.data(),
                       static_cast<std::uint32_t>(cursor->key.size()))) {
            ++it;
            continue;
        }
        it = pool->cursors.erase(it);
        free_cursor(pool, cursor);
    }
    (void)place;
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
    if (threads * (1 + batch) > limits.descriptors) batch = 1;
    if (threads * 2 > limits.descriptors) threads = limits.descriptors / 2;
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
    for (auto &read : pool->reads) free_job(pool, read.second);
    if (pool->taken) free_job(pool, pool->taken);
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

void pool_run(HelperPool *pool, std::uint32_t count, void (*task)(void *context, std::uint32_t i),
              void *context) {
    RunJob run;
    run.task = task;
    run.context = context;
    run.count = count;
    if (!pool || count < 2 || pool->stopping.load()) {
        run_tasks(&run);
        return;
    }
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->runs.push_back(&run);
    unsigned wakes = std::min<unsigned>(pool->idle, count - 1);
    for (unsigned n = 0; n < wakes; n++) pool->work.notify_one();
    hold.unlock();
    run_tasks(&run);
    hold.lock();
    pool->runs.erase(std::find(pool->runs.begin(), pool->runs.end(), &run));
    // The helpers' last tasks use what the caller lent them.
    pool->done.wait(hold, [&run] { return run.helpers == 0; });
}

void pool_sample(HelperPool *pool, int dirfd, const char *const *names, std::uint32_t count,
                 SampledFacts *facts) {
    std::vector<ReadIdentity> ids(count);
    sample_all(pool, dirfd, names, count, facts, ids.data());
}

void pool_offer(HelperPool *pool, const DirPlace &place, const char *relpath,
                const Listing *subdirs, const PoolDirId *ancestors) {
    if (!pool || subdirs->count == 0 || place.depth >= POOL_MAX_DEPTH) return;
    Cursor *cursor = new Cursor;
    cursor->key.assign(place.index, place.index + place.depth);
    cursor->relpath = relpath;
    for (std::uint32_t i = 0; i <= place.depth; i++)
        cursor->ancestors.push_back({ancestors[i].dev, ancestors[i].ino});
    cursor->bytes =
        sizeof(Cursor) + cursor->relpath.size() + cursor->ancestors.size() * sizeof(DirId);
    cursor->names.reserve(subdirs->count);
    for (std::uint32_t i = 0; i < subdirs->count; i++) {
        cursor->names.emplace_back(subdirs->entries[i].diskname);
        cursor->bytes += cursor->names.back().size() + sizeof(std::string);
    }
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->bytes += cursor->bytes;
    pool->cursors.insert(cursor);
    wake_one(pool);
}

bool pool_take(HelperPool *pool, const DirPlace &place, const char *name, const struct stat *st,
               bool changed, PoolRead *read) {
    if (!pool || place.depth > POOL_MAX_DEPTH) return false;
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->taken) {
        free_job(pool, pool->taken);
        pool->taken = nullptr;
    }
    move_walk_to(pool, place);
    auto it = pool->reads.find(pool->walkpos);
    if (it == pool->reads.end()) {
        wake_one(pool);
        return false;
    }
    DirJob *job = it->second;
    if (job->state == ReadState::Running) {
        // Most reads the walk waits for are a few microseconds from done.
        job->awaited = true;
        hold.unlock();
        for (int i = 0; i < SPIN_TRIES; i++) cpu_relax();
        hold.lock();
        while (job->state == ReadState::Running) {
            pool->done.wait_for(hold, SIGNAL_CHECK);
            if (job->state != ReadState::Running) break;
            hold.unlock();
            platform_check_signal();
            hold.lock();
        }
        it = pool->reads.find(pool->walkpos);
    }
    pool->reads.erase(it);
    pool->held--;
    // The same directory, unchanged since it was read, and read after the
    // last question: anything else the walk reads itself.
    bool usable = job->have_scan && job->name == name && job->epoch == pool->epoch && !changed &&
                  same_identity(job->id, identity_of(st));
    if (!usable) {
        free_job(pool, job);
        drop_below(pool, place);
        wake_one(pool);
        return false;
    }
    pool->taken = job;
    read->scan = &job->scan;
    read->facts = job->facts;
    read->inodes = job->inodes;
    wake_one(pool);
    return true;
}

void pool_release(HelperPool *pool) {
    if (!pool) return;
    std::lock_guard<std::mutex> hold(pool->lock);
    if (pool->taken) free_job(pool, pool->taken);
    pool->taken = nullptr;
    wake_one(pool);
}

void pool_pause(HelperPool *pool, bool paused) {
    if (!pool) return;
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->paused = paused;
    // What was read before or during a question may be what the user changed
    // meanwhile: from now on it is only dropped.
    pool->epoch++;
    if (!paused) wake_one(pool);
}

void pool_give_back(HelperPool *pool) {
    if (!pool) return;
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->given_back = true;
    // Every helper's own descriptors are closed once it waits for work; the
    // top's duplicate serves no more reading.
    while (pool->idle < pool->running) {
        hold.unlock();
        platform_check_signal();
        sched_yield();
        hold.lock();
    }
    if (pool->topfd >= 0) host.close(pool->topfd);
    pool->topfd = -1;
}
