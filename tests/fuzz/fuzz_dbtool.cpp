// Any bytes as the database files, read by the database tool's own readers,
// which report instead of ending the program, and by the scanner's own
// start-up, reader and chain following. Whatever start-up loads and no
// search fails on, dump must take; what it dumps must build, the rebuilt
// database must give every executable the same game (number, description,
// length and file list) or none, and must dump to the same manifest. What
// dump refuses, start-up or a search must fail on too, and what check finds
// sound, both must take. The record codecs must give back what they were
// given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/chain.h"
#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/scramble.h"
#include "host/mymalloc.h"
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

// What the scanner meets in one database: whether start-up loads it, the
// game the table holds for each stamp of main.ovl, and the records each
// chain from such a game reads; `failed` when a search would end the
// program, `past_last` when a chain reads a record past game_count.
struct ScannerSide {
    bool loaded = false, failed = false, past_last = false;
    std::vector<Stamp> heads;
    std::vector<std::vector<std::uint32_t>> chains; // per head
};

std::vector<std::uint8_t> plain_file(const std::string &path) {
    std::vector<std::uint8_t> bytes;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    scramble_bytes(bytes.data(), bytes.size());
    return bytes;
}

void use_database(const std::string &dir) {
    setenv("PURGIX", dir.c_str(), 1);
    set_data_paths(nullptr);
}

// Runs start-up and walks every chain with the scanner's own reader, reading
// each record's names as a found game's are read. Only plain values live in
// the body, since an ending program skips destructors.
void walk_scanner(const std::string &dir, ScannerSide *side) {
    use_database(dir);
    static std::vector<std::uint8_t> entries;
    entries = plain_file(dir + "/main.ovl");
    int code = fuzz_run([side] {
        read_header();
        load_main_index();
        side->loaded = true;
        std::uint32_t count = database_header.game_count;
        for (std::uint32_t n = 1; n <= count && n * MAIN_ENTRY_SIZE <= entries.size(); n++) {
            Stamp stamp;
            std::memcpy(stamp.b, &entries[(n - 1) * MAIN_ENTRY_SIZE], STAMP_SIZE);
            if (stamp_table_game(&stamp) != n) continue;
            side->heads.push_back(stamp);
            side->chains.emplace_back();
            std::uint32_t game = n;
            for (std::uint32_t tried = 0;
                 game != 0 && tried < chain_limit(database_header.game_count); tried++) {
                if (game > count) side->past_last = true;
                VerifyRecord record;
                read_verify_record(game, &record);
                side->chains.back().push_back(game);
                if (record.files.file_count) {
                    char *names = static_cast<char *>(
                        mymalloc(std::size_t{record.files.file_count} * NAME_SLOT_SIZE));
                    read_file_names(&record.files, names);
                    myfree(names);
                }
                game = record.next_game;
            }
        }
    });
    side->failed = code != -1;
    close_data_files();
}

struct Probe {
    Stamp main, verify;
    std::uint64_t length;
};

struct Answer {
    int verdict = 0;
    std::uint32_t game = 0;
    std::string description;
    std::uint32_t length = 0;
    std::vector<std::string> names;
};

std::string text_of(const Answer &a) {
    if (a.verdict != ChainMatch) return "none";
    std::string t = "game " + std::to_string(a.game) + " " + a.description + " " +
                    std::to_string(a.length) + ":";
    for (const std::string &n : a.names) t += " " + n;
    return t;
}

struct Counting {
    std::uint32_t last;
};
bool counted_read(void *context, std::uint32_t game, VerifyRecord *record) {
    read_verify_record(game, record);
    static_cast<Counting *>(context)->last = game;
    return true;
}

// The scanner's answer for every probe: the table's game for the main
// stamp, then the chain as identification follows it.
bool answer_all(const std::string &dir, const std::vector<Probe> &probes,
                std::vector<Answer> *answers) {
    use_database(dir);
    answers->assign(probes.size(), Answer{});
    int code = fuzz_run([&probes, answers] {
        read_header();
        load_main_index();
        for (std::size_t i = 0; i < probes.size(); i++) {
            const Probe &p = probes[i];
            VerifyRecord record;
            Counting counting{0};
            Answer &a = (*answers)[i];
            a.verdict = chain_resolve(stamp_table_game(&p.main), &p.verify, p.length,
                                      LENGTH_TOLERANCE, chain_limit(database_header.game_count),
                                      counted_read, &counting, &record);
            if (a.verdict != ChainMatch) continue;
            a.game = counting.last;
            a.description = record.description;
            a.length = record.File_length;
            if (record.files.file_count == 0) continue;
            char *names = static_cast<char *>(
                mymalloc(std::size_t{record.files.file_count} * NAME_SLOT_SIZE));
            read_file_names(&record.files, names);
            for (std::size_t k = 0; k < record.files.file_count; k++)
                a.names.push_back(names + k * NAME_SLOT_SIZE);
            myfree(names);
        }
    });
    close_data_files();
    return code == -1;
}

