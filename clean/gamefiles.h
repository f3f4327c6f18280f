// A found game's files and their deletion.
#pragma once
#include <cstdint>

#include "clean/gamerecord.h"
#include "clean/searchrun.h"
#include "database/dbfiles.h"
#include "search/dirlist.h"
#include "search/identify.h"

#include "search/helpers.h"

// The regular files of one directory, listed once for all the games found
// in it: read when the first of them needs it, kept until the directory is
// done. An entry a deletion took, or that proved to be no regular file any
// more, is dropped, as a fresh listing would not show it. The names are
// indexed, the other entries' after the files' (index listing.count on), so
// that each name of a game's list is judged against every name the
// directory holds, whatever its kind.
struct GameDirectory {
    int dirfd;
    HelperPool *pool; // where a batch clean may unlink; null: on the calling thread
    PoolDir where;    // the directory as the helpers find it (where.relpath null: they do not)
    bool listed;
    Listing listing;          // names and types; an entry is stat'ed when taken
    Listing others;           // the names of the entries that are no regular file
    std::uint32_t *buckets;   // name index + 1, by the hash of the lowered name
    std::uint32_t *chain;     // the next name (index + 1) of the same bucket
    std::uint32_t bucketmask; // buckets - 1, a power of two less one
    // For each entry no longer in the directory: 1, or 2 when this run
    // removed it.
    std::uint8_t *dropped;
};
// Nothing is read until a game asks. `pool` is the search's helper pool, or
// null.
void open_game_directory(GameDirectory *games, int dirfd, HelperPool *pool = nullptr);
void close_game_directory(GameDirectory *games);
// Lets go of what was listed, so the next game of the directory lists it
// afresh; the directory itself stays the same.
void relist_game_directory(GameDirectory *games);

// The files of one found game: entries of its directory's listing, which
// stays held with them, and beside each the file it was when it was taken.
// A removal or a question about a file proceeds only while its name still
// leads to that very file.
struct GameFiles {
    GameDirectory own;        // the listing of a game handled on its own
    GameDirectory *directory; // where the taken entries are: &own or a shared one
    FileEntry **taken;        // tracked block of pointers into the listing
    FileIdentity *identities; // tracked block, one for each taken entry
    FileFate *fates;          // tracked block: what became of each taken entry
    std::uint32_t count;
    std::uint64_t total_size;
    std::int64_t exe_taken; // the index of the identified executable among them, or -1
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
// As above, `exe_identity` being the executable as identify_game sampled it:
// the executable goes only while it is still that file. Without it (null)
// the executable is bound to what its collection finds.
void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games,
                       const FileIdentity *exe_identity);
// What a reviewed report lets go of one game: the names it lists (as on
// disk), each with the file it was when the report was made. The handling
// narrows the game's files to these, never widens them.
struct ReviewedFile {
    const char *name;
    FileIdentity identity;
};
struct ReviewedGame {
    const ReviewedFile *files;
    std::uint32_t count;
    std::uint32_t passed_over; // counted by the handling: listed files left in place
};
// As above, cleaning only the files of the game that `plan` lists and that
// are still as it saw them; each other listed file stays, reported as
// passed over with its reason.
void handle_found_game(const SearchRun *run, const FileEntry *exe_entry, VerifyRecord *record,
                       const char *directory, GameDirectory *games,
                       const FileIdentity *exe_identity, ReviewedGame *plan);
// Whether a plan's clean removed the file `identity` names earlier in this
// run from another directory than `directory` (another name of it).
bool removed_by_plan(const FileIdentity &identity, const char *directory);
// One line for a listed file left in place: the report's, with `reason`,
// and the console's. Counts as a file that could not go.
void pass_over_file(const char *directory, const char *name, const char *reason);
// The game's files in listing order: the identified executable (the entry of
// its name on disk) and, for each name of the game's list, the entry of that
// name spelt as listed, else the only entry equal to it ignoring case, else
// none. Each entry's identity and size are those of one look at the file;
// the executable's are `exe_identity` when given. Release with
// free_game_files.
void collect_game_files(int dirfd, const FileEntry *exe_entry, const VerifyRecord *record,
                        GameFiles *files);
// As above, from the shared listing of `games`.
void collect_game_files(GameDirectory *games, const FileEntry *exe_entry,
                        const VerifyRecord *record, GameFiles *files,
                        const FileIdentity *exe_identity = nullptr);
void free_game_files(GameFiles *files);
// Returns the number deleted; *deleted_size gets the sum of their sizes.
// In a log-only run nothing is deleted. What is deleted leaves the listing.
// In order, and one by one where a message waits for a key (not in batch
// mode): no file goes while a message about an earlier one is up.
std::uint32_t delete_file_list(const SearchRun *run, const char *directory, int dirfd,
                               const GameFiles *files, std::uint64_t *deleted_size);
// Writes the log entry of the game being handled, with what was deleted so
// far, when the program ends in the middle of it; nothing otherwise.
void log_game_in_hand();
// Deletes one file while its name still leads to the file `identity` (a
// link, another file or the same one changed is reported as not deleted,
// without a question). 1 when the file was deleted, 0 when skipped or not
// deleted.
int delete_game_file(RunMode mode, const FileEntry *entry, const FileIdentity *identity,
                     const char *directory, int dirfd);
