#include "database/dbfiles.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "database/chain.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "driver/messages.h"
#include "driver/mymalloc.h"
#include "driver/platform.h"
#include "driver/settings.h"

char *header_path = nullptr;
char *main_path = nullptr;
char *verify_path = nullptr;
char *files_paths[FILES_OVERLAYS] = {};
DatabaseHeader database_header = {};
StampTable *stamp_table = nullptr;

// Offsets inside a 67-byte verify record.
namespace {
const int V_MAIN = 0, V_VERIFY = 8, V_DESCRIPTION = 14, V_EXE = 35, V_LENGTH = 48,
          V_FILE_COUNT = 56, V_OVERLAY = 58, V_LIST_OFFSET = 59, V_NEXT = 63, V_MARK = 65;

// Copies a fixed text field, always leaving a NUL within `size`.
void get_text(char *to, const std::uint8_t *from, int size) {
    std::memcpy(to, from, static_cast<std::size_t>(size));
    to[size - 1] = '\0';
}

void put_text(std::uint8_t *to, const char *from, int size) {
    std::memset(to, 0, static_cast<std::size_t>(size));
    std::size_t n = strnlen(from, static_cast<std::size_t>(size - 1));
    std::memcpy(to, from, n);
}
} // namespace

void decode_header(const std::uint8_t *bytes, DatabaseHeader *header) {
    header->game_count = get16(bytes);
    header->last_overlay = get16(bytes + 2);
    header->last_overlay_files = get16(bytes + 4);
    header->duplicate_count = get16(bytes + 6);
    header->deleted_count = get16(bytes + 8);
    header->Ovl_verify = get16(bytes + 10);
}

void encode_header(const DatabaseHeader *header, std::uint8_t *bytes) {
    put16(bytes, header->game_count);
    put16(bytes + 2, header->last_overlay);
    put16(bytes + 4, header->last_overlay_files);
    put16(bytes + 6, header->duplicate_count);
    put16(bytes + 8, header->deleted_count);
    put16(bytes + 10, header->Ovl_verify);
}

void decode_main_entry(const std::uint8_t *bytes, MainIndexEntry *entry) {
    std::memcpy(entry->main_stamp.b, bytes, STAMP_SIZE);
    entry->game_number = get16(bytes + STAMP_SIZE);
}

void encode_main_entry(const MainIndexEntry *entry, std::uint8_t *bytes) {
    std::memcpy(bytes, entry->main_stamp.b, STAMP_SIZE);
    put16(bytes + STAMP_SIZE, entry->game_number);
}

void decode_verify_record(const std::uint8_t *bytes, VerifyRecord *record) {
    std::memcpy(record->main_stamp.b, bytes + V_MAIN, STAMP_SIZE);
    std::memcpy(record->verify_stamp.b, bytes + V_VERIFY, STAMP_SIZE);
    get_text(record->description, bytes + V_DESCRIPTION, DESCRIPTION_SIZE);
    get_text(record->exe_name, bytes + V_EXE, NAME_SLOT_SIZE);
    record->File_length = get32(bytes + V_LENGTH);
    record->files.file_count = get16(bytes + V_FILE_COUNT);
    record->files.overlay_number = bytes[V_OVERLAY];
    record->files.list_offset = get32(bytes + V_LIST_OFFSET);
    record->next_game = get16(bytes + V_NEXT);
    record->Ovl_verify = get16(bytes + V_MARK);
}

void encode_verify_record(const VerifyRecord *record, std::uint8_t *bytes) {
    std::memset(bytes, 0, VERIFY_RECORD_SIZE);
    std::memcpy(bytes + V_MAIN, record->main_stamp.b, STAMP_SIZE);
    std::memcpy(bytes + V_VERIFY, record->verify_stamp.b, STAMP_SIZE);
    put_text(bytes + V_DESCRIPTION, record->description, DESCRIPTION_SIZE);
    put_text(bytes + V_EXE, record->exe_name, NAME_SLOT_SIZE);
    put32(bytes + V_LENGTH, record->File_length);
    put16(bytes + V_FILE_COUNT, record->files.file_count);
    bytes[V_OVERLAY] = record->files.overlay_number;
    put32(bytes + V_LIST_OFFSET, record->files.list_offset);
    put16(bytes + V_NEXT, record->next_game);
    put16(bytes + V_MARK, record->Ovl_verify);
}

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
static std::FILE *held_verify = nullptr;
static std::FILE *held_files[FILES_OVERLAYS] = {};

