/*
 * Converts the header, main index entries and verify records between plain little-endian bytes and
 * structs, with one decode and encode pair per record kind. Both halves of a pair must use the
 * same offsets, or a record written by one is misread by the other. Values are copied unchecked,
 * and each byte buffer must span a whole record.
 */
#include "database/records.h"

#include <cstring>

#include "database/scramble.h"

namespace {

// Copies a fixed text field, always leaving a NUL within `size`.
void get_text(char *to, const std::uint8_t *from, int size) {
    std::memcpy(to, from, static_cast<std::size_t>(size));
    // A slot filled to its end loses its last byte: 13 name bytes without a NUL come out as 12
    // characters.
    to[size - 1] = '\0';
}

void put_text(std::uint8_t *to, const char *from, int size) {
    // Zeroing first clears the slot beyond the text, so no stale bytes from the buffer reach the
    // record.
    std::memset(to, 0, static_cast<std::size_t>(size));
    // Stopping at size - 1 keeps the final zero: a 21-byte description slot takes at most 20
    // characters, and longer text is cut.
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
    // The mark is only copied here, not compared with OVL_VERIFY_MARK.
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
    std::memcpy(record->main_stamp.b, bytes + VERIFY_MAIN_AT, STAMP_SIZE);
    std::memcpy(record->verify_stamp.b, bytes + VERIFY_STAMP_AT, STAMP_SIZE);
    get_text(record->description, bytes + VERIFY_DESCRIPTION_AT, DESCRIPTION_SIZE);
    get_text(record->exe_name, bytes + VERIFY_EXE_AT, NAME_SLOT_SIZE);
    record->File_length = get32(bytes + VERIFY_LENGTH_AT);
    record->files.file_count = get16(bytes + VERIFY_FILE_COUNT_AT);
    record->files.overlay_number = bytes[VERIFY_OVERLAY_AT];
    // This field starts at odd offset 59, after the one-byte overlay number; get32 assembles
    // single bytes, so alignment does not matter.
    record->files.list_offset = get32(bytes + VERIFY_LIST_OFFSET_AT);
    record->next_game = get16(bytes + VERIFY_NEXT_AT);
    record->Ovl_verify = get16(bytes + VERIFY_MARK_AT);
}

void encode_verify_record(const VerifyRecord *record, std::uint8_t *bytes) {
    // The fields leave bytes 6-7 and 52-55 uncovered; clearing the record gives those gaps a
    // defined zero.
    std::memset(bytes, 0, VERIFY_RECORD_SIZE);
    std::memcpy(bytes + VERIFY_MAIN_AT, record->main_stamp.b, STAMP_SIZE);
    std::memcpy(bytes + VERIFY_STAMP_AT, record->verify_stamp.b, STAMP_SIZE);
    put_text(bytes + VERIFY_DESCRIPTION_AT, record->description, DESCRIPTION_SIZE);
    put_text(bytes + VERIFY_EXE_AT, record->exe_name, NAME_SLOT_SIZE);
    put32(bytes + VERIFY_LENGTH_AT, record->File_length);
    put16(bytes + VERIFY_FILE_COUNT_AT, record->files.file_count);
    bytes[VERIFY_OVERLAY_AT] = record->files.overlay_number;
    put32(bytes + VERIFY_LIST_OFFSET_AT, record->files.list_offset);
    put16(bytes + VERIFY_NEXT_AT, record->next_game);
    put16(bytes + VERIFY_MARK_AT, record->Ovl_verify);
}
