// Host services: files, directories, clock, environment, process exit.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Every host call that touches the file tree goes through this table, so the
// calls can be counted or answered otherwise (EACCES, EROFS, ENOENT, EINTR) in
// one place. Defaults are the real calls.
struct PlatformCalls {
    int (*openat)(int dirfd, const char *name, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstatat)(int dirfd, const char *name, struct stat *st, int flags);
    int (*fstat)(int fd, struct stat *st);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    int (*faccessat)(int dirfd, const char *name, int mode, int flags);
    int (*unlinkat)(int dirfd, const char *name, int flags);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    // A directory's raw entries (getdents64); fails with ENOSYS off Linux.
    ssize_t (*getdents)(int fd, void *buf, size_t count);
    // pread that never waits for the disk: fails with EAGAIN when the bytes
    // are not in memory yet, having started the read that brings them.
    // Fails with EAGAIN without starting anything where the host has no such
    // read.
    ssize_t (*pread_nowait)(int fd, void *buf, size_t count, off_t offset);
    // A second descriptor of an open file, close-on-exec.
    int (*dup)(int fd);
    // The directory `path` below `dirfd`, read-only and close-on-exec,
    // reached through no link and never out of `dirfd` (openat2 with
    // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the host has no such open,
    // a plain openat that follows no link at the end only.
    int (*open_beneath)(int dirfd, const char *path);
    // renameat2: a rename that can refuse to replace (RENAME_NOREPLACE) or
    // exchange two names (RENAME_EXCHANGE).
    int (*renameat2)(int olddirfd, const char *oldname, int newdirfd, const char *newname,
                     unsigned flags);
};
extern PlatformCalls host;
void platform_reset_calls(); // back to the real calls

// An interrupted call is always made again, however often: a signal that
// should end the run sets its flag, and the walk's checkpoints see it, so no
// retry loop needs a limit of its own. Gives the first result that is not a
// failure with EINTR.
template <typename Call> auto retry_interrupted(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}
// Exactly `count` bytes at `offset` through host.pread; false on an error or
// when the file ends first.
bool read_exact_at(int fd, void *buffer, std::size_t count, off_t offset);
// All `count` bytes through host.write: 0, or the error (ENOSPC when a
// write takes nothing).
int write_all(int fd, const void *buffer, std::size_t count);
// Copies what is left of `src` to the regular file `dst` through host.read
// and write_all, leaving blocks of zeros as holes: 0, or the error.
// *copied gets the bytes copied.
int copy_all(int src, int dst, std::uint64_t *copied);

// A descriptor closed (host.close) when it goes out of scope.
struct ScopedFd {
    int fd = -1;
    ScopedFd() = default;
    explicit ScopedFd(int f) : fd(f) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd();
};

// DOS attribute bits as the listings give them.
const std::uint8_t ATTR_READONLY = 0x01;
const std::uint8_t ATTR_HIDDEN = 0x02;
const std::uint8_t ATTR_DIRECTORY = 0x10;
const std::uint8_t ATTR_ARCHIVE = 0x20;

// Attribute byte of a stat result: 0x10 directory; otherwise 0x20, plus 0x01
// when the file may not be written (no owner write bit, or no write access),
// plus 0x02 when `name` begins with '.'.
std::uint8_t attrib_of(const struct stat *st, const char *name, bool writable);

// Packed DOS date and time of a modification time, in local time.
std::uint16_t dos_date(std::time_t t);
std::uint16_t dos_time(std::time_t t);

// The byte with A to Z lowered; every other byte as it is. Inline, as the
// listings lower every name they read.
inline char lower_ascii_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Lowers A to Z in place; other bytes stay.
void lower_ascii(char *text);
// Equal ignoring the case of A to Z only; other bytes must match exactly.
bool same_name_ignoring_case(const char *a, const char *b);

// The whole path of the directory `dirfd` from the root, as its ancestors
// name it, or "" when it lies below no name of the root (removed, on a
// detached mount, or an ancestor unreadable). Also beyond PATH_MAX, where
// the system's own answers (getcwd, /proc/self/fd) give up.
std::string directory_path(int dirfd);
// The working directory's whole path, the same way; "" when it has none.
std::string working_directory();

