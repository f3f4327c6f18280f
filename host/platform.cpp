#include "host/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <iconv.h>
#include <langinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "host/charset.h"
#include "host/mymalloc.h"
#include "host/ttystate.h"

namespace {
int real_openat(int dirfd, const char *name, int flags, mode_t mode) {
    return ::openat(dirfd, name, flags, mode);
}
int real_fstatat(int dirfd, const char *name, struct stat *st, int flags) {
    return ::fstatat(dirfd, name, st, flags);
}
int real_faccessat(int dirfd, const char *name, int mode, int flags) {
    return ::faccessat(dirfd, name, mode, flags);
}
ssize_t real_getdents(int fd, void *buf, size_t count) {
#ifdef __linux__
    return ::getdents64(fd, buf, count);
#else
    (void)fd, (void)buf, (void)count;
    errno = ENOSYS;
    return -1;
#endif
}
ssize_t real_pread_nowait(int fd, void *buf, size_t count, off_t offset) {
#ifdef RWF_NOWAIT
    struct iovec iov = {buf, count};
    return ::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
#else
    (void)fd, (void)buf, (void)count, (void)offset;
    errno = EAGAIN;
    return -1;
#endif
}
int real_dup(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
int real_open_beneath(int dirfd, const char *path) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#if defined(__linux__) && defined(SYS_openat2)
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd = static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS) return fd;
        missing.store(true);
    }
#endif
    return ::openat(dirfd, path, flags);
}
int real_renameat2(int olddirfd, const char *oldname, int newdirfd, const char *newname,
                   unsigned flags) {
    return ::renameat2(olddirfd, oldname, newdirfd, newname, flags);
}
const PlatformCalls real_calls = {real_openat,       ::close,        real_fstatat,      ::fstat,
                                  ::pread,           real_faccessat, ::unlinkat,        ::read,
                                  ::write,           real_getdents,  real_pread_nowait, real_dup,
                                  real_open_beneath, real_renameat2};
} // namespace

PlatformCalls host = real_calls;

void platform_reset_calls() {
    host = real_calls;
}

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
    return static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) |
                                      tm.tm_mday);
}

std::uint16_t dos_time(std::time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool read_exact_at(int fd, void *buffer, std::size_t count, off_t offset) {
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = retry_interrupted([&] {
            return host.pread(fd, bytes + got, count - got, offset + static_cast<off_t>(got));
        });
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int write_all(int fd, const void *buffer, std::size_t count) {
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = retry_interrupted([&] { return host.write(fd, bytes + done, count - done); });
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int copy_all(int src, int dst, std::uint64_t *copied) {
    char buffer[65536];
    *copied = 0;
    // A block of zeros is left a hole, so a sparse file takes the room it
    // took before: written out whole, it may not fit where it came from.
    bool hole_at_end = false;
    for (;;) {
        ssize_t n = retry_interrupted([&] { return host.read(src, buffer, sizeof buffer); });
        if (n < 0) return errno;
        if (n == 0) break;
        std::size_t size = static_cast<std::size_t>(n);
        hole_at_end = buffer[0] == 0 && std::memcmp(buffer, buffer + 1, size - 1) == 0;
        if (hole_at_end) {
            if (lseek(dst, static_cast<off_t>(size), SEEK_CUR) < 0) return errno;
        } else if (int error = write_all(dst, buffer, size)) {
            return error;
        }
        *copied += size;
    }
    if (hole_at_end && ftruncate(dst, static_cast<off_t>(*copied)) != 0) return errno;
    return 0;
}

ScopedFd::~ScopedFd() {
    if (fd >= 0) host.close(fd);
}

void lower_ascii(char *text) {
    for (; *text; text++) *text = lower_ascii_char(*text);
}

bool same_name_ignoring_case(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if (lower_ascii_char(*a) != lower_ascii_char(*b)) return false;
    return *a == *b;
}

const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

namespace {
bool same_directory(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The system's own name of the directory `fd` (from /proc/self/fd), when it
// fits PATH_MAX and still leads to `fd`; else "".
std::string system_name(int fd, const struct stat &here) {
    char self[64], real[PATH_MAX];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, real, sizeof real);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof real) || real[0] != '/') return "";
    std::string name(real, static_cast<std::size_t>(n));
    struct stat there;
    if (host.fstatat(AT_FDCWD, name.c_str(), &there, 0) != 0 || !same_directory(there, here))
        return "";
    return name;
}

// The name under which `parentfd` holds the directory `child`, or "". An
// entry's inode number is the covered directory's at a mount point, so
// where it finds none, each directory entry is looked at.
std::string name_in(int parentfd, const struct stat &parent, const struct stat &child) {
    int fd = host.openat(parentfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) host.close(fd);
        return "";
    }
    std::string found;
    for (int pass = parent.st_dev == child.st_dev ? 0 : 1; pass < 2 && found.empty(); pass++) {
        rewinddir(dir);
        while (dirent *e = readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            if (pass == 0 && e->d_ino != child.st_ino) continue;
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
            struct stat st;
            if (host.fstatat(parentfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode) && same_directory(st, child)) {
                found = e->d_name;
                break;
            }
        }
    }
    closedir(dir);
    return found;
}
} // namespace

