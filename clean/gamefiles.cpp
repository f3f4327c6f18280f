#include "clean/gamefiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/logfile.h"
#include "clean/outfile.h"
#include "clean/panels.h"
#include "clean/quarantine.h"
#include "clean/report.h"
#include "clean/totals.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/msgbox.h"
#include "screen/objects.h"
#include "search/helpers.h"

namespace {
// The files a reviewed plan's clean removed, by identity, each with the
// directory it went from. The tree can hold one directory twice (a bind
// mount beside it), and the plan then lists its files under both names:
// under the later one they are gone, not vanished.
struct IdentityOrder {
    bool operator()(const FileIdentity &a, const FileIdentity &b) const {
        return std::tie(a.dev, a.ino, a.size, a.mtime_sec, a.mtime_nsec) <
               std::tie(b.dev, b.ino, b.size, b.mtime_sec, b.mtime_nsec);
    }
};
std::map<FileIdentity, std::string, IdentityOrder> plan_removals;
const char *plan_directory = nullptr; // the directory of the plan's game in hand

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
// database, the exclude list, the report being written and the one being
// applied, whatever name they go by here.
bool is_own_file(const struct stat *st) {
    return is_open_log(st->st_dev, st->st_ino) || is_input_file(st->st_dev, st->st_ino) ||
           is_report_file(st->st_dev, st->st_ino);
}

// The entry `name` as it stands now, when it is still a regular file.
bool regular_file(int dirfd, const char *name, struct stat *st) {
    return host.fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

// True while `name` still leads to the file `identity`: a regular file, no
// link, neither replaced nor rewritten since it was taken. `st` gets what
// the name leads to now. Any thread; no heap.
bool still_that_file(int dirfd, const char *name, const FileIdentity *identity, struct stat *st) {
    return regular_file(dirfd, name, st) && same_file(file_identity(st), *identity);
}

// A file counts as read-only unless it has its owner write bit and the user
// may write it. The owner bit is tested on its own because for root the
// access test always passes. Nothing here changes a file's mode: removing a
// name needs the directory's permission only.
bool is_read_only(int dirfd, const char *name, const struct stat *st) {
    if (!(st->st_mode & S_IWUSR)) return true;
    return host.faccessat(dirfd, name, W_OK, AT_EACCESS) != 0;
}

// Removes the directory's entry `name` while it is still the file
// `identity`: a question, or a batch waiting for its turn, takes time, and
// another file put under the name meanwhile is not the one the decision was
// about. Only this name goes: another name of the same file (a hard link
// elsewhere) keeps the file, its mode and its content. Any thread; no heap.
bool remove_if_same(int dirfd, const char *name, const FileIdentity *identity) {
    struct stat st;
    return still_that_file(dirfd, name, identity, &st) && host.unlinkat(dirfd, name, 0) == 0;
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
    list_files_and_others(games->dirfd, &games->listing, &games->others);
    std::uint32_t count = games->listing.count;
    std::uint32_t names = count + games->others.count;
    std::uint32_t buckets = 16;
    while (buckets < names) buckets *= 2;
    games->bucketmask = buckets - 1;
    games->buckets = static_cast<std::uint32_t *>(mymalloc(buckets * sizeof(std::uint32_t)));
    std::memset(games->buckets, 0, buckets * sizeof(std::uint32_t));
    games->chain = static_cast<std::uint32_t *>(mymalloc((names + 1) * sizeof(std::uint32_t)));
    games->dropped = static_cast<std::uint8_t *>(mymalloc(count + 1));
    std::memset(games->dropped, 0, count + 1);
    for (std::uint32_t i = 0; i < names; i++) {
        const FileEntry *entry =
            i < count ? &games->listing.entries[i] : &games->others.entries[i - count];
        std::uint32_t *head = &games->buckets[name_hash(entry->name) & games->bucketmask];
        games->chain[i] = *head;
        *head = i + 1;
    }
}

// The name of index `i`: a file of the listing, or one of the other entries.
const FileEntry *indexed_name(const GameDirectory *games, std::uint32_t i) {
    std::uint32_t count = games->listing.count;
    return i < count ? &games->listing.entries[i] : &games->others.entries[i - count];
}

// Whether the name of index `i` is one of the listing's files.
bool is_file_name(const GameDirectory *games, std::uint32_t i) {
    return i < games->listing.count;
}

// The names still in the directory that equal `name` ignoring case, the
// other entries' included: call with at = 0, then with what it returned,
// until it returns 0. Gives name index + 1.
std::uint32_t next_case_variant(const GameDirectory *games, const char *name, std::uint32_t at) {
    at = at ? games->chain[at - 1] : games->buckets[name_hash(name) & games->bucketmask];
    for (; at; at = games->chain[at - 1])
        if (!(is_file_name(games, at - 1) && games->dropped[at - 1]) &&
            same_name_ignoring_case(indexed_name(games, at - 1)->name, name))
            return at;
    return 0;
}

// The entry a name of the game's list takes, or -1. On a disk that tells
// case apart, several names can differ only in case: the one spelt as the
// database spells it is meant; failing that a single case-blind match is;
// among several, none can be told to be the game's, so none is taken. The
// names are the directory's whatever they are: a link, a directory or a
// FIFO spelt as listed is what the list means, and its variants in another
// case stay.
std::int64_t listed_entry(const GameDirectory *games, const char *listed) {
    std::int64_t blind = -1;
    std::uint32_t blind_count = 0;
    for (std::uint32_t at = next_case_variant(games, listed, 0); at;
         at = next_case_variant(games, listed, at)) {
        std::int64_t takes = is_file_name(games, at - 1) ? std::int64_t{at} - 1 : -1;
        if (same_bytes(indexed_name(games, at - 1)->diskname, listed)) return takes;
        blind = takes;
        blind_count++;
    }
    return blind_count == 1 ? blind : -1;
}

// Drops a taken entry from its directory's listing.
void drop_entry(GameDirectory *games, const FileEntry *entry) {
    if (!games || !games->listed) return;
    const FileEntry *first = games->listing.entries;
    if (entry < first || entry >= first + games->listing.count) return;
    games->dropped[entry - first] = 2;
}

// Whether this run removed the entry spelt `name` for an earlier game of
// the directory.
bool removed_here(const GameDirectory *games, const char *name) {
    if (!games->listed) return false;
    for (std::uint32_t at = games->buckets[name_hash(name) & games->bucketmask]; at;
         at = games->chain[at - 1])
        if (at - 1 < games->listing.count && games->dropped[at - 1] == 2 &&
            same_bytes(games->listing.entries[at - 1].diskname, name))
            return true;
    return false;
}
} // namespace

void open_game_directory(GameDirectory *games, int dirfd, HelperPool *pool) {
    *games = GameDirectory{};
    games->dirfd = dirfd;
    games->pool = pool;
}

void relist_game_directory(GameDirectory *games) {
    if (games->listed) {
        free_listing(&games->listing);
        free_listing(&games->others);
    }
    if (games->buckets) myfree(games->buckets);
    if (games->chain) myfree(games->chain);
    if (games->dropped) myfree(games->dropped);
    games->listed = false;
    games->buckets = nullptr;
    games->chain = nullptr;
    games->dropped = nullptr;
}

void close_game_directory(GameDirectory *games) {
    relist_game_directory(games);
    open_game_directory(games, -1);
}

void collect_game_files(GameDirectory *games, const FileEntry *exe_entry,
                        const VerifyRecord *record, GameFiles *files,
                        const FileIdentity *exe_identity) {
    files->directory = games;
    files->count = 0;
    files->total_size = 0;
    files->exe_taken = -1;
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
    std::int64_t exe_at = -1;
    for (std::uint32_t at = next_case_variant(games, exe_entry->name, 0); at;
         at = next_case_variant(games, exe_entry->name, at))
        if (is_file_name(games, at - 1) &&
            same_bytes(games->listing.entries[at - 1].diskname, exe_entry->diskname)) {
            exe_at = at - 1;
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
    files->identities = static_cast<FileIdentity *>(mymalloc((nchosen + 1) * sizeof(FileIdentity)));
    files->fates = static_cast<FileFate *>(mymalloc((nchosen + 1) * sizeof(FileFate)));
    for (std::uint32_t c = 0; c < nchosen; c++) {
        FileEntry *entry = &games->listing.entries[chosen[c]];
        struct stat st;
        if (!stat_entry(games->dirfd, entry) || !regular_file(games->dirfd, entry->diskname, &st)) {
            games->dropped[chosen[c]] = 1; // gone, or no regular file now
            continue;
        }
        // What is shown and counted is the file the deletion is bound to: the
        // executable as it was identified, every other file as this look
        // found it.
        FileIdentity identity = file_identity(&st);
        if (exe_identity && chosen[c] == exe_at) identity = *exe_identity;
        entry->size = identity.size;
        files->identities[files->count] = identity;
        // Until the deletion says otherwise, a file stays where it is. Only
        // the report tells an excluded file from one left: the list is not
        // searched again for a log alone.
        files->fates[files->count] =
            report_active() && is_excluded(entry->name) ? FileFate::Excluded : FileFate::Left;
        if (chosen[c] == exe_at) files->exe_taken = files->count;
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
    if (files->identities) myfree(files->identities);
    files->identities = nullptr;
    if (files->fates) myfree(files->fates);
    files->fates = nullptr;
    if (files->directory == &files->own) close_game_directory(&files->own);
    files->directory = nullptr;
    files->count = 0;
    files->total_size = 0;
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

// The game's one record, handed to each of its readers.
void write_game_entry(const GameInHand &game) {
    const GameFiles *files = game.files;
    GameRecord record = {search_totals.games_found,
                         game.exe_entry,
                         game.record,
                         game.directory,
                         files->taken,
                         files->fates,
                         files->count,
                         files->total_size,
                         game.deleted,
                         game.deleted_size,
                         files->identities};
    report_game(&record);
    log_game(&record);
    quarantine_game(&record);
}

// A game handled, whole or ended part way, in the search's totals: the
// summary of a run that ends in the middle of a game counts what went.
void count_game(const GameInHand &game) {
    add_count(&search_totals.games_size, game.files->total_size);
    add_count(&search_totals.games_files, game.files->count);
    add_count(&search_totals.games_found, 1); // its number within the search
    if (game.deleted > 0) {
        add_count(&search_totals.bytes_deleted, game.deleted_size);
        add_count(&search_totals.files_deleted, game.deleted);
        add_count(&search_totals.games_deleted, 1);
    }
}
} // namespace

void log_game_in_hand() {
    if (!in_hand) return;
    GameInHand game = *in_hand;
    in_hand = nullptr;
    count_game(game);
    write_game_entry(game);
}

namespace {
// What becomes of one collected file. Both ways of deleting, one file after
// another and in batches, take it from here.
enum class Decision {
    Skip,   // a log-only run, or a name on the exclude list: nothing shown
    Refuse, // no longer the file that was taken, or one of the program's own
    Ask,    // read-only: it goes only after a yes
    Remove, // goes without a question
};

// A file that has changed, vanished or become a link since it was taken is
// not what was shown: it gets no question (which would use up an answer
// meant for a later one) and stays.
Decision decide_removal(RunMode mode, int dirfd, const FileEntry *entry,
                        const FileIdentity *identity) {
    if (!may_change(mode, entry)) return Decision::Skip;
    struct stat st;
    if (!still_that_file(dirfd, entry->diskname, identity, &st) || is_own_file(&st))
        return Decision::Refuse;
    return is_read_only(dirfd, entry->diskname, &st) ? Decision::Ask : Decision::Remove;
}

void show_entry_path(const char *directory, const FileEntry *entry) {
    char *path = entry_path(directory, entry);
    showpath(activitytext, path);
    myfree(path);
}

// The outcome of a file that was to go, for the game's record (`fate`, when
// there is one), the report and the user.
void tell_outcome(const char *directory, const FileEntry *entry, bool deleted, FileFate *fate) {
    FileFate gone = quarantine_active() ? FileFate::Quarantined : FileFate::Deleted;
    FileFate now = deleted ? gone : FileFate::NotDeletable;
    if (fate) *fate = now;
    if (!deleted) add_count(&search_totals.files_failed, 1);
    report_outcome(directory, entry, now);
    if (deleted) return;
    char *message = name_message("Can't delete ", entry->diskname, "");
    show_message(message);
    myfree(message);
}

struct Tally {
    std::uint32_t deleted;
    std::uint64_t size;
};

// A file gone: a later game of the directory must not find it, nor report it
// again, and it counts at once, so an exit from here on still logs it.
void count_deleted(const GameFiles *files, const FileEntry *entry, const FileIdentity *identity,
                   Tally *tally) {
    drop_entry(files->directory, entry);
    if (plan_directory) plan_removals.emplace(*identity, plan_directory);
    tally->deleted++;
    tally->size += entry->size;
    if (in_hand) {
        in_hand->deleted = tally->deleted;
        in_hand->deleted_size = tally->size;
    }
}

// Carries out a decision on this thread: the path, the question, the
// removal and its outcome. 1 when the file went. A file that went counts in
// `tally` (when given) before its outcome is told: a report that cannot take
// the outcome ends the run there, and the log must still count the file.
int carry_out(Decision decision, const FileEntry *entry, const FileIdentity *identity,
              const char *directory, int dirfd, FileFate *fate, std::int64_t game,
              const GameFiles *files = nullptr, Tally *tally = nullptr) {
    if (decision == Decision::Skip) return 0;
    show_entry_path(directory, entry);
    if (decision == Decision::Ask) {
        char *question = name_message("", entry->diskname, " is read only, delete ? [y/n]");
        int answer = ask_yes_no(question);
        myfree(question);
        if (answer != 'y') {
            if (fate) *fate = FileFate::ReadOnlyKept;
            return 0;
        }
    }
    bool deleted = false;
    if (decision != Decision::Refuse) {
        report_deleting(directory, entry);
        deleted = quarantine_active() ? quarantine_move(dirfd, entry->diskname, identity, directory,
                                                        game) == MoveResult::Moved
                                      : remove_if_same(dirfd, entry->diskname, identity);
    }
    if (deleted && tally) count_deleted(files, entry, identity, tally);
    tell_outcome(directory, entry, deleted, fate);
    return deleted ? 1 : 0;
}

// Files decided on to go without a question, waiting to be unlinked together.
struct Removal {
    const FileEntry *entry;
    const FileIdentity *identity;
    FileFate *fate;
    bool deleted;
};
struct Batch {
    int dirfd;
    Removal *removals;
    std::uint32_t count;
};

// On any thread of the pool, through that thread's own descriptor of the
// very directory: only calls relative to it, no heap, nothing shown.
void unlink_task(void *context, std::uint32_t i, int dirfd) {
    Batch *batch = static_cast<Batch *>(context);
    Removal *r = &batch->removals[i];
    r->deleted = remove_if_same(dirfd, r->entry->diskname, r->identity);
}

// Unlinks the waiting files (each unlink waits on the disk, so several in
// flight overlap that wait), then gives their results in order, as one file
// after another would have.
const std::uint32_t SHARED_UNLINKS = 32;

void flush_batch(const char *directory, const GameFiles *files, Batch *batch, Tally *tally) {
    if (batch->count == 0) return;
    const GameDirectory *games = files->directory;
    // A few unlinks are over before a helper could open the directory: only
    // a game of many files is shared out (measured: a clean of 100 games of
    // 4 files each in a directory of 200,000 took 1.3 times as long through
    // the helpers).
    PoolDir where{batch->dirfd, nullptr, 0, 0};
    if (games && games->where.relpath && batch->count >= SHARED_UNLINKS) where = games->where;
    where.fd = batch->dirfd;
    pool_run(games ? games->pool : nullptr, where, batch->count, unlink_task, batch);
    // What is gone counts before the results are shown.
    for (std::uint32_t i = 0; i < batch->count; i++)
        if (batch->removals[i].deleted)
            count_deleted(files, batch->removals[i].entry, batch->removals[i].identity, tally);
    for (std::uint32_t i = 0; i < batch->count; i++) {
        show_entry_path(directory, batch->removals[i].entry);
        tell_outcome(directory, batch->removals[i].entry, batch->removals[i].deleted,
                     batch->removals[i].fate);
    }
    batch->count = 0;
}
} // namespace

int delete_game_file(RunMode mode, const FileEntry *entry, const FileIdentity *identity,
                     const char *directory, int dirfd) {
    return carry_out(decide_removal(mode, dirfd, entry, identity), entry, identity, directory,
                     dirfd, nullptr, 0);
}

std::uint32_t delete_file_list(const SearchRun *run, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size) {
    *deleted_size = 0;
    if (run->mode == RunMode::SearchAndLog) return 0;
    showtext(activitylabel, "Deleting:");
    Tally tally{0, 0};
    // Where a message waits for a key (the full screen), a file goes only
    // once the messages about the files before it have been seen: Ctrl-C at
    // any of them leaves the rest in place. The report puts each file's
    // outcome before the next file's "deleting" line, flushed before that
    // file goes: one file at a time too.
    // A move into the quarantine writes its manifest: on this thread, one
    // file after another.
    bool batched = run->batch && !report_active() && !quarantine_active() && files->count > 1;
    // The game's number, as its record will have it once it is counted.
    std::int64_t game = search_totals.games_found + 1;
    Batch batch{dirfd, nullptr, 0};
    if (batched) batch.removals = static_cast<Removal *>(mymalloc(files->count * sizeof(Removal)));
    // The executable goes last, once every other file of the game is gone:
    // a clean that ends half way (killed, or a fatal error) leaves the game
    // recognisable, and the next run finds it and finishes.
    std::uint32_t exe =
        files->exe_taken >= 0 ? static_cast<std::uint32_t>(files->exe_taken) : files->count;
    for (std::uint32_t k = 0; k < files->count; k++) {
        std::uint32_t i = exe >= files->count     ? k
                          : k == files->count - 1 ? exe
                          : k < exe               ? k
                                                  : k + 1;
        const FileEntry *entry = files->taken[i];
        const FileIdentity *identity = &files->identities[i];
        Decision decision = decide_removal(run->mode, dirfd, entry, identity);
        if (decision == Decision::Skip) continue;
        // The executable, alone after the rest, goes on this thread.
        if (batched && decision == Decision::Remove && i != exe) {
            batch.removals[batch.count++] = Removal{entry, identity, &files->fates[i], false};
            continue;
        }
        // A question, or a message, comes where one file after another puts it.
        if (batched) flush_batch(directory, files, &batch, &tally);
        carry_out(decision, entry, identity, directory, dirfd, &files->fates[i], game, files,
                  &tally);
    }
    if (batched) {
        flush_batch(directory, files, &batch, &tally);
        myfree(batch.removals);
    }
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
    handle_found_game(run, exe_entry, record, directory, games, nullptr);
}

bool removed_by_plan(const FileIdentity &identity, const char *directory) {
    auto removed = plan_removals.find(identity);
    return removed != plan_removals.end() && removed->second != directory;
}

void pass_over_file(const char *directory, const char *name, const char *reason) {
    add_count(&search_totals.files_failed, 1);
    report_passed_over(directory, name, reason);
    log_passed_over(directory, name, reason);
    char *message = name_message("Passed over ", name, "");
    std::string text = std::string(message) + ": " + reason;
    myfree(message);
    show_message(text.c_str());
}

namespace {
const char VANISHED[] = "vanished";

// Why a listed file cannot go as the report saw it, or null when it still
// can: the name leads to that very file.
const char *why_not_planned(int dirfd, const char *name, const FileIdentity *identity) {
    struct stat st;
    if (host.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? VANISHED : "cannot be looked at";
    if (!S_ISREG(st.st_mode)) return "no longer a regular file";
    if (!same_file(file_identity(&st), *identity)) return "changed since the report";
    return nullptr;
}

// Keeps of the collected files those the plan lists, bound to the file the
// report saw; the deletion checks that binding again right before each
// removal. A listed name the collection did not take (the database's entry
// does not name it, or it is no regular file now) stays.
void narrow_to_plan(GameFiles *files, ReviewedGame *plan, const char *directory,
                    const GameDirectory *games) {
    int dirfd = games->dirfd;
    std::uint8_t *matched = static_cast<std::uint8_t *>(mymalloc(plan->count + 1));
    std::memset(matched, 0, plan->count + 1);
    std::uint32_t kept = 0;
    std::int64_t exe = -1;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < files->count; i++) {
        FileEntry *entry = files->taken[i];
        std::uint32_t p = 0;
        while (p < plan->count && !same_bytes(plan->files[p].name, entry->diskname)) p++;
        if (p == plan->count) continue; // left out of the report: it stays
        matched[p] = 1;
        const FileIdentity *identity = &plan->files[p].identity;
        if (const char *why = why_not_planned(dirfd, entry->diskname, identity)) {
            // Taken already under another name of its directory.
            if (why == VANISHED && removed_by_plan(*identity, directory)) continue;
            pass_over_file(directory, entry->diskname, why);
            plan->passed_over++;
            continue;
        }
        if (static_cast<std::int64_t>(i) == files->exe_taken) exe = kept;
        files->taken[kept] = entry;
        files->identities[kept] = *identity;
        files->fates[kept] = files->fates[i];
        total += entry->size;
        kept++;
    }
    for (std::uint32_t p = 0; p < plan->count; p++) {
        // Two games of one directory can list one file: the earlier game's
        // clean took it, and told its fate.
        if (matched[p] || removed_here(games, plan->files[p].name)) continue;
        // What the collection did not take is missing, no regular file, or
        // a file the entry does not name, whatever identity it is given.
        struct stat st;
        const char *why = "not named by the database's entry for the game";
        if (host.fstatat(dirfd, plan->files[p].name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            why = errno == ENOENT ? VANISHED : "cannot be looked at";
        else if (!S_ISREG(st.st_mode))
            why = "no longer a regular file";
        if (why == VANISHED && removed_by_plan(plan->files[p].identity, directory)) continue;
        pass_over_file(directory, plan->files[p].name, why);
        plan->passed_over++;
    }
    myfree(matched);
    files->count = kept;
    files->exe_taken = exe;
    files->total_size = total;
}
} // namespace

void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games,
                       const FileIdentity *exe_identity) {
    handle_found_game(run, exe_entry, record, directory, games, exe_identity, nullptr);
}

void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games,
                       const FileIdentity *exe_identity, ReviewedGame *plan) {
    int dirfd = games->dirfd;
    GameFiles files{};
    collect_game_files(games, exe_entry, record, &files, exe_identity);
    if (plan) narrow_to_plan(&files, plan, directory, games);
    plan_directory = plan ? directory : nullptr;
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
            deleted = delete_file_list(run, directory, dirfd, &files, &deleted_size);
        drawbox(activitybox);
        showtext(activitylabel, "Now cheking:");
        break;
    case RunMode::SearchAndClean:
        deleted = delete_file_list(run, directory, dirfd, &files, &deleted_size);
        drawbox(activitybox);
        if (!run->batch) showtext(activitylabel, "Now checking:");
        break;
    default:
        break;
    }

    in_hand = nullptr;
    plan_directory = nullptr;
    game.deleted = deleted;
    game.deleted_size = deleted_size;
    count_game(game);
    write_game_entry(game);
    if (!run->batch) show_search_panel(run);
    free_game_files(&files);
    // A full quarantine ends the run here, with the game in hand recorded.
    quarantine_check_full();
}
