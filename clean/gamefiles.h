// A found game's files and their deletion.
#pragma once
#include <cstdint>

#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"

// The files of one found game: entries of its directory's listing, which stays
// held with them.
struct GameFiles {
    Listing listing;
    FileEntry **taken; // tracked block of pointers into listing
    std::uint32_t count;
    std::uint64_t total_size;
};

// Handles one recognised, not excluded executable. `directory` is the
// executable's directory prefix (ending in '/', case as on disk) and `dirfd`
// the descriptor the walk holds for it: every change is made relative to it.
void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, int dirfd);
// The game's files in listing order: the identified executable (the entry of
// its name on disk) and, for each name of the game's list, the entry of that
// name spelt as listed, else the only entry equal to it ignoring case, else
// none. Release with free_game_files.
void collect_game_files(int dirfd, const FileEntry *exe_entry, const VerifyRecord *record,
                        GameFiles *files);
void free_game_files(GameFiles *files);
// Returns the number deleted; *deleted_size gets the sum of their sizes.
// In a log-only run nothing is deleted.
std::uint32_t delete_file_list(RunMode mode, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size);
// Writes the log entry of the game being handled, with what was deleted so
// far, when the program ends in the middle of it; nothing otherwise.
void log_game_in_hand();
// 1 when the file was deleted, 0 when skipped or not deleted.
int delete_game_file(RunMode mode, const FileEntry *entry, const char *directory, int dirfd);
