// Any bytes as the database files, read by the database tool's own readers,
// which report instead of ending the program. A database they read, and that
// the writer accepts, must come back the same after writing it again, and a
// database the writer made with counts of its own must check clean. The
// record codecs must give back what they were given.
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbfiles.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/dbread.h"
#include "tools/manifest.h"

namespace {
const int FILE_KINDS = 33;
std::string indir, outdir;

std::string kind_name(int kind) {
    if (kind == 0) return "purgix.cfg";
    if (kind == 1) return "main.ovl";
    if (kind == 2) return "verify.ovl";
    return "files" + std::to_string(kind - 3) + ".ovl";
}

void empty_dir(const std::string &dir) {
    for (int kind = 0; kind < FILE_KINDS; kind++) unlink((dir + "/" + kind_name(kind)).c_str());
}

// Decoding any 67 bytes and encoding the result gives the bytes back, but
// for the reserved fields and what follows a text's NUL.
void check_codecs(const std::uint8_t *data, std::size_t size) {
    std::uint8_t raw[VERIFY_RECORD_SIZE] = {};
    std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    VerifyRecord record;
    decode_verify_record(raw, &record);
    if (!std::memchr(record.description, 0, DESCRIPTION_SIZE) ||
        !std::memchr(record.exe_name, 0, NAME_SLOT_SIZE))
        fuzz_fail("a decoded text without its NUL");
    std::uint8_t back[VERIFY_RECORD_SIZE];
    encode_verify_record(&record, back);
    VerifyRecord again;
    decode_verify_record(back, &again);
    if (std::memcmp(&record.main_stamp, &again.main_stamp, sizeof record.main_stamp) != 0 ||
        std::memcmp(&record.verify_stamp, &again.verify_stamp, sizeof record.verify_stamp) != 0 ||
        std::strcmp(record.description, again.description) != 0 ||
        std::strcmp(record.exe_name, again.exe_name) != 0 ||
        record.File_length != again.File_length ||
        record.files.file_count != again.files.file_count ||
        record.files.overlay_number != again.files.overlay_number ||
        record.files.list_offset != again.files.list_offset ||
        record.next_game != again.next_game || record.Ovl_verify != again.Ovl_verify)
        fuzz_fail("verify record codec round trip");
    const int same[] = {0,  1,  2,  3,  4,  5,  8,  9,  10, 11, 12, 13, 48, 49,
                        50, 51, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66};
    for (int at : same)
        if (back[at] != raw[at]) fuzz_fail("verify record codec changed byte", std::to_string(at));

    DatabaseHeader header;
    decode_header(raw, &header);
    std::uint8_t hb[HEADER_SIZE];
    encode_header(&header, hb);
    if (std::memcmp(hb, raw, HEADER_SIZE) != 0) fuzz_fail("header codec round trip");
    MainIndexEntry entry;
    decode_main_entry(raw, &entry);
    std::uint8_t eb[MAIN_ENTRY_SIZE];
    encode_main_entry(&entry, eb);
    if (std::memcmp(eb, raw, MAIN_ENTRY_SIZE) != 0) fuzz_fail("main entry codec round trip");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_capture_stdout();
    indir = fuzz_dir() + "/in";
    outdir = fuzz_dir() + "/out";
    mkdir(indir.c_str(), 0755);
    mkdir(outdir.c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    check_codecs(data, size);
    empty_dir(indir);
    for (const FuzzChunk &chunk : fuzz_chunks(data, size))
        fuzz_write_file(indir + "/" + kind_name(chunk.id % FILE_KINDS), chunk.data, chunk.size);

    check_database(indir);
    DatabaseSpec plan;
    if (!read_database(indir, &plan).empty()) return 0;
    if (!validate_database(plan).empty()) return 0;

    empty_dir(outdir);
    std::string problem = write_database(plan, outdir);
    if (!problem.empty()) fuzz_fail("the writer refused a valid database", problem);
    DatabaseSpec again;
    problem = read_database(outdir, &again);
    if (!problem.empty()) fuzz_fail("a written database does not read back", problem);
    if (format_manifest(again) != format_manifest(plan))
        fuzz_fail("a written database reads back as other games",
                  format_manifest(plan) + "--- became:\n" + format_manifest(again));
    if (plan.deleted_count < 0 && plan.duplicate_count < 0) {
        std::vector<std::string> problems = check_database(outdir);
        if (!problems.empty()) fuzz_fail("a written database does not check clean", problems[0]);
    }
    return 0;
}
