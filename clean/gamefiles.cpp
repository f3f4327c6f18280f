#include "clean/gamefiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/logfile.h"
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
           is_exclude_list_file(st->st_dev, st->st_ino);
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

// Removes the directory's entry `name` when it is a regular file and not one
// of the program's own. Only this name goes: another name of the same file
// (a hard link elsewhere) keeps the file, its mode and its content.
bool remove_file(int dirfd, const char *name) {
    struct stat st;
    if (!regular_file(dirfd, name, &st) || is_own_file(&st)) return false;
    return host.unlinkat(dirfd, name, 0) == 0;
}

// Names equal byte for byte.
bool same_bytes(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

// The entry a name of the game's list takes, or -1. On a disk that tells
// case apart, several entries can differ only in case: the one spelt as the
// database spells it is meant; failing that a single case-blind match is;
// among several, none can be told to be the game's, so none is taken.
std::int64_t listed_entry(const Listing *listing, const char *listed) {
    std::int64_t blind = -1;
    std::uint32_t blind_count = 0;
    for (std::uint32_t i = 0; i < listing->count; i++) {
        const FileEntry *entry = &listing->entries[i];
        if (!same_name_ignoring_case(entry->name, listed)) continue;
        if (same_bytes(entry->diskname, listed)) return i;
        blind = i;
        blind_count++;
    }
    return blind_count == 1 ? blind : -1;
}
} // namespace

void collect_game_files(int dirfd, const FileEntry *exe_entry, const VerifyRecord *record,
                        GameFiles *files) {
    files->listing = Listing{};
    files->count = 0;
    files->total_size = 0;
    // Names and types are enough to choose; only the files taken are stat'ed.
    list_directory(dirfd, &files->listing, nullptr, false);
    files->taken =
        static_cast<FileEntry **>(mymalloc((files->listing.count + 1) * sizeof(FileEntry *)));

    std::uint16_t file_count = record->files.file_count;
    char *names = nullptr;
    if (file_count > 0) {
        names = static_cast<char *>(mymalloc(std::size_t{file_count} * NAME_SLOT_SIZE));
        read_file_names(&record->files, names);
        // Each slot is NUL-terminated by the reader; make sure of it anyway.
        for (std::uint16_t k = 0; k < file_count; k++)
            names[k * NAME_SLOT_SIZE + NAME_SLOT_SIZE - 1] = '\0';
    }

    const Listing *listing = &files->listing;
    std::uint8_t *marks = static_cast<std::uint8_t *>(mymalloc(listing->count + 1));
    std::memset(marks, 0, listing->count + 1);
    // The executable is the entry that was identified, by its name on disk,
    // not every entry that differs from it only in case.
    for (std::uint32_t i = 0; i < listing->count; i++)
        if (same_bytes(listing->entries[i].diskname, exe_entry->diskname)) marks[i] = 1;
    for (std::uint16_t k = 0; k < file_count; k++) {
        const char *listed = names + k * NAME_SLOT_SIZE;
        // The executable's own name on the list means the executable only.
        if (same_name_ignoring_case(listed, exe_entry->name)) continue;
        std::int64_t at = listed_entry(listing, listed);
        if (at >= 0) marks[static_cast<std::size_t>(at)] = 1;
    }

    for (std::uint32_t i = 0; i < listing->count; i++) {
        FileEntry *entry = &files->listing.entries[i];
        if (!marks[i] || !stat_entry(dirfd, entry)) continue;
        files->taken[files->count++] = entry;
        files->total_size += entry->size;
    }
    myfree(marks);
    if (names) myfree(names);
}

void free_game_files(GameFiles *files) {
    if (files->taken) myfree(files->taken);
    files->taken = nullptr;
    free_listing(&files->listing);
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
                myfree(path);
                return 0;
            }
        }
    }
    bool deleted = !refused && remove_file(dirfd, entry->diskname);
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

std::uint32_t delete_file_list(RunMode mode, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size) {
    *deleted_size = 0;
    if (mode == RunMode::SearchAndLog) return 0;
    showtext(activitylabel, "Deleting:");
    std::uint32_t deleted = 0;
    for (std::uint32_t i = 0; i < files->count; i++) {
        if (!delete_game_file(mode, files->taken[i], directory, dirfd)) continue;
        deleted++;
        *deleted_size += files->taken[i]->size;
        if (in_hand) {
            in_hand->deleted = deleted;
            in_hand->deleted_size = *deleted_size;
        }
    }
    return deleted;
}

void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, int dirfd) {
    GameFiles files{};
    collect_game_files(dirfd, exe_entry, record, &files);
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
