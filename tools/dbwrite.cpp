#include "tools/dbwrite.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "database/dbfiles.h"
#include "database/sample.h"
#include "database/scramble.h"
#include "host/platform.h"

namespace {
const std::size_t MAX_GAMES = MAX_GAME_COUNT;
const std::size_t MAX_NAME = MAX_NAME_LENGTH;
const std::size_t MAX_DESCRIPTION = MAX_DESCRIPTION_LENGTH;
const std::size_t SHOWN_LIMIT = 80;

bool same_stamp(const Stamp &a, const Stamp &b) {
    return std::memcmp(a.b, b.b, STAMP_SIZE) == 0;
}

std::vector<std::uint8_t> stamp_key(const Stamp &s) {
    return std::vector<std::uint8_t>(s.b, s.b + STAMP_SIZE);
}

std::string game_label(std::size_t index, const GamePlan &game) {
    return "game " + std::to_string(index + 1) + " (" + shown(game.description) + ")";
}

// Text goes into zero-filled fields without a length beside it, so a NUL inside it could not be
// told from the padding.
bool has_nul(const std::string &s) {
    return s.find('\0') != std::string::npos;
}

// Lays the name lists out over the files overlays, in game order.
std::string place_lists(const DatabasePlan &plan, std::vector<FileListRef> *refs,
                        std::uint16_t *last_overlay, std::uint16_t *last_files) {
    std::uint32_t overlay = 0, offset = 0, names = 0;
    refs->assign(plan.games.size(), FileListRef{0, 0, 0});
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        if (g.files.empty()) continue;
        std::uint32_t bytes = static_cast<std::uint32_t>(g.files.size()) * NAME_SLOT_SIZE;
        if (offset + bytes > OVERLAY_LIMIT) {
            overlay++;
            offset = 0;
            names = 0;
        }
        if (overlay >= FILES_OVERLAYS)
            return "too many file names: the " + std::to_string(FILES_OVERLAYS) +
                   " files overlays are full at " + game_label(i, g);
        (*refs)[i] = FileListRef{static_cast<std::uint16_t>(g.files.size()),
                                 static_cast<std::uint8_t>(overlay), offset};
        offset += bytes;
        names += static_cast<std::uint32_t>(g.files.size());
    }
    *last_overlay = static_cast<std::uint16_t>(overlay);
    *last_files = static_cast<std::uint16_t>(names);
    return "";
}

// One database file on its way in, written whole into the new directory.
struct Pending {
    std::string name;
    std::vector<std::uint8_t> bytes; // plain; scrambled when written
};

std::string errno_text(int error) {
    return std::strerror(error);
}

