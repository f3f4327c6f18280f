#include "database/dbfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "database/chain.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "host/charset.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "host/progress.h"

char *header_path = nullptr;
namespace {
char *build_mark_path = nullptr;
const char *option_directory = nullptr; // --database
std::string where_looked;
// The second line of a fatal error about the database as a whole: where it
// was looked for, and how to choose another. Kept here, not built at the
// error, since the exit never comes back to free a text made for it.
std::string where_hint;
} // namespace
char *main_path = nullptr;
char *verify_path = nullptr;
char *files_paths[FILES_OVERLAYS] = {};
DatabaseHeader database_header = {};
StampTable *stamp_table = nullptr;

char *data_path(const char *name, const char *directory) {
    std::size_t namelen = std::strlen(name);
    std::size_t room = namelen + 1 > NAME_SLOT_SIZE ? namelen + 1 : NAME_SLOT_SIZE;
    std::size_t dirlen = directory ? std::strlen(directory) : 0;
    bool slash = dirlen > 0 && directory[dirlen - 1] != '/';
    char *path = static_cast<char *>(mymalloc(dirlen + (slash ? 1 : 0) + room));
    if (dirlen) std::memcpy(path, directory, dirlen);
    if (slash) path[dirlen++] = '/';
    std::memcpy(path + dirlen, name, namelen + 1);
    return path;
}

// The verify file and the files overlays are read for every game a search
// finds: each is opened at its first read and kept until the search ends, so
// a found game costs a seek and a read, not an open and its checks each time.
// Slot 0 is the verify file, slot 1 + n files overlay n.
static const int HELD_SLOTS = 1 + FILES_OVERLAYS;
static std::FILE *held[HELD_SLOTS] = {};
static std::uint64_t held_since[HELD_SLOTS] =
    {}; // when each slot was opened, for giving back the oldest
static std::uint64_t held_clock = 0;
static int held_most = HELD_SLOTS;
static bool (*descriptor_giver)() = nullptr;

bool is_descriptor_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

void out_of_descriptors(int error) {
    fatal_error(error == ENOMEM ? "Out of memory to open a file" : "Too many open files");
}

void set_held_data_files(int most) {
    held_most = most < 1 ? 1 : most > HELD_SLOTS ? HELD_SLOTS : most;
}

void set_descriptor_giver(bool (*giver)()) {
    descriptor_giver = giver;
}

// Closes every held file; true when one was open.
static bool close_held() {
    bool closed = false;
    for (std::FILE *&file : held) {
        if (file) {
            std::fclose(file);
            closed = true;
        }
        file = nullptr;
    }
    return closed;
}

bool give_back_descriptors() {
    bool gave = close_held();
    if (descriptor_giver && descriptor_giver()) gave = true;
    return gave;
}

// Keeps the held files within their share of the descriptors: the one held
// longest goes back before another is opened.
static void make_room_to_hold() {
    int count = 0;
    int oldest = -1;
    for (int i = 0; i < HELD_SLOTS; i++) {
        if (!held[i]) continue;
        count++;
        if (oldest < 0 || held_since[i] < held_since[oldest]) oldest = i;
    }
    if (count >= held_most && oldest >= 0) {
        std::fclose(held[oldest]);
        held[oldest] = nullptr;
    }
}

