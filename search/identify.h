// Identification of one executable against the game database.
#pragma once
#include "database/dbfiles.h"
#include "search/dirlist.h"

enum IdentifyResult {
    IdCannotOpen = 0,
    IdUnknown = 6,
    IdLengthDiffers = 7,
    IdStampDiffers = 8,
    IdMatch = 9,
};

// Opens `entry` relative to `dirfd` (read-only, never following a link, never
// blocking; only regular files are sampled) and checks it. On IdMatch
// `record` holds the matching game's record.
int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record);
