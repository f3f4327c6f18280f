// Directory listings, path prefixes and the search-path test. Directories are
// read through descriptors; a listing of files or subdirectories never holds
// links, FIFOs, sockets or devices (only list_files_and_others names them,
// apart), and names keep the case they have on disk.
#pragma once
#include <cstddef>
#include <cstdint>

struct FileEntry {
    const char *name;     // lower-cased (A to Z), for every comparison
    const char *diskname; // as on disk, to reach, show and log the file
    std::uint8_t attrib;  // 0x10 directory, 0x20 file, +0x01 read-only, +0x02 dot name
    std::uint64_t size;   // 0 unless the listing was made with sizes
    std::uint16_t date;
    std::uint16_t time;
};

// A listing: entries in the order the directory gave them, with the names in
// a pool of its own. Both blocks are tracked; release with free_listing.
struct Listing {
    FileEntry *entries;
    std::uint32_t count;
    std::uint32_t capacity; // a multiple of 32, always above count
    char *pool;
    std::size_t poolused;
    std::size_t poolsize;
};

// Capacity grows in steps of 32 entries up to 2,976 (the most a listing of
// 65,535 bytes held); beyond that by half again, in whole steps of 32.
const std::uint32_t LISTING_STEP = 32;
const std::uint32_t CLASSIC_LISTING_MAX = 2976;

void free_listing(Listing *listing);
// A new empty listing with room for 32 entries.
void make_listing(Listing *listing);

// One read of the directory open as `dirfd`: regular files into `files`,
// real subdirectories (never "." or "..") into `subdirs`. With `with_stat` the
// files carry size, date, time and the read-only bit (a stat each); without
// it entries are typed from the directory itself where it can. A directory
// that cannot be read gives empty listings. Either listing may be null.
void list_directory(int dirfd, Listing *files, Listing *subdirs, bool with_stat);
// As list_directory, into listings made before (make_listing or an earlier
// listing): they are emptied and their blocks reused, so a walk over many
// directories does not keep giving memory back and asking for it again.
// `fresh` says the descriptor was just opened and never read, so it need not
// be wound back to the first entry.
void relist_directory(int dirfd, Listing *files, Listing *subdirs, bool with_stat,
                      bool fresh = false);
// As relist_directory of a just-opened descriptor without sizes, but `files`
// gets only the .com and .exe files; the other regular files are counted
// into *others. A search that shows no file names needs no more.
void relist_executables(int dirfd, Listing *files, Listing *subdirs, std::uint32_t *others);
// The files alone, with sizes: the listing of a found game's directory.
void list_files(int dirfd, Listing *files);
// As list_directory of the files without sizes, and into `others` the names
// of every other entry (directories, links, FIFOs, sockets, devices; never
// "." or ".."): a name a game's list spells may stand for one of those.
void list_files_and_others(int dirfd, Listing *files, Listing *others);
// Why the directory read of the latest listing stopped short (an errno), 0
// when the listing is whole. Its entries up to the failure are kept.
int listing_read_error();

// A directory read once where the tracked heap may not be used (by the
// read-ahead stage's threads), kept to be turned into the walk's listings
// later: the entries list_directory would take without sizes, in the
// directory's order, as records of one kind byte, the name and a NUL. The
// block is the caller's, from malloc; it never grows past `limit` bytes.
const char SCAN_DIR = 'd';
const char SCAN_FILE = 'f';
const char SCAN_EXECUTABLE = 'x'; // a .com or .exe file
struct DirScan {
    char *data;
    std::size_t used;
    std::size_t size;
    std::size_t limit;
    std::uint32_t files;       // file records, executables among them
    std::uint32_t executables; // records of .com and .exe files
    std::uint32_t subdirs;
    std::uint32_t others; // with exes_only: regular files left out, only counted
    int error;            // why the read broke off before the end, 0 when whole
    // The inode the directory named for each executable record, in order.
    std::uint64_t *inodes;
    std::uint32_t inoroom;
};
// One read of the just-opened directory `dirfd` into `scan`, with `buffer`
// of `size` bytes for the system's records. With `exes_only` files that are
// not executables are only counted. Safe on any thread; false when the
// scan would pass its limit or memory ran out (its records are then partial).
bool scan_directory(int dirfd, bool exes_only, DirScan *scan, char *buffer, std::size_t size);
// The listings relist_directory (or, with `others`, relist_executables) would
// have made of the directory the scan was made of; listing_read_error then
// tells the scan's error.
void relist_from_scan(const DirScan *scan, Listing *files, Listing *subdirs, std::uint32_t *others);
void free_scan(DirScan *scan);

// Fills the attribute, size, date and time of one entry of a listing made
// without sizes; 0 when it is no longer a regular file.
int stat_entry(int dirfd, FileEntry *entry);

// `path` with a '/' appended when it lacks one, as a new tracked block with
// room for 14 more bytes; *length gets its length. Case is kept. No path gives
// an empty prefix; an empty path gives "/".
char *make_dir_prefix(const char *path, std::size_t *length);

// Fills `pointers` with the listing's entries, .com and .exe names first (in
// listing order); returns how many are executables.
std::uint32_t executables_first(std::uint32_t count, FileEntry **pointers, Listing *listing);
// 1 when `name` (lowered) is a .com or .exe name: from its first dot on.
int is_executable_name(const char *name);

// 1 when `path` is a directory the user may enter, else 0; the current
// directory is never changed.
int path_exists(const char *path);