// An environment variable's text, or null when unset or empty.
const char *env_value(const char *name);

// The directory of the running executable, ending in '/', as a new tracked
// block; from /proc/self/exe, else from argv0; null when neither names one.
char *find_program_dir(const char *argv0);
// The same from argv0 alone (no /proc): a bare name is looked for in
// `path_variable` as the shell did, and links are resolved; null when it
// names no executable.
char *program_dir_from_argv0(const char *argv0, const char *path_variable);

// Country information from LC_TIME: order 0 month-day-year, 1 day-month-year,
// 2 year-month-day; separators at most 3 characters.
struct CountryInfo {
    int date_order;
    char date_sep[4];
    char time_sep[4];
};
void country_info(CountryInfo *info);
// The same from a locale's date and time formats (strftime formats, UTF-8).
void country_info_of(const char *date_fmt, const char *time_fmt, CountryInfo *info);
// A locale's text in character set `codeset` as UTF-8; a text that cannot be
// converted keeps its ASCII, every other byte made a control character.
std::string locale_text_to_utf8(const char *text, const char *codeset);

// Local date and time now: the real clock, or the time set_fixed_time fixed.
struct DateTime {
    int day, month, year, hour, minute, second;
};
void current_datetime(DateTime *dt);
void set_fixed_time(const DateTime *dt); // null: the real clock again

// Monotonic milliseconds, for throttling polls and redraws.
std::uint64_t monotonic_ms();

// Exit handling. platform_set_exit_handler registers the one handler that
// runs on every later platform_exit (and on a signal), once.
void platform_set_exit_handler(void (*handler)());
[[noreturn]] void platform_exit(int code);
// The code the exit under way ends with (0 before any).
int platform_exit_code();
// On the way out, a failure that was only noted (a report's summary that
// could not be written): an exit that was to be 0 becomes 1.
void platform_exit_failed();
// Helper threads' stop, run by platform_exit before the handler: it asks
// them to stop and waits at most `wait_ms`; true when one is still running
// (stuck in the kernel), and the process then ends with _exit once the
// handler is done, so that no thread holds it up.
void platform_set_thread_stop(bool (*stop)(unsigned wait_ms));

// Starts a helper thread (read-ahead, deletion) on a small stack: the
// threads need little, and a process under an address-space limit
// (`ulimit -v`) must not lose to their stacks, nor to an allocator arena
// each, the memory a run without them would have had. Returns 0 or
// pthread_create's error; a caller goes on with fewer threads.
int platform_start_thread(pthread_t *thread, void *(*run)(void *), void *arg);
// True when the process may map less than `bytes` of memory (RLIMIT_AS or
// RLIMIT_DATA): an allocation may then fail where without a limit it would
// not.
bool platform_memory_below(std::uint64_t bytes);

// SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGXCPU, SIGVTALRM, SIGPROF and SIGPWR set a pending flag;
// platform_check_signal, called wherever the program may wait, ends the
// program with 128 + the signal's number through the exit handler; on any
// other thread than the program's first it does nothing, so code shared with
// the read-ahead threads may call it. A hangup already ignored, and SIGPROF
// or SIGVTALRM with a handler already, are left as they are. Also installs
// the terminal's handlers (input, stop and continue, crash signals: see
// ttystate.h).
void platform_install_signals();
void platform_check_signal();

// True on the thread the program started on: the one that may end it.
bool platform_on_main_thread();
// From another thread: the main thread runs `end`, which ends the program,
// at its next platform_check_signal (the first asker's, once).
void platform_end_on_main_thread(void (*end)());

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so a
// file opened later (the log) can never take their place and receive the
// console's lines.
void platform_open_standard_files();

// Standard output: buffered in batch mode; flushed before any key is read.
void out_flush();

// True once platform_exit has begun (the exit handler is running or done).
bool platform_exiting();
