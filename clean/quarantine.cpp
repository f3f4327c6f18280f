#include "clean/quarantine.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "clean/report.h"
#include "database/dbfiles.h"
#include "host/charset.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"

using json = nlohmann::ordered_json;

namespace {
int quarantine_fd = -1;      // the quarantine directory, held from the start
std::string quarantine_name; // as given, for messages
struct stat quarantine_st;
int run_fd = -1;      // this run's folder, made at the first move
int manifest_fd = -1; // its manifest, appended to
std::string run_name;
std::uint32_t next_id = 0;
std::string start_dir; // the current directory at the start, ending in '/'

bool full = false;
// Why this run's folder could not be made (an errno), 0 while it could:
// every move would fail as the first did, so the run ends as when full.
int unusable = 0;

const char *const MANIFEST_NAME = "manifest.jsonl";

[[noreturn]] void refuse_dir(const char *why) {
    std::string text = std::string(" Can't use quarantine directory  ") + quarantine_name + "\n";
    std::string hint =
        std::string("the quarantine directory ") + quoted_name(quarantine_name.c_str()) + " " + why;
    fatal_error_hint(text.c_str(), hint.c_str());
}

} // namespace

int give_look(int fd, const FileLook &look) {
    int error = 0;
    if (geteuid() == 0) {
        if (fchown(fd, static_cast<uid_t>(look.uid), static_cast<gid_t>(look.gid)) != 0) {
            error = errno;
            // Refused, yet already so (a rename keeps the owner): nothing lost.
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_uid == static_cast<uid_t>(look.uid) &&
                st.st_gid == static_cast<gid_t>(look.gid))
                error = 0;
        }
    } else {
        (void)!fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(look.gid));
    }
    fchmod(fd, look.mode & 07777);
    struct timespec times[2] = {look.atime, look.mtime};
    futimens(fd, times);
    return error;
}

namespace {
// Writes what is left of `src` into `dst`, flushes it to disk, checks that
// it holds `size` bytes and gives it `look` (its owner too, if needed). 0,
// or the errno of the failure.
int fill_copy(int src, int dst, std::uint64_t size, const FileLook &look, bool owner_needed) {
    std::uint64_t copied = 0;
    int error = copy_all(src, dst, &copied);
    if (!error && fsync(dst) != 0) error = errno;
    struct stat now;
    if (!error && (fstat(dst, &now) != 0 || static_cast<std::uint64_t>(now.st_size) != copied ||
                   copied != size))
        error = EIO;
    if (!error) {
        int unowned = give_look(dst, look);
        if (owner_needed) error = unowned;
    }
    return error;
}

// Names the unnamed file `fd` as `name` in `dirfd`, never replacing
// anything: through /proc, else (where this user may) by the descriptor.
int link_unnamed(int fd, int dirfd, const char *name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}
} // namespace