static std::FILE *held_file(std::FILE **held, const char *path, const char *cannot_open) {
    if (!*held) {
        int status;
        std::FILE *file = open_read(path, &status);
        if (status != FileOpen) fatal_error(cannot_open);
        // One record is wanted at a time: read just it, not a buffer around it.
        std::setvbuf(file, nullptr, _IONBF, 0);
        *held = file;
    }
    return *held;
}

// Ends with `text` after giving the held file up, which the end closes.
[[noreturn]] static void held_fatal(const char *text, std::FILE **held) {
    std::FILE *file = *held;
    *held = nullptr;
    fatal_error_close(text, file);
}

void close_data_files() {
    if (held_verify) std::fclose(held_verify);
    held_verify = nullptr;
    for (std::FILE *&file : held_files) {
        if (file) std::fclose(file);
        file = nullptr;
    }
}

static void replace_path(char **slot, const char *name, const char *directory) {
    // Only tests build the paths more than once; the old ones go back then.
    if (*slot) myfree(*slot);
    *slot = data_path(name, directory);
}

void set_data_paths() {
    close_data_files();
    const char *directory = env_value("PURGIX");
    if (!directory) directory = settings.program_dir;
    replace_path(&header_path, "purgix.cfg", directory);
    replace_path(&main_path, "main.ovl", directory);
    replace_path(&verify_path, "verify.ovl", directory);
    for (int i = 0; i < FILES_OVERLAYS; i++) {
        char name[NAME_SLOT_SIZE];
        std::snprintf(name, sizeof name, "%s%d%s", "files", i, ".ovl");
        replace_path(&files_paths[i], name, directory);
    }
}

void read_header() {
    int status;
    std::FILE *file = open_read(header_path, &status);
    if (status != FileOpen) fatal_error("can't open config file");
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
    if (status != FileOpen) fatal_error("can't open main data file");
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

void load_main_index() {
    static void *table_block = nullptr;
    std::uint32_t capacity = main_index_capacity(&database_header);
    std::uint32_t buckets = capacity;
    std::size_t size = 0;
    stamp_table_size(capacity, 2, STAMP_SIZE, &buckets, &size);
    // Reloading happens in tests only; the previous table goes back then.
    if (table_block) myfree(table_block);
    table_block = mymalloc(size);
    stamp_table_create(capacity, 2, STAMP_SIZE, table_block, &buckets, &size, &stamp_table);

    std::uint32_t count = database_header.game_count;
    std::uint8_t *entries = static_cast<std::uint8_t *>(mymalloc(count * MAIN_ENTRY_SIZE));
    read_main_index(main_path, count, entries);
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
    std::FILE *file = held_file(&held_verify, verify_path, "can't open verify file");
    std::uint64_t max = file_length(file) / VERIFY_RECORD_SIZE;
    if (game == 0 || game > max) {
        std::printf("\nmax game number is %ld", static_cast<long>(max));
        out_flush();
        close_data_files();
        platform_exit(1);
    }
    fseeko(file, static_cast<off_t>(game - 1) * VERIFY_RECORD_SIZE, SEEK_SET);
    std::uint8_t bytes[VERIFY_RECORD_SIZE];
    if (read_scrambled(bytes, VERIFY_RECORD_SIZE, 1, file) != 1)
        held_fatal("verify file read error", &held_verify);
    decode_verify_record(bytes, record);
    if (record->Ovl_verify != OVL_VERIFY_MARK)
        held_fatal("Ovl_verify bad in verify file", &held_verify);
}

void read_file_names(const FileListRef *ref, char *buffer) {
    // Overlay numbers past the last files overlay name no file at all.
    if (ref->overlay_number >= FILES_OVERLAYS) fatal_error("can't open files overlay data file");
    std::FILE **held = &held_files[ref->overlay_number];
    std::FILE *file =
        held_file(held, files_paths[ref->overlay_number], "can't open files overlay data file");
    std::size_t bytes = static_cast<std::size_t>(ref->file_count) * NAME_SLOT_SIZE;
    fseeko(file, static_cast<off_t>(ref->list_offset), SEEK_SET);
    if (read_scrambled(buffer, 1, bytes, file) != bytes)
        held_fatal("can't get files overlay data", held);
    for (std::size_t slot = 0; slot < ref->file_count; slot++)
        buffer[slot * NAME_SLOT_SIZE + NAME_SLOT_SIZE - 1] = '\0';
}
