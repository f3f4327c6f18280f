// A found game's files and their deletion.
#pragma once
#include <cstdint>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"

// The regular files of one directory, listed once for all the games found
// in it: read when the first of them needs it, kept until the directory is
// done. An entry a deletion took, or that proved to be no regular file any
// more, is dropped, as a fresh listing would not show it.
struct GameDirectory {
    int dirfd;
    bool listed;
    Listing listing;          // names and types; an entry is stat'ed when taken
    std::uint32_t *buckets;   // entry index + 1, by the hash of the lowered name
    std::uint32_t *chain;     // the next entry (index + 1) of the same bucket
    std::uint32_t bucketmask; // buckets - 1, a power of two less one
    std::uint8_t *dropped;    // 1 for each entry no longer in the directory
};
// Nothing is read until a game asks.
void open_game_directory(GameDirectory *games, int dirfd);
void close_game_directory(GameDirectory *games);

// The files of one found game: entries of its directory's listing, which
// stays held with them.
struct GameFiles {
    GameDirectory own;        // the listing of a game handled on its own
    GameDirectory *directory; // where the taken entries are: &own or a shared one
    FileEntry **taken;        // tracked block of pointers into the listing
    std::uint32_t count;
    std::uint64_t total_size;
};

// Handles one recognised, not excluded executable. `directory` is the
// executable's directory prefix (ending in '/', case as on disk) and `dirfd`
// the descriptor the walk holds for it: every change is made relative to it.
// This lists the directory for the game alone.
void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, int dirfd);
// The same for one of the games of `games`, whose listing they share.
void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games);
// The game's files in listing order: the identified executable (the entry of
// its name on disk) and, for each name of the game's list, the entry of that
// name spelt as listed, else the only entry equal to it ignoring case, else
// none. Release with free_game_files.
void collect_game_files(int dirfd, const FileEntry *exe_entry, const VerifyRecord *record,
                        GameFiles *files);
// As above, from the shared listing of `games`.
void collect_game_files(GameDirectory *games, const FileEntry *exe_entry,
                        const VerifyRecord *record, GameFiles *files);
void free_game_files(GameFiles *files);
// Returns the number deleted; *deleted_size gets the sum of their sizes.
// In a log-only run nothing is deleted. What is deleted leaves the listing.
std::uint32_t delete_file_list(RunMode mode, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size);
// How many threads may unlink a game's decided files at once; 1 (the
// default) deletes them one after another on the calling thread. The walk
// sets it from --jobs for its run.
void set_deletion_threads(unsigned threads);
// For tests: called once a batch of files is decided and before any of them
// is unlinked, so a test can change the tree in that window.
void set_deletion_batch_hook(void (*hook)());
// Writes the log entry of the game being handled, with what was deleted so
// far, when the program ends in the middle of it; nothing otherwise.
void log_game_in_hand();
// 1 when the file was deleted, 0 when skipped or not deleted.
int delete_game_file(RunMode mode, const FileEntry *entry, const char *directory, int dirfd);