DatabaseBuild database_build(const char *header, const char *mark) {
    DatabaseBuild now;
    struct stat st;
    now.marked = host.fstatat(AT_FDCWD, mark, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (host.fstatat(AT_FDCWD, header, &st, 0) == 0) {
        now.present = true;
        now.dev = st.st_dev;
        now.ino = st.st_ino;
        now.size = st.st_size;
        now.mtime_sec = st.st_mtim.tv_sec;
        now.mtime_nsec = st.st_mtim.tv_nsec;
    }
    return now;
}

// The build the program reads: as it stood before the header was read (the
// index in memory comes from it, for every search of the run). Without the
// check a list opened after a rebuild was read at the old record's place
// and named another game's files. Known until the paths change.
static DatabaseBuild search_build;
static bool search_build_known = false;

static void note_search_build() {
    if (search_build_known) return;
    search_build = database_build(header_path, build_mark_path);
    search_build_known = true;
}

static bool still_search_build() {
    DatabaseBuild now = database_build(header_path, build_mark_path);
    return !now.marked && now == search_build;
}

[[noreturn]] static void database_changed() {
    static std::string hint;
    hint = where_hint + "; it was rebuilt during the search: search again";
    fatal_error_hint("game database changed", hint.c_str());
}

static std::FILE *held_file(int slot, const char *path, const char *cannot_open) {
    if (!held[slot]) {
        make_room_to_hold();
        note_search_build();
        int status;
        std::FILE *file = open_read(path, &status);
        int error = errno;
        // Out of descriptors: what is held only to save work goes back, and
        // the open is tried once more before the run gives up.
        if (status == FileOpenFailed && is_descriptor_shortage(error)) {
            give_back_descriptors();
            file = open_read(path, &status);
            error = errno;
            if (status == FileOpenFailed && is_descriptor_shortage(error))
                out_of_descriptors(error);
        }
        if (status != FileOpen) fatal_error(cannot_open);
        if (!still_search_build()) {
            std::fclose(file);
            database_changed();
        }
        // One record is wanted at a time: read just it, not a buffer around it.
        std::setvbuf(file, nullptr, _IONBF, 0);
        held[slot] = file;
        held_since[slot] = ++held_clock;
    }
    return held[slot];
}

// Ends with `text` after giving the held file up, which the end closes.
[[noreturn]] static void held_fatal(const char *text, int slot) {
    std::FILE *file = held[slot];
    held[slot] = nullptr;
    fatal_error_close(text, file);
}

static void forget_path_ids();

void close_data_files() {
    forget_path_ids();
    close_held();
}

static void replace_path(char **slot, const char *name, const char *directory) {
    // Paths built again (a new directory) give the old ones back.
    if (*slot) myfree(*slot);
    *slot = data_path(name, directory);
}

void set_database_dir(const char *directory) {
    option_directory = directory;
}

std::string database_where() {
    return where_looked;
}

void set_data_paths(const char *program_dir) {
    close_data_files();
    search_build_known = false;
    const char *directory = option_directory;
    const char *chosen_by = "named by --database";
    if (!directory) {
        directory = env_value("PURGIX");
        chosen_by = "named by the PURGIX variable";
    }
    if (!directory) {
        directory = program_dir;
        chosen_by = "the program's own directory";
    }
    char *shown = safe_utf8_copy(directory ? directory : ".");
    where_looked =
        std::string(shown) + " (" + (directory ? chosen_by : "the current directory") + ")";
    myfree(shown);
    where_hint = "looked for the game database in " + where_looked +
                 "; choose another with --database DIR or PURGIX=DIR";
    replace_path(&header_path, "purgix.cfg", directory);
    replace_path(&build_mark_path, DATABASE_BUILD_MARK, directory);
    replace_path(&main_path, "main.ovl", directory);
    replace_path(&verify_path, "verify.ovl", directory);
    for (int i = 0; i < FILES_OVERLAYS; i++) {
        char name[NAME_SLOT_SIZE];
        std::snprintf(name, sizeof name, "%s%d%s", "files", i, ".ovl");
        replace_path(&files_paths[i], name, directory);
    }
}

void read_header() {
    struct stat mark;
    if (host.fstatat(AT_FDCWD, build_mark_path, &mark, AT_SYMLINK_NOFOLLOW) == 0) {
        static std::string hint;
        hint = where_hint + "; a build of it was cut short: run purgix-db build again";
        fatal_error_hint("game database incomplete", hint.c_str());
    }
    // Whatever was noted before: the header read now starts what is in memory.
    search_build_known = false;
    note_search_build();
    int status;
    std::FILE *file = open_read(header_path, &status);
    if (status != FileOpen) fatal_error_hint("can't open config file", where_hint.c_str());
    std::uint8_t bytes[HEADER_SIZE];
    if (read_scrambled(bytes, HEADER_SIZE, 1, file) != 1)
        fatal_error_close("config file read error", file);
    decode_header(bytes, &database_header);
    if (database_header.Ovl_verify != OVL_VERIFY_MARK) fatal_error_close("Ovl_verify bad", file);
    std::fclose(file);
}

void read_main_index(const char *path, std::uint32_t count, std::uint8_t *buffer) {
    int status;
    std::FILE *file = open_read(path, &status);
    if (status != FileOpen) fatal_error_hint("can't open main data file", where_hint.c_str());
    if (read_scrambled(buffer, MAIN_ENTRY_SIZE, count, file) != count)
        fatal_error_close("main file read error", file);
    std::fclose(file);
}

std::uint32_t main_index_capacity(const DatabaseHeader *header) {
    std::int32_t capacity = static_cast<std::int32_t>(header->game_count) - header->deleted_count -
                            header->duplicate_count + 5;
    // Counts that leave no room are damaged; every entry still gets a place.
    if (capacity <= 0) capacity = static_cast<std::int32_t>(header->game_count) + 5;
    return static_cast<std::uint32_t>(capacity);
}

void refresh_database() {
    if (!search_build_known || still_search_build()) return;
    // Gone: nothing to read again; the first record's open says so.
    DatabaseBuild now = database_build(header_path, build_mark_path);
    if (!now.present && !now.marked) return;
    read_header();
    load_main_index();
}

void load_main_index() {
    static void *table_block = nullptr;
    std::uint32_t capacity = main_index_capacity(&database_header);
    std::uint32_t buckets = capacity;
    std::size_t size = 0;
    stamp_table_size(capacity, 2, STAMP_SIZE, &buckets, &size);
    // A table loaded again gives the previous one back.
    if (table_block) myfree(table_block);
    table_block = mymalloc(size);
    stamp_table_create(capacity, 2, STAMP_SIZE, table_block, &buckets, &size, &stamp_table);

    std::uint32_t count = database_header.game_count;
    std::uint8_t *entries = static_cast<std::uint8_t *>(mymalloc(count * MAIN_ENTRY_SIZE));
    read_main_index(main_path, count, entries);
    // The header and the index must be of one build, the one every later
    // record is checked against.
    if (search_build_known && !still_search_build()) {
        myfree(entries);
        database_changed();
    }
    if (stamp_table_fill(stamp_table, entries, count) != 0) {
        myfree(entries);
        fatal_error("error data in main file");
    }
    myfree(entries);
}

std::uint16_t stamp_table_game(const Stamp *stamp) {
    return stamp_table_head(stamp_table, stamp);
}

static std::uint64_t file_length(std::FILE *file) {
    struct stat st;
    if (host.fstat(fileno(file), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

void read_verify_record(std::uint32_t game, VerifyRecord *record) {
    std::FILE *file = held_file(0, verify_path, "can't open verify file");
    std::uint64_t max = file_length(file) / VERIFY_RECORD_SIZE;
    if (game == 0 || game > max) {
        // Beside the fatal errors on standard error, where a redirected
        // report cannot hide it.
        out_flush();
        progress_erase();
        std::fprintf(stderr, "\nmax game number is %ld", static_cast<long>(max));
        close_data_files();
        platform_exit(1);
    }
    fseeko(file, static_cast<off_t>(game - 1) * VERIFY_RECORD_SIZE, SEEK_SET);
    std::uint8_t bytes[VERIFY_RECORD_SIZE];
    if (read_scrambled(bytes, VERIFY_RECORD_SIZE, 1, file) != 1)
        held_fatal("verify file read error", 0);
    decode_verify_record(bytes, record);
    if (record->Ovl_verify != OVL_VERIFY_MARK) held_fatal("Ovl_verify bad in verify file", 0);
}

void read_file_names(const FileListRef *ref, char *buffer) {
    // Overlay numbers past the last files overlay name no file at all.
    if (ref->overlay_number >= FILES_OVERLAYS) fatal_error("can't open files overlay data file");
    int held_slot = 1 + ref->overlay_number;
    std::FILE *file = held_file(held_slot, files_paths[ref->overlay_number],
                                "can't open files overlay data file");
    std::size_t bytes = static_cast<std::size_t>(ref->file_count) * NAME_SLOT_SIZE;
    fseeko(file, static_cast<off_t>(ref->list_offset), SEEK_SET);
    if (read_scrambled(buffer, 1, bytes, file) != bytes)
        held_fatal("can't get files overlay data", held_slot);
    for (std::size_t slot = 0; slot < ref->file_count; slot++)
        buffer[slot * NAME_SLOT_SIZE + NAME_SLOT_SIZE - 1] = '\0';
}

// Identities of the files at the database's paths, taken once a search (the
// first time a deletion asks) rather than once for every file deleted.
struct PathIdentity {
    dev_t dev;
    ino_t ino;
    bool present;
};
static PathIdentity path_ids[3 + FILES_OVERLAYS];
static bool path_ids_known = false;

// Each search, and each new set of paths, looks again.
static void forget_path_ids() {
    path_ids_known = false;
}

static void take_path_ids() {
    const char *paths[3 + FILES_OVERLAYS] = {header_path, main_path, verify_path};
    for (int i = 0; i < FILES_OVERLAYS; i++) paths[3 + i] = files_paths[i];
    for (int i = 0; i < 3 + FILES_OVERLAYS; i++) {
        struct stat st;
        // The path is followed, as reading the database follows it.
        bool present = paths[i] && host.fstatat(AT_FDCWD, paths[i], &st, 0) == 0;
        path_ids[i] = {present ? st.st_dev : 0, present ? st.st_ino : 0, present};
    }
    path_ids_known = true;
}

static bool is_held_file(std::FILE *file, dev_t dev, ino_t ino) {
    struct stat st;
    return file && host.fstat(fileno(file), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int is_database_file(dev_t dev, ino_t ino) {
    // What is open is in use, whatever its path names now.
    for (std::FILE *file : held)
        if (is_held_file(file, dev, ino)) return 1;
    if (!path_ids_known) take_path_ids();
    for (const PathIdentity &id : path_ids)
        if (id.present && id.dev == dev && id.ino == ino) return 1;
    return 0;
}