std::string directory_path(int dirfd) {
    struct stat root, here;
    if (host.fstatat(AT_FDCWD, "/", &root, 0) != 0) return "";
    int fd = host.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // Up by "..", one name at a time, until the system can name the rest.
    std::string below;
    while (fd >= 0 && host.fstat(fd, &here) == 0) {
        std::string known = same_directory(here, root) ? "/" : system_name(fd, here);
        if (!known.empty()) {
            host.close(fd);
            if (below.empty()) return known;
            return known == "/" ? below : known + below;
        }
        int parent = host.openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        host.close(fd);
        fd = parent;
        struct stat up;
        if (fd < 0 || host.fstat(fd, &up) != 0 || same_directory(up, here)) break;
        std::string name = name_in(fd, up, here);
        if (name.empty()) break;
        below = "/" + name + below;
    }
    if (fd >= 0) host.close(fd);
    return "";
}

std::string working_directory() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) return cwd;
    // Longer than the buffer (ERANGE) or than the system names (ENAMETOOLONG).
    return errno == ERANGE || errno == ENAMETOOLONG ? directory_path(AT_FDCWD) : "";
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

char *program_dir_from_argv0(const char *argv0, const char *path_variable) {
    if (!argv0 || !*argv0) return nullptr;
    std::string exe;
    if (std::strchr(argv0, '/')) {
        exe = argv0;
    } else {
        // A bare name was found through PATH by whoever started the
        // program; the same search finds it here, where the current
        // directory would be anybody's.
        std::string list = path_variable ? path_variable : "/bin:/usr/bin";
        std::size_t start = 0;
        for (;;) {
            std::size_t end = list.find(':', start);
            std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                exe = candidate;
                break;
            }
            if (end == std::string::npos) return nullptr;
            start = end + 1;
        }
    }
    // Links resolved, as /proc/self/exe gives it: an installed link in a
    // bin directory leads to the directory that holds the database.
    if (char *real = realpath(exe.c_str(), nullptr)) {
        exe = real;
        std::free(real);
    }
    return dir_part(exe.c_str());
}

char *find_program_dir(const char *argv0) {
    std::string exe(PATH_MAX + 1, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0 && static_cast<std::size_t>(n) < exe.size() - 1) {
        exe.resize(static_cast<std::size_t>(n));
        if (char *dir = dir_part(exe.c_str())) return dir;
    }
    return program_dir_from_argv0(argv0, std::getenv("PATH"));
}

namespace {
// A strftime format read as the host reads it: literal text, and
// conversions (a '%', flags, width and modifier, then a letter). %D, %F, %T,
// %R and %r stand for the formats they abbreviate; %% %n %t are literal.
struct FormatPiece {
    char letter; // 0 for literal text
    std::string text;
};

void read_format(const char *fmt, std::vector<FormatPiece> &pieces, int depth = 0) {
    auto literal = [&pieces](char c) {
        if (pieces.empty() || pieces.back().letter != 0) pieces.push_back({0, ""});
        pieces.back().text += c;
    };
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            literal(*p);
            continue;
        }
        const char *q = p + 1;
        while (*q && std::strchr("_-0^#", *q)) q++;
        while (*q >= '0' && *q <= '9') q++;
        if (*q == 'E' || *q == 'O') q++;
        char letter = *q;
        if (!letter) break;
        p = q;
        const char *inner = letter == 'D'   ? "%m/%d/%y"
                            : letter == 'F' ? "%Y-%m-%d"
                            : letter == 'T' ? "%H:%M:%S"
                            : letter == 'R' ? "%H:%M"
                            : letter == 'r' ? "%I:%M:%S %p"
                                            : nullptr;
        if (inner && depth == 0)
            read_format(inner, pieces, depth + 1);
        else if (letter == '%')
            literal('%');
        else if (letter == 'n')
            literal('\n');
        else if (letter == 't')
            literal('\t');
        else
            pieces.push_back({letter, ""});
    }
}

