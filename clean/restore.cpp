#include "clean/restore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/quarantine.h"
#include "host/charset.h"
#include "host/mymalloc.h"
#include "host/platform.h"

using json = nlohmann::json;

namespace {
const char *const MANIFEST_NAME = "manifest.jsonl";

// A name or path for the console: never control bytes.
std::string shown(const std::string &text) {
    char *safe = safe_utf8_copy(text.c_str());
    std::string out = safe;
    myfree(safe);
    return out;
}

// What the manifest says of one quarantined file.
struct Recorded {
    std::uint64_t id = 0;
    std::string path, stored;
    std::int64_t size = -1;
    std::uint64_t dev = 0, ino = 0;
    std::uint32_t mode = 0600;
    std::int64_t uid = -1, gid = -1;
    struct timespec atime = {0, 0}, mtime = {0, 0};
    bool moved = false, left = false, restored = false;
};

bool is_stored_name(const std::string &name) {
    if (name.size() != 7 || name[0] != 'f') return false;
    return name.find_first_not_of("0123456789", 1) == std::string::npos;
}

// A run folder's name: YYYYMMDD-HHMMSS-xxxxxx.
bool is_run_name(const char *name) {
    if (std::strlen(name) != 22 || name[8] != '-' || name[15] != '-') return false;
    for (int i = 0; i < 22; i++) {
        if (i == 8 || i == 15) continue;
        bool digit = name[i] >= '0' && name[i] <= '9';
        bool hex = digit || (name[i] >= 'a' && name[i] <= 'f');
        if (i < 15 ? !digit : !hex) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a name the manifest holds in hex, as the report writes them.
std::string from_hex(const std::string &hex, bool *ok) {
    std::string out;
    *ok = hex.size() % 2 == 0;
    for (std::size_t i = 0; *ok && i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        *ok = hi >= 0 && lo >= 0;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// A folder and its manifest that only this user could have written: a run
// another user owns, or that others may write, is outside input that could
// name any file of the system.
bool trusted(int fd) {
    struct stat st;
    return host.fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Takes the run's manifest for this program alone, as a clean does while
// it writes the run; false when another holds it. A file system that keeps
// no locks (ENOLCK) held none for the clean either.
bool take(int manifest) {
    return retry_interrupted([&] { return flock(manifest, LOCK_EX | LOCK_NB); }) == 0 ||
           errno != EWOULDBLOCK;
}

// The run's manifest, open for appending (and taken, with `to_change`), and
// its lines read. Prints why and gives -1 when the run cannot be used.
// *unusable gets the number of skipped lines that are, or may have been, a
// file's.
int open_manifest(int runfd, const std::string &run, bool to_change, std::vector<Recorded> *files,
                  std::vector<json> *games, std::uint64_t *unusable) {
    *unusable = 0;
    if (!trusted(runfd)) {
        std::printf("Refused: %s belongs to another user or others may write it\n",
                    shown(run).c_str());
        return -1;
    }
    int fd = host.openat(runfd, MANIFEST_NAME, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0 || host.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(fd)) {
        std::printf("Refused: %s has no manifest of this user's\n", shown(run).c_str());
        if (fd >= 0) host.close(fd);
        return -1;
    }
    if (to_change && !take(fd)) {
        std::printf("Refused: %s is in use by a clean or a restore running now\n",
                    shown(run).c_str());
        host.close(fd);
        return -1;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = retry_interrupted([&] { return host.read(fd, buffer, sizeof buffer); })) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // A manifest read in part would restore some files and call it done.
    if (n < 0) {
        std::printf("Refused: can't read the manifest of %s: %s\n", shown(run).c_str(),
                    std::strerror(errno));
        host.close(fd);
        return -1;
    }
    std::map<std::uint64_t, std::size_t> by_id;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(at, end - at);
        at = end + 1;
        number++;
        if (raw.empty()) continue;
        json line = json::parse(raw, nullptr, false);
        bool good = line.is_object() && line.contains("type") && line["type"].is_string();
        std::string type = good ? line["type"].get<std::string>() : "";
        try {
            if (type == "file") {
                Recorded r;
                r.id = line.at("id").get<std::uint64_t>();
                bool ok = true;
                r.path = line.contains("path_bytes")
                             ? from_hex(line.at("path_bytes").get<std::string>(), &ok)
                             : line.at("path").get<std::string>();
                r.stored = line.at("stored").get<std::string>();
                r.size = line.at("size").get<std::int64_t>();
                r.dev = line.at("dev").get<std::uint64_t>();
                r.ino = line.at("ino").get<std::uint64_t>();
                r.mode = line.at("mode").get<std::uint32_t>() & 07777;
                r.uid = line.at("uid").get<std::int64_t>();
                r.gid = line.at("gid").get<std::int64_t>();
                r.atime = {line.at("atime").at(0).get<time_t>(),
                           line.at("atime").at(1).get<long>()};
                r.mtime = {line.at("mtime").at(0).get<time_t>(),
                           line.at("mtime").at(1).get<long>()};
                good = ok && !by_id.count(r.id) && is_stored_name(r.stored) && !r.path.empty() &&
                       r.path[0] == '/' && r.path.find('\0') == std::string::npos;
                if (good) {
                    by_id[r.id] = files->size();
                    files->push_back(r);
                }
            } else if (type == "done" || type == "left" || type == "restored") {
                auto it = by_id.find(line.at("id").get<std::uint64_t>());
                good = it != by_id.end();
                if (good) {
                    Recorded &r = (*files)[it->second];
                    if (type == "done") r.moved = true;
                    if (type == "left") r.left = true;
                    if (type == "restored") r.restored = true;
                }
            } else if (type == "game") {
                games->push_back(line);
            } else {
                good = type == "run";
            }
        } catch (const json::exception &) {
            good = false;
        }
        if (!good) {
            std::printf("Skipped: line %zu of the manifest of %s\n", number, shown(run).c_str());
            if (type == "file" || type.empty()) ++*unusable;
        }
    }
    return fd;
}

// Opens the directory that holds `path`'s last component, from the root,
// never through a link, making the missing ones. -1 with errno on failure;
// *base gets the last component.
int open_parent(const std::string &path, std::string *base) {
    std::size_t slash = path.rfind('/');
    *base = path.substr(slash + 1);
    if (base->empty() || *base == "." || *base == "..") {
        errno = EINVAL;
        return -1;
    }
    return open_without_links(slash == 0 ? "/" : path.substr(0, slash), MakeDirs::All, 0777, true);
}

// The look the manifest recorded.
FileLook look_of(const Recorded &r) {
    return FileLook{r.mode, r.uid, r.gid, r.atime, r.mtime};
}

// True when the file `st` in place, `base` of `parent`, is a whole copy of
// the stored file `stored`: a regular file of the recorded size and
// modification time (to the second, as file systems keep it) holding the
// very same bytes.
bool is_copy_of(const struct stat &st, int parent, const std::string &base, int stored,
                const Recorded &r) {
    if (!S_ISREG(st.st_mode) || st.st_size != r.size || st.st_mtim.tv_sec != r.mtime.tv_sec)
        return false;
    ScopedFd in_place(
        host.openat(parent, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat now;
    if (in_place.fd < 0 || host.fstat(in_place.fd, &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
        return false;
    char a[65536], b[65536];
    for (off_t at = 0; at < r.size;) {
        std::size_t part = static_cast<std::size_t>(std::min<off_t>(sizeof a, r.size - at));
        if (!read_exact_at(in_place.fd, a, part, at) || !read_exact_at(stored, b, part, at) ||
            std::memcmp(a, b, part) != 0)
            return false;
        at += static_cast<off_t>(part);
    }
    return true;
}

void mark(int manifest, const char *type, std::uint64_t id) {
    std::string line =
        std::string("{\"type\":\"") + type + "\",\"id\":" + std::to_string(id) + "}\n";
    (void)!write_all(manifest, line.data(), line.size());
}

// The stored file, open for reading. One of this user's that its owner may
// not read (mode 000, write-only) was moved as it was, so its owner gets
// read first: the file gets its recorded mode back in any case.
int open_stored(int runfd, const Recorded &r) {
    auto open_it = [&] {
        return host.openat(runfd, r.stored.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0);
    };
    int fd = open_it();
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat st;
    if (host.fstatat(runfd, r.stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        fchmodat(runfd, r.stored.c_str(), (st.st_mode & 07777) | S_IRUSR, AT_SYMLINK_NOFOLLOW) !=
            0) {
        errno = EACCES;
        return -1;
    }
    return open_it();
}

// Puts one file back. 1 when it is back (now or by an earlier restore), 0
// when not, -1 when it never left its place.
int restore_file(int runfd, int manifest, const Recorded &r) {
    std::string where = shown(r.path);
    ScopedFd stored(open_stored(runfd, r));
    int stored_error = stored.fd < 0 ? errno : 0;
    std::string base;
    ScopedFd parent(open_parent(r.path, &base));
    if (parent.fd < 0) {
        int error = errno;
        // Never moved, or gone from both: nothing to do.
        if (stored_error == ENOENT) return -1;
        // A link or a file on the way is refused; anything else is told as
        // it is (no permission, no descriptor left).
        if (error == ELOOP || error == ENOTDIR || error == EINVAL)
            std::printf("Not restored, the way back is not a directory of its own: %s\n",
                        where.c_str());
        else
            std::printf("Not restored: %s: %s\n", where.c_str(), std::strerror(error));
        return 0;
    }
    struct stat st;
    bool in_the_way = host.fstatat(parent.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stored.fd < 0 && stored_error != ENOENT) {
        std::printf("Not restored: %s: %s\n", where.c_str(), std::strerror(stored_error));
        return 0;
    }
    if (stored.fd < 0) {
        // The move never happened: the file is where it was.
        if (!r.moved) return -1;
        // Put back by a restore that ended before it could say so.
        if (in_the_way && S_ISREG(st.st_mode) && st.st_size == r.size &&
            st.st_mtim.tv_sec == r.mtime.tv_sec) {
            mark(manifest, "restored", r.id);
            return 1;
        }
        std::printf("Not restored, its copy is missing from the quarantine: %s\n", where.c_str());
        return 0;
    }
    struct stat copy {};
    // Moved by a rename, the stored file is the very file (device and
    // inode); else it is a copy (onto another file system, or across a bind
    // mount of the same one), of the recorded size.
    bool very_file = host.fstat(stored.fd, &copy) == 0 &&
                     static_cast<std::uint64_t>(copy.st_dev) == r.dev &&
                     static_cast<std::uint64_t>(copy.st_ino) == r.ino;
    if (!S_ISREG(copy.st_mode) || copy.st_size != r.size) {
        std::printf("Not restored, its copy in the quarantine is not the file recorded: %s\n",
                    where.c_str());
        return 0;
    }
    if (in_the_way && !very_file && is_copy_of(st, parent.fd, base, stored.fd, r)) {
        // Copied back by a restore that ended before the quarantine's copy
        // went (or by a clean that ended before the original went).
        unlinkat(runfd, r.stored.c_str(), 0);
        mark(manifest, "restored", r.id);
        std::printf("Restored: %s\n", where.c_str());
        return 1;
    }
    if (in_the_way) {
        std::printf("Not restored, a file is in its place (the copy stays): %s\n", where.c_str());
        return 0;
    }
    // A rename where one can be made (a bind mount of the same file system
    // refuses it), else a checked copy.
    struct stat parent_st;
    int error = EXDEV;
    if (host.fstat(parent.fd, &parent_st) == 0 && parent_st.st_dev == copy.st_dev) {
        error = give_look(stored.fd, look_of(r));
        if (!error)
            error = host.renameat2(runfd, r.stored.c_str(), parent.fd, base.c_str(),
                                   RENAME_NOREPLACE) == 0
                        ? 0
                        : errno;
    }
    if (error == EXDEV) {
        std::string temp =
            ".purgix-restore-" + std::to_string(r.id) + "-" + std::to_string(getpid());
        error = copy_into_place(stored.fd, parent.fd, temp, base,
                                static_cast<std::uint64_t>(r.size), look_of(r), true);
        if (!error) unlinkat(runfd, r.stored.c_str(), 0);
    }
    if (error == EEXIST) {
        std::printf("Not restored, a file is in its place (the copy stays): %s\n", where.c_str());
        return 0;
    }
    if (error) {
        std::printf("Not restored: %s: %s\n", where.c_str(), std::strerror(error));
        return 0;
    }
    mark(manifest, "restored", r.id);
    std::printf("Restored: %s\n", where.c_str());
    return 1;
}

int restore_in(int runfd, const std::string &run) {
    std::vector<Recorded> files;
    std::vector<json> games;
    // A file whose line cannot be read is not back: the run is not done.
    std::uint64_t back = 0, not_back = 0;
    ScopedFd manifest(open_manifest(runfd, run, true, &files, &games, &not_back));
    if (manifest.fd < 0) return 1;
    for (const Recorded &r : files) {
        if (r.restored || r.left) continue;
        // A signal stops the restore between two files; run again, it goes on.
        platform_check_signal();
        int result = restore_file(runfd, manifest.fd, r);
        if (result > 0) back++;
        if (result == 0) not_back++;
    }
    std::printf("Files restored      : %llu\nFiles not restored  : %llu\n",
                static_cast<unsigned long long>(back), static_cast<unsigned long long>(not_back));
    return not_back ? 2 : 0;
}

bool is_empty_directory(int dirfd) {
    int fd = host.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) host.close(fd);
        return false;
    }
    bool empty = true;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

// The runs of the quarantine directory, by name, in order.
std::vector<std::string> runs_of(int dirfd) {
    std::vector<std::string> out;
    int fd = host.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) host.close(fd);
        return out;
    }
    while (dirent *e = readdir(d))
        if (is_run_name(e->d_name)) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int open_quarantine(const char *dir) {
    int fd = open_without_links(dir, MakeDirs::None, 0, false);
    if (fd < 0)
        std::printf("Can't open quarantine directory %s: %s\n", shown(dir).c_str(),
                    std::strerror(errno));
    return fd;
}
} // namespace

int restore_run(const char *run) {
    std::string path = run;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string id = slash == std::string::npos ? path : path.substr(slash + 1);
    return restore_run_of(dir.c_str(), id.c_str());
}

int restore_run_of(const char *dir, const char *id) {
    ScopedFd quarantine(open_quarantine(dir));
    if (quarantine.fd < 0) return 1;
    if (!is_run_name(id)) {
        std::printf("No run %s in %s\n", shown(id).c_str(), shown(dir).c_str());
        return 1;
    }
    ScopedFd runfd(
        host.openat(quarantine.fd, id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    int error = errno;
    std::string run = std::string(dir) + "/" + id;
    if (runfd.fd < 0) {
        // One that is there but shut to this user (another user's) is no
        // missing run: told so, the user would look for it elsewhere.
        if (error == ENOENT || error == ENOTDIR)
            std::printf("No run %s in %s\n", shown(id).c_str(), shown(dir).c_str());
        else
            std::printf("Refused: can't open %s: %s\n", shown(run).c_str(), std::strerror(error));
        return 1;
    }
    return restore_in(runfd.fd, run);
}

// A run that cannot be read, or a file's line of one, makes the status 2: a
// listing that leaves a run or a file out is not the whole quarantine.
int list_quarantine(const char *dir) {
    ScopedFd quarantine(open_quarantine(dir));
    if (quarantine.fd < 0) return 1;
    int code = 0;
    for (const std::string &run : runs_of(quarantine.fd)) {
        ScopedFd runfd(host.openat(quarantine.fd, run.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (runfd.fd < 0) {
            std::printf("Refused: can't open %s: %s\n", run.c_str(), std::strerror(errno));
            code = 2;
            continue;
        }
        // A run killed between making its folder and its manifest holds
        // nothing: an empty run, not a refused one.
        if (trusted(runfd.fd) && is_empty_directory(runfd.fd)) {
            std::printf("%s  0 games, 0 files, 0 bytes\n", run.c_str());
            continue;
        }
        std::vector<Recorded> files;
        std::vector<json> games;
        std::uint64_t unusable = 0;
        ScopedFd manifest(open_manifest(runfd.fd, run, false, &files, &games, &unusable));
        if (manifest.fd < 0 || unusable) code = 2;
        if (manifest.fd < 0) continue;
        std::uint64_t held = 0, bytes = 0;
        for (const Recorded &r : files)
            if (r.moved && !r.restored) {
                held++;
                bytes += static_cast<std::uint64_t>(r.size);
            }
        std::printf("%s  %zu games, %llu files, %llu bytes\n", run.c_str(), games.size(),
                    static_cast<unsigned long long>(held), static_cast<unsigned long long>(bytes));
        for (const json &g : games) {
            std::string path = g.value("path", ""), description = g.value("description", "");
            std::printf("  %s  %s  %llu bytes\n", shown(description).c_str(), shown(path).c_str(),
                        static_cast<unsigned long long>(g.value("bytes_quarantined", 0ull)));
        }
    }
    return code;
}

int purge_quarantine(const char *dir, unsigned days) {
    ScopedFd quarantine(open_quarantine(dir));
    if (quarantine.fd < 0) return 1;
    std::time_t now = std::time(nullptr);
    int code = 0;
    for (const std::string &run : runs_of(quarantine.fd)) {
        struct tm when = {};
        if (!strptime(run.c_str(), "%Y%m%d-%H%M%S", &when)) continue;
        when.tm_isdst = -1;
        std::time_t began = mktime(&when);
        if (began < 0 || now - began <= static_cast<std::time_t>(days) * 86400) continue;
        // A signal stops the purge between two runs, never inside one.
        platform_check_signal();
        ScopedFd runfd(host.openat(quarantine.fd, run.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (runfd.fd < 0 || !trusted(runfd.fd)) {
            std::printf("Not removed, not this user's: %s\n", run.c_str());
            code = 2;
            continue;
        }
        ScopedFd manifest(host.openat(runfd.fd, MANIFEST_NAME,
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (manifest.fd >= 0 && !take(manifest.fd)) {
            std::printf("Not removed, in use by a clean or a restore running now: %s\n",
                        run.c_str());
            code = 2;
            continue;
        }
        // Only what a run holds goes; anything else keeps the folder.
        int fd = host.openat(runfd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (DIR *d = fd >= 0 ? fdopendir(fd) : nullptr) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) names.push_back(e->d_name);
            closedir(d);
            for (const std::string &name : names) {
                bool ours = name == MANIFEST_NAME || is_stored_name(name) ||
                            (name[0] == '.' && is_stored_name(name.substr(1)));
                struct stat st;
                if (ours && host.fstatat(runfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(st.st_mode))
                    unlinkat(runfd.fd, name.c_str(), 0);
            }
        } else if (fd >= 0) {
            host.close(fd);
        }
        if (unlinkat(quarantine.fd, run.c_str(), AT_REMOVEDIR) == 0) {
            std::printf("Removed: %s\n", run.c_str());
        } else {
            std::printf("Not removed whole, it holds more than a run: %s\n", run.c_str());
            code = 2;
        }
    }
    return code;
}
