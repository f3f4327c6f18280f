// Micro-benchmarks of the scanner's hot operations: the stamp lookup, the
// sampling of one stamp, the executables-first exchange, one directory
// listing and the identification of an unknown executable. Each file they
// need is made below a fresh temp directory and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/stamptable.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "search/dirlist.h"
#include "search/identify.h"

namespace {

std::uint64_t rng_state = 0x1234567;
std::uint64_t next_random() {
    std::uint64_t z = (rng_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Stamp random_stamp() {
    Stamp s{};
    std::uint64_t r = next_random() | 1; // never blank
    std::memcpy(s.b, &r, STAMP_SIZE);
    return s;
}

void remove_scratch();

// The scratch directory, made once and removed at exit. The name is kept on
// the heap for good, so the exit handler still has it.
const std::string &scratch() {
    static const std::string *dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix-micro-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        const std::string *made = new std::string(buf.data());
        std::atexit(remove_scratch);
        return made;
    }();
    return *dir;
}

void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
}

void put_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror(path.c_str());
        std::exit(1);
    }
    close(fd);
}

// A table like the one start-up builds: capacity games + 5, as many buckets
// rounded down to a power of two.
struct Table {
    StampTable *table = nullptr;
    std::vector<Stamp> keys;
};

Table make_table(std::uint32_t games) {
    Table t;
    std::uint32_t capacity = games + 5, buckets = capacity;
    std::size_t size = 0;
    stamp_table_size(capacity, 2, STAMP_SIZE, &buckets, &size);
    void *block = mymalloc(size);
    stamp_table_create(capacity, 2, STAMP_SIZE, block, &buckets, &size, &t.table);
    for (std::uint32_t g = 1; g <= games; g++) {
        Stamp s = random_stamp();
        std::uint16_t number = static_cast<std::uint16_t>(g);
        if (stamp_table_insert(t.table, s.b, &number) == TableOk) t.keys.push_back(s);
    }
    return t;
}

const Table &table_of(std::uint32_t games) {
    static Table small = make_table(2280), large = make_table(60000);
    return games > 2280 ? large : small;
}

void BM_stamp_table_find_hit(benchmark::State &state) {
    const Table &t = table_of(static_cast<std::uint32_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stamp_table_find(t.table, t.keys[i].b));
        if (++i == t.keys.size()) i = 0;
    }
}
BENCHMARK(BM_stamp_table_find_hit)->Arg(2280)->Arg(60000);

void BM_stamp_table_find_miss(benchmark::State &state) {
    const Table &t = table_of(static_cast<std::uint32_t>(state.range(0)));
    std::vector<Stamp> misses(4096);
    for (auto &s : misses) s = random_stamp();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stamp_table_find(t.table, misses[i].b));
        i = (i + 1) & 4095;
    }
}
BENCHMARK(BM_stamp_table_find_miss)->Arg(2280)->Arg(60000);

// One sample from a cached file: state.range(0) blank samples before the
// first good one (each costs one more read).
void BM_sample_stamp(benchmark::State &state) {
    const std::uint32_t length = 8192;
    std::vector<std::uint8_t> bytes(length, 0x41);
    for (std::int64_t b = 0; b < state.range(0); b++)
        std::memset(bytes.data() + MAIN_STAMP_OFFSET + b * SAMPLE_STEP, 0, STAMP_SIZE);
    std::string path = scratch() + "/sample" + std::to_string(state.range(0)) + ".exe";
    put_file(path, bytes);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t buffer[STAMP_SIZE];
    for (auto _ : state) {
        std::uint32_t offset = MAIN_STAMP_OFFSET;
        benchmark::DoNotOptimize(sample_stamp(fd, length, &offset, STAMP_SIZE, buffer));
    }
    close(fd);
}
BENCHMARK(BM_sample_stamp)->Arg(0)->Arg(2);

// Names as a tree holds them: one in ten an executable, in mixed case.
std::vector<std::string> directory_names(std::uint32_t count) {
    static const char *const exts[] = {".txt", ".dat", ".EXE", ".cfg", ".dll",
                                       ".ini", ".bmp", ".wav", ".doc", ".hlp"};
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; i++)
        names.push_back("file" + std::to_string(i) + exts[next_random() % 10]);
    return names;
}

void BM_executables_first(benchmark::State &state) {
    std::uint32_t count = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::string> disk = directory_names(count), lowered = disk;
    for (auto &n : lowered)
        for (auto &c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::vector<FileEntry> entries(count);
    for (std::uint32_t i = 0; i < count; i++) {
        entries[i] = FileEntry{};
        entries[i].name = lowered[i].c_str();
        entries[i].diskname = disk[i].c_str();
        entries[i].attrib = ATTR_ARCHIVE;
    }
    Listing listing{};
    listing.entries = entries.data();
    listing.count = count;
    listing.capacity = count;
    std::vector<FileEntry *> pointers(count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(executables_first(count, pointers.data(), &listing));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_executables_first)->Arg(25)->Arg(5000);

// A directory of 5,000 empty files made once.
const std::string &big_directory() {
    static std::string dir = [] {
        std::string d = scratch() + "/big";
        mkdir(d.c_str(), 0755);
        for (const std::string &n : directory_names(5000)) put_file(d + "/" + n, {});
        return d;
    }();
    return dir;
}

void BM_list_directory(benchmark::State &state) {
    bool with_stat = state.range(0) != 0;
    const std::string &dir = big_directory();
    for (auto _ : state) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Listing files{}, subdirs{};
        list_directory(fd, &files, &subdirs, with_stat);
        benchmark::DoNotOptimize(files.count);
        free_listing(&files);
        free_listing(&subdirs);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
    state.SetLabel(with_stat ? "with stat" : "by type");
}
BENCHMARK(BM_list_directory)->Arg(0)->Arg(1);

// The floor for a listing: the same directory read with readdir alone.
void BM_readdir_floor(benchmark::State &state) {
    const std::string &dir = big_directory();
    for (auto _ : state) {
        DIR *d = opendir(dir.c_str());
        std::uint32_t n = 0;
        while (dirent *e = readdir(d)) n += e->d_type == DT_REG;
        benchmark::DoNotOptimize(n);
        closedir(d);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_readdir_floor);

// The whole per-executable cost of a walk: open, one sample, one lookup that
// misses, close.
void BM_identify_game_unknown(benchmark::State &state) {
    stamp_table = table_of(2280).table;
    std::vector<std::uint8_t> bytes(4096);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(next_random() | 1);
    std::string dir = scratch() + "/identify";
    mkdir(dir.c_str(), 0755);
    put_file(dir + "/Unknown.EXE", bytes);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FileEntry entry{};
    entry.name = "unknown.exe";
    entry.diskname = "Unknown.EXE";
    entry.attrib = ATTR_ARCHIVE;
    VerifyRecord record{};
    for (auto _ : state) benchmark::DoNotOptimize(identify_game(dirfd, &entry, &record));
    close(dirfd);
}
BENCHMARK(BM_identify_game_unknown);

} // namespace

BENCHMARK_MAIN();