int copy_into_place(int src, int dirfd, const std::string &temp, const std::string &name,
                    std::uint64_t size, const FileLook &look, bool owner_needed) {
    // The copy has no name until it is whole, so a kill at any moment leaves
    // nothing of it behind. Its descriptor is one more than the search
    // counts on: a shortage gives back what is held, as for any open.
    int dst = open_giving_back(
        [&] { return host.openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (dst >= 0) {
        int error = fill_copy(src, dst, size, look, owner_needed);
        bool unnameable = false;
        if (!error) {
            error = link_unnamed(dst, dirfd, name.c_str());
            unnameable = error == ENOENT;
        }
        host.close(dst);
        if (!unnameable) return error;
        if (lseek(src, 0, SEEK_SET) != 0) return errno;
    }
    // Where the file system makes no unnamed file, or it cannot be named
    // here, the copy is made under `temp` and renamed.
    dst = open_giving_back([&] {
        return host.openat(dirfd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (dst < 0) return errno;
    int error = fill_copy(src, dst, size, look, owner_needed);
    host.close(dst);
    if (!error && host.renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0)
        error = errno;
    if (error) unlinkat(dirfd, temp.c_str(), 0);
    return error;
}

std::vector<std::string> path_names(const std::string &path) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::string plain_path(const std::string &cwd, const std::string &path) {
    std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
    std::vector<std::string> parts;
    for (const std::string &part : path_names(whole)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string &part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

int open_without_links(const std::string &path, MakeDirs make, mode_t mode, bool plain) {
    std::vector<std::string> parts;
    for (const std::string &part : path_names(path)) {
        if (part == "." && !plain) continue;
        if (plain && (part == "." || part == "..")) {
            errno = EINVAL;
            return -1;
        }
        parts.push_back(part);
    }
    int fd = host.openat(AT_FDCWD, !path.empty() && path[0] == '/' ? "/" : ".",
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (std::size_t i = 0; fd >= 0 && i < parts.size(); i++) {
        const char *part = parts[i].c_str();
        bool may_make = make == MakeDirs::All || (make == MakeDirs::Last && i + 1 == parts.size());
        int next = host.openat(fd, part, flags, 0);
        if (next < 0 && errno == ENOENT && may_make && mkdirat(fd, part, mode) == 0)
            next = host.openat(fd, part, flags, 0);
        int saved = errno;
        host.close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

namespace {
bool is_full_error(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// One line of the manifest, written whole or (as far as the file allows)
// not at all. 0, or the errno of the failure.
int put_line(const json &line) {
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    off_t start = lseek(manifest_fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = host.write(manifest_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            if (done > 0 && start >= 0) (void)!ftruncate(manifest_fd, start);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A name from the disk under `key`, and its bytes beside it when they are
// not valid UTF-8, as the report writes names.
void put_name(json &object, const char *key, const std::string &name) {
    bool valid = true;
    object[key] = report_text(name.c_str(), &valid);
    if (!valid) object[std::string(key) + "_bytes"] = report_hex(name.c_str());
}

// Makes this run's folder and its manifest. 0, or the errno of the failure.
int open_run() {
    if (run_fd >= 0) return 0;
    char when[32];
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
    for (int tries = 0; tries < 20; tries++) {
        unsigned char bytes[3] = {0, 0, 0};
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            bytes[0] = static_cast<unsigned char>(getpid());
            bytes[1] = static_cast<unsigned char>(tries);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s-%02x%02x%02x", when, bytes[0], bytes[1], bytes[2]);
        if (mkdirat(quarantine_fd, name, 0700) == 0) {
            run_name = name;
            break;
        }
        if (errno != EEXIST) return errno;
    }
    if (run_name.empty()) return EEXIST;
    // Made at the first move, deep in a search that may hold every
    // descriptor it was allowed: as the search's own opens, these give back
    // what is held only to save work, and a second shortage ends the run.
    run_fd = open_giving_back([&] {
        return host.openat(quarantine_fd, run_name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (run_fd < 0) return errno;
    manifest_fd = open_giving_back([&] {
        return host.openat(run_fd, MANIFEST_NAME,
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (manifest_fd < 0) return errno;
    // Held while the run goes on: a restore or purge of it now would take
    // a copy whose original the clean is about to remove.
    (void)!retry_interrupted([&] { return flock(manifest_fd, LOCK_EX); });
    json head;
    head["type"] = "run";
    head["run"] = run_name;
    head["start"] = report_time(static_cast<std::int64_t>(now));
    head["uid"] = static_cast<std::uint64_t>(geteuid());
    return put_line(head);
}

// True while `name` in `dirfd` is still the regular file `identity`.
bool still_that(int dirfd, const char *name, const FileIdentity *identity, struct stat *st) {
    return host.fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
           same_file(file_identity(st), *identity);
}

// True while `path` leads from the root, without a link, to the directory
// of device `dev` and inode `ino`.
bool leads_to(const std::string &path, dev_t dev, ino_t ino) {
    int fd = open_giving_back([&] { return open_without_links(path, MakeDirs::None, 0, true); });
    struct stat there;
    bool same =
        fd >= 0 && host.fstat(fd, &there) == 0 && there.st_dev == dev && there.st_ino == ino;
    if (fd >= 0) host.close(fd);
    return same;
}

// The whole path of the directory `dirfd`, shown as `directory`, as a
// restore must find it again: from the root, without "." or ".." and
// without a link, for a restore refuses all three. The text made plain when
// it still leads there so (past a link ".." is not the text's parent), else
// the directory's real path, named up through its parents where it is
// longer than the system will give, when that leads there; else the text
// as it is, for the restore to refuse rather than guess.
std::string recorded_directory(int dirfd, const char *directory) {
    static std::string last_text, last_path;
    static dev_t last_dev = 0;
    static ino_t last_ino = 0;
    std::string text = directory ? directory : "";
    if (text.empty() || text[0] != '/') text = start_dir + text;
    struct stat here;
    if (host.fstat(dirfd, &here) != 0) return text;
    if (text == last_text && here.st_dev == last_dev && here.st_ino == last_ino) return last_path;
    std::string path = plain_path("/", text);
    if (!leads_to(path, here.st_dev, here.st_ino)) {
        path = directory_path(dirfd);
        if (path.empty() || !leads_to(path, here.st_dev, here.st_ino)) path = text;
    }
    if (!path.empty() && path.back() != '/') path += "/";
    last_text = text;
    last_dev = here.st_dev;
    last_ino = here.st_ino;
    last_path = path;
    return path;
}

} // namespace

void quarantine_open(const char *dir) {
    quarantine_name = dir;
    if (!*dir) refuse_dir("is empty");
    int fd = open_without_links(dir, MakeDirs::Last, 0700, false);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            refuse_dir("is reached through a link, or is no directory");
        refuse_dir((std::string("cannot be opened or made: ") + std::strerror(error)).c_str());
    }
    if (host.fstat(fd, &quarantine_st) != 0 || !S_ISDIR(quarantine_st.st_mode))
        refuse_dir("is no directory");
    if (quarantine_st.st_uid != geteuid() && quarantine_st.st_uid != 0)
        refuse_dir("belongs to another user");
    if (quarantine_st.st_mode & (S_IWGRP | S_IWOTH)) refuse_dir("may be written by others");
    quarantine_fd = fd;
    // A restore may run anywhere: the manifest holds whole paths.
    std::string cwd = working_directory();
    if (!cwd.empty()) start_dir = cwd + (cwd.size() > 1 ? "/" : "");
}

int quarantine_active() {
    return quarantine_fd >= 0 ? 1 : 0;
}

int quarantine_dir_id(dev_t *dev, ino_t *ino) {
    if (quarantine_fd < 0) return 0;
    *dev = quarantine_st.st_dev;
    *ino = quarantine_st.st_ino;
    return 1;
}

unsigned quarantine_descriptors_to_come() {
    return quarantine_fd >= 0 && run_fd < 0 ? 2 : 0;
}

int is_quarantine_manifest(dev_t dev, ino_t ino) {
    struct stat st;
    if (manifest_fd < 0 || host.fstat(manifest_fd, &st) != 0) return 0;
    return st.st_dev == dev && st.st_ino == ino ? 1 : 0;
}

int quarantine_full() {
    return full ? 1 : 0;
}

MoveResult quarantine_move(int dirfd, const char *name, const FileIdentity *identity,
                           const char *directory, std::int64_t game) {
    if (full) return MoveResult::Full;
    if (unusable) return MoveResult::Failed;
    struct stat st;
    if (!still_that(dirfd, name, identity, &st)) return MoveResult::Refused;
    int error = open_run();
    if (error) {
        full = is_full_error(error);
        if (!full) unusable = error;
        return full ? MoveResult::Full : MoveResult::Failed;
    }
    std::uint32_t id = ++next_id;
    char stored[32];
    std::snprintf(stored, sizeof stored, "f%06u", id);

    // The line first: whatever ends the program from here on, the manifest
    // tells where the file may be.
    json line;
    line["type"] = "file";
    line["id"] = id;
    put_name(line, "path", recorded_directory(dirfd, directory) + name);
    line["game"] = game;
    line["dev"] = static_cast<std::uint64_t>(st.st_dev);
    line["ino"] = static_cast<std::uint64_t>(st.st_ino);
    line["size"] = static_cast<std::int64_t>(st.st_size);
    line["mode"] = static_cast<std::uint32_t>(st.st_mode & 07777);
    line["uid"] = static_cast<std::uint64_t>(st.st_uid);
    line["gid"] = static_cast<std::uint64_t>(st.st_gid);
    line["atime"] = {static_cast<std::int64_t>(st.st_atim.tv_sec),
                     static_cast<std::int64_t>(st.st_atim.tv_nsec)};
    line["mtime"] = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    line["stored"] = stored;
    error = put_line(line);
    if (error) {
        full = is_full_error(error);
        return full ? MoveResult::Full : MoveResult::Failed;
    }

    // Checked once more right before the move, as an unlink is.
    MoveResult result = MoveResult::Failed;
    if (!still_that(dirfd, name, identity, &st)) {
        result = MoveResult::Refused;
    } else if (host.renameat2(dirfd, name, run_fd, stored, RENAME_NOREPLACE) == 0) {
        result = MoveResult::Moved;
    } else if (errno == EXDEV) {
        int src = open_giving_back([&] {
            return host.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        });
        struct stat open_st;
        if (src >= 0 && fstat(src, &open_st) == 0 && S_ISREG(open_st.st_mode) &&
            same_file(file_identity(&open_st), *identity)) {
            // The copy looks as the file did, as far as this user may make it.
            FileLook look = {static_cast<std::uint32_t>(open_st.st_mode), open_st.st_uid,
                             open_st.st_gid, open_st.st_atim, open_st.st_mtim};
            error = copy_into_place(src, run_fd, std::string(".") + stored, stored,
                                    static_cast<std::uint64_t>(open_st.st_size), look, false);
            if (error) {
                full = is_full_error(error);
                result = full ? MoveResult::Full : MoveResult::Failed;
            } else if (still_that(dirfd, name, identity, &st) && unlinkat(dirfd, name, 0) == 0) {
                result = MoveResult::Moved;
            } else {
                // The original stays; so must nothing of it in the quarantine.
                unlinkat(run_fd, stored, 0);
                result = MoveResult::Refused;
            }
        } else {
            result = MoveResult::Refused;
        }
        if (src >= 0) host.close(src);
    }
    json after;
    after["type"] = result == MoveResult::Moved ? "done" : "left";
    after["id"] = id;
    error = put_line(after);
    if (error && is_full_error(error)) full = true;
    return result;
}

void quarantine_close() {
    for (int *fd : {&manifest_fd, &run_fd, &quarantine_fd})
        if (*fd >= 0) host.close(*fd);
    manifest_fd = run_fd = quarantine_fd = -1;
    run_name.clear();
    next_id = 0;
    full = false;
    unusable = 0;
}

void quarantine_check_full() {
    if (unusable)
        refuse_dir(
            (std::string("cannot take this run's folder: ") + std::strerror(unusable)).c_str());
    if (!full) return;
    std::string text = " Quarantine directory is full  " + quarantine_name;
    fatal_error(text.c_str());
}

void quarantine_game(const GameRecord *game) {
    if (manifest_fd < 0) return;
    json line;
    line["type"] = "game";
    line["number"] = game->number;
    put_name(line, "path",
             std::string(game->directory ? game->directory : "") + game->exe_entry->diskname);
    char *description = safe_cp437_copy(game->record->description);
    line["description"] = description;
    myfree(description);
    std::uint64_t moved = 0;
    for (std::uint32_t i = 0; i < game->count; i++)
        if (game->fates[i] == FileFate::Quarantined) moved += game->files[i]->size;
    line["files_quarantined"] = game->deleted;
    line["bytes_quarantined"] = moved;
    if (is_full_error(put_line(line))) full = true;
}
