// One found game and what became of each of its files: produced once, by
// the handling of the game, and written by each of its readers (the log,
// the JSON report) in its own form.
#pragma once
#include <cstdint>

#include "database/dbfiles.h"
#include "search/dirlist.h"
#include "search/identify.h"

// What became of one of a game's files.
enum class FileFate : std::uint8_t {
    Left,         // never asked to go (a log run, or the game was kept)
    Excluded,     // its name is on the exclude list
    Deleted,      // removed
    NotDeletable, // the removal failed or was refused
    ReadOnlyKept, // read-only, and the answer was no
    Quarantined,  // moved into the quarantine
};

struct GameRecord {
    std::int64_t number;        // the game's number within the search
    const FileEntry *exe_entry; // the identified executable
    const VerifyRecord *record; // the database's record of the game
    const char *directory;      // the game's directory, ending in '/'
    FileEntry *const *files;    // the collected files, in collection order
    const FileFate *fates;      // beside each of them
    std::uint32_t count;        // of files and fates
    std::uint64_t total_size;   // of the collected files
    std::uint32_t deleted;      // files deleted
    std::uint64_t deleted_size; // their sizes
    // Beside each file, the file it was when taken; null when not known.
    const FileIdentity *identities = nullptr;
};
