// The game database files: paths, records and readers. Every reader either
// succeeds or ends the program with the database's fatal messages.
#pragma once
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "database/records.h"

struct StampTable;
extern char *header_path;
// Lies in the database's directory while purgix-db puts a new database in
// place file by file (a directory it shares with other files cannot be
// exchanged whole): a reader that finds it refuses the database, whose
// files may come from two builds.
const char *const DATABASE_BUILD_MARK = ".purgix-db.building";

// Which build a database directory holds, as a reader can tell: every build
// puts a new purgix.cfg in place (the last of its files, or with the whole
// directory) and marks the directory while it renames file after file. Files
// read while this stays the same, unmarked, are of one build.
struct DatabaseBuild {
    bool marked = false;  // the build mark lies there
    bool present = false; // purgix.cfg is there; then its identity:
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const DatabaseBuild &) const = default;
};
// The build of the database whose header is `header` and mark `mark` (paths).
DatabaseBuild database_build(const char *header, const char *mark);
extern char *main_path;
extern char *verify_path;
extern char *files_paths[FILES_OVERLAYS];
extern DatabaseHeader database_header;
extern StampTable *stamp_table;

// Builds every path from the directory named on the command line (see
// set_database_dir), else PURGIX (empty counts as unset), else `program_dir`
// (the program's own directory, or null), else the bare names. The paths are
// tracked blocks kept for the whole run; calling it again frees the previous
// ones.
void set_data_paths(const char *program_dir);
// The directory --database names, which wins over PURGIX; null for none.
// The text must outlive the run (an argument).
void set_database_dir(const char *directory);
// Where set_data_paths looked, for a message: the directory (shown as text)
// and what chose it, as "DIR (named by --database)". Never empty.
std::string database_where();
// `directory` (or null) joined with `name`, '/' between when needed. The
// caller frees the tracked block.
char *data_path(const char *name, const char *directory);
// Reads and checks the header; ends the program on any failure.
void read_header();
// Creates stamp_table and fills it from main.ovl; ends the program on failure.
void load_main_index();
// Reads the header and the index again when the database was rebuilt since
// they were read: each search then reads one build whole.
void refresh_database();
// The table capacity load_main_index gives a header: game_count - deleted -
// duplicates + 5, or game_count + 5 when damaged counts leave no room.
std::uint32_t main_index_capacity(const DatabaseHeader *header);
// The game number stamp_table holds for a main stamp, 0 when none.
std::uint16_t stamp_table_game(const Stamp *stamp);
// Reads `count` 8-byte entries from `path` into `buffer`, decoded; ends the
// program when the file cannot be opened or is short.
void read_main_index(const char *path, std::uint32_t count, std::uint8_t *buffer);
// Fills `record` with game `game`'s verify record, texts NUL-bounded. A game
// number of 0 or past the file's whole records prints "\nmax game number is
// N" and ends the program with exit code 1; the other failures are fatal.
void read_verify_record(std::uint32_t game, VerifyRecord *record);
// Fills `buffer` (file_count x 13 bytes) with the game's name list, each slot
// NUL-terminated within its 13 bytes. An overlay number of 30 or more names
// no file and is fatal like a missing overlay.
void read_file_names(const FileListRef *ref, char *buffer);
// The verify file and files overlays stay open from their first read; this
// closes them (the end of a search, new data paths).
void close_data_files();
// 1 when the file of device `dev` and inode `ino` is one of the database's
// files (open for the search or at its path), else 0.
int is_database_file(dev_t dev, ino_t ino);
// At most `most` (1 to 31) of those files are held at once; opening another
// first closes the one held longest. A search sets it from its descriptor
// budget.
void set_held_data_files(int most);

// Running out of descriptors: EMFILE, ENFILE and ENOMEM from an open.
bool is_descriptor_shortage(int error);
// Gives back every descriptor held only to save work: the held data files
// (opened again at their next read), and what the giver installed by a
// running search gives (its directories other than the one in use). True
// when anything was given back. After it an open is tried once more; a
// second shortage goes to out_of_descriptors.
bool give_back_descriptors();
void set_descriptor_giver(bool (*giver)()); // null: none
// The fatal end of a run that cannot get a descriptor even so.
[[noreturn]] void out_of_descriptors(int error);
// `open()` (a descriptor, or -1 with errno set) with that policy: on a
// shortage what is held goes back and it is called once more; a second
// shortage ends the run. Any other failure is the caller's.
template <typename Open> int open_giving_back(Open open) {
    int fd = open();
    if (fd >= 0 || !is_descriptor_shortage(errno)) return fd;
    give_back_descriptors();
    fd = open();
    if (fd < 0 && is_descriptor_shortage(errno)) out_of_descriptors(errno);
    return fd;
}
