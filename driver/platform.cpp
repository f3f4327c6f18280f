/*
 * Gives the rest of the program its view of the operating system: replaceable file calls,
 * DOS-style attributes and dates, locale formats, clocks, signals and process exit. A signal is
 * only recorded when it arrives; ordinary code has to call platform_check_signal to turn it into
 * an exit. platform_exit then stops the threads, runs the exit handler once and ends the process,
 * using whichever of the two hooks were set beforehand.
 */
#include "driver/platform.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <unistd.h>

#include "driver/mymalloc.h"

namespace {
// openat is variadic, so this wrapper gives it the fixed signature that the call table needs.
int real_openat(int dirfd, const char *name, int flags, mode_t mode) {
    return ::openat(dirfd, name, flags, mode);
}
int real_fstatat(int dirfd, const char *name, struct stat *st, int flags) {
    return ::fstatat(dirfd, name, st, flags);
}
int real_faccessat(int dirfd, const char *name, int mode, int flags) {
    return ::faccessat(dirfd, name, mode, flags);
}
const PlatformCalls real_calls = {real_openat, ::close,        real_fstatat, ::fstat,
                                  ::pread,     real_faccessat, ::fchmod,     ::unlinkat};
} // namespace

PlatformCalls host = real_calls;

void platform_reset_calls() {
    host = real_calls;
}

// A directory gets its one bit and nothing else, even when hidden or unwritable. For other files a
// false `writable` or a missing owner write bit is each enough for read-only.
std::uint8_t attrib_of(const struct stat *st, const char *name, bool writable) {
    if (S_ISDIR(st->st_mode)) return ATTR_DIRECTORY;
    std::uint8_t attrib = ATTR_ARCHIVE;
    if (!writable || !(st->st_mode & S_IWUSR)) attrib |= ATTR_READONLY;
    if (name[0] == '.') attrib |= ATTR_HIDDEN;
    return attrib;
}

std::uint16_t dos_date(std::time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (1 << 5) | 1; // 1 Jan 1980
    // Years since 1980 start at bit 9, the month at bit 5: 15 March 2024 gives 44<<9 | 3<<5 | 15 =
    // 22639.
    return static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) |
                                      tm.tm_mday);
}

