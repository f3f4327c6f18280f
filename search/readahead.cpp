#include "search/readahead.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "host/platform.h"

// Every directory the walk will enter is a node: made when its parent's
// scan is in and a thread (or the walk) starts on it. The threads always start
// the directory that comes first in the walk's order among those not started,
// so what the walk needs next is under way first.
//
// Which one that is follows from the tree alone. A node is "open" while some
// of its subdirectories are not started. Of two open nodes, one below the
// other starts its next subdirectory first (the walk is still below); of two
// side by side, the one in the earlier branch does. So the open nodes are
// kept ordered by their place in the tree, never by a key that would have
// to name a whole path.
struct ReadAheadNode {
    ReadAheadNode *parent;
    std::uint32_t index; // among the parent's subdirectories
    std::uint32_t depth;
    std::atomic<bool> busy; // being read
    bool claimed;           // entered by the walk, which has what was read
    bool awaited;           // the walk waits for it
    bool gone;              // left by the walk or dropped: nobody enters it any more
    bool open;              // in the ordered set of open nodes
    bool counted;           // among the directories held ahead
    bool child_entered;     // the walk is past this directory's files
    bool have_scan;
    bool stated; // st holds the directory's fstat
    struct stat st;
    int fd; // the stage's own descriptor, -1 when none
    int error;
    DirScan scan;
    SampledFacts *facts;
    std::uint32_t *subnames; // where each subdirectory's name starts in the scan
    std::uint32_t next_child;
    std::size_t bytes;                     // counted against the limit
    std::uint32_t pins;                    // subdirectories being opened through fd
    std::uint32_t live;                    // children not yet freed
    ReadAheadNode *first, *last, *sibling; // started children not yet entered, by index
    ReadAheadNode *prev_all, *next_all;    // every node, for the end
};

using Node = ReadAheadNode;

