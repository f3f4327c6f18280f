// What every fuzz target shares: an allocator that takes back what one input
// left behind, a trap that turns the program's exit into a return, quiet
// standard output, and a way to spread one input over several files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs `body`; returns -1 when it returned, else the exit code with which it
// ended the program (through platform_exit or exit). Blocks that `body`
// obtained with mymalloc and did not give back are taken back afterwards,
// since an exit in the middle leaves them with nobody to free them. The body
// must not hold C++ objects with destructors that matter across the exit.
int fuzz_run(const std::function<void()> &body);

// The text given to fatal_error or fatal_error_close during the last
// fuzz_run, empty when there was none.
const std::string &fuzz_last_fatal();

// Blocks obtained from mymalloc since the last fuzz_run began, still held.
std::size_t fuzz_blocks_held();

// Standard output goes to a memory file, so messages can be checked and the
// fuzzer's own output (on standard error) stays readable.
void fuzz_capture_stdout();
// Everything written to standard output since the last call; then empties it.
std::string fuzz_take_stdout();

// A private directory under TMPDIR (else /dev/shm, else /tmp), made once
// per process.
const std::string &fuzz_dir();
// Writes `bytes` to `path`, replacing it.
void fuzz_write_file(const std::string &path, const std::uint8_t *bytes, std::size_t size);

// The lowest free file descriptor: the same before and after an input, or a
// descriptor was left open.
int fuzz_lowest_free_fd();

// An input cut into chunks: [id byte][length, 2 bytes little-endian][bytes].
// A chunk whose length runs past the end takes what is left.
struct FuzzChunk {
    std::uint8_t id;
    const std::uint8_t *data;
    std::size_t size;
};
std::vector<FuzzChunk> fuzz_chunks(const std::uint8_t *data, std::size_t size);
// The inverse, for writing seeds.
void fuzz_put_chunk(std::vector<std::uint8_t> &out, std::uint8_t id, const std::uint8_t *data,
                    std::size_t size);

// Stops the fuzzer with a message: a property of the program did not hold.
[[noreturn]] void fuzz_fail(const char *what, const std::string &detail = "");
