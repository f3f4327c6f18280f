#include "search/walk.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "clean/exclude.h"
#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "database/dbfiles.h"
#include "driver/messages.h"
#include "driver/mymalloc.h"
#include "driver/platform.h"
#include "driver/settings.h"
#include "screen/layout.h"
#include "screen/objects.h"
#include "search/dirlist.h"
#include "search/identify.h"
#include "search/readahead.h"

namespace {
const int KEY_ESC = 27;
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory on the way down from the search path. Its listing of
// subdirectories stays held while the walk is below it.
struct Frame {
    int fd;                // -1 while closed to spare descriptors
    dev_t dev;             // identity, recorded when the descriptor is closed,
    ino_t ino;             // to know the directory again when it is re-opened
    Listing subdirs;       // kept when the frame is left, for the next one at this depth
    std::uint32_t next;    // the next subdirectory to enter
    std::size_t prefixlen; // this directory's prefix in the path text
    ReadAheadNode *node;   // the read-ahead stage's, when it runs
};

// The whole walk's state, on the heap so that the depth of the tree costs no
// stack.
struct Walk {
    Frame *frames;
    std::uint32_t depth; // frames in use
    std::uint32_t made;  // frames whose listing has been made
    std::uint32_t room;
    char *path; // prefix of the current directory, then room for a name
    std::size_t pathroom;
    Listing files; // one listing of files, reused for every directory
    FileEntry **pointers;
    std::uint32_t pointerroom;
    VerifyRecord record;
    ReadAhead *stage; // null: the walk reads every directory itself
};

// Directory descriptors held open below the search path; deeper trees close
// the older ones and come back to them by "..".
std::uint32_t open_window = 64;

// Threads that read ahead; 1 is the walk alone.
unsigned jobs = 0;
ReadAhead *running_stage = nullptr;

unsigned default_jobs() {
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return n < 1 ? 1 : n > 16 ? 16 : static_cast<unsigned>(n);
}

// The stage reads nothing more while a question is up.
void pause_stage(bool paused) {
    if (running_stage) readahead_pause(running_stage, paused);
}

void poll_for_escape() {
    if (poll_key() == KEY_ESC) {
        pause_stage(true);
        ask_terminate();
        pause_stage(false);
    }
}

// Descriptors the stage may hold: half of what is left to the process
// beside the walk's own window, at most 1,024.
unsigned stage_descriptors() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t half = limit.rlim_cur == RLIM_INFINITY ? 2048 : limit.rlim_cur / 2;
    if (half <= open_window + 32) return 0;
    half -= open_window + 32;
    return half > 1024 ? 1024 : static_cast<unsigned>(half);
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

void check_files(Walk *walk, std::uint32_t count, std::uint32_t executables, int dirfd,
                 std::size_t prefixlen, const SampledFacts *facts) {
    // What was read ahead of a file this run has since deleted (a game
    // earlier in the directory took it) is not used: such a file is looked at
    // again, as it would have been without the stage.
    std::int32_t deleted = search_totals.files_deleted;
    for (std::uint32_t i = 0; i < count; i++) {
        poll_for_escape();
        const FileEntry *entry = walk->pointers[i];
        if (entry->attrib & ATTR_DIRECTORY) continue;
        if (!settings.batch) {
            put_name(walk, prefixlen, entry->diskname);
            showpath(activitytext, walk->path);
        }
        if (i >= executables) continue;
        int result = facts && search_totals.files_deleted == deleted
                         ? finish_identify(&facts[i], &walk->record)
                         : identify_game(dirfd, entry, &walk->record);
        if (result == IdMatch && !is_excluded(entry->name)) {
            walk->path[prefixlen] = '\0';
            // A question may come: nothing is read meanwhile.
            bool asks = settings.mode == RunMode::Search ||
                        (settings.mode == RunMode::SearchAndClean && !settings.yes_to_all);
            if (asks) pause_stage(true);
            handle_found_game(entry, &walk->record, walk->path, dirfd);
            if (asks) pause_stage(false);
        }
    }
}

// The counters are 32-bit; a tree past their range stops them at the top
// rather than wrapping them negative.
void add_count(std::int32_t *counter, std::uint32_t n) {
    std::int64_t sum = static_cast<std::int64_t>(*counter) + n;
    *counter = sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
}

// Lists the directory of the top frame and checks its files; `read` is what
// the read-ahead stage read of it, if anything.
void search_directory(Walk *walk, const ReadAheadDir *read = nullptr) {
    Frame *frame = &walk->frames[walk->depth - 1];
    const DirScan *scan = read ? read->scan : nullptr;
    if (scan) {
        std::uint32_t others = 0;
        relist_from_scan(scan, &walk->files, &frame->subdirs, settings.batch ? &others : nullptr);
        add_count(&search_totals.files_checked, others);
        for (std::uint32_t i = 0; i < others; i++) poll_for_escape();
    } else if (settings.batch) {
        // Nothing shows the other files' names: they are only counted, and
        // the keyboard is still asked once for each of them.
        std::uint32_t others = 0;
        relist_executables(frame->fd, &walk->files, &frame->subdirs, &others);
        add_count(&search_totals.files_checked, others);
        for (std::uint32_t i = 0; i < others; i++) poll_for_escape();
    } else {
        relist_directory(frame->fd, &walk->files, &frame->subdirs, false, true);
    }
    std::uint32_t count = walk->files.count;
    if (count == 0) return;
    if (count > walk->pointerroom) {
        if (walk->pointers) myfree(walk->pointers);
        walk->pointerroom = count + LISTING_STEP;
        walk->pointers =
            static_cast<FileEntry **>(mymalloc(walk->pointerroom * sizeof(FileEntry *)));
    }
    std::uint32_t executables = executables_first(count, walk->pointers, &walk->files);
    add_count(&search_totals.files_checked, count);
    add_count(&search_totals.exe_com_checked, executables);
    const SampledFacts *facts = scan && scan->executables == executables ? read->facts : nullptr;
    check_files(walk, count, executables, frame->fd, frame->prefixlen, facts);
}

bool same_directory(int fd, const Frame *frame) {
    struct stat st;
    return host.fstat(fd, &st) == 0 && st.st_dev == frame->dev && st.st_ino == frame->ino;
}

const char *name_of(const Walk *walk, std::uint32_t index) {
    const Frame *parent = &walk->frames[index - 1];
    return parent->subdirs.entries[parent->next - 1].diskname;
}

// Gives frame `index` its descriptor back: by ".." from its child when that
// leads to the same directory, else by the recorded names from the nearest
// ancestor still open, each step checked. False when the directory is gone
// or is not the one that was left.
bool reopen(Walk *walk, std::uint32_t index, int childfd) {
    Frame *frame = &walk->frames[index];
    if (childfd >= 0) {
        int fd = host.openat(childfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0 && same_directory(fd, frame)) {
            frame->fd = fd;
            return true;
        }
        if (fd >= 0) host.close(fd);
    }
    std::uint32_t held = index;
    while (held > 0 && walk->frames[held].fd < 0) held--;
    if (walk->frames[held].fd < 0) return false;
    int fd = walk->frames[held].fd;
    for (std::uint32_t step = held + 1; step <= index; step++) {
        int nextfd = host.openat(fd, name_of(walk, step), DIR_FLAGS, 0);
        if (fd != walk->frames[held].fd) host.close(fd);
        if (nextfd < 0) return false;
        if (!same_directory(nextfd, &walk->frames[step])) {
            host.close(nextfd);
            return false;
        }
        fd = nextfd;
    }
    frame->fd = fd;
    return true;
}

// Closes the descriptor of an older frame once more than the window are open.
void spare_descriptors(Walk *walk) {
    if (walk->depth <= open_window + 1) return;
    Frame *old = &walk->frames[walk->depth - 1 - open_window];
    if (old->fd < 0) return;
    struct stat st;
    if (host.fstat(old->fd, &st) != 0) return; // keep it rather than lose the way back
    old->dev = st.st_dev;
    old->ino = st.st_ino;
    host.close(old->fd);
    old->fd = -1;
}

void push_frame(Walk *walk, int fd, std::size_t prefixlen) {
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
    frame->dev = 0;
    frame->ino = 0;
    frame->next = 0;
    frame->prefixlen = prefixlen;
    frame->node = nullptr;
    walk->depth++;
    spare_descriptors(walk);
}

// Leaves the top frame. A parent whose descriptor was spared is opened again;
// one that cannot be is passed over with the rest of its subdirectories.
void pop_frame(Walk *walk) {
    int fd = walk->frames[--walk->depth].fd;
    if (walk->depth > 0) {
        Frame *parent = &walk->frames[walk->depth - 1];
        if (parent->fd < 0 && !reopen(walk, walk->depth - 1, fd))
            parent->next = parent->subdirs.count;
    }
    // The stage closes the descriptor off this thread.
    if (walk->stage)
        readahead_leave(walk->stage, walk->frames[walk->depth].node, fd);
    else if (fd >= 0)
        host.close(fd);
}

void end_walk(Walk *walk) {
    while (walk->depth > 0) {
        Frame *frame = &walk->frames[--walk->depth];
        if (frame->fd >= 0) host.close(frame->fd);
    }
    if (walk->stage) readahead_stop(walk->stage);
    running_stage = nullptr;
    for (std::uint32_t i = 0; i < walk->made; i++) free_listing(&walk->frames[i].subdirs);
    if (walk->frames) myfree(walk->frames);
    free_listing(&walk->files);
    if (walk->pointers) myfree(walk->pointers);
    myfree(walk->path);
    close_data_files();
}
} // namespace