namespace {
// Whether `a`'s next subdirectory comes before `b`'s in the walk's order.
struct WalkOrder {
    bool operator()(const Node *a, const Node *b) const {
        if (a == b) return false;
        const Node *x = a, *y = b;
        while (x->depth > y->depth) x = x->parent;
        if (x == b) return true; // a is below b
        while (y->depth > x->depth) y = y->parent;
        if (y == a) return false; // b is below a
        while (x->parent != y->parent) {
            x = x->parent;
            y = y->parent;
        }
        return x->index < y->index;
    }
};

const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int SPIN_TRIES = 200;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The stage's lock is held for a few hundred instructions at a time, so a
// thread that finds it taken spins rather than sleeps: a sleep on a mutex
// makes its holder's unlock a system call to wake the sleeper, which costs
// more than every wait (most of all in a virtual machine), and that holder is
// most often the walk's thread, the one everybody waits for. Threads with
// nothing to do sleep on a condition instead, never on the lock.
class StageLock {
  public:
    void lock() {
        for (unsigned spins = 0;;) {
            if (!taken_.exchange(true, std::memory_order_acquire)) return;
            while (taken_.load(std::memory_order_relaxed)) {
                cpu_relax();
                // A holder that lost its processor gets it back.
                if (++spins % 4096 == 0) sched_yield();
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> taken_{false};
};
using Hold = std::unique_lock<StageLock>;
const std::size_t GETDENTS_BUFFER = 32768;
const unsigned GRAVE_ROOM = 512;
// Executables a thread holds open at once, their first reads under way.
const unsigned MAX_SAMPLE_BATCH = 8;
// A directory of this many executables or more is sampled by all the threads
// free to help, each taking a run of them at a time.
const std::uint32_t SHARE_FROM = 256;
const std::uint32_t SHARE_RUN = 32;
const auto SIGNAL_CHECK = std::chrono::milliseconds(20);
} // namespace

// One directory's executables, shared out among the threads.
struct SampleShare {
    int fd = -1;
    const char *const *names = nullptr;
    SampledFacts *facts = nullptr;
    std::uint32_t count = 0;
    std::atomic<std::uint32_t> next{0}; // the first executable no thread has taken
    unsigned helpers = 0;               // threads sampling a run of it, under the lock
    SampleShare *later = nullptr;
};

struct ReadAhead {
    StageLock lock;
    std::condition_variable_any work;  // threads: a directory may be started, or stop
    std::condition_variable_any done;  // the walk: a directory it waits on is read
    std::condition_variable_any ended; // the exit handler: a thread has ended
    std::set<Node *, WalkOrder> opens;
    std::vector<pthread_t> threads;
    unsigned running = 0; // threads not yet ended
    unsigned idle = 0;    // threads waiting for work
    // Wake-ups owed, given once the lock is let go: a futex call made while
    // holding it would hold up everybody else for as long.
    unsigned wakes = 0;
    bool wake_walk = false;
    unsigned leaves = 0;
    // What the walk's thread gave back, freed and closed by the threads
    // outside the lock: a free of another thread's block, or a close while
    // others open, costs the walk's thread more than it costs them.
    void *blocks[GRAVE_ROOM];
    unsigned nblocks = 0;
    int closes[GRAVE_ROOM];
    unsigned ncloses = 0;
    Node *graves = nullptr;
    SampleShare *shares = nullptr; // directories whose executables are shared out
    bool paused = false;
    // Set once the walk has run short of descriptors: the threads start no
    // more directories for the rest of the walk, which goes on alone.
    bool given_back = false;
    std::atomic<bool> stopping{false};
    bool exes_only = false;
    ReadAheadLimits limits;
    unsigned max_node_fds = 0;
    unsigned sample_batch = 1; // executables a thread holds open while it samples
    unsigned pool = 0;         // threads meant to run, set before any starts
    std::uint32_t held = 0;    // directories read ahead, not entered
    std::size_t bytes = 0;
    unsigned fds = 0; // node descriptors the stage holds
    Node *top = nullptr;
    Node *all = nullptr;
};

namespace {
std::atomic<ReadAhead *> active{nullptr};

const char *subdir_name(const Node *node, std::uint32_t index) {
    return node->scan.data + node->subnames[index] + 1;
}

Node *new_node(ReadAhead *ra, Node *parent, std::uint32_t index) {
    Node *node = new Node{};
    node->parent = parent;
    node->index = index;
    node->depth = parent ? parent->depth + 1 : 0;
    node->fd = -1;
    node->bytes = sizeof(Node);
    ra->bytes += node->bytes;
    if (parent) parent->live++;
    node->next_all = ra->all;
    if (ra->all) ra->all->prev_all = node;
    ra->all = node;
    return node;
}

void append_child(Node *parent, Node *child) {
    if (parent->last)
        parent->last->sibling = child;
    else
        parent->first = child;
    parent->last = child;
}

Node *pop_child(Node *parent) {
    Node *child = parent->first;
    parent->first = child->sibling;
    if (!parent->first) parent->last = nullptr;
    child->sibling = nullptr;
    return child;
}

// Counted among the stage's descriptors until it is closed.
void defer_close(ReadAhead *ra, int fd) {
    if (ra->ncloses < GRAVE_ROOM) {
        ra->closes[ra->ncloses++] = fd;
        return;
    }
    host.close(fd);
    ra->fds--;
}

void defer_free(ReadAhead *ra, void *block) {
    if (!block) return;
    if (ra->nblocks < GRAVE_ROOM)
        ra->blocks[ra->nblocks++] = block;
    else
        std::free(block);
}

void close_fd(ReadAhead *ra, Node *node) {
    if (node->fd < 0) return;
    defer_close(ra, node->fd);
    node->fd = -1;
}

// The graves, taken under the lock and emptied outside it.
struct Graves {
    void *blocks[GRAVE_ROOM];
    unsigned nblocks = 0;
    int closes[GRAVE_ROOM];
    unsigned ncloses = 0;
    Node *nodes = nullptr;

    void take(ReadAhead *ra) {
        std::memcpy(blocks, ra->blocks, ra->nblocks * sizeof(void *));
        nblocks = ra->nblocks;
        ra->nblocks = 0;
        std::memcpy(closes, ra->closes, ra->ncloses * sizeof(int));
        ncloses = ra->ncloses;
        ra->fds -= ra->ncloses;
        ra->ncloses = 0;
        nodes = ra->graves;
        ra->graves = nullptr;
    }
    void empty() {
        for (unsigned i = 0; i < nblocks; i++) std::free(blocks[i]);
        for (unsigned i = 0; i < ncloses; i++) host.close(closes[i]);
        while (nodes) {
            Node *node = nodes;
            nodes = node->sibling;
            std::free(node->facts);
            std::free(node->subnames);
            free_scan(&node->scan);
            delete node;
        }
        nblocks = ncloses = 0;
    }
};

void free_facts(ReadAhead *ra, Node *node) {
    if (!node->facts) return;
    ra->bytes -= node->scan.executables * sizeof(SampledFacts);
    node->bytes -= node->scan.executables * sizeof(SampledFacts);
    defer_free(ra, node->facts);
    node->facts = nullptr;
}

void free_scan_of(ReadAhead *ra, Node *node) {
    if (!node->have_scan) return;
    std::size_t size = node->scan.size + node->scan.subdirs * sizeof(std::uint32_t);
    ra->bytes -= size;
    node->bytes -= size;
    defer_free(ra, node->scan.data);
    node->scan.data = nullptr;
    node->scan.used = node->scan.size = 0;
    defer_free(ra, node->subnames);
    node->subnames = nullptr;
    node->have_scan = false;
}

void close_open(ReadAhead *ra, Node *node) {
    if (!node->open) return;
    ra->opens.erase(node);
    node->open = false;
}

// Gives back what a node no longer needs: its descriptor once nothing is
// opened through it and the walk has its own, its records once the walk is
// past them and no subdirectory is left to start.
void trim(ReadAhead *ra, Node *node) {
    if (node->busy) return; // its thread owns it until finish_read
    if (node->pins == 0 && !node->open && (node->gone || node->claimed)) close_fd(ra, node);
    if (node->gone || (node->claimed && node->child_entered)) free_facts(ra, node);
    if (!node->open && node->pins == 0 && (node->gone || (node->claimed && node->child_entered)))
        free_scan_of(ra, node);
}

// Frees `node` and then each parent that is waiting only for it.
void release(ReadAhead *ra, Node *node) {
    while (node && node->gone && !node->busy && node->live == 0 && node->pins == 0) {
        Node *parent = node->parent;
        close_open(ra, node);
        close_fd(ra, node);
        if (node->counted) ra->held--;
        ra->bytes -= node->bytes;
        if (node->prev_all)
            node->prev_all->next_all = node->next_all;
        else
            ra->all = node->next_all;
        if (node->next_all) node->next_all->prev_all = node->prev_all;
        node->sibling = ra->graves;
        ra->graves = node;
        if (parent) parent->live--;
        node = parent;
    }
    if (node) trim(ra, node);
}

// Drops a node the walk will never enter, with all that was started below it.
void drop(ReadAhead *ra, Node *node) {
    std::vector<Node *> pending{node};
    std::vector<Node *> leaves;
    while (!pending.empty()) {
        Node *n = pending.back();
        pending.pop_back();
        n->gone = true;
        close_open(ra, n);
        if (n->counted) {
            n->counted = false;
            ra->held--;
        }
        while (n->first) pending.push_back(pop_child(n));
        if (n->live == 0) leaves.push_back(n);
    }
    // Each leaf frees its way up: a parent goes with its last child, so no
    // node is released twice. A leaf still being read goes when it is done.
    for (Node *leaf : leaves) release(ra, leaf);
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
    // Samples them all; at a stop they are only closed (nobody reads them).
    void drain(const ReadAhead *ra) {
        while (waiting) {
            if (!ra->stopping.load(std::memory_order_relaxed)) {
                finish_oldest();
                continue;
            }
            host.close(started[first].fd);
            first = (first + 1) % MAX_SAMPLE_BATCH;
            waiting--;
        }
    }
};

// Samples `count` executables of the directory open as `fd` into `facts`.
// Up to `batch` of them have their first sample on its way from the disk at
// once, in `ring`: their reads overlap instead of one waiting on the next.
// One already in memory is sampled at once. Those still in the ring at the
// end are the caller's to drain. A stop in the middle leaves the rest
// unsampled; nobody reads them.
void sample_run(const ReadAhead *ra, int fd, const char *const *names, SampledFacts *facts,
                std::uint32_t count, unsigned batch, SampleRing *ring) {
    for (std::uint32_t i = 0; i < count; i++) {
        if (ra->stopping.load(std::memory_order_relaxed)) break;
        if (batch <= 1) {
            sample_executable(fd, names[i], &facts[i], false);
            continue;
        }
        int file = open_for_sample(fd, names[i], &facts[i], false);
        Stamp main_stamp;
        SampleStart start = file < 0 ? SampleNotRead : start_main_stamp(file, &main_stamp);
        if (start == SampleStarted) {
            if (ring->waiting == batch) ring->finish_oldest();
            ring->add(&facts[i], file);
        } else if (file >= 0) {
            sample_open_executable(file, start == SampleRead ? &main_stamp : nullptr, &facts[i]);
        }
    }
}

// Takes runs of a shared directory's executables until none is left; on
// the walk's thread a signal is seen between runs.
void sample_share(ReadAhead *ra, SampleShare *share, unsigned batch, bool walk_thread) {
    for (;;) {
        if (walk_thread) platform_check_signal();
        std::uint32_t i = share->next.fetch_add(SHARE_RUN, std::memory_order_relaxed);
        if (i >= share->count) return;
        std::uint32_t n = share->count - i < SHARE_RUN ? share->count - i : SHARE_RUN;
        SampleRing ring;
        sample_run(ra, share->fd, share->names + i, share->facts + i, n, batch, &ring);
        ring.drain(ra);
    }
}

// The first shared directory with runs left to take, unless the threads are
// held back.
SampleShare *open_share(const ReadAhead *ra) {
    if (ra->paused) return nullptr;
    for (SampleShare *share = ra->shares; share; share = share->later)
        if (share->next.load(std::memory_order_relaxed) < share->count) return share;
    return nullptr;
}

// A directory of many executables is sampled by every thread free to help,
// in runs, the one that read it among them; the others are left to the
// thread that read it. Runs without the lock.
void sample_all(ReadAhead *ra, int fd, const char *const *names, SampledFacts *facts,
                std::uint32_t count, unsigned batch, bool walk_thread, SampleRing *ring) {
    if (count < SHARE_FROM || ra->pool < 2) {
        sample_run(ra, fd, names, facts, count, batch, ring);
        return;
    }
    SampleShare share;
    share.fd = fd;
    share.names = names;
    share.facts = facts;
    share.count = count;
    Hold hold(ra->lock);
    share.later = ra->shares;
    ra->shares = &share;
    unsigned room = ra->idle > ra->wakes ? ra->idle - ra->wakes : 0;
    unsigned want = count / SHARE_RUN;
    unsigned wakes = want < room ? want : room;
    hold.unlock();
    for (unsigned n = 0; n < wakes; n++) ra->work.notify_one();
    sample_share(ra, &share, batch, walk_thread);
    hold.lock();
    SampleShare **link = &ra->shares;
    while (*link != &share) link = &(*link)->later;
    *link = share.later;
    // The helpers' last runs; the walk's thread sees signals meanwhile.
    while (share.helpers) {
        ra->done.wait_for(hold, SIGNAL_CHECK);
        if (!share.helpers || !walk_thread) continue;
        hold.unlock();
        platform_check_signal();
        hold.lock();
    }
}

// Scans and samples one directory open as `fd`, which the node keeps. Runs
// without the lock: the node is busy, so nothing else touches it. With a
// `ring`, executables whose samples are still on their way may be left in
// it, for the caller to drain before the node is handed over.
void scan_and_sample(ReadAhead *ra, Node *node, int fd, char *buffer, unsigned batch,
                     bool walk_thread, SampleRing *ring) {
    node->fd = fd;
    node->scan.limit = ra->limits.max_scan_bytes;
    if (!scan_directory(fd, ra->exes_only, &node->scan, buffer, GETDENTS_BUFFER)) {
        // The walk reads this one itself, through this descriptor: from the top.
        free_scan(&node->scan);
        lseek(fd, 0, SEEK_SET);
        return;
    }
    std::uint32_t exes = node->scan.executables, subdirs = node->scan.subdirs;
    node->facts =
        exes ? static_cast<SampledFacts *>(std::malloc(exes * sizeof(SampledFacts))) : nullptr;
    node->subnames =
        subdirs ? static_cast<std::uint32_t *>(std::malloc(subdirs * sizeof(std::uint32_t)))
                : nullptr;
    if ((exes && !node->facts) || (subdirs && !node->subnames)) {
        std::free(node->facts);
        std::free(node->subnames);
        node->facts = nullptr;
        node->subnames = nullptr;
        free_scan(&node->scan);
        lseek(fd, 0, SEEK_SET);
        return;
    }
    // The executables' names in record order, for whoever samples them.
    const char **names =
        exes ? static_cast<const char **>(std::malloc(exes * sizeof(const char *))) : nullptr;
    std::uint32_t k = 0, s = 0;
    for (std::size_t pos = 0; pos < node->scan.used;) {
        char kind = node->scan.data[pos];
        const char *entry = node->scan.data + pos + 1;
        if (kind == SCAN_DIR) node->subnames[s++] = static_cast<std::uint32_t>(pos);
        if (kind == SCAN_EXECUTABLE) {
            if (names)
                names[k] = entry;
            else
                sample_executable(fd, entry, &node->facts[k], false); // no memory: one by one
            k++;
        }
        pos += std::strlen(entry) + 2;
    }
    if (names) {
        SampleRing own;
        sample_all(ra, fd, names, node->facts, exes, batch, walk_thread, ring ? ring : &own);
        own.drain(ra);
        std::free(names);
    }
    node->have_scan = true;
}

// Whether the walk will refuse the directory open as `fd`: what its guard
// says, or one already on the way down to it (a bind mount of an ancestor).
bool refused(const ReadAhead *ra, const Node *node, int fd) {
    const Node *parent = node->parent;
    if (!parent || !parent->stated) return true; // nothing to tell a loop by
    for (const Node *up = parent; up; up = up->parent)
        if (up->st.st_dev == node->st.st_dev && up->st.st_ino == node->st.st_ino) return true;
    return ra->limits.refuse &&
           ra->limits.refuse(ra->limits.refuse_context, fd, &node->st, parent->st.st_dev);
}

// Opens subdirectory `name` of `parentfd` as the walk would, then reads it,
// unless the walk will not enter it: then only the descriptor is kept.
void read_directory(ReadAhead *ra, Node *node, int parentfd, const char *name, char *buffer,
                    unsigned batch, bool walk_thread, SampleRing *ring = nullptr) {
    int fd;
    do {
        fd = host.openat(parentfd, name, DIR_FLAGS, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        node->error = errno;
        return;
    }
    node->stated = host.fstat(fd, &node->st) == 0;
    if (!node->stated || refused(ra, node, fd)) {
        node->fd = fd;
        return;
    }
    scan_and_sample(ra, node, fd, buffer, batch, walk_thread, ring);
}

bool may_start(const ReadAhead *ra) {
    return !ra->paused && !ra->given_back && !ra->opens.empty() && ra->held < ra->limits.max_dirs &&
           ra->bytes < ra->limits.max_bytes && ra->fds < ra->max_node_fds;
}

// Wakes as many waiting threads as there are new directories to start, and
// no more: a wake-up that finds nothing to do is a futex call for nothing.
void wake(ReadAhead *ra, std::uint32_t work) {
    if (!may_start(ra)) return;
    unsigned room = ra->idle > ra->wakes ? ra->idle - ra->wakes : 0;
    ra->wakes += work < room ? work : room;
}

// Lets go of the lock, then gives the wake-ups owed.
template <typename Lock> void unlock_and_wake(ReadAhead *ra, Lock &hold) {
    unsigned wakes = ra->wakes;
    bool walk = ra->wake_walk;
    ra->wakes = 0;
    ra->wake_walk = false;
    hold.unlock();
    for (unsigned n = 0; n < wakes; n++) ra->work.notify_one();
    if (walk) ra->done.notify_all();
}

// Back under the lock after read_directory.
void finish_read(ReadAhead *ra, Node *node, bool by_thread) {
    node->busy = false;
    if (node->fd >= 0)
        ra->fds += by_thread ? 0 : 1; // a thread reserved it when it started
    else if (by_thread)
        ra->fds--;
    if (node->have_scan) {
        std::size_t size = node->scan.size + node->scan.subdirs * sizeof(std::uint32_t) +
                           node->scan.executables * sizeof(SampledFacts);
        node->bytes += size;
        ra->bytes += size;
    }
    if (!node->gone && node->have_scan && node->fd >= 0 && node->scan.subdirs > 0 &&
        (by_thread || ra->fds <= ra->max_node_fds)) {
        node->open = true;
        ra->opens.insert(node);
        wake(ra, 1);
    }
    if (node->gone) release(ra, node);
}

// Back under the lock once a thread's directory is read and sampled.
void hand_over(ReadAhead *ra, Node *node, Node *parent) {
    // The node is alive until finish_read, and with it its parent.
    parent->pins--;
    trim(ra, parent);
    if (node->awaited) ra->wake_walk = true;
    finish_read(ra, node, true);
}

void worker(ReadAhead *ra) {
    std::vector<char> buffer(GETDENTS_BUFFER);
    Graves graves;
    // A directory without subdirectories whose last samples are still on
    // their way is kept back while the thread reads the next one, so that a
    // thread has the next directory's listing under way too; it is handed
    // over as soon as the walk waits for it, or nothing new is to start.
    SampleRing rings[2];
    unsigned current = 0;
    Node *kept = nullptr, *kept_parent = nullptr;
    bool keeping = ra->sample_batch > 1;
    Hold hold(ra->lock);
    while (!ra->stopping.load() || kept) {
        if (kept && (kept->awaited || ra->stopping.load() || !may_start(ra) || open_share(ra))) {
            hold.unlock();
            rings[1 - current].drain(ra);
            hold.lock();
            hand_over(ra, kept, kept_parent);
            kept = nullptr;
            continue;
        }
        if (SampleShare *share = open_share(ra)) {
            share->helpers++;
            unlock_and_wake(ra, hold);
            sample_share(ra, share, ra->sample_batch, false);
            hold.lock();
            if (--share->helpers == 0) ra->wake_walk = true; // its reader may wait for it
            continue;
        }
        if (!may_start(ra)) {
            bool buried = ra->nblocks || ra->ncloses || ra->graves;
            if (ra->wakes || ra->wake_walk || buried) {
                graves.take(ra);
                unlock_and_wake(ra, hold);
                graves.empty();
                hold.lock();
                continue;
            }
            ra->idle++;
            ra->work.wait(hold);
            ra->idle--;
            continue;
        }
        Node *parent = *ra->opens.begin();
        std::uint32_t index = parent->next_child++;
        if (parent->next_child >= parent->scan.subdirs) close_open(ra, parent);
        Node *node = new_node(ra, parent, index);
        node->busy = true;
        node->counted = true;
        ra->held++;
        ra->fds++; // reserved for the directory's descriptor
        append_child(parent, node);
        parent->pins++;
        int parentfd = parent->fd;
        const char *name = subdir_name(parent, index);
        // Woken one at a time: each thread that finds more to start wakes
        // the next, so the walk's thread never pays for the wake-ups.
        wake(ra, 1);
        graves.take(ra);
        unlock_and_wake(ra, hold);
        graves.empty();
        SampleRing &ring = rings[current];
        read_directory(ra, node, parentfd, name, buffer.data(), ra->sample_batch, false, &ring);
        // Only this thread touches the node until it is handed over.
        bool keep = keeping && ring.waiting && node->have_scan && node->scan.subdirs == 0;
        if (kept) rings[1 - current].drain(ra);
        if (!keep) ring.drain(ra);
        hold.lock();
        if (kept) hand_over(ra, kept, kept_parent);
        kept = nullptr;
        if (keep) {
            kept = node;
            kept_parent = parent;
            current = 1 - current;
        } else {
            hand_over(ra, node, parent);
        }
    }
    ra->running--;
    ra->ended.notify_all();
}

extern "C" void *run_worker(void *ra) {
    worker(static_cast<ReadAhead *>(ra));
    return nullptr;
}

void claim(ReadAhead *ra, Node *node, ReadAheadDir *out, bool want_fd) {
    node->claimed = true;
    if (node->counted) {
        node->counted = false;
        // Threads held back by a full window go on once a quarter of it is
        // free, all at once, rather than one wake-up per directory.
        if (--ra->held == ra->limits.max_dirs - ra->limits.max_dirs / 4) wake(ra, 1);
    }
    out->error = node->error;
    out->stat_known = node->stated;
    if (node->stated) out->st = node->st;
    out->scan = node->have_scan ? &node->scan : nullptr;
    out->facts = node->have_scan ? node->facts : nullptr;
    out->fd = -1;
    if (node->fd < 0 || !want_fd) return;
    if (node->open || node->pins) {
        // Its subdirectories are still to be opened through the stage's own,
        // or a thread is opening one through it right now: were that number
        // the walk's, the walk might close it (leaving, or sliding its window
        // of descriptors) and the number be reused under the thread. The
        // walk gets a copy; without one it is told of the shortage, gives
        // back and reads the directory itself.
        int fd = host.dup(node->fd);
        if (fd >= 0) {
            out->fd = fd;
            return;
        }
        int error = errno;
        close_open(ra, node);
        if (node->pins) {
            out->error = error;
            return;
        }
    }
    out->fd = node->fd;
    node->fd = -1;
    ra->fds--;
}

// Waits for a directory a thread is reading, seeing signals meanwhile (a
// thread stuck in the kernel must not hold up Ctrl-C).
void wait_for(ReadAhead *ra, Node *node, Hold &hold) {
    if (!node->busy) return;
    // Most directories the walk waits for are a few microseconds from done.
    hold.unlock();
    for (int i = 0; i < SPIN_TRIES * 20 && node->busy.load(std::memory_order_acquire); i++)
        cpu_relax();
    hold.lock();
    while (node->busy) {
        ra->done.wait_for(hold, SIGNAL_CHECK);
        if (!node->busy) break;
        hold.unlock();
        platform_check_signal();
        hold.lock();
    }
}

bool stop_threads(ReadAhead *ra, unsigned wait_ms) {
    Hold hold(ra->lock);
    ra->stopping.store(true);
    ra->work.notify_all();
    bool ended = ra->ended.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                    [ra] { return ra->running == 0; });
    return ended;
}
} // namespace

ReadAhead *readahead_start(int topfd, bool exes_only, const ReadAheadLimits &limits) {
    unsigned threads = limits.threads;
    // Each thread holds a few files open while it samples, and needs room
    // for a few directories ahead of it; with few descriptors to spare, it
    // samples one file at a time.
    unsigned batch = MAX_SAMPLE_BATCH;
    if (threads > limits.max_descriptors / (3 + 2 * batch)) batch = 1;
    if (threads > limits.max_descriptors / 4) threads = limits.max_descriptors / 4;
    if (threads == 0 || active.load()) return nullptr;
    int fd = fcntl(topfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;

    // The descriptor table grows as the window fills; once threads share it,
    // every growth waits for a whole RCU grace period (tens of milliseconds,
    // all threads opening stalled meanwhile). Grown here, while the process
    // is still one thread, it never needs to grow during the walk.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        rlim_t want = static_cast<rlim_t>(fd) + limits.max_descriptors + 256;
        if (nofile.rlim_cur != RLIM_INFINITY && want >= nofile.rlim_cur) want = nofile.rlim_cur - 1;
        int high = want > static_cast<rlim_t>(fd)
                       ? fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want))
                       : -1;
        if (high >= 0) close(high);
    }