std::uint16_t dos_time(std::time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return 0;
    // Only five bits are left for the seconds, so they are stored halved: 13:45:31 gives 26624 +
    // 1440 + 15 = 28079.
    return static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

static char lower_byte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void lower_ascii(char *text) {
    for (; *text; text++) *text = lower_byte(*text);
}

bool same_name_ignoring_case(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if (lower_byte(*a) != lower_byte(*b)) return false;
    // The loop ends at the first NUL of either name, so this is true only when both end together.
    return *a == *b;
}

const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The directory part of `path`, with its trailing '/', as a tracked block.
static char *dir_part(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return nullptr;
    std::size_t n = static_cast<std::size_t>(slash - path) + 1;
    char *dir = static_cast<char *>(mymalloc(n + 1));
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    return dir;
}

char *find_program_dir(const char *argv0) {
    std::string exe(PATH_MAX + 1, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    // readlink adds no NUL and cuts a long path silently, so a result that fills the room counts
    // as truncated and argv0 is tried instead.
    if (n > 0 && static_cast<std::size_t>(n) < exe.size() - 1) {
        exe.resize(static_cast<std::size_t>(n));
        if (char *dir = dir_part(exe.c_str())) return dir;
    }
    if (!argv0 || !*argv0) return nullptr;
    if (char *dir = dir_part(argv0)) return dir;
    return nullptr;
}

// The fields of a strftime date format in order, with %D and %F expanded.
static std::string expand_format(const char *fmt) {
    std::string out;
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == 'D') {
            out += "%m/%d/%y";
            p++;
        } else if (p[0] == '%' && p[1] == 'F') {
            out += "%Y-%m-%d";
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The text between the first two conversions of `fmt`, at most 3 bytes.
static void first_separator(const std::string &fmt, char *sep, const char *fallback) {
    // For "%d.%m.%Y" start is 2 and next is 3, giving "."; a flag as in "%-d" moves start one
    // further. A lone "%T" has no second conversion, so the fallback is used. `sep` needs room for
    // 4 bytes.
    std::size_t first = fmt.find('%');
    if (first != std::string::npos) {
        std::size_t start = first + 2;
        // skip modifiers such as %Ey or %-d
        while (start < fmt.size() && std::strchr("EO-_0^#", fmt[start - 1]) &&
               fmt[start - 2] == '%')
            start++;
        std::size_t next = fmt.find('%', start);
        if (next != std::string::npos && next > start && next - start <= 3) {
            std::memcpy(sep, fmt.data() + start, next - start);
            sep[next - start] = '\0';
            return;
        }
    }
    std::strcpy(sep, fallback);
}

void country_info(CountryInfo *info) {
    static bool locale_set = false;
    if (!locale_set) {
        std::setlocale(LC_TIME, "");
        locale_set = true;
    }
    std::string date = expand_format(nl_langinfo(D_FMT));
    std::string time = expand_format(nl_langinfo(T_FMT));
    std::size_t day = date.find_first_of("de"), month = date.find_first_of("mbBh"),
                year = date.find_first_of("yYCG");
    // Positions are of conversion letters; the '%' before each is harmless.
    info->date_order = 0;
    // In "%d.%m.%Y" the letters stand at 1, 4 and 7, so the order is 1. Year, month, day gives 2;
    // any other order or a missing field stays 0.
    if (day != std::string::npos && month != std::string::npos && year != std::string::npos) {
        if (year < month && month < day)
            info->date_order = 2;
        else if (day < month && month < year)
            info->date_order = 1;
    }
    first_separator(date, info->date_sep, "/");
    first_separator(time, info->time_sep, ":");
}

static bool fixed_time_set = false;
static DateTime fixed_time;

void set_fixed_time(const DateTime *dt) {
    fixed_time_set = dt != nullptr;
    if (dt) fixed_time = *dt;
}

void current_datetime(DateTime *dt) {
    if (fixed_time_set) {
        *dt = fixed_time;
        return;
    }
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    *dt = {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

static void (*exit_handler)() = nullptr;
static volatile std::sig_atomic_t pending_signal = 0;
static bool exiting = false;

void platform_set_exit_handler(void (*handler)()) {
    exit_handler = handler;
}

static bool (*thread_stop)(unsigned wait_ms) = nullptr;
static const unsigned THREAD_STOP_MS = 200;

void platform_set_thread_stop(bool (*stop)(unsigned wait_ms)) {
    thread_stop = stop;
}

void platform_exit(int code) {
    // A failure inside the handler (a fatal error while closing) must not run
    // it again.
    bool stuck = false;
    if (!exiting) {
        exiting = true;
        // Threads are told to stop before the handler runs; a true result is kept because it
        // changes how the process ends below.
        stuck = thread_stop && thread_stop(THREAD_STOP_MS);
        out_flush();
        if (exit_handler) exit_handler();
    }
    out_flush();
    if (stuck) {
        // std::exit would run static destructors while a thread may still use those objects. _exit
        // avoids that but does not flush stdio, hence this call.
        std::fflush(nullptr);
        _exit(code);
    }
    std::exit(code);
}

extern "C" void platform_on_signal(int sig) {
    // The first signal wins, so a later one does not change the exit code.
    if (!pending_signal) pending_signal = sig;
}

void platform_install_signals() {
    struct sigaction sa {};
    sa.sa_handler = platform_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting read returns so the signal is seen
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int platform_pending_signal() {
    return pending_signal;
}

void platform_check_signal() {
    if (int sig = pending_signal) {
        // Output may be what broke; nothing more is written to it.
        if (sig == SIGPIPE) std::signal(SIGPIPE, SIG_IGN);
        // Follows the shell convention: SIGINT (2) ends with 130.
        platform_exit(128 + sig);
    }
}

// Has to run before other files are opened: with descriptor 1 closed, the next file opened could
// take that number and receive whatever is printed. open returns the lowest free number, which is
// normally fd itself; dup2 covers the other case.
void platform_open_standard_files() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void out_flush() {
    std::fflush(stdout);
}
