#include "tests/fuzz/fuzz_support.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"

// ---- The exit trap -------------------------------------------------------
// The targets link with --wrap=exit: every call of exit() lands here. While
// fuzz_run is inside a body, it jumps back to fuzz_run; otherwise (the
// fuzzer's own exit) it exits.

namespace {
sigjmp_buf exit_jump;
volatile bool exit_armed = false;
volatile int exit_code = 0;
} // namespace

extern "C" [[noreturn]] void __real_exit(int code);
extern "C" [[noreturn]] void __wrap_exit(int code) {
    if (exit_armed) {
        exit_armed = false;
        exit_code = code;
        siglongjmp(exit_jump, 1);
    }
    __real_exit(code);
}

// The targets also wrap fatal_error and fatal_error_close, to note the text
// of the fatal error that ended an input: the program shows only the first
// fatal error of a run in full, and a fuzzer's run holds many.
// The program writes a fatal error to standard error, which is also where
// the fuzzer and the sanitizers report: while the message is written,
// standard error points at /dev/null, and fuzz_run puts it back.
namespace {
std::string last_fatal;
int saved_stderr = -1;

void quiet_stderr() {
    if (saved_stderr >= 0) return;
    std::fflush(stderr);
    saved_stderr = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

void restore_stderr() {
    if (saved_stderr < 0) return;
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
}
} // namespace

extern "C" [[noreturn]] void __real__Z11fatal_errorPKc(const char *text);
extern "C" [[noreturn]] void __wrap__Z11fatal_errorPKc(const char *text) {
    last_fatal = text;
    if (exit_armed) quiet_stderr();
    __real__Z11fatal_errorPKc(text);
}
extern "C" [[noreturn]] void __real__Z16fatal_error_hintPKcS0_(const char *text, const char *hint);
extern "C" [[noreturn]] void __wrap__Z16fatal_error_hintPKcS0_(const char *text, const char *hint) {
    last_fatal = text;
    if (exit_armed) quiet_stderr();
    __real__Z16fatal_error_hintPKcS0_(text, hint);
}
extern "C" [[noreturn]] void __real__Z17fatal_error_closePKcP8_IO_FILE(const char *text,
                                                                       std::FILE *file);
extern "C" [[noreturn]] void __wrap__Z17fatal_error_closePKcP8_IO_FILE(const char *text,
                                                                       std::FILE *file) {
    last_fatal = text;
    if (exit_armed) quiet_stderr();
    __real__Z17fatal_error_closePKcP8_IO_FILE(text, file);
}

const std::string &fuzz_last_fatal() {
    return last_fatal;
}

// ---- The allocator -------------------------------------------------------
// Stands in for the program's tracked allocator with the same contract, and
// remembers every block so that what an ended run left behind can be taken
// back. A block taken back is also remembered, so that the late myfree of a
// run-long block (tables are replaced by the next load) is not a double free.

long mallocspace = 0;

namespace {
struct Held {
    std::size_t size;
    bool per_input;
};
std::unordered_map<void *, Held> &held() {
    static auto *map = new std::unordered_map<void *, Held>;
    return *map;
}
std::unordered_set<void *> &taken_back() {
    static auto *set = new std::unordered_set<void *>;
    return *set;
}
bool in_input = false;
long fail_countdown = 0;
// Nothing a small input describes should need this much at once.
const std::size_t FUZZ_ALLOC_CAP = std::size_t(256) << 20;

[[noreturn]] void out_of_memory(std::size_t size) {
    fatal_bell();
    std::fprintf(stderr, "Out of memory in mymalloc\n try to alloc %zu bytes\n", size);
    std::fprintf(stderr, "mallocspace = %ld \n", mallocspace);
    platform_exit(1);
}

void *remember(void *p, std::size_t size) {
    held()[p] = {size, in_input};
    taken_back().erase(p);
    mallocspace += static_cast<long>(size);
    return p;
}
} // namespace

void mymalloc_fail_after(long n) {
    fail_countdown = n;
}

void *mymalloc(std::size_t size) {
    if (size > FUZZ_ALLOC_CAP)
        fuzz_fail("mymalloc asked for an unbounded block", std::to_string(size) + " bytes");
    bool fail = fail_countdown > 0 && --fail_countdown == 0;
    void *p = fail ? nullptr : std::malloc(size ? size : 1);
    if (!p) out_of_memory(size);
    return remember(p, size);
}

void myfree(void *area) {
    auto it = held().find(area);
    if (it == held().end()) {
        if (taken_back().erase(area)) return;
        fuzz_fail("myfree of a block that mymalloc did not give");
    }
    mallocspace -= static_cast<long>(it->second.size);
    held().erase(it);
    std::free(area);
}

void *myrealloc(void *area, std::size_t size) {
    auto it = held().find(area);
    if (it == held().end()) fuzz_fail("myrealloc of a block that mymalloc did not give");
    if (size > FUZZ_ALLOC_CAP)
        fuzz_fail("myrealloc asked for an unbounded block", std::to_string(size) + " bytes");
    std::size_t old = it->second.size;
    void *p = std::realloc(area, size ? size : 1);
    if (!p) fatal_error("Out of memory in realloc");
    held().erase(area);
    mallocspace -= static_cast<long>(old);
    return remember(p, size);
}

std::size_t fuzz_blocks_held() {
    std::size_t n = 0;
    for (const auto &entry : held())
        if (entry.second.per_input) n++;
    return n;
}

static void take_back_blocks() {
    for (auto it = held().begin(); it != held().end();) {
        if (it->second.per_input) {
            mallocspace -= static_cast<long>(it->second.size);
            std::free(it->first);
            taken_back().insert(it->first);
            it = held().erase(it);
        } else {
            ++it;
        }
    }
}

int fuzz_run(const std::function<void()> &body) {
    in_input = true;
    last_fatal.clear();
    int result = -1;
    if (sigsetjmp(exit_jump, 0) == 0) {
        exit_armed = true;
        body();
        exit_armed = false;
    } else {
        result = exit_code;
    }
    restore_stderr();
    in_input = false;
    fail_countdown = 0;
    take_back_blocks();
    return result;
}

// ---- Output, files, chunks ----------------------------------------------

namespace {
int capture_fd = -1;
}

void fuzz_capture_stdout() {
    if (capture_fd >= 0) return;
    std::fflush(stdout);
    capture_fd = memfd_create("purgix-fuzz-stdout", MFD_CLOEXEC);
    if (capture_fd < 0 || dup2(capture_fd, STDOUT_FILENO) < 0) std::abort();
}

std::string fuzz_take_stdout() {
    std::fflush(stdout);
    std::string text;
    if (capture_fd < 0) return text;
    off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (end > 0) {
        text.resize(static_cast<std::size_t>(end));
        ssize_t n = pread(capture_fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (ftruncate(capture_fd, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) < 0) std::abort();
    return text;
}

const std::string &fuzz_dir() {
    static std::string dir = [] {
        // TMPDIR first: run.sh points it at a directory it removes at the end.
        const char *base = std::getenv("TMPDIR");
        struct stat st;
        if ((!base || !*base) && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
            base = "/dev/shm";
        if (!base || !*base) base = "/tmp";
        std::string pattern = std::string(base) + "/purgix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return dir;
}

void fuzz_write_file(const std::string &path, const std::uint8_t *bytes, std::size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

int fuzz_lowest_free_fd() {
    int fd = dup(STDERR_FILENO);
    if (fd >= 0) close(fd);
    return fd;
}

std::vector<FuzzChunk> fuzz_chunks(const std::uint8_t *data, std::size_t size) {
    std::vector<FuzzChunk> chunks;
    std::size_t at = 0;
    while (at < size) {
        FuzzChunk chunk{data[at], nullptr, 0};
        std::size_t length = 0;
        if (at + 1 < size) length = data[at + 1];
        if (at + 2 < size) length |= static_cast<std::size_t>(data[at + 2]) << 8;
        at += 3;
        if (at > size) at = size;
        if (length > size - at) length = size - at;
        chunk.data = data + at;
        chunk.size = length;
        chunks.push_back(chunk);
        at += length;
    }
    return chunks;
}

void fuzz_put_chunk(std::vector<std::uint8_t> &out, std::uint8_t id, const std::uint8_t *data,
                    std::size_t size) {
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(size));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.insert(out.end(), data, data + size);
}

void fuzz_fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "\n*** fuzz property failed: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}
