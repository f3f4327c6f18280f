#include "clean/gamefiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/logfile.h"
#include "clean/report.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/msgbox.h"
#include "screen/objects.h"

namespace {
// A message with the bare name filled in, as a tracked text; on the full
// screen a long name is shortened so the question's end stays in sight.
char *name_message(const char *head, const char *name, const char *tail) {
    return fit_name_message(head, name, tail);
}

// The full path of an entry, for the screen only: deletion never resolves it.
char *entry_path(const char *directory, const FileEntry *entry) {
    std::size_t length = 0;
    char *prefix = make_dir_prefix(directory, &length);
    std::size_t n = length + std::strlen(entry->diskname) + 1;
    char *path = static_cast<char *>(mymalloc(n));
    std::snprintf(path, n, "%s%s", prefix, entry->diskname);
    myfree(prefix);
    return path;
}

// The one gate in front of every change to the tree: a log-only search, and
// a name on the exclude list, never get as far as a test for writing.
bool may_change(RunMode mode, const FileEntry *entry) {
    if (mode == RunMode::SearchAndLog) return false;
    return !is_excluded(entry->name);
}

// The program's own files, which no game's list can take: the open log, the
// database and the exclude list, whatever name they go by here.
bool is_own_file(const struct stat *st) {
    return is_open_log(st->st_dev, st->st_ino) || is_database_file(st->st_dev, st->st_ino) ||
           is_exclude_list_file(st->st_dev, st->st_ino) || is_report_file(st->st_dev, st->st_ino);
}

// The entry `name` as it stands now, when it is still a regular file.
bool regular_file(int dirfd, const char *name, struct stat *st) {
    return host.fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

// A file counts as read-only unless it is still a regular file with its
// owner write bit and the user may write it. The owner bit is tested on its
// own because for root the access test always passes. Nothing here changes
// a file's mode: removing a name needs the directory's permission only.
bool is_read_only(int dirfd, const char *name, const struct stat *st) {
    if (!st || !(st->st_mode & S_IWUSR)) return true;
    return host.faccessat(dirfd, name, W_OK, AT_EACCESS) != 0;
}

// Removes the directory's entry `name` when it is still the regular file
// `decided` (the same device and inode: another file put under the name
// while a question was up is not the one the answer was about) and not one
// of the program's own. Only this name goes: another name of the same file
// (a hard link elsewhere) keeps the file, its mode and its content.
bool remove_file(int dirfd, const char *name, const struct stat *decided) {
    struct stat st;
    if (!regular_file(dirfd, name, &st) || is_own_file(&st)) return false;
    if (st.st_dev != decided->st_dev || st.st_ino != decided->st_ino) return false;
    return host.unlinkat(dirfd, name, 0) == 0;
}

// Names equal byte for byte.
bool same_bytes(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

char lower_byte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// FNV-1a of the name lowered, so that every case variant of a name falls in
// the same bucket.
std::uint32_t name_hash(const char *name) {
    std::uint32_t h = 2166136261u;
    for (; *name; name++) h = (h ^ static_cast<unsigned char>(lower_byte(*name))) * 16777619u;
    return h;
}

// Lists the directory the first time a game asks, and indexes the names
// so that each name of a game's list costs a look in one bucket, however
// many files the directory holds.
void list_game_directory(GameDirectory *games) {
    if (games->listed) return;
    games->listed = true;
    // Names and types are enough to choose; only the files taken are stat'ed.
    list_directory(games->dirfd, &games->listing, nullptr, false);
    std::uint32_t count = games->listing.count;
    std::uint32_t buckets = 16;
    while (buckets < count) buckets *= 2;
    games->bucketmask = buckets - 1;
    games->buckets = static_cast<std::uint32_t *>(mymalloc(buckets * sizeof(std::uint32_t)));
    std::memset(games->buckets, 0, buckets * sizeof(std::uint32_t));
    games->chain = static_cast<std::uint32_t *>(mymalloc((count + 1) * sizeof(std::uint32_t)));
    games->dropped = static_cast<std::uint8_t *>(mymalloc(count + 1));
    std::memset(games->dropped, 0, count + 1);
    for (std::uint32_t i = 0; i < count; i++) {
        std::uint32_t *head =
            &games->buckets[name_hash(games->listing.entries[i].name) & games->bucketmask];
        games->chain[i] = *head;
        *head = i + 1;
    }
}

// The entries still in the directory whose names equal `name` ignoring
// case: call with at = 0, then with what it returned, until it returns 0.
// Gives entry index + 1.
std::uint32_t next_case_variant(const GameDirectory *games, const char *name, std::uint32_t at) {
    at = at ? games->chain[at - 1] : games->buckets[name_hash(name) & games->bucketmask];
    for (; at; at = games->chain[at - 1])
        if (!games->dropped[at - 1] &&
            same_name_ignoring_case(games->listing.entries[at - 1].name, name))
            return at;
    return 0;
}

// The entry a name of the game's list takes, or -1. On a disk that tells
// case apart, several entries can differ only in case: the one spelt as the
// database spells it is meant; failing that a single case-blind match is;
// among several, none can be told to be the game's, so none is taken.
std::int64_t listed_entry(const GameDirectory *games, const char *listed) {
    std::int64_t blind = -1;
    std::uint32_t blind_count = 0;
    for (std::uint32_t at = next_case_variant(games, listed, 0); at;
         at = next_case_variant(games, listed, at)) {
        if (same_bytes(games->listing.entries[at - 1].diskname, listed)) return at - 1;
        blind = at - 1;
        blind_count++;
    }
    return blind_count == 1 ? blind : -1;
}

// Drops a taken entry from its directory's listing.
void drop_entry(GameDirectory *games, const FileEntry *entry) {
    if (!games || !games->listed) return;
    const FileEntry *first = games->listing.entries;
    if (entry < first || entry >= first + games->listing.count) return;
    games->dropped[entry - first] = 1;
}
} // namespace

void open_game_directory(GameDirectory *games, int dirfd) {
    *games = GameDirectory{};
    games->dirfd = dirfd;
}

void close_game_directory(GameDirectory *games) {
    if (games->listed) free_listing(&games->listing);
    if (games->buckets) myfree(games->buckets);
    if (games->chain) myfree(games->chain);
    if (games->dropped) myfree(games->dropped);
    open_game_directory(games, -1);
}

void collect_game_files(GameDirectory *games, const FileEntry *exe_entry,
                        const VerifyRecord *record, GameFiles *files) {
    files->directory = games;
    files->count = 0;
    files->total_size = 0;
    list_game_directory(games);

    std::uint16_t file_count = record->files.file_count;
    char *names = nullptr;
    if (file_count > 0) {
        names = static_cast<char *>(mymalloc(std::size_t{file_count} * NAME_SLOT_SIZE));
        read_file_names(&record->files, names);
        // Each slot is NUL-terminated by the reader; make sure of it anyway.
        for (std::uint16_t k = 0; k < file_count; k++)
            names[k * NAME_SLOT_SIZE + NAME_SLOT_SIZE - 1] = '\0';
    }

    // The entries chosen, by index, put in listing order below.
    std::uint32_t *chosen = static_cast<std::uint32_t *>(
        mymalloc((std::size_t{file_count} + 1) * sizeof(std::uint32_t)));
    std::uint32_t nchosen = 0;
    // The executable is the entry that was identified, by its name on disk,
    // not every entry that differs from it only in case.
    for (std::uint32_t at = next_case_variant(games, exe_entry->name, 0); at;
         at = next_case_variant(games, exe_entry->name, at))
        if (same_bytes(games->listing.entries[at - 1].diskname, exe_entry->diskname)) {
            chosen[nchosen++] = at - 1;
            break;
        }
    for (std::uint16_t k = 0; k < file_count; k++) {
        const char *listed = names + k * NAME_SLOT_SIZE;
        // The executable's own name on the list means the executable only.
        if (same_name_ignoring_case(listed, exe_entry->name)) continue;
        std::int64_t at = listed_entry(games, listed);
        if (at >= 0) chosen[nchosen++] = static_cast<std::uint32_t>(at);
    }
    std::sort(chosen, chosen + nchosen);
    nchosen = static_cast<std::uint32_t>(std::unique(chosen, chosen + nchosen) - chosen);

    files->taken = static_cast<FileEntry **>(mymalloc((nchosen + 1) * sizeof(FileEntry *)));
    for (std::uint32_t c = 0; c < nchosen; c++) {
        FileEntry *entry = &games->listing.entries[chosen[c]];
        if (!stat_entry(games->dirfd, entry)) {
            games->dropped[chosen[c]] = 1; // gone, or no regular file now
            continue;
        }
        files->taken[files->count++] = entry;
        files->total_size += entry->size;
    }
    myfree(chosen);
    if (names) myfree(names);
}

void collect_game_files(int dirfd, const FileEntry *exe_entry, const VerifyRecord *record,
                        GameFiles *files) {
    open_game_directory(&files->own, dirfd);
    collect_game_files(&files->own, exe_entry, record, files);
}

void free_game_files(GameFiles *files) {
    if (files->taken) myfree(files->taken);
    files->taken = nullptr;
    if (files->directory == &files->own) close_game_directory(&files->own);
    files->directory = nullptr;
    files->count = 0;
    files->total_size = 0;
}

int delete_game_file(RunMode mode, const FileEntry *entry, const char *directory, int dirfd) {
    if (!may_change(mode, entry)) return 0;

    char *path = entry_path(directory, entry);
    showpath(activitytext, path);

    struct stat st;
    bool present = regular_file(dirfd, entry->diskname, &st);
    bool refused = false;
    if (is_read_only(dirfd, entry->diskname, present ? &st : nullptr)) {
        // No question about a file that could not be deleted after a yes.
        refused = present && is_own_file(&st);
        if (!refused) {
            char *question = name_message("", entry->diskname, " is read only, delete ? [y/n]");
            int answer = ask_yes_no(question);
            myfree(question);
            if (answer != 'y') {
                report_fate(directory, entry, FileFate::ReadOnlyKept);
                myfree(path);
                return 0;
            }
        }
    }
    if (!refused) report_deleting(directory, entry);
    bool deleted = !refused && present && remove_file(dirfd, entry->diskname, &st);
    report_fate(directory, entry, deleted ? FileFate::Deleted : FileFate::NotDeletable);
    if (!deleted) {
        char *message = name_message("Can't delete ", entry->diskname, "");
        show_message(message);
        myfree(message);
    }
    myfree(path);
    return deleted ? 1 : 0;
}

// The game being handled, so that an end of the program in the middle of it
// (a signal or a fatal error at one of its questions) still logs what was
// already deleted.
namespace {
struct GameInHand {
    const FileEntry *exe_entry;
    const VerifyRecord *record;
    const GameFiles *files;
    const char *directory;
    std::uint32_t deleted;
    std::uint64_t deleted_size;
};
GameInHand *in_hand = nullptr;

void write_game_entry(const GameInHand &game) {
    log_game(game.exe_entry, game.record, game.files->count, game.files->total_size, game.deleted,
             game.deleted_size, game.files->taken, game.directory);
}
} // namespace

void log_game_in_hand() {
    if (!in_hand) return;
    GameInHand game = *in_hand;
    in_hand = nullptr;
    add_count(&search_totals.games_found, 1); // its number within the search
    write_game_entry(game);
}

namespace {
unsigned deletion_threads = 1;
void (*deletion_batch_hook)() = nullptr;

// One decided file of a batch: the regular file the walk's thread saw under
// the name, by identity, and whether it may go at all (an own file may not).
struct Removal {
    const FileEntry *entry;
    dev_t dev;
    ino_t ino;
    bool go;
    bool deleted;
};

// Runs on any thread: the name goes only while it is still the very file
// that was decided on, never a link, a FIFO or another file put in its place
// since. Only system calls relative to the directory's descriptor, no heap.
void unlink_decided(int dirfd, Removal *r) {
    if (!r->go) return;
    struct stat st;
    if (host.fstatat(dirfd, r->entry->diskname, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_dev != r->dev || st.st_ino != r->ino) return;
    r->deleted = host.unlinkat(dirfd, r->entry->diskname, 0) == 0;
}

// A batch as the threads share it: each takes the next file not yet taken.
struct Shared {
    int dirfd;
    Removal *batch;
    std::uint32_t count;
    std::atomic<std::uint32_t> next;
};

void unlink_share(Shared *shared) {
    for (std::uint32_t i;
         (i = shared->next.fetch_add(1, std::memory_order_relaxed)) < shared->count;)
        unlink_decided(shared->dirfd, &shared->batch[i]);
}

void *unlink_worker(void *arg) {
    unlink_share(static_cast<Shared *>(arg));
    return nullptr;
}

// Unlinks the batch on up to deletion_threads threads, this one among them.
// Each unlink waits on the disk, so several in flight overlap that wait.
void unlink_batch(int dirfd, Removal *batch, std::uint32_t count) {
    std::uint32_t going = 0;
    for (std::uint32_t i = 0; i < count; i++) going += batch[i].go ? 1 : 0;
    // No more threads than files to unlink, this one counted.
    unsigned helpers = going > 1 ? std::min<unsigned>(deletion_threads, going) - 1 : 0;
    Shared shared{dirfd, batch, count, {0}};
    // A thread that cannot start is reported as a number, so a process short of
    // memory or threads just unlinks with fewer of them, or on this one.
    pthread_t pool[16];
    unsigned started = 0;
    for (; started < helpers && started < 16; started++)
        if (platform_start_thread(&pool[started], unlink_worker, &shared) != 0) break;
    unlink_share(&shared);
    for (unsigned t = 0; t < started; t++) pthread_join(pool[t], nullptr);
}

struct Tally {
    std::uint32_t deleted;
    std::uint64_t size;
};

// A file gone: a later game of the directory must not find it, nor report it
// again, and it counts at once, so an exit from here on still logs it.
void count_deleted(const GameFiles *files, const FileEntry *entry, Tally *tally) {
    drop_entry(files->directory, entry);
    tally->deleted++;
    tally->size += entry->size;
    if (in_hand) {
        in_hand->deleted = tally->deleted;
        in_hand->deleted_size = tally->size;
    }
}

// The batch's results, as the walk's thread shows them one file after
// another: the path, then the message of a file that did not go.
void finish_batch(const char *directory, int dirfd, const GameFiles *files, Removal *batch,
                  std::uint32_t count, Tally *tally) {
    if (count == 0) return;
    if (deletion_batch_hook) deletion_batch_hook();
    unlink_batch(dirfd, batch, count);
    // What is gone counts before the results are shown.
    for (std::uint32_t i = 0; i < count; i++)
        if (batch[i].deleted) count_deleted(files, batch[i].entry, tally);
    for (std::uint32_t i = 0; i < count; i++) {
        char *path = entry_path(directory, batch[i].entry);
        showpath(activitytext, path);
        myfree(path);
        if (batch[i].deleted) continue;
        char *message = name_message("Can't delete ", batch[i].entry->diskname, "");
        show_message(message);
        myfree(message);
    }
}
} // namespace

void set_deletion_threads(unsigned threads) {
    deletion_threads = threads < 1 ? 1 : threads > 16 ? 16 : threads;
}

void set_deletion_batch_hook(void (*hook)()) {
    deletion_batch_hook = hook;
}

std::uint32_t delete_file_list(RunMode mode, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size) {
    *deleted_size = 0;
    if (mode == RunMode::SearchAndLog) return 0;
    showtext(activitylabel, "Deleting:");
    Tally tally{0, 0};
    // The report puts each file's outcome before the next file's "deleting"
    // line, flushed before that file goes: only one file at a time keeps both.
    if (deletion_threads <= 1 || report_active() || files->count < 2) {
        for (std::uint32_t i = 0; i < files->count; i++)
            if (delete_game_file(mode, files->taken[i], directory, dirfd))
                count_deleted(files, files->taken[i], &tally);
        *deleted_size = tally.size;
        return tally.deleted;
    }

    // The files are decided here in order; those that need no question wait
    // in a batch, which is unlinked and shown before the next question, so
    // every question and message comes where a one-by-one run puts it.
    Removal *batch = static_cast<Removal *>(mymalloc(files->count * sizeof(Removal)));
    std::uint32_t pending = 0;
    for (std::uint32_t i = 0; i < files->count; i++) {
        const FileEntry *entry = files->taken[i];
        if (!may_change(mode, entry)) continue;
        struct stat st;
        bool present = regular_file(dirfd, entry->diskname, &st);
        bool own = present && is_own_file(&st);
        if (is_read_only(dirfd, entry->diskname, present ? &st : nullptr) && !own) {
            finish_batch(directory, dirfd, files, batch, pending, &tally);
            pending = 0;
            if (delete_game_file(mode, entry, directory, dirfd))
                count_deleted(files, entry, &tally);
            continue;
        }
        batch[pending++] = Removal{entry, st.st_dev, st.st_ino, !own, false};
    }
    finish_batch(directory, dirfd, files, batch, pending, &tally);
    myfree(batch);
    *deleted_size = tally.size;
    return tally.deleted;
}

void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, int dirfd) {
    GameDirectory games;
    open_game_directory(&games, dirfd);
    handle_found_game(run, exe_entry, record, directory, &games);
    close_game_directory(&games);
}

void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games) {
    int dirfd = games->dirfd;
    GameFiles files{};
    collect_game_files(games, exe_entry, record, &files);
    GameInHand game = {exe_entry, record, &files, directory, 0, 0};
    in_hand = &game;

    std::uint32_t deleted = 0;
    std::uint64_t deleted_size = 0;
    switch (run->mode) {
    case RunMode::Search:
        show_game_panel(exe_entry, record, files.total_size);
        drawbox(activitybox);
        showpath(activitytext, "Delete game files [y/n] ?");
        if (ask_yes_no(nullptr) == 'y')
            deleted = delete_file_list(run->mode, directory, dirfd, &files, &deleted_size);
        drawbox(activitybox);
        showtext(activitylabel, "Now cheking:");
        break;
    case RunMode::SearchAndClean:
        deleted = delete_file_list(run->mode, directory, dirfd, &files, &deleted_size);
        drawbox(activitybox);
        if (!run->batch) showtext(activitylabel, "Now checking:");
        break;
    default:
        break;
    }

    add_count(&search_totals.games_size, files.total_size);
    add_count(&search_totals.games_files, files.count);
    add_count(&search_totals.games_found, 1);
    if (deleted > 0) {
        add_count(&search_totals.bytes_deleted, deleted_size);
        add_count(&search_totals.files_deleted, deleted);
        add_count(&search_totals.games_deleted, 1);
    }

    in_hand = nullptr;
    game.deleted = deleted;
    game.deleted_size = deleted_size;
    write_game_entry(game);
    if (!run->batch) show_search_panel(run);
    free_game_files(&files);
}