// Creates `name` afresh in `dirfd`, never through a link, and writes
// `bytes` to disk. "" or the reason it failed, named as under `shown`;
// a file it could not write whole is removed again.
std::string write_new_file(int dirfd, const std::string &shown, Pending &p) {
    int fd =
        openat(dirfd, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "can't write " + shown + p.name + ": " + errno_text(errno);
    std::vector<std::uint8_t> stored = p.bytes;
    scramble_bytes(stored.data(), stored.size());
    int saved = write_all(fd, stored.data(), stored.size());
    if (saved == 0 && fsync(fd) != 0) saved = errno;
    if (close(fd) != 0 && saved == 0) saved = errno;
    if (saved == 0) return "";
    // What did go in would only hold the space a full disk lacks.
    unlinkat(dirfd, p.name.c_str(), 0);
    return "can't write " + shown + p.name + ": " + errno_text(saved);
}

// Holds off the signals that end a run from a terminal while the database
// goes in, so that an interrupted build leaves no half-made directory.
struct SignalHold {
    sigset_t saved;
    SignalHold() {
        sigset_t hold;
        sigemptyset(&hold);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, sig);
        // A blocked signal stays pending and takes effect once the destructor puts the mask back.
        // The saved mask is restored, rather than these four unblocked, so a signal the caller had
        // blocked stays blocked. Only the calling thread is affected.
        pthread_sigmask(SIG_BLOCK, &hold, &saved);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

// A name of a database's own files: any that a build writes or an earlier
// build may have written.
bool is_database_name(const std::string &name) {
    if (name == "purgix.cfg" || name == "main.ovl" || name == "verify.ovl") return true;
    for (int k = 0; k < FILES_OVERLAYS; k++)
        if (name == "files" + std::to_string(k) + ".ovl") return true;
    return false;
}

// The temporary files an earlier kind of build left beside the database
// when it was killed: ".NAME.PID.N".
bool is_old_temporary(const std::string &name) {
    if (name.size() < 2 || name[0] != '.') return false;
    for (std::size_t dot = name.find('.', 1); dot != std::string::npos;
         dot = name.find('.', dot + 1)) {
        if (!is_database_name(name.substr(1, dot - 1))) continue;
        std::string rest = name.substr(dot + 1);
        std::size_t mid = rest.find('.');
        if (mid == std::string::npos || mid == 0 || mid + 1 == rest.size()) return false;
        return rest.find_first_not_of("0123456789.") == std::string::npos &&
               rest.find('.', mid + 1) == std::string::npos;
    }
    return false;
}

// The entries of the directory `dirfd` ("." and ".." left out), each with
// whether it is a directory (not followed).
std::vector<std::pair<std::string, bool>> entries_of(int dirfd) {
    std::vector<std::pair<std::string, bool>> out;
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return out;
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        bool is_dir =
            fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        out.emplace_back(name, is_dir);
    }
    closedir(d);
    return out;
}

// The prefix of the sibling directories a build of `base` works in: the new
// database until it is exchanged with the old, then the old one until it is
// cleared.
std::string work_prefix(const std::string &base) {
    return "." + base + ".purgix-db.";
}

// Empties and removes the work directory `name` of a killed build in
// `parentfd`. It only ever holds database files; anything else in it is
// left, and so is the directory.
void clear_work_dir(int parentfd, const std::string &name) {
    ScopedFd fd(openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return;
    for (const auto &[entry, is_dir] : entries_of(fd.fd))
        if (!is_dir &&
            (is_database_name(entry) || is_old_temporary(entry) || entry == DATABASE_BUILD_MARK))
            unlinkat(fd.fd, entry.c_str(), 0);
    unlinkat(parentfd, name.c_str(), AT_REMOVEDIR);
}

// What killed builds left: work directories beside the database, temporary
// files in it.
void clear_leftovers(int parentfd, const std::string &base, int dbfd) {
    std::string prefix = work_prefix(base);
    for (const auto &[entry, is_dir] : entries_of(parentfd))
        if (is_dir && entry.compare(0, prefix.size(), prefix) == 0) clear_work_dir(parentfd, entry);
    for (const auto &[entry, is_dir] : entries_of(dbfd))
        if (!is_dir && is_old_temporary(entry)) unlinkat(dbfd, entry.c_str(), 0);
}

// The database directory `dir` as a parent and a last component: a final
// link is resolved, so the link stays and what it names is replaced.
bool split_dir(const std::string &dir, std::string *parent, std::string *base) {
    char *real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!real) return false;
    std::string path = real;
    std::free(real);
    if (path == "/") {
        errno = 0; // no failure: the root has no parent to build beside
        return false;
    }
    std::size_t slash = path.rfind('/');
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
    return true;
}

// A directory that holds the database alone: nothing but database files
// (and what killed builds left).
bool holds_only_database(int dbfd) {
    // The mark of a killed build stays until a build has put a whole
    // database in place: until then the files may be of two builds.
    for (const auto &[entry, is_dir] : entries_of(dbfd))
        if (is_dir ||
            !(is_database_name(entry) || is_old_temporary(entry) || entry == DATABASE_BUILD_MARK))
            return false;
    return true;
}

// The database directory as a whole: the files are written into a new
// directory beside it, which is then exchanged with the old one in one
// step, so a reader, or a build killed at any moment, finds either the old
// database or the new one, never files of both.
std::string exchange_directory(int parentfd, const std::string &parent, const std::string &base,
                               const struct stat &dbst, const std::string &shown,
                               std::vector<Pending> &files) {
    std::string work;
    for (int tries = 0; tries < 100; tries++) {
        work = work_prefix(base) + std::to_string(getpid()) + "." + std::to_string(tries);
        if (mkdirat(parentfd, work.c_str(), 0700) == 0) break;
        if (errno != EEXIST) return "can't write " + parent + "/" + work + ": " + errno_text(errno);
        work.clear();
    }
    if (work.empty()) return "can't write beside " + shown + ": " + errno_text(EEXIST);
    auto give_up = [&](const std::string &error) {
        clear_work_dir(parentfd, work);
        return error;
    };
    ScopedFd workfd(
        openat(parentfd, work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (workfd.fd < 0)
        return give_up("can't write " + parent + "/" + work + ": " + errno_text(errno));
    for (Pending &p : files) {
        std::string error = write_new_file(workfd.fd, shown, p);
        if (!error.empty()) return give_up(error);
    }
    // The new directory looks as the old one did.
    fchmod(workfd.fd, dbst.st_mode & 07777);
    if (geteuid() == 0) (void)!fchown(workfd.fd, dbst.st_uid, dbst.st_gid);
    fsync(workfd.fd);
    if (renameat2(parentfd, work.c_str(), parentfd, base.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        give_up("");
        errno = error;
        return "can't write " + shown + ": " + errno_text(error);
    }
    // `work` now names the old database.
    clear_work_dir(parentfd, work);
    fsync(parentfd);
    return "";
}

// The files one by one, each written under a temporary name in the
// directory and renamed into place, purgix.cfg last. Only where the
// directory holds more than the database, which its exchange would move
// from under whoever uses it (a build directory, the program's own).
std::string rename_files(int dbfd, const std::string &shown, std::vector<Pending> &files) {
    static unsigned counter = 0;
    std::vector<std::string> temps(files.size());
    auto drop_temps = [&]() {
        for (const std::string &t : temps)
            if (!t.empty()) unlinkat(dbfd, t.c_str(), 0);
    };
    for (std::size_t i = 0; i < files.size(); i++) {
        Pending staged{"", {}};
        for (int tries = 0; tries < 100; tries++) {
            std::string name = "." + files[i].name + "." + std::to_string(getpid()) + "." +
                               std::to_string(counter++);
            struct stat st;
            if (fstatat(dbfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                staged.name = name;
                break;
            }
        }
        staged.bytes = std::move(files[i].bytes);
        std::string error = write_new_file(dbfd, "", staged);
        if (!error.empty()) {
            drop_temps();
            return "can't write " + shown + files[i].name + error.substr(error.find(':'));
        }
        temps[i] = staged.name;
    }
    // From the first rename to the last the directory holds files of two
    // builds: the mark says so to every reader, and goes once all are in.
    // A killed build's mark may lie there already, or anything else under
    // its name: it is opened as it stands, never through a link and never
    // waiting for a reader of a FIFO (with the signals held, for good).
    struct stat st;
    bool had_mark = fstatat(dbfd, DATABASE_BUILD_MARK, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int mark = -1;
    std::string why;
    if (had_mark && !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if ((mark = openat(dbfd, DATABASE_BUILD_MARK,
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)) < 0 ||
             fstat(mark, &st) != 0)
        why = errno_text(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (fsync(mark) != 0 || fsync(dbfd) != 0)
        why = errno_text(errno);
    if (!why.empty()) {
        if (mark >= 0) close(mark);
        // A mark that was there stays: the files in place may be of two builds.
        if (!had_mark) unlinkat(dbfd, DATABASE_BUILD_MARK, 0);
        drop_temps();
        return "can't write " + shown + DATABASE_BUILD_MARK + ": " + why;
    }
    close(mark);
    for (std::size_t i = 0; i < files.size(); i++) {
        if (renameat(dbfd, temps[i].c_str(), dbfd, files[i].name.c_str()) != 0) {
            // The mark stays: what is in place may be of both builds.
            std::string error = "can't write " + shown + files[i].name + ": " + errno_text(errno);
            drop_temps();
            return error;
        }
        temps[i].clear();
    }
    fsync(dbfd);
    unlinkat(dbfd, DATABASE_BUILD_MARK, 0);
    fsync(dbfd);
    return "";
}

// Overlays of an earlier database that the new one does not use.
void remove_stale_overlays(int dbfd, std::size_t used) {
    for (std::size_t k = used; k < static_cast<std::size_t>(FILES_OVERLAYS); k++) {
        std::string name = "files" + std::to_string(k) + ".ovl";
        struct stat st;
        if (fstatat(dbfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            unlinkat(dbfd, name.c_str(), 0);
    }
}

// One build at a time beside a database: a second one would take the
// first one's work directory and temporaries for a killed build's and clear
// them while they are written. The lock is a file of the builder's own
// beside DIR (mode 0600, so nobody else can open it to hold builds up),
// taken with flock and removed when the build is done; a killed build's
// lock goes with the process. A file the lock's name cannot give (an
// unwritable parent, something odd under the name) leaves the build
// unlocked, as it always was.
struct BuildLock {
    int parentfd;
    std::string name;
    int fd = -1;
    BuildLock(int parent, const std::string &base, const std::string &shown_dir)
        : parentfd(parent), name(work_prefix(base) + "lock") {
        bool said = false;
        while (true) {
            fd = openat(parentfd, name.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            struct stat held, now;
            if (fd < 0) return;
            // A file another user put under the name, open to all, would let
            // that user hold builds up: it is no lock of the builder's.
            if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) break;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) break;
                if (!said)
                    std::fprintf(stderr,
                                 "purgix-db: %s: another build is writing it; waiting for it\n",
                                 shown_dir.c_str());
                said = true;
                int got;
                while ((got = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
                }
                if (got != 0) break;
            }
            // The build before may have removed the file once done: the lock
            // counts only on the file that still stands under the name.
            if (fstatat(parentfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_dev == held.st_dev && now.st_ino == held.st_ino)
                return;
            close(fd);
        }
        close(fd);
        fd = -1;
    }
    ~BuildLock() {
        if (fd < 0) return;
        unlinkat(parentfd, name.c_str(), 0);
        close(fd);
    }
    BuildLock(const BuildLock &) = delete;
    BuildLock &operator=(const BuildLock &) = delete;
};

// Puts `files` in place of the database in `dir`; `overlays` of them are
// files overlays.
std::string install_files(const std::string &dir, std::vector<Pending> &files,
                          std::size_t overlays) {
    std::string shown = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::string parent, base;
    if (!split_dir(dir, &parent, &base))
        return "can't open " + dir + ": " +
               (errno ? errno_text(errno) : "the root directory cannot hold a database");
    ScopedFd parentfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentfd.fd < 0) return "can't open " + parent + ": " + errno_text(errno);
    ScopedFd dbfd(
        openat(parentfd.fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dbfd.fd < 0) return "can't open " + dir + ": " + errno_text(errno);
    struct stat dbst;
    if (fstat(dbfd.fd, &dbst) != 0) return "can't open " + dir + ": " + errno_text(errno);
    // A directory under a database name cannot be replaced; say so before
    // anything is written.
    for (const Pending &p : files) {
        struct stat st;
        if (fstatat(dbfd.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return "can't write " + shown + p.name + ": a directory has its name";
    }
    BuildLock lock(parentfd.fd, base, dir);
    SignalHold hold;
    clear_leftovers(parentfd.fd, base, dbfd.fd);
    if (holds_only_database(dbfd.fd)) {
        errno = 0;
        std::string error = exchange_directory(parentfd.fd, parent, base, dbst, shown, files);
        // A directory that cannot be exchanged (a mount point, a file
        // system without the call) still gets the database, file by file.
        int why = errno;
        bool cannot_exchange = why == EINVAL || why == ENOSYS || why == EXDEV || why == EBUSY ||
                               why == ENOTSUP || why == EPERM || why == EACCES;
        if (error.empty() || !cannot_exchange) return error;
    }
    std::string error = rename_files(dbfd.fd, shown, files);
    if (error.empty()) remove_stale_overlays(dbfd.fd, overlays);
    return error;
}
} // namespace

bool valid_file_name(const std::string &name) {
    if (name.empty() || name.size() > MAX_NAME || name == "." || name == "..") return false;
    // Read as unsigned: as a signed char, a byte from 0x80 up would be negative and fall under `c
    // <= ' '`, refusing names with accented letters.
    for (unsigned char c : name)
        if (c <= ' ' || c == '/' || c == 0x7F) return false;
    return true;
}

std::string file_name_rule() {
    return "1 to " + std::to_string(MAX_NAME) +
           " characters without blanks, control characters or '/', and not \".\" or \"..\"";
}

static bool is_control(unsigned char c) {
    return c < ' ' || c == 0x7F;
}

const char *name_hazard(const std::string &name) {
    for (unsigned char c : name)
        if (is_control(c)) return "holds a control character";
    if (name.find('/') != std::string::npos) return "holds '/'";
    if (name == "." || name == "..") return "is a directory's name";
    if (name.find(' ') != std::string::npos) return "holds a blank";
    if (name.rfind("readonly:", 0) == 0) return "begins with \"readonly:\"";
    return nullptr;
}

const char *description_hazard(const std::string &text) {
    for (unsigned char c : text)
        if (is_control(c)) return "holds a control character";
    return nullptr;
}

void append_hex(std::string &out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

std::string shown(const std::string &value) {
    std::string out;
    std::size_t taken = 0;
    for (unsigned char c : value) {
        if (taken == SHOWN_LIMIT) return out + "...";
        if (c < ' ' || c >= 0x7F) {
            out += "\\x";
            append_hex(out, c);
        } else {
            out += static_cast<char>(c);
        }
        taken++;
    }
    return out;
}

std::string validate_database(const DatabasePlan &plan) {
    if (plan.games.size() > MAX_GAMES)
        return "too many games: " + std::to_string(plan.games.size()) + " (at most " +
               std::to_string(MAX_GAMES) + ")";
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        std::string label = game_label(i, g);
        if (g.description.size() > MAX_DESCRIPTION)
            return label + ": description over " + std::to_string(MAX_DESCRIPTION) + " characters";
        if (has_nul(g.description)) return label + ": description holds a NUL";
        if (g.exe_name.size() > MAX_NAME || has_nul(g.exe_name))
            return label + ": bad executable name \"" + shown(g.exe_name) + "\" (at most " +
                   std::to_string(MAX_NAME) + " characters, no NUL)";
        if (g.files.size() * NAME_SLOT_SIZE > OVERLAY_LIMIT)
            return label + ": too many file names (at most " +
                   std::to_string(OVERLAY_LIMIT / NAME_SLOT_SIZE) + ")";
        std::set<std::string> names;
        for (const std::string &f : g.files) {
            if (f.size() > MAX_NAME || has_nul(f))
                return label + ": bad file name \"" + shown(f) + "\" (at most " +
                       std::to_string(MAX_NAME) + " characters, no NUL)";
            names.insert(f);
        }
        for (const std::string &r : g.readonly_files)
            if (!names.count(r))
                return label + ": read-only name \"" + shown(r) + "\" is not listed";
        if (g.indexed < -1 || g.indexed > 1) return label + ": indexed is neither yes nor no";
        if (g.deleted && g.indexed == 1) return label + ": a deleted game cannot be indexed";
        if (g.next < -1 || g.next > static_cast<long>(plan.games.size()))
            return label + ": next " + std::to_string(g.next) + " is past the last game " +
                   std::to_string(plan.games.size());
        if (g.deleted && g.next > 0) return label + ": a deleted game is in no chain";
        if (g.next > 0 && plan.games[static_cast<std::size_t>(g.next - 1)].deleted)
            return label + ": next " + std::to_string(g.next) + " links to a deleted game";
    }
    if (plan.duplicate_count > MAX_GAME_COUNT || plan.deleted_count > MAX_GAME_COUNT)
        return "header counts over " + std::to_string(MAX_GAME_COUNT);
    return "";
}

std::vector<char> game_kinds(const DatabasePlan &plan) {
    std::vector<char> kinds(plan.games.size(), 'g');
    std::set<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>, std::uint32_t>> live;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        if (g.deleted) {
            kinds[i] = 'd';
            continue;
        }
        auto key = std::make_tuple(stamp_key(g.main_stamp), stamp_key(g.verify_stamp), g.length);
        if (!live.insert(key).second) kinds[i] = 'u';
    }
    return kinds;
}

std::vector<std::uint16_t> game_links(const DatabasePlan &plan) {
    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> links(plan.games.size(), 0);
    // Each live game links to the nearest lower-numbered live game with its
    // main stamp, so every chain starts at its highest number.
    std::map<std::vector<std::uint8_t>, std::size_t> lower; // stamp -> latest index seen
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        if (kinds[i] != 'g') continue;
        auto key = stamp_key(plan.games[i].main_stamp);
        auto it = lower.find(key);
        if (it != lower.end()) links[i] = static_cast<std::uint16_t>(it->second + 1);
        lower[key] = i;
    }
    for (std::size_t i = 0; i < plan.games.size(); i++)
        if (plan.games[i].next >= 0) links[i] = static_cast<std::uint16_t>(plan.games[i].next);
    return links;
}

std::vector<std::uint16_t> game_entries(const DatabasePlan &plan) {
    std::vector<char> kinds = game_kinds(plan);
    std::vector<std::uint16_t> entries(plan.games.size(), 0);
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        int indexed = plan.games[i].indexed;
        bool in = indexed >= 0 ? indexed == 1 : kinds[i] == 'g';
        if (in) entries[i] = static_cast<std::uint16_t>(i + 1);
    }
    return entries;
}

void derived_counts(const DatabasePlan &plan, std::uint16_t *deleted, std::uint16_t *duplicates) {
    std::vector<std::uint16_t> entries = game_entries(plan);
    std::uint32_t d = 0, u = 0;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        if (plan.games[i].deleted)
            d++;
        else if (entries[i] == 0)
            u++;
    }
    *deleted = static_cast<std::uint16_t>(d);
    *duplicates = static_cast<std::uint16_t>(u);
}

std::string write_database(const DatabasePlan &plan, const std::string &dir) {
    std::string error = validate_database(plan);
    if (!error.empty()) return error;

    std::vector<std::uint16_t> entries = game_entries(plan);
    std::vector<std::uint16_t> links = game_links(plan);
    std::vector<FileListRef> refs;
    DatabaseHeader header{};
    error = place_lists(plan, &refs, &header.last_overlay, &header.last_overlay_files);
    if (!error.empty()) return error;

    std::uint16_t deleted, duplicates;
    derived_counts(plan, &deleted, &duplicates);
    header.game_count = static_cast<std::uint16_t>(plan.games.size());
    header.deleted_count =
        plan.deleted_count >= 0 ? static_cast<std::uint16_t>(plan.deleted_count) : deleted;
    header.duplicate_count =
        plan.duplicate_count >= 0 ? static_cast<std::uint16_t>(plan.duplicate_count) : duplicates;
    header.Ovl_verify = OVL_VERIFY_MARK;

    std::vector<std::uint8_t> cfg(HEADER_SIZE);
    encode_header(&header, cfg.data());

    std::vector<std::uint8_t> mainbytes(plan.games.size() * MAIN_ENTRY_SIZE);
    std::vector<std::uint8_t> verifybytes(plan.games.size() * VERIFY_RECORD_SIZE);
    std::vector<std::vector<std::uint8_t>> overlays(header.last_overlay + 1u);
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        MainIndexEntry entry{};
        entry.main_stamp = g.main_stamp;
        entry.game_number = entries[i];
        encode_main_entry(&entry, &mainbytes[i * MAIN_ENTRY_SIZE]);

        VerifyRecord record{};
        record.main_stamp = g.main_stamp;
        record.verify_stamp = g.verify_stamp;
        std::memcpy(record.description, g.description.data(), g.description.size());
        std::memcpy(record.exe_name, g.exe_name.data(), g.exe_name.size());
        record.File_length = g.length;
        record.files = refs[i];
        record.next_game = links[i];
        record.Ovl_verify = OVL_VERIFY_MARK;
        encode_verify_record(&record, &verifybytes[i * VERIFY_RECORD_SIZE]);

        std::vector<std::uint8_t> &ovl = overlays[refs[i].overlay_number];
        for (const std::string &f : g.files) {
            std::size_t at = ovl.size();
            ovl.resize(at + NAME_SLOT_SIZE, 0);
            std::memcpy(&ovl[at], f.data(), f.size());
        }
    }

    std::vector<Pending> files;
    for (std::size_t k = 0; k < overlays.size(); k++)
        files.push_back(Pending{"files" + std::to_string(k) + ".ovl", std::move(overlays[k])});
    files.push_back(Pending{"verify.ovl", std::move(verifybytes)});
    files.push_back(Pending{"main.ovl", std::move(mainbytes)});
    files.push_back(Pending{"purgix.cfg", std::move(cfg)});
    return install_files(dir, files, overlays.size());
}

bool standin_bytes(const GamePlan &game, std::vector<std::uint8_t> &bytes) {
    std::uint32_t length = game.length;
    if (length < STAMP_SIZE) return false;
    bytes.resize(length);
    for (std::uint32_t i = 0; i < length; i++) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
    // With non-blank filler everywhere, sampling takes its first try, so the
    // stamps go where the first try lands.
    std::uint32_t main_at = MAIN_STAMP_OFFSET, verify_at = VERIFY_STAMP_OFFSET;
    while (main_at + STAMP_SIZE > length) main_at = main_at * 4u / 5u;
    while (verify_at + STAMP_SIZE > length) verify_at = verify_at * 4u / 5u;
    std::memcpy(&bytes[main_at], game.main_stamp.b, STAMP_SIZE);
    std::memcpy(&bytes[verify_at], game.verify_stamp.b, STAMP_SIZE);
    // The sampling rule itself has the last word: overlapping or blank
    // stamps come back different.
    Stamp got_main, got_verify;
    std::uint32_t offset = MAIN_STAMP_OFFSET;
    if (sample_stamp_bytes(bytes.data(), length, &offset, STAMP_SIZE, got_main.b) != SampleOk ||
        !same_stamp(got_main, game.main_stamp))
        return false;
    offset = VERIFY_STAMP_OFFSET;
    if (sample_stamp_bytes(bytes.data(), length, &offset, STAMP_SIZE, got_verify.b) != SampleOk ||
        !same_stamp(got_verify, game.verify_stamp))
        return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_stamp(const std::string &text, Stamp *stamp) {
    std::size_t i = 0;
    Stamp s{};
    for (int k = 0; k < STAMP_SIZE; k++) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
        if (i + 2 > text.size()) return false;
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        s.b[k] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i != text.size()) return false;
    *stamp = s;
    return true;
}

std::string format_stamp(const Stamp &stamp) {
    std::string out;
    for (int k = 0; k < STAMP_SIZE; k++) {
        if (k) out += ' ';
        append_hex(out, stamp.b[k]);
    }
    return out;
}