void walk_set_jobs(unsigned n) {
    jobs = n;
}

unsigned walk_jobs() {
    return jobs ? jobs : default_jobs();
}

void walk_set_open_window(std::uint32_t descriptors) {
    open_window = descriptors ? descriptors : 1;
}

void reset_totals() {
    search_totals = SearchTotals{};
}

void walk_directory(const char *path) {
    Walk walk{};
    poll_for_escape();
    std::size_t prefixlen;
    walk.path = make_dir_prefix(path, &prefixlen);
    walk.pathroom = prefixlen + 14;
    // The search path itself may be reached through a link: the user named it.
    int fd = path ? host.openat(AT_FDCWD, walk.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0) : -1;
    if (fd < 0) {
        myfree(walk.path);
        return;
    }
    make_listing(&walk.files);
    push_frame(&walk, fd, prefixlen);
    ReadAheadDir read{};
    if (walk_jobs() > 1) {
        ReadAheadLimits limits;
        limits.threads = walk_jobs();
        limits.max_descriptors = stage_descriptors();
        walk.stage = readahead_start(fd, settings.batch != 0, limits);
        running_stage = walk.stage;
    }
    if (walk.stage) walk.frames[0].node = readahead_top(walk.stage, &read);
    search_directory(&walk, walk.stage ? &read : nullptr);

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
        ReadAheadNode *node = nullptr;
        int subfd;
        if (walk.stage) {
            node = readahead_enter(walk.stage, top->node, top->next - 1, top->fd, sub->diskname,
                                   &read);
            subfd = read.fd;
            if (subfd < 0) readahead_leave(walk.stage, node);
        } else {
            subfd = host.openat(top->fd, sub->diskname, DIR_FLAGS, 0);
        }
        if (subfd < 0) continue; // unreadable or vanished: passed over
        std::size_t len = std::strlen(sub->diskname);
        path_room(&walk, top->prefixlen + len + 2);
        char *end = walk.path + top->prefixlen;
        std::memcpy(end, sub->diskname, len);
        end[len] = '/';
        end[len + 1] = '\0';
        push_frame(&walk, subfd, top->prefixlen + len + 1);
        walk.frames[walk.depth - 1].node = node;
        search_directory(&walk, walk.stage ? &read : nullptr);
    }
    end_walk(&walk);
}

void run_search() {
    reset_totals();
    if (!settings.batch) show_search_panel();
    drawbox(activitybox);
    if (!settings.batch) showtext(activitylabel, "Now checking:");
    showtext(statusfield, "Searching...");
    log_header();
    walk_directory(settings.search_path);
    drawbox(activitybox);
    showpath(activitytext, "   Search complete !");
    beep();
    show_results();
    if (settings.batch) platform_exit(0);
}