// For every stamp the table holds in either database, every record its chain
// reads in either, with the lengths where that record's tolerance window
// begins and ends: between those the answers cannot change.
std::vector<Probe> probes_of(const ScannerSide *const sides[2],
                             const DatabasePlan *const plans[2]) {
    std::vector<Probe> probes;
    const std::size_t cap = 20000;
    for (int s = 0; s < 2; s++)
        for (std::size_t h = 0; h < sides[s]->heads.size(); h++) {
            std::set<std::uint32_t> games;
            for (int t = 0; t < 2; t++)
                for (std::size_t k = 0; k < sides[t]->heads.size(); k++)
                    if (std::memcmp(sides[t]->heads[k].b, sides[s]->heads[h].b, STAMP_SIZE) == 0)
                        games.insert(sides[t]->chains[k].begin(), sides[t]->chains[k].end());
            for (std::uint32_t g : games) {
                const GamePlan &game = plans[0]->games.at(g - 1);
                for (int d : {-11, -10, 0, 10, 11}) {
                    std::int64_t length = std::int64_t{game.length} + d;
                    if (length < 0) continue;
                    if (probes.size() == cap) return probes;
                    probes.push_back(Probe{sides[s]->heads[h], game.verify_stamp,
                                           static_cast<std::uint64_t>(length)});
                }
            }
        }
    return probes;
}

// The round trip of one database that dump took.
void check_round_trip(const DatabasePlan &plan, const ScannerSide &in_side) {
    std::string text = format_manifest(plan);
    DatabasePlan parsed;
    std::string error;
    if (!(error = parse_manifest(text, "dump", &parsed)).empty())
        fuzz_fail("a dumped manifest does not parse", error + "\n" + text);
    empty_dir(outdir);
    std::string problem = write_database(parsed, outdir);
    if (!problem.empty()) fuzz_fail("the writer refused a dumped manifest", problem);
    DatabasePlan again;
    problem = read_database(outdir, &again);
    if (!problem.empty()) fuzz_fail("a rebuilt database does not dump", problem);
    if (format_manifest(again) != text)
        fuzz_fail("a rebuilt database dumps to another manifest",
                  text + "--- became:\n" + format_manifest(again));

    ScannerSide out_side;
    walk_scanner(outdir, &out_side);
    if (!out_side.loaded || out_side.failed || out_side.past_last)
        fuzz_fail("a search fails on a rebuilt database", fuzz_last_fatal());
    const ScannerSide *const sides[2] = {&in_side, &out_side};
    const DatabasePlan *const plans[2] = {&plan, &again};
    std::vector<Probe> probes = probes_of(sides, plans);
    std::vector<Answer> before, after;
    if (!answer_all(indir, probes, &before))
        fuzz_fail("identification fails on a database dump took", fuzz_last_fatal());
    if (!answer_all(outdir, probes, &after))
        fuzz_fail("identification fails on a rebuilt database", fuzz_last_fatal());
    for (std::size_t i = 0; i < probes.size(); i++)
        if (text_of(before[i]) != text_of(after[i]))
            fuzz_fail("a rebuilt database identifies an executable otherwise",
                      format_stamp(probes[i].main) + " / " + format_stamp(probes[i].verify) +
                          " / " + std::to_string(probes[i].length) + ": " + text_of(before[i]) +
                          " became " + text_of(after[i]) + "\n" + text);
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

    bool clean = check_database(indir).empty();
    DatabasePlan plan;
    std::string refused = read_database(indir, &plan);
    ScannerSide in_side;
    walk_scanner(indir, &in_side);
    fuzz_take_stdout();
    bool searchable = in_side.loaded && !in_side.failed && !in_side.past_last;
    if (clean && !searchable)
        fuzz_fail("check found nothing wrong with a database start-up or a search fails on",
                  fuzz_last_fatal());
    if (clean && !refused.empty())
        fuzz_fail("check found nothing wrong with a database dump refuses", refused);
    if (!refused.empty()) {
        if (searchable) fuzz_fail("dump refused a database every search reads", refused);
        return 0;
    }
    if (!searchable)
        fuzz_fail("dump took a database start-up or a search fails on",
                  fuzz_last_fatal() + (in_side.past_last ? " (a link past game_count)" : ""));
    check_round_trip(plan, in_side);
    fuzz_take_stdout();
    return 0;
}
