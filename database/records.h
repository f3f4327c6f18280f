// The database's records as they lie in its files (little-endian, after
// unscrambling) and as the program holds them. Shared by the scanner's
// readers, the chain resolution and the database tool.
#pragma once
#include <cstdint>

const int STAMP_SIZE = 6;
const int FILES_OVERLAYS = 30;
const int HEADER_SIZE = 12;
const int MAIN_ENTRY_SIZE = 8;
const int VERIFY_RECORD_SIZE = 67;
const int NAME_SLOT_SIZE = 13;
const int DESCRIPTION_SIZE = 21;
// The longest texts the slots hold, their NUL aside.
const int MAX_NAME_LENGTH = NAME_SLOT_SIZE - 1;
const int MAX_DESCRIPTION_LENGTH = DESCRIPTION_SIZE - 1;

// Where the fields of a 67-byte verify record begin.
const int VERIFY_MAIN_AT = 0, VERIFY_STAMP_AT = 8, VERIFY_DESCRIPTION_AT = 14, VERIFY_EXE_AT = 35,
          VERIFY_LENGTH_AT = 48, VERIFY_FILE_COUNT_AT = 56, VERIFY_OVERLAY_AT = 58,
          VERIFY_LIST_OFFSET_AT = 59, VERIFY_NEXT_AT = 63, VERIFY_MARK_AT = 65;

struct Stamp {
    std::uint8_t b[STAMP_SIZE];
};

struct DatabaseHeader {
    std::uint16_t game_count;
    std::uint16_t last_overlay;
    std::uint16_t last_overlay_files;
    std::uint16_t duplicate_count;
    std::uint16_t deleted_count;
    std::uint16_t Ovl_verify;
};

struct MainIndexEntry {
    Stamp main_stamp;
    std::uint16_t game_number;
};

struct FileListRef {
    std::uint16_t file_count;
    std::uint8_t overlay_number;
    std::uint32_t list_offset;
};

// A decoded verify record; texts are always NUL-terminated within their size.
struct VerifyRecord {
    Stamp main_stamp;
    Stamp verify_stamp;
    char description[DESCRIPTION_SIZE];
    char exe_name[NAME_SLOT_SIZE];
    std::uint32_t File_length;
    FileListRef files;
    std::uint16_t next_game;
    std::uint16_t Ovl_verify;
};

// Record codecs over decoded (plain) bytes, shared with the database writer.
void decode_header(const std::uint8_t *bytes, DatabaseHeader *header);
void encode_header(const DatabaseHeader *header, std::uint8_t *bytes);
void decode_main_entry(const std::uint8_t *bytes, MainIndexEntry *entry);
void encode_main_entry(const MainIndexEntry *entry, std::uint8_t *bytes);
void decode_verify_record(const std::uint8_t *bytes, VerifyRecord *record);
void encode_verify_record(const VerifyRecord *record, std::uint8_t *bytes);
