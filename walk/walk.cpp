#include "walk/walk.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "clean/panels.h"
#include "clean/quarantine.h"
#include "clean/results.h"
#include "database/dbfiles.h"
#include "host/charset.h"
#include "host/keys.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/progress.h"
#include "screen/layout.h"
#include "screen/objects.h"
#include "search/dirlist.h"
#include "search/helpers.h"
#include "search/identify.h"

namespace {
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The search path itself may be reached through a link: the user named it.
const int ROOT_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One directory on the way down from the search path. Its listing of
// subdirectories stays held while the walk is below it.
struct Frame {
    int fd;                // -1 while closed to spare descriptors
    dev_t dev;             // identity, from the fstat made on entering: the
    ino_t ino;             // loop guard's key, and a way back is checked by it
    std::uint32_t chain;   // the next frame (index + 1) in its bucket of the path's set
    Listing subdirs;       // kept when the frame is left, for the next one at this depth
    std::uint32_t next;    // the next subdirectory to enter
    std::size_t prefixlen; // this directory's prefix in the path text
    PoolBranch *branch;    // its subdirectories being read ahead, while the pool has them
};

// The whole walk's state, on the heap so that the depth of the tree costs no
// stack.
struct Walk {
    const SearchRun *run;
    Frame *frames;
    std::uint32_t depth; // frames in use
    std::uint32_t made;  // frames whose listing has been made
    std::uint32_t room;
    // The (dev, ino) of every directory on the current path, as a hash set:
    // bucket heads are frame index + 1, chained through the frames. A frame
    // is always the newest in its bucket when it is left, so removing it is
    // taking the head.
    std::uint32_t *buckets;
    std::uint32_t bucketcount; // a power of two, at least the depth
    dev_t *devtmpfs;           // devices of the devtmpfs mounts, which report the tmpfs magic
    std::uint32_t devtmpfs_count;
    std::uint32_t window; // directory descriptors kept open below the search path
    char *path;           // prefix of the current directory, then room for a name
    std::size_t pathroom;
    Listing files; // one listing of files, reused for every directory
    FileEntry **pointers;
    std::uint32_t pointerroom;
    VerifyRecord record;
    HelperPool *pool;     // null: the walk reads every directory itself
    dev_t top_dev;        // the search path's device, read by the helpers too
    unsigned pool_budget; // descriptors the helpers may hold
    unsigned pauses;      // questions and boxes up, one inside another
    // Directories this search deleted files in: what was read of one of them
    // before is not used when the walk comes to it again (a tree that holds
    // it twice).
    PoolDirId *changed;
    std::uint32_t changed_count, changed_room;
    SampledFacts *own_facts; // a large directory's samples, taken on all helpers
    const char **own_names;
    std::uint32_t own_room;
};

const std::uint32_t DEFAULT_WINDOW = 64;
const std::uint32_t MAX_POOL_DESCRIPTORS = 1024;
// The most directory descriptors held open below the search path; deeper
// trees close the older ones and come back to them by "..". A low
// descriptor limit makes the window smaller still.
std::uint32_t open_window = DEFAULT_WINDOW;
std::uint32_t window_used = DEFAULT_WINDOW;

// Below this limit on the process's memory the walk reads on its own thread.
const std::uint64_t POOL_MEMORY_FLOOR = std::uint64_t{1} << 30;

// A cold disk answers many reads at once about as fast as one; on a warm
// tree the pool keeps most helpers asleep while the walk need not wait.
const unsigned MAX_DEFAULT_JOBS = 16;

unsigned default_jobs() {
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    unsigned count = n < 1 ? 1 : static_cast<unsigned>(n);
    return count > MAX_DEFAULT_JOBS ? MAX_DEFAULT_JOBS : count;
}

// The helpers' guard: the pseudo file systems, told as the walk tells them.
// The devices of devtmpfs are read before the helpers start and never change
// during a search, so any thread may ask.
bool pool_refuses(const void *context, int fd, const struct stat *st, dev_t parent);

// Directories and files the last search passed over (could not open, list
// or read): the search went on without them.
std::uint64_t passed_over = 0;

// The walk in progress, for giving back its descriptors when an open
// anywhere runs short of them.
Walk *current_walk = nullptr;

// With --verbose, a directory passed over is named on standard error, as
// find names one: the count alone does not say which. `prefixlen` bytes of
// the walk's path and then `name` (or nothing) make its path.
void report_passed_over(const Walk *walk, std::size_t prefixlen, const char *name,
                        const char *reason) {
    if (!walk->run->verbose) return;
    std::size_t namelen = name ? std::strlen(name) : 0;
    // A directory's prefix ends in '/': shown without it, as find shows it,
    // the root apart.
    std::size_t headlen = prefixlen;
    if (!name && headlen > 1 && walk->path[headlen - 1] == '/') headlen--;
    char *raw = static_cast<char *>(mymalloc(headlen + namelen + 1));
    std::memcpy(raw, walk->path, headlen);
    if (name) std::memcpy(raw + headlen, name, namelen);
    raw[headlen + namelen] = '\0';
    char *shown = safe_utf8_copy(raw);
    myfree(raw);
    // Lines already on standard output stay before it where both streams
    // reach the same file.
    std::fflush(stdout);
    progress_erase();
    std::fprintf(stderr, "purgix: cannot read %s: %s\n", shown, reason);
    myfree(shown);
}

// The helpers read nothing more while a question or a message box is up. A
// box shown inside a game's question leaves them paused: only the end of
// the outer one lets them go on.
void pause_helpers(bool paused) {
    if (!current_walk || !current_walk->pool) return;
    unsigned &pauses = current_walk->pauses;
    if (paused ? pauses++ > 0 : --pauses > 0) return;
    pool_pause(current_walk->pool, paused);
}

void poll_for_escape() {
    if (poll_key() == KEYCODE_ESC) {
        pause_helpers(true);
        ask_terminate();
        pause_helpers(false);
    }
}

void path_room(Walk *walk, std::size_t need) {
    if (need <= walk->pathroom) return;
    std::size_t grown = walk->pathroom * 2;
    if (grown < need) grown = need;
    walk->path = static_cast<char *>(myrealloc(walk->path, grown));
    walk->pathroom = grown;
}

// Writes `name` behind the prefix of `prefixlen` characters.
void put_name(Walk *walk, std::size_t prefixlen, const char *name) {
    std::size_t len = std::strlen(name);
    path_room(walk, prefixlen + len + 2);
    std::memcpy(walk->path + prefixlen, name, len + 1);
}

const char *name_of(const Walk *walk, std::uint32_t index);
char *relative_path(const Walk *walk, const Frame *frame);

// What helpers sampled of a directory's executables, and whether each may
// be used: only a sample that matched no game, of the very file the
// listing names. A match is always identified again here, by this thread's
// own open, before anything is shown, asked or deleted.
struct Hints {
    const SampledFacts *facts = nullptr;
    const ino_t *sampled = nullptr;        // the inode each sample was taken of
    const std::uint64_t *listed = nullptr; // the inode the listing names
};

bool usable_hint(const Hints &hints, std::uint32_t i) {
    if (!hints.facts) return false;
    const SampledFacts &f = hints.facts[i];
    if (f.retry || f.result == IdMatch || f.result == IdCannotOpen) return false;
    return !hints.sampled || (hints.sampled[i] != 0 && hints.sampled[i] == hints.listed[i]);
}

void check_files(Walk *walk, std::uint32_t count, std::uint32_t executables, int dirfd,
                 std::size_t prefixlen, const Hints &hints) {
    // The games found here share one listing of the directory, read when
    // the first of them is found: the walk's own may hold the executables
    // only, and a directory with none costs nothing more.
    GameDirectory games;
    open_game_directory(&games, dirfd, walk->pool);
    char *relpath = nullptr; // where the helpers find the directory, once a game needs it
    // Once a game of the directory has deleted files, what was sampled
    // before is not used: such a file is looked at again.
    auto deleted = search_totals.files_deleted;
    std::uint64_t waits = msg_waits();
    // Questions may come with a found game: nothing is read meanwhile.
    bool asks = walk->run->mode == RunMode::Search ||
                (walk->run->mode == RunMode::SearchAndClean && !msg_yes_to_all());
    for (std::uint32_t i = 0; i < count; i++) {
        poll_for_escape();
        const FileEntry *entry = walk->pointers[i];
        if (entry->attrib & ATTR_DIRECTORY) continue;
        if (!walk->run->batch) {
            put_name(walk, prefixlen, entry->diskname);
            showpath(activitytext, walk->path);
        }
        if (i >= executables) continue;
        FileIdentity exe{};
        int result = usable_hint(hints, i) && search_totals.files_deleted == deleted
                         ? hints.facts[i].result
                         : identify_game(dirfd, entry, &walk->record, &exe);
        if (result == IdCannotOpen && still_a_file(dirfd, entry->diskname)) passed_over++;
        if (result == IdMatch && !is_excluded(entry->name)) {
            walk->path[prefixlen] = '\0';
            if (walk->pool && !relpath) {
                const Frame *frame = &walk->frames[walk->depth - 1];
                relpath = relative_path(walk, frame);
                games.where = PoolDir{dirfd, relpath, frame->dev, frame->ino};
            }
            // A question or message since the listing was read (this
            // directory's last game, or Esc's question) gave the user time
            // to change the directory: the next game takes it as it is now.
            if (msg_waits() != waits) relist_game_directory(&games);
            waits = msg_waits();
            if (asks) pause_helpers(true);
            handle_found_game(walk->run, entry, &walk->record, walk->path, &games, &exe);
            if (asks) pause_helpers(false);
        }
    }
    close_game_directory(&games);
    if (relpath) myfree(relpath);
}

bool was_changed(const Walk *walk, dev_t dev, ino_t ino) {
    for (std::uint32_t i = 0; i < walk->changed_count; i++)
        if (walk->changed[i].dev == dev && walk->changed[i].ino == ino) return true;
    return false;
}

void note_changed(Walk *walk, const Frame *frame) {
    if (was_changed(walk, frame->dev, frame->ino)) return;
    if (walk->changed_count == walk->changed_room) {
        walk->changed_room = walk->changed_room ? walk->changed_room * 2 : 16;
        std::size_t size = walk->changed_room * sizeof(PoolDirId);
        walk->changed = static_cast<PoolDirId *>(walk->changed ? myrealloc(walk->changed, size)
                                                               : mymalloc(size));
    }
    walk->changed[walk->changed_count++] = {frame->dev, frame->ino};
}

// The path of `frame` below the search path, without the '/' that ends it
// ("" for the search path itself), as a tracked text.
char *relative_path(const Walk *walk, const Frame *frame) {
    std::size_t top = walk->frames[0].prefixlen;
    std::size_t len = frame->prefixlen > top ? frame->prefixlen - top - 1 : 0;
    char *text = static_cast<char *>(mymalloc(len + 1));
    std::memcpy(text, walk->path + top, len);
    text[len] = '\0';
    return text;
}

// Hands the directory the walk listed itself to the helpers, so that its
// subdirectories are read ahead while its files are checked. Below a
// directory the helpers do not read in, they read nothing.
void offer_subdirs(Walk *walk, Frame *frame) {
    if (!walk->pool) return;
    const Frame *parent = walk->depth > 1 ? frame - 1 : nullptr;
    if (parent && !parent->branch) return;
    frame->branch =
        pool_offer(walk->pool, parent ? parent->branch : nullptr, parent ? parent->next - 1 : 0,
                   &frame->subdirs, PoolDirId{frame->dev, frame->ino});
}

// The samples of a directory of many executables, taken on every helper.
const SampledFacts *sample_on_helpers(Walk *walk, std::uint32_t executables, int dirfd) {
    if (!walk->pool || executables < POOL_SHARE_FROM) return nullptr;
    if (executables > walk->own_room) {
        if (walk->own_facts) myfree(walk->own_facts);
        if (walk->own_names) myfree(walk->own_names);
        walk->own_room = executables;
        walk->own_facts = static_cast<SampledFacts *>(mymalloc(executables * sizeof(SampledFacts)));
        walk->own_names = static_cast<const char **>(mymalloc(executables * sizeof(char *)));
    }
    for (std::uint32_t i = 0; i < executables; i++)
        walk->own_names[i] = walk->pointers[i]->diskname;
    const Frame *frame = &walk->frames[walk->depth - 1];
    char *relpath = relative_path(walk, frame);
    pool_sample(walk->pool, PoolDir{dirfd, relpath, frame->dev, frame->ino}, walk->own_names,
                executables, walk->own_facts);
    myfree(relpath);
    return walk->own_facts;
}

// Whether anything is left to do in a directory entered by its read ahead
// that needs it open: a subdirectory to enter, or an executable whose sample
// cannot be used (a match is always identified again here).
bool needs_directory(const Frame *frame, const Hints &hints, std::uint32_t executables) {
    if (frame->subdirs.count > 0) return true;
    for (std::uint32_t i = 0; i < executables; i++)
        if (!usable_hint(hints, i)) return true;
    return false;
}

bool reopen(Walk *walk, std::uint32_t index, int childfd);
void spare_descriptors(Walk *walk);

// Opens the top frame, entered by its read ahead, by name from its parent:
// false, and the directory passed over, when that is no longer the
// directory that was stat'ed.
bool open_unopened(Walk *walk) {
    if (reopen(walk, walk->depth - 1, -1)) {
        spare_descriptors(walk);
        return true;
    }
    Frame *frame = &walk->frames[walk->depth - 1];
    frame->subdirs.count = 0;
    passed_over++;
    report_passed_over(walk, frame->prefixlen, nullptr, "it changed during the search");
    return false;
}

// Lists the directory of the top frame and checks its files: from `taken`,
// what a helper read of it and take_read_ahead found still there, or else
// by reading it here.
void search_directory(Walk *walk, const PoolRead *taken) {
    Frame *frame = &walk->frames[walk->depth - 1];
    progress_directory(walk->path);
    PoolRead read{};
    bool hinted = taken != nullptr;
    if (hinted) {
        read = *taken;
        frame->branch = read.branch;
        std::uint32_t others = 0;
        relist_from_scan(read.scan, &walk->files, &frame->subdirs,
                         walk->run->batch ? &others : nullptr);
        add_count(&search_totals.files_checked, others);
        for (std::uint32_t i = 0; i < others; i++) poll_for_escape();
    } else if (walk->run->batch) {
        // Nothing shows the other files' names: they are only counted, and
        // the keyboard is still asked once for each of them.
        std::uint32_t others = 0;
        relist_executables(frame->fd, &walk->files, &frame->subdirs, &others);
        add_count(&search_totals.files_checked, others);
        for (std::uint32_t i = 0; i < others; i++) poll_for_escape();
    } else {
        relist_directory(frame->fd, &walk->files, &frame->subdirs, false, true);
    }
    // A read that broke off keeps what it got; the rest is passed over.
    if (int error = listing_read_error()) {
        passed_over++;
        report_passed_over(walk, frame->prefixlen, nullptr, std::strerror(error));
    }
    if (!hinted) offer_subdirs(walk, frame);
    std::uint32_t count = walk->files.count;
    if (count > walk->pointerroom) {
        if (walk->pointers) myfree(walk->pointers);
        walk->pointerroom = count + LISTING_STEP;
        walk->pointers =
            static_cast<FileEntry **>(mymalloc(walk->pointerroom * sizeof(FileEntry *)));
    }
    std::uint32_t executables = count ? executables_first(count, walk->pointers, &walk->files) : 0;
    add_count(&search_totals.files_checked, count);
    add_count(&search_totals.exe_com_checked, executables);
    Hints hints;
    if (hinted && read.scan->executables == executables) {
        hints.facts = read.facts;
        hints.sampled = read.inodes;
        hints.listed = read.scan->inodes;
    } else if (!hinted) {
        hints.facts = sample_on_helpers(walk, executables, frame->fd);
    }
    if (frame->fd < 0 && needs_directory(frame, hints, executables) && !open_unopened(walk)) return;
    auto deleted = search_totals.files_deleted;
    if (count > 0) check_files(walk, count, executables, frame->fd, frame->prefixlen, hints);
    if (search_totals.files_deleted != deleted) note_changed(walk, frame);
}

bool same_directory(int fd, const Frame *frame) {
    struct stat st;
    return host.fstat(fd, &st) == 0 && st.st_dev == frame->dev && st.st_ino == frame->ino;
}

const char *name_of(const Walk *walk, std::uint32_t index) {
    const Frame *parent = &walk->frames[index - 1];
    return parent->subdirs.entries[parent->next - 1].diskname;
}

// ---- The directories on the current path, by identity ----

std::uint32_t bucket_of(const Walk *walk, dev_t dev, ino_t ino) {
    std::uint64_t h = static_cast<std::uint64_t>(ino) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(dev) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    return static_cast<std::uint32_t>(h) & (walk->bucketcount - 1);
}

bool on_path(const Walk *walk, dev_t dev, ino_t ino) {
    if (!walk->buckets) return false; // nothing on the path yet
    for (std::uint32_t at = walk->buckets[bucket_of(walk, dev, ino)]; at;) {
        const Frame *frame = &walk->frames[at - 1];
        if (frame->dev == dev && frame->ino == ino) return true;
        at = frame->chain;
    }
    return false;
}

void path_add(Walk *walk, std::uint32_t index) {
    Frame *frame = &walk->frames[index];
    std::uint32_t *head = &walk->buckets[bucket_of(walk, frame->dev, frame->ino)];
    frame->chain = *head;
    *head = index + 1;
}

// Room for one more frame in the set; growing rebuilds it in path order,
// which keeps every bucket newest first.
void path_room_for(Walk *walk, std::uint32_t frames) {
    if (walk->buckets && frames <= walk->bucketcount) return;
    std::uint32_t count = walk->bucketcount ? walk->bucketcount * 2 : 64;
    while (count < frames) count *= 2;
    if (walk->buckets) myfree(walk->buckets);
    walk->buckets = static_cast<std::uint32_t *>(mymalloc(count * sizeof(std::uint32_t)));
    std::memset(walk->buckets, 0, count * sizeof(std::uint32_t));
    walk->bucketcount = count;
    for (std::uint32_t i = 0; i < walk->depth; i++) path_add(walk, i);
}

void path_remove(Walk *walk, std::uint32_t index) {
    Frame *frame = &walk->frames[index];
    walk->buckets[bucket_of(walk, frame->dev, frame->ino)] = frame->chain;
}

// ---- File systems that are not part of any tree of files ----

// Only a file system whose magic is its own is told by it; devtmpfs shares
// the tmpfs magic and is told by its devices instead.
struct PseudoFileSystem {
    std::uint64_t magic;
    const char *name;
};
const PseudoFileSystem pseudo_file_systems[] = {
    {0x9fa0, "proc"},           {0x62656572, "sysfs"},       {0x1cd1, "devpts"},
    {0x27e0eb, "cgroup"},       {0x63677270, "cgroup2"},     {0x74726163, "tracefs"},
    {0x64626720, "debugfs"},    {0x73636673, "securityfs"},  {0x62656570, "configfs"},
    {0xcafe4a11, "bpf"},        {0x6165676c, "pstore"},      {0xde5e81e4, "efivarfs"},
    {0x19800202, "mqueue"},     {0x958458f6, "hugetlbfs"},   {0x0187, "autofs"},
    {0x65735543, "fusectl"},    {0x42494e4d, "binfmt_misc"}, {0xf97cff8c, "selinuxfs"},
    {0x43415d53, "smackfs"},    {0x5a3c69f0, "apparmorfs"},  {0x6e736673, "nsfs"},
    {0x67596969, "rpc_pipefs"}, {0x6e667364, "nfsd"},        {0x6c6f6f70, "binder"},
    {0x07655821, "resctrl"},    {0x50494446, "pidfs"},       {0x9fa2, "usbdevfs"},
    {0x9fa1, "openpromfs"},     {0xabba1974, "xenfs"},       {0x0a656e74, "functionfs"},
    {0x1373, "devfs"},
};

bool is_devtmpfs(const Walk *walk, dev_t dev) {
    for (std::uint32_t i = 0; i < walk->devtmpfs_count; i++)
        if (walk->devtmpfs[i] == dev) return true;
    return false;
}

// Asked only of a directory whose device differs from its parent's: a file
// system changes only there.
bool on_pseudo_file_system(const Walk *walk, int fd, dev_t dev) {
    if (is_devtmpfs(walk, dev)) return true;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false; // nothing tells it apart: walked as a real one
    return pseudo_file_system_name(static_cast<std::uint64_t>(fs.f_type)) != nullptr;
}

// Reads the devices of the devtmpfs mounts from the mount table, once a
// search. Without the table (no /proc) none are known.
void find_devtmpfs(Walk *walk) {
    int fd = host.openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    std::size_t room = 8192, used = 0;
    char *text = static_cast<char *>(mymalloc(room));
    for (;;) {
        if (room - used < 4096) {
            room *= 2;
            text = static_cast<char *>(myrealloc(text, room));
        }
        ssize_t n = retry_interrupted([&] { return host.read(fd, text + used, room - used - 1); });
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    host.close(fd);
    text[used] = '\0';
    std::uint32_t room_devs = 0;
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
    // third field is the device, the first after " - " the file system.
    for (char *line = text; *line;) {
        char *end = std::strchr(line, '\n');
        if (end) *end = '\0';
        unsigned major = 0, minor = 0;
        const char *sep = std::strstr(line, " - ");
        if (sep && std::strncmp(sep + 3, "devtmpfs ", 9) == 0 &&
            std::sscanf(line, "%*s %*s %u:%u", &major, &minor) == 2) {
            if (walk->devtmpfs_count == room_devs) {
                room_devs = room_devs ? room_devs * 2 : 4;
                std::size_t size = room_devs * sizeof(dev_t);
                walk->devtmpfs = static_cast<dev_t *>(
                    walk->devtmpfs ? myrealloc(walk->devtmpfs, size) : mymalloc(size));
            }
            walk->devtmpfs[walk->devtmpfs_count++] = makedev(major, minor);
        }
        if (!end) break;
        line = end + 1;
    }
    myfree(text);
}

// ---- Descriptors ----

// Descriptors the process holds now: from /proc/self/fd, else by asking each
// number up to 1,024 (past that the budget is wide whatever the count).
std::uint64_t descriptors_in_use(std::uint64_t limit) {
    int fd = host.openat(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
        std::uint64_t count = 0;
        alignas(struct dirent64) char buffer[4096];
        bool whole = true;
        for (;;) {
            ssize_t n = getdents64(fd, buffer, sizeof buffer);
            if (n < 0) whole = false;
            if (n <= 0) break;
            for (ssize_t pos = 0; pos < n;) {
                const struct dirent64 *d = reinterpret_cast<struct dirent64 *>(buffer + pos);
                pos += d->d_reclen;
                if (d->d_name[0] != '.') count++;
            }
        }
        host.close(fd);
        if (whole && count > 0) return count - 1; // not the one that read it
    }
    std::uint64_t count = 0;
    int top = limit < 1024 ? static_cast<int>(limit) : 1024;
    for (int i = 0; i < top; i++)
        if (fcntl(i, F_GETFD) != -1) count++;
    return count;
}

// Closes every held directory but the one in use (the deepest): they are
// opened again on the way back up.
bool give_back_directories() {
    Walk *walk = current_walk;
    if (!walk) return false;
    bool gave = false;
    if (walk->pool) {
        pool_give_back(walk->pool);
        gave = true;
    }
    if (walk->depth < 2) return gave;
    for (std::uint32_t i = 0; i + 1 < walk->depth; i++) {
        Frame *frame = &walk->frames[i];
        if (frame->fd < 0) continue;
        host.close(frame->fd);
        frame->fd = -1;
        gave = true;
    }
    return gave;
}

// An open that gives back the held descriptors and tries once more when the
// process has run out of them, and ends the run when that fails too.
int open_directory(int dirfd, const char *name, int flags) {
    return open_giving_back([&] { return host.openat(dirfd, name, flags, 0); });
}

// The search path again by its text, which the walk keeps at the front of
// its path.
int open_root(Walk *walk) {
    char *cut = walk->path + walk->frames[0].prefixlen;
    char kept = *cut;
    *cut = '\0';
    int fd = host.openat(AT_FDCWD, walk->path, ROOT_FLAGS, 0);
    *cut = kept;
    return fd;
}

enum Reopened { ReopenLost, ReopenDone, ReopenShort };

// One try at giving frame `index` its descriptor back: by ".." from its child
// when that leads to the same directory, else by the recorded names from the
// nearest ancestor still open (or the search path), each step checked.
// ReopenShort when an open ran out of descriptors; nothing it opened is left
// open then.
Reopened try_reopen(Walk *walk, std::uint32_t index, int childfd, int *error) {
    Frame *frame = &walk->frames[index];
    if (childfd >= 0) {
        int fd = host.openat(childfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        *error = errno;
        if (fd < 0 && is_descriptor_shortage(*error)) return ReopenShort;
        if (fd >= 0 && same_directory(fd, frame)) {
            frame->fd = fd;
            return ReopenDone;
        }
        if (fd >= 0) host.close(fd);
    }
    std::uint32_t held = index;
    while (held > 0 && walk->frames[held].fd < 0) held--;
    int fd = walk->frames[held].fd;
    bool own = false; // fd is one this try opened
    if (fd < 0) {
        fd = open_root(walk);
        *error = errno;
        if (fd < 0) return is_descriptor_shortage(*error) ? ReopenShort : ReopenLost;
        own = true;
        if (!same_directory(fd, &walk->frames[0])) {
            host.close(fd);
            return ReopenLost;
        }
    }
    for (std::uint32_t step = held + 1; step <= index; step++) {
        int nextfd = host.openat(fd, name_of(walk, step), DIR_FLAGS, 0);
        *error = errno;
        if (own) host.close(fd);
        if (nextfd < 0) return is_descriptor_shortage(*error) ? ReopenShort : ReopenLost;
        if (!same_directory(nextfd, &walk->frames[step])) {
            host.close(nextfd);
            return ReopenLost;
        }
        fd = nextfd;
        own = true;
    }
    frame->fd = fd;
    return ReopenDone;
}

// False when the directory is gone or is not the one that was left.
bool reopen(Walk *walk, std::uint32_t index, int childfd) {
    int error = 0;
    Reopened done = try_reopen(walk, index, childfd, &error);
    if (done == ReopenShort) {
        give_back_descriptors();
        done = try_reopen(walk, index, childfd, &error);
        if (done == ReopenShort) out_of_descriptors(error);
    }
    return done == ReopenDone;
}

// Closes the descriptor of an older frame once more than the window are open.
void spare_descriptors(Walk *walk) {
    if (walk->depth <= walk->window + 1) return;
    Frame *old = &walk->frames[walk->depth - 1 - walk->window];
    if (old->fd < 0) return;
    host.close(old->fd);
    old->fd = -1;
}

void push_frame(Walk *walk, int fd, const struct stat *st, std::size_t prefixlen) {
    if (walk->depth == walk->room) {
        walk->room = walk->room ? walk->room * 2 : 16;
        std::size_t size = walk->room * sizeof(Frame);
        walk->frames =
            static_cast<Frame *>(walk->frames ? myrealloc(walk->frames, size) : mymalloc(size));
    }
    Frame *frame = &walk->frames[walk->depth];
    if (walk->depth == walk->made) {
        make_listing(&frame->subdirs);
        walk->made++;
    }
    frame->fd = fd;
    frame->dev = st->st_dev;
    frame->ino = st->st_ino;
    frame->next = 0;
    frame->prefixlen = prefixlen;
    frame->branch = nullptr;
    path_room_for(walk, walk->depth + 1);
    path_add(walk, walk->depth);
    walk->depth++;
    if (fd >= 0) spare_descriptors(walk); // a frame not yet opened holds none
}

// Leaves the top frame. A parent whose descriptor was spared is opened again;
// one that cannot be is passed over with the rest of its subdirectories.
void pop_frame(Walk *walk) {
    path_remove(walk, walk->depth - 1);
    pool_leave(walk->pool, walk->frames[walk->depth - 1].branch);
    int fd = walk->frames[--walk->depth].fd;
    if (walk->depth > 0) {
        Frame *parent = &walk->frames[walk->depth - 1];
        if (parent->fd < 0 && !reopen(walk, walk->depth - 1, fd)) {
            passed_over += parent->subdirs.count - parent->next;
            for (std::uint32_t k = parent->next; k < parent->subdirs.count; k++)
                report_passed_over(walk, parent->prefixlen, parent->subdirs.entries[k].diskname,
                                   "its parent directory changed during the search");
            parent->next = parent->subdirs.count;
        }
    }
    if (fd >= 0) host.close(fd);
}

bool skipped(const SearchRun *run, const struct stat *st) {
    for (std::uint32_t i = 0; i < run->skip_count; i++)
        if (run->skip[i].dev == st->st_dev && run->skip[i].ino == st->st_ino) return true;
    return false;
}

// The rules that refuse a directory and stay fixed for the walk: one the
// user asked to skip, with --one-file-system one on another device than
// the search path's `top`, one on a file system that holds no files of a
// tree (asked only where the device changes from the parent's; every time
// without a parent). Any thread may ask.
bool refused_by_rules(const Walk *walk, int fd, const struct stat *st, dev_t top,
                      const dev_t *parentdev) {
    if (skipped(walk->run, st)) return true;
    if (walk->run->one_file_system && st->st_dev != top) return true;
    return (!parentdev || st->st_dev != *parentdev) && on_pseudo_file_system(walk, fd, st->st_dev);
}

// Whether the directory just opened as `fd` is entered: never one the rules
// refuse, never one already on the way down (a bind mount shows an ancestor
// again with its own device and inode). None of these counts as passed over.
bool may_enter(const Walk *walk, int fd, const struct stat *st, const dev_t *parentdev) {
    dev_t top = walk->depth > 0 ? walk->frames[0].dev : st->st_dev;
    return !refused_by_rules(walk, fd, st, top, parentdev) &&
           !on_path(walk, st->st_dev, st->st_ino);
}

// Opens subdirectory `name` of the top frame, always by this thread's own
// open, as one job would; -1 when it is not entered.
int enter(Walk *walk, const char *name, struct stat *st) {
    Frame *top = &walk->frames[walk->depth - 1];
    int fd = open_directory(top->fd, name, DIR_FLAGS);
    if (fd < 0) {
        passed_over++; // unreadable or vanished
        report_passed_over(walk, top->prefixlen, name, std::strerror(errno));
        return -1;
    }
    if (host.fstat(fd, st) != 0) {
        int error = errno;
        host.close(fd);
        passed_over++;
        report_passed_over(walk, top->prefixlen, name, std::strerror(error));
        return -1;
    }
    if (!may_enter(walk, fd, st, &top->dev)) {
        host.close(fd);
        return -1;
    }
    return fd;
}

// Subdirectory `name` of the top frame, when a helper read it ahead: this
// thread's own stat of it by name from its parent (no link followed) must
// show what the helper read, and the same rules as an open must let it in.
// The directory is not opened here: most directories of a tree are leaves
// whose samples all matched nothing, and an open and a close of each were
// most of the walk's time. False when the walk is to enter it as without
// helpers.
bool take_read_ahead(Walk *walk, const char *name, struct stat *st, PoolRead *read) {
    const Frame *top = &walk->frames[walk->depth - 1];
    if (!walk->pool || !top->branch) return false;
    if (host.fstatat(top->fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Where the device changes, only an open tells the file system.
    if (!S_ISDIR(st->st_mode) || st->st_dev != top->dev || !may_enter(walk, -1, st, &top->dev))
        return false;
    return pool_take(walk->pool, top->branch, top->next - 1, name, st,
                     was_changed(walk, st->st_dev, st->st_ino), read);
}

// The descriptor window and the held data files' share, from the limit on
// descriptors: see walk.h.
void fit_descriptors(Walk *walk) {
    struct rlimit rl;
    std::uint64_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY ? UINT32_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
    // A quarantine opens its run folder and manifest at the first move: they
    // are counted as open from the start, so the walk never has to give up
    // a directory it is in for them.
    DescriptorBudget budget =
        descriptor_budget(limit, descriptors_in_use(limit) + quarantine_descriptors_to_come());
    walk->window = budget.window < open_window ? budget.window : open_window;
    walk->pool_budget = budget.helpers;
    window_used = walk->window;
    set_held_data_files(static_cast<int>(budget.data_files));
}

// Called from the helpers: it reads only what stays fixed for the walk (the
// run, the search path's device, the devtmpfs devices), so a directory the
// walk would refuse is never read ahead either.
bool pool_refuses(const void *context, int fd, const struct stat *st, dev_t parent) {
    const Walk *walk = static_cast<const Walk *>(context);
    return refused_by_rules(walk, fd, st, walk->top_dev, &parent);
}

// The helpers of this search, when more than one job is asked for and the
// descriptors and memory allow them.
void start_pool(Walk *walk, int fd, const struct stat *top) {
    unsigned jobs = walk->run->jobs ? walk->run->jobs : default_jobs();
    if (jobs <= 1 || walk->pool_budget == 0) return;
    // The helpers hold a directory's names a second time while the walk
    // lists them, and allocate as the walk does: under a limit on memory a
    // run of threads could fail where one thread would not.
    if (platform_memory_below(POOL_MEMORY_FLOOR)) return;
    walk->top_dev = top->st_dev;
    PoolLimits limits;
    limits.threads = jobs;
    limits.descriptors = walk->pool_budget;
    limits.exes_only = walk->run->batch != 0;
    limits.refuse = pool_refuses;
    limits.refuse_context = walk;
    walk->pool = pool_start(fd, limits);
}

void end_walk(Walk *walk) {
    while (walk->depth > 0) {
        Frame *frame = &walk->frames[--walk->depth];
        pool_leave(walk->pool, frame->branch);
        if (frame->fd >= 0) host.close(frame->fd);
    }
    pool_stop(walk->pool);
    walk->pool = nullptr;
    for (std::uint32_t i = 0; i < walk->made; i++) free_listing(&walk->frames[i].subdirs);
    if (walk->frames) myfree(walk->frames);
    if (walk->buckets) myfree(walk->buckets);
    if (walk->devtmpfs) myfree(walk->devtmpfs);
    if (walk->changed) myfree(walk->changed);
    if (walk->own_facts) myfree(walk->own_facts);
    if (walk->own_names) myfree(walk->own_names);
    free_listing(&walk->files);
    if (walk->pointers) myfree(walk->pointers);
    myfree(walk->path);
    set_descriptor_giver(nullptr);
    msg_set_wait_hook(nullptr);
    current_walk = nullptr;
    close_data_files();
    set_held_data_files(1 + FILES_OVERLAYS);
}
} // namespace

DescriptorBudget descriptor_budget(std::uint64_t limit, std::uint64_t in_use) {
    // Besides what is open already: one file sampled or one subdirectory
    // being entered, and one more while a way back up is found step by step.
    const std::uint64_t reserve = 2;
    std::uint64_t free = limit > in_use ? limit - in_use : 0;
    std::uint64_t spare = free > reserve ? free - reserve : 0;
    std::uint64_t data = spare / 4;
    if (data < 1) data = 1;
    if (data > 1 + FILES_OVERLAYS) data = 1 + FILES_OVERLAYS;
    // The search path's descriptor is held beside the window.
    std::uint64_t window = spare > data + 1 ? spare - data - 1 : 1;
    if (window > DEFAULT_WINDOW) window = DEFAULT_WINDOW;
    // The helpers have half of what is left after those, at most
    // 1,024: the other half stays for what opens during the run (a found
    // game's directory, the log's neighbours, a duplicate handed over).
    std::uint64_t used = data + 1 + window;
    std::uint64_t helpers = spare > used ? (spare - used) / 2 : 0;
    if (helpers > MAX_POOL_DESCRIPTORS) helpers = MAX_POOL_DESCRIPTORS;
    return {static_cast<std::uint32_t>(window), static_cast<std::uint32_t>(data),
            static_cast<std::uint32_t>(helpers)};
}

const char *pseudo_file_system_name(std::uint64_t magic) {
    for (const PseudoFileSystem &fs : pseudo_file_systems)
        if (fs.magic == magic) return fs.name;
    return nullptr;
}

std::uint64_t walk_passed_over() {
    return passed_over;
}

std::uint32_t walk_window_used() {
    return window_used;
}

void walk_set_open_window(std::uint32_t descriptors) {
    open_window = descriptors ? descriptors : 1;
}

void reset_totals() {
    search_totals = SearchTotals{};
    passed_over = 0;
}

void walk_directory(const SearchRun *run, const char *path) {
    Walk walk{};
    walk.run = run;
    passed_over = 0;
    poll_for_escape();
    if (!path) return;
    std::size_t prefixlen;
    walk.path = make_dir_prefix(path, &prefixlen);
    walk.pathroom = prefixlen + 14;
    current_walk = &walk;
    msg_set_wait_hook(pause_helpers);
    set_descriptor_giver(give_back_directories);
    fit_descriptors(&walk);
    find_devtmpfs(&walk);
    make_listing(&walk.files);
    int fd = open_directory(AT_FDCWD, walk.path, ROOT_FLAGS);
    int error = errno;
    struct stat st;
    if (fd >= 0 && host.fstat(fd, &st) != 0) {
        error = errno;
        host.close(fd);
        fd = -1;
    }
    if (fd < 0) {
        passed_over++;
        report_passed_over(&walk, prefixlen, nullptr, std::strerror(error));
    }
    // A search path on a pseudo file system holds no tree of files to search.
    if (fd >= 0 && !may_enter(&walk, fd, &st, nullptr)) {
        host.close(fd);
        fd = -1;
    }
    if (fd < 0) {
        end_walk(&walk);
        return;
    }
    push_frame(&walk, fd, &st, prefixlen);
    start_pool(&walk, fd, &st);
    search_directory(&walk, nullptr);

    // Depth first: a directory's files, then each subdirectory's whole
    // subtree in listing order.
    while (walk.depth > 0) {
        Frame *top = &walk.frames[walk.depth - 1];
        if (top->next >= top->subdirs.count) {
            pop_frame(&walk);
            continue;
        }
        const FileEntry *sub = &top->subdirs.entries[top->next++];
        poll_for_escape();
        PoolRead read{};
        bool hinted = take_read_ahead(&walk, sub->diskname, &st, &read);
        int subfd = hinted ? -1 : enter(&walk, sub->diskname, &st);
        if (!hinted && subfd < 0) continue;
        top = &walk.frames[walk.depth - 1];
        std::size_t len = std::strlen(sub->diskname);
        path_room(&walk, top->prefixlen + len + 2);
        char *end = walk.path + top->prefixlen;
        std::memcpy(end, sub->diskname, len);
        end[len] = '/';
        end[len + 1] = '\0';
        push_frame(&walk, subfd, &st, top->prefixlen + len + 1);
        search_directory(&walk, hinted ? &read : nullptr);
    }
    end_walk(&walk);
}

void run_search(const SearchRun *run) {
    refresh_database();
    reset_totals();
    if (!run->batch) show_search_panel(run);
    drawbox(activitybox);
    if (!run->batch) showtext(activitylabel, "Now checking:");
    showtext(statusfield, "Searching...");
    log_header();
    walk_directory(run, run->search_path);
    drawbox(activitybox);
    showpath(activitytext, "   Search complete !");
    beep();
    show_results(run);
    if (run->batch) platform_exit(search_exit_code());
}
