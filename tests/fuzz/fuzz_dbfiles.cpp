// Any bytes as the game database files and as one executable: the start-up
// readers, identification and a found game's file list and log entry. Bad
// data ends the program with exit code 1 and one of the database's messages;
// anything else (a crash, another exit code, a descriptor left open, a
// lookup the table got wrong) stops the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/gamefiles.h"
#include "clean/logfile.h"
#include "database/dbfiles.h"
#include "database/scramble.h"
#include "database/stamptable.h"
#include "host/console.h"
#include "host/mymalloc.h"
#include "screen/objects.h"
#include "search/identify.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
// Chunk ids (modulo FILE_KINDS): 0 purgix.cfg, 1 main.ovl, 2 verify.ovl,
// 3 to 32 files0.ovl to files29.ovl, 33 the executable game.exe.
const int FILE_KINDS = 34;
const int EXE_KIND = 33;

std::string dbdir, gamedir, gameprefix;
int gamefd = -1;

std::string kind_path(int kind) {
    if (kind == 0) return dbdir + "/purgix.cfg";
    if (kind == 1) return dbdir + "/main.ovl";
    if (kind == 2) return dbdir + "/verify.ovl";
    if (kind == EXE_KIND) return gamedir + "/game.exe";
    return dbdir + "/files" + std::to_string(kind - 3) + ".ovl";
}

const char *const FATAL_TEXTS[] = {
    "can't open config file",
    "config file read error",
    "Ovl_verify bad",
    "can't open main data file",
    "main file read error",
    "error data in main file",
    "can't open verify file",
    "verify file read error",
    "Ovl_verify bad in verify file",
    "can't open files overlay data file",
    "can't get files overlay data",
};

std::vector<std::uint8_t> plain_main_index;

// Every live entry's stamp must find the highest-numbered live entry with
// that stamp, unless the table filled up before it went in.
void check_table() {
    std::uint32_t count = database_header.game_count;
    std::uint32_t capacity = main_index_capacity(&database_header);
    bool full = stamp_table_used(stamp_table) >= capacity;
    std::map<std::string, std::uint32_t> highest;
    for (std::uint32_t n = count; n >= 1; n--) {
        const std::uint8_t *e = plain_main_index.data() + (n - 1) * MAIN_ENTRY_SIZE;
        if (get16(e + STAMP_SIZE) == n)
            highest.emplace(std::string(reinterpret_cast<const char *>(e), STAMP_SIZE), n);
    }
    for (const auto &[key, expected] : highest) {
        Stamp stamp;
        std::memcpy(stamp.b, key.data(), STAMP_SIZE);
        std::uint16_t got = stamp_table_game(&stamp);
        if (got != expected && !(got == 0 && full))
            fuzz_fail("stamp table lookup",
                      "gave " + std::to_string(got) + ", expected " + std::to_string(expected));
    }
}

void check_record(const VerifyRecord &record) {
    if (record.Ovl_verify != OVL_VERIFY_MARK) fuzz_fail("a record came back with a bad marker");
    if (!std::memchr(record.description, 0, sizeof record.description))
        fuzz_fail("description without its NUL");
    if (!std::memchr(record.exe_name, 0, sizeof record.exe_name))
        fuzz_fail("exe_name without its NUL");
}

// A log-only batch search, as the found game is handled in.
const SearchRun fuzz_run_of_clean = {RunMode::SearchAndLog, 1, nullptr, 1};

void run_readers() {
    read_header();
    load_main_index();
    check_table();

    // The search's way in: one executable, identified and handled as a
    // log-only batch search handles a found game.
    FileEntry exe{"game.exe", "game.exe", ATTR_ARCHIVE, 0, 0, 0};
    VerifyRecord record{};
    if (identify_game(gamefd, &exe, &record) == IdMatch) {
        check_record(record);
        handle_found_game(&fuzz_run_of_clean, &exe, &record, gameprefix.c_str(), gamefd);
    }

    // The readers on their own, for the first few games and one past them.
    std::uint32_t last = database_header.game_count < 6 ? database_header.game_count : 6;
    for (std::uint32_t n = 1; n <= last + 1; n++) {
        read_verify_record(n, &record);
        check_record(record);
        if (record.files.file_count == 0) continue;
        // A tracked block: an exit inside the reader leaves it to the trap.
        std::size_t bytes = std::size_t{record.files.file_count} * NAME_SLOT_SIZE;
        char *names = static_cast<char *>(mymalloc(bytes));
        std::memset(names, 'x', bytes);
        read_file_names(&record.files, names);
        for (std::size_t k = 0; k < record.files.file_count; k++)
            if (!std::memchr(names + k * NAME_SLOT_SIZE, 0, NAME_SLOT_SIZE))
                fuzz_fail("a file name slot without its NUL");
        myfree(names);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_capture_stdout();
    dbdir = fuzz_dir() + "/db";
    gamedir = fuzz_dir() + "/game";
    gameprefix = gamedir + "/";
    mkdir(dbdir.c_str(), 0755);
    mkdir(gamedir.c_str(), 0755);
    // Companions a file list may name, in two cases.
    const std::uint8_t bytes[] = {1, 2, 3};
    fuzz_write_file(gamedir + "/game.dat", bytes, sizeof bytes);
    fuzz_write_file(gamedir + "/GAME.CFG", bytes, sizeof bytes);
    gamefd = open(gamedir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gamefd < 0) std::abort();

    setenv("PURGIX", dbdir.c_str(), 1);
    use_log(std::fopen("/dev/null", "wb"), nullptr);
    screenactive = 0;
    set_data_paths(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (int kind = 0; kind < FILE_KINDS; kind++) unlink(kind_path(kind).c_str());
    std::vector<std::uint8_t> main_bytes;
    for (const FuzzChunk &chunk : fuzz_chunks(data, size)) {
        int kind = chunk.id % FILE_KINDS;
        fuzz_write_file(kind_path(kind), chunk.data, chunk.size);
        if (kind == 1) main_bytes.assign(chunk.data, chunk.data + chunk.size);
    }
    plain_main_index = main_bytes;
    scramble_bytes(plain_main_index.data(), plain_main_index.size());
    // A short index ends the load before the table is checked; the zeros
    // only keep the check inside the buffer.
    plain_main_index.resize(65536 * MAIN_ENTRY_SIZE, 0);

    int fd_before = fuzz_lowest_free_fd();
    int code = fuzz_run(run_readers);
    // As at the end of a search: the next input's files are new ones.
    close_data_files();
    std::string out = fuzz_take_stdout();

    if (code != -1) {
        if (code != 1) fuzz_fail("a reader ended with an exit code other than 1", out);
        // Every end is a database message, or the count of verify records
        // (on standard error, not captured: the one end without a fatal
        // error's text).
        bool known = fuzz_last_fatal().empty();
        for (const char *text : FATAL_TEXTS) known = known || fuzz_last_fatal() == text;
        if (!known) fuzz_fail("a reader ended without its message", fuzz_last_fatal() + "|" + out);
    }
    if (fuzz_lowest_free_fd() != fd_before) fuzz_fail("a descriptor was left open");
    return 0;
}