// Index of the first conversion whose letter is in `letters`, from `from` on.
std::size_t find_part(const std::vector<FormatPiece> &pieces, const char *letters,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < pieces.size(); i++)
        if (pieces[i].letter && std::strchr(letters, pieces[i].letter)) return i;
    return pieces.size();
}

// A separator is text of 1 to 3 bytes, valid UTF-8 without control
// characters: anything else would reach the log as control or garbage.
bool printable_separator(const std::string &text) {
    if (text.empty() || text.size() > 3) return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t used = 1;
        long c = utf8_decode(bytes + i, text.size() - i, &used);
        if (c < 0 || is_control_char(static_cast<std::uint32_t>(c))) return false;
        i += used;
    }
    return true;
}

// The literal text between the first two conversions of the given letters,
// when nothing else stands between them; else the fallback.
void part_separator(const std::vector<FormatPiece> &pieces, const char *letters, char *sep,
                    const char *fallback) {
    std::size_t first = find_part(pieces, letters);
    std::size_t second = first < pieces.size() ? find_part(pieces, letters, first + 1) : first;
    if (second == first + 2 && pieces[first + 1].letter == 0 &&
        printable_separator(pieces[first + 1].text)) {
        std::memcpy(sep, pieces[first + 1].text.data(), pieces[first + 1].text.size());
        sep[pieces[first + 1].text.size()] = '\0';
        return;
    }
    std::strcpy(sep, fallback);
}

const char *const DAY_LETTERS = "de";
const char *const MONTH_LETTERS = "mbBh";
const char *const YEAR_LETTERS = "yYCGg";
} // namespace

void country_info_of(const char *date_fmt, const char *time_fmt, CountryInfo *info) {
    std::vector<FormatPiece> date, time;
    read_format(date_fmt ? date_fmt : "", date);
    read_format(time_fmt ? time_fmt : "", time);
    // Only the conversions say where day, month and year stand: letters in
    // the format's literal text say nothing.
    std::size_t day = find_part(date, DAY_LETTERS), month = find_part(date, MONTH_LETTERS),
                year = find_part(date, YEAR_LETTERS), none = date.size();
    info->date_order = 0;
    if (day != none && month != none && year != none) {
        if (year < month && month < day)
            info->date_order = 2;
        else if (day < month && month < year)
            info->date_order = 1;
    }
    std::string parts = std::string(DAY_LETTERS) + MONTH_LETTERS + YEAR_LETTERS;
    part_separator(date, parts.c_str(), info->date_sep, "/");
    part_separator(time, "HIklMS", info->time_sep, ":");
}

std::string locale_text_to_utf8(const char *text, const char *codeset) {
    std::string in = text ? text : "";
    bool ascii = true;
    for (unsigned char c : in) ascii = ascii && c < 0x80;
    if (ascii || !codeset || !*codeset || std::strcmp(codeset, "UTF-8") == 0) return in;
    // Bytes of another character set that happen to read as UTF-8 would be
    // other characters in the log; what cannot be converted is no text.
    iconv_t cd = iconv_open("UTF-8", codeset);
    std::string out;
    bool whole = false;
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        out.resize(in.size() * 4 + 4);
        char *from = in.data(), *to = out.data();
        std::size_t from_left = in.size(), to_left = out.size();
        whole = iconv(cd, &from, &from_left, &to, &to_left) != static_cast<std::size_t>(-1) &&
                iconv(cd, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1) &&
                from_left == 0;
        out.resize(out.size() - to_left);
        iconv_close(cd);
    }
    if (whole) return out;
    // Each byte outside ASCII becomes a control character, which no
    // separator may hold: the separators fall back, the order still counts.
    for (char &c : in)
        if (static_cast<unsigned char>(c) >= 0x80) c = '\x01';
    return in;
}