    ReadAhead *ra = new ReadAhead;
    ra->exes_only = exes_only;
    ra->limits = limits;
    ra->sample_batch = batch;
    ra->pool = threads;
    // Two directories' samples at once when a thread keeps one back.
    ra->max_node_fds = limits.max_descriptors - threads * (batch > 1 ? 2 * batch : 1);
    ra->top = new_node(ra, nullptr, 0);
    ra->top->fd = fd; // counted when the top is read
    ra->top->stated = host.fstat(fd, &ra->top->st) == 0;

    // Signals are the walk's: the threads never take them, so no system call
    // of theirs is cut short and the walk's thread always sees them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    for (unsigned i = 0; i < threads; i++) {
        pthread_t thread;
        if (platform_start_thread(&thread, run_worker, ra) != 0) break;
        ra->threads.push_back(thread);
        ra->running++;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (ra->threads.empty()) {
        close(fd);
        delete ra->top;
        delete ra;
        return nullptr;
    }
    active.store(ra);
    platform_set_thread_stop(readahead_stop_at_exit);
    return ra;
}

ReadAheadNode *readahead_top(ReadAhead *ra, ReadAheadDir *out) {
    std::vector<char> buffer(GETDENTS_BUFFER);
    Node *top = ra->top;
    int fd = top->fd;
    top->fd = -1;
    // The copy shares the walk's offset, which may have been read before.
    lseek(fd, 0, SEEK_SET);
    scan_and_sample(ra, top, fd, buffer.data(), 1, true, nullptr);
    Hold hold(ra->lock);
    finish_read(ra, top, false);
    claim(ra, top, out, false);
    unlock_and_wake(ra, hold);
    return top;
}

ReadAheadNode *readahead_enter(ReadAhead *ra, ReadAheadNode *parent, std::uint32_t index,
                               int parentfd, const char *name, ReadAheadDir *out) {
    Hold hold(ra->lock);
    parent->child_entered = true;
    while (parent->first && parent->first->index < index) drop(ra, pop_child(parent));
    Node *node;
    if (parent->first && parent->first->index == index) {
        node = pop_child(parent);
        node->awaited = true;
        wait_for(ra, node, hold);
    } else {
        // Not started: read here, through the walk's own descriptor, just as
        // a walk without the stage would.
        if (parent->next_child <= index) {
            parent->next_child = index + 1;
            if (!parent->have_scan || parent->next_child >= parent->scan.subdirs)
                close_open(ra, parent);
        }
        node = new_node(ra, parent, index);
        node->busy = true;
        node->counted = false;
        hold.unlock();
        std::vector<char> buffer(GETDENTS_BUFFER);
        read_directory(ra, node, parentfd, name, buffer.data(), 1, true);
        hold.lock();
        finish_read(ra, node, false);
    }
    claim(ra, node, out, true);
    trim(ra, parent);
    unlock_and_wake(ra, hold);
    return node;
}

void readahead_leave(ReadAhead *ra, ReadAheadNode *node, int fd) {
    Hold hold(ra->lock);
    if (fd >= 0) {
        ra->fds++;
        defer_close(ra, fd);
    }
    while (node->first) drop(ra, pop_child(node));
    close_open(ra, node);
    node->gone = true;
    release(ra, node);
    // Threads held back by the bytes or descriptors this gave back are woken
    // now and then, not for every directory; one, which wakes the next.
    if (++ra->leaves % 64 == 0) wake(ra, 1);
    unlock_and_wake(ra, hold);
}

void readahead_give_back(ReadAhead *ra) {
    Hold hold(ra->lock);
    // The walk opens again as soon as this returns: no thread may take the
    // descriptors freed here before it, so the threads start nothing more and
    // every one is waited for until it has finished the directory in hand.
    ra->given_back = true;
    while (ra->idle < ra->running) {
        hold.unlock();
        // A thread stuck in the kernel must not hold up Ctrl-C.
        platform_check_signal();
        sched_yield();
        hold.lock();
    }
    ra->max_node_fds /= 2;
    // The directories on the walk's way down are the ones it entered and has
    // not left: what was read ahead below them goes, and with it every
    // descriptor the stage holds but those of directories being read now.
    std::vector<Node *> path;
    for (Node *n = ra->all; n; n = n->next_all)
        if (n->claimed && !n->gone) path.push_back(n);
    for (Node *n : path) {
        while (n->first) drop(ra, pop_child(n));
        close_open(ra, n);
        if (n->pins == 0 && !n->busy) close_fd(ra, n);
    }
    // Closed now, not by the threads later: the caller opens again at once.
    for (unsigned i = 0; i < ra->ncloses; i++) host.close(ra->closes[i]);
    ra->fds -= ra->ncloses;
    ra->ncloses = 0;
    unlock_and_wake(ra, hold);
}

void readahead_pause(ReadAhead *ra, bool paused) {
    Hold hold(ra->lock);
    ra->paused = paused;
    if (!paused) wake(ra, 1);
    unlock_and_wake(ra, hold);
}

void readahead_stop(ReadAhead *ra) {
    stop_threads(ra, 0);
    for (pthread_t t : ra->threads) pthread_join(t, nullptr);
    active.store(nullptr);
    Graves graves;
    graves.take(ra);
    graves.empty();
    while (ra->all) {
        Node *node = ra->all;
        ra->all = node->next_all;
        if (node->fd >= 0) host.close(node->fd);
        std::free(node->facts);
        std::free(node->subnames);
        free_scan(&node->scan);
        delete node;
    }
    delete ra;
}

bool readahead_stop_at_exit(unsigned wait_ms) {
    ReadAhead *ra = active.load();
    if (!ra) return false;
    if (!stop_threads(ra, wait_ms)) return true;
    for (pthread_t t : ra->threads) pthread_join(t, nullptr);
    ra->threads.clear();
    return false;
}