void country_info(CountryInfo *info) {
    static bool locale_set = false;
    if (!locale_set) {
        std::setlocale(LC_TIME, "");
        locale_set = true;
    }
    // The formats are in the character set of the LC_TIME locale, which
    // need not be the one LC_CTYPE gives nl_langinfo(CODESET).
    std::string codeset;
    if (locale_t time_locale = newlocale(LC_CTYPE_MASK, std::setlocale(LC_TIME, nullptr), 0)) {
        codeset = nl_langinfo_l(CODESET, time_locale);
        freelocale(time_locale);
    }
    std::string date = locale_text_to_utf8(nl_langinfo(D_FMT), codeset.c_str());
    std::string time = locale_text_to_utf8(nl_langinfo(T_FMT), codeset.c_str());
    country_info_of(date.c_str(), time.c_str(), info);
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
// Written by the signal handler, read by every thread that checks (helpers
// included): an atomic, and a lock-free one, since a handler may not take a
// lock the thread it interrupted holds.
static std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag is safe in a handler");
static bool exiting = false;
static int exit_code = 0;

void platform_set_exit_handler(void (*handler)()) {
    exit_handler = handler;
}

static bool (*thread_stop)(unsigned wait_ms) = nullptr;
static const unsigned THREAD_STOP_MS = 200;
// A helper's stack: its deepest call is a few kilobytes; room to spare for
// the sanitizers' larger frames.
static const std::size_t HELPER_STACK = 512 * 1024;

void platform_set_thread_stop(bool (*stop)(unsigned wait_ms)) {
    thread_stop = stop;
}

void platform_exit(int code) {
    // A failure inside the handler (a fatal error while closing) must not run
    // it again.
    bool stuck = false;
    if (!exiting) {
        exiting = true;
        exit_code = code;
        stuck = thread_stop && thread_stop(THREAD_STOP_MS);
        out_flush();
        if (exit_handler) exit_handler();
        code = exit_code;
    }
    out_flush();
    if (stuck) {
        // The exit functions are skipped: the terminal is given back here.
        std::fflush(nullptr);
        tty_give_back_everything();
        _exit(code);
    }
    std::exit(code);
}

bool platform_memory_below(std::uint64_t bytes) {
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            static_cast<std::uint64_t>(limit.rlim_cur) < bytes)
            return true;
    }
    return false;
}

int platform_start_thread(pthread_t *thread, void *(*run)(void *), void *arg) {
    static bool fitted = false;
    if (!fitted) {
        // Decided before the first helper starts, while no arena but the
        // main one exists: under a limit the helpers share it, since each
        // arena of its own reserves 64 MB of address space; without one they
        // share four, as sixteen arenas' first pages alone came to 4 MB of
        // a search's memory.
        fitted = true;
#ifdef M_ARENA_MAX
        mallopt(M_ARENA_MAX, platform_memory_below(UINT64_MAX) ? 1 : 4);
#endif
    }
    pthread_attr_t attr;
    if (int error = pthread_attr_init(&attr)) return error;
    pthread_attr_setstacksize(&attr, HELPER_STACK);
    int error = pthread_create(thread, &attr, run, arg);
    pthread_attr_destroy(&attr);
    return error;
}

extern "C" void platform_on_signal(int sig) {
    // The first signal is the one the program ends by.
    int none = 0;
    pending_signal.compare_exchange_strong(none, sig);
}

// Every way a user or the system asks the program to stop ends it the same
// way: the game in hand finished and logged, the terminal given back. Calls
// under way are restarted (a key wait polls, and a poll is never restarted,
// so a waiting program still sees the signal at once).
void platform_install_signals() {
    struct sigaction sa {};
    sa.sa_handler = platform_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A CPU time limit, a timer and the power daemon end the program too; left
    // to their default, they would leave the terminal and the log as they were.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                    SIGVTALRM, SIGPROF, SIGPWR}) {
        // A hangup ignored at start (nohup) stays ignored: the run was meant
        // to outlive its terminal. A profiler's timer signals keep its
        // handler.
        struct sigaction was {};
        bool may_be_theirs = sig == SIGHUP || sig == SIGPROF || sig == SIGVTALRM;
        if (may_be_theirs && sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_DFL)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    // A file-size limit then shows as a failed write, which the log checks.
    std::signal(SIGXFSZ, SIG_IGN);
    tty_install_handlers();
}

// Set while the program starts, on its first thread: the one that may end it.
static const pthread_t main_thread = pthread_self();

bool platform_on_main_thread() {
    return pthread_equal(pthread_self(), main_thread);
}

// What a helper asked the main thread to end the program with.
static std::atomic<void (*)()> main_thread_end{nullptr};

void platform_end_on_main_thread(void (*end)()) {
    void (*none)() = nullptr;
    main_thread_end.compare_exchange_strong(none, end);
}

void platform_check_signal() {
    if (void (*end)() = main_thread_end.load()) {
        // On the way out already, the exit under way goes on.
        if (pthread_equal(pthread_self(), main_thread) && !exiting) end();
    }
    if (int sig = pending_signal.load()) {
        // Another thread (one reading ahead) leaves it to the main one.
        if (!pthread_equal(pthread_self(), main_thread)) return;
        // Output may be what broke; nothing more is written to it.
        if (sig == SIGPIPE) std::signal(SIGPIPE, SIG_IGN);
        platform_exit(128 + sig);
    }
}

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

int platform_exit_code() {
    return exit_code;
}

void platform_exit_failed() {
    if (exiting && exit_code == 0) exit_code = 1;
}

bool platform_exiting() {
    return exiting;
}
