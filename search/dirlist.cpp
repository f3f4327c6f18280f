#include "search/dirlist.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/mymalloc.h"
#include "host/platform.h"

namespace {
const std::size_t FIRST_POOL = 512;

// While a listing grows its pool may move, so the entries hold offsets into
// it until the listing is complete; fix_names makes them pointers.
const char *as_offset(std::size_t offset) {
    return reinterpret_cast<const char *>(static_cast<std::uintptr_t>(offset));
}
std::size_t offset_of(const char *held) {
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(held));
}

void empty_listing(Listing *listing) {
    listing->count = 0;
    listing->poolused = 0;
}

bool has_upper(const char *name, std::size_t len) {
    for (std::size_t i = 0; i < len; i++)
        if (lower_ascii_char(name[i]) != name[i]) return true;
    return false;
}

void add_entry(Listing *listing, const char *name, std::size_t len, std::uint8_t attrib,
               std::uint64_t size, std::uint16_t date, std::uint16_t time) {
    // A name without capitals serves as its own lowered form.
    bool upper = has_upper(name, len);
    std::size_t need = (upper ? 2 : 1) * (len + 1);
    if (listing->poolsize - listing->poolused < need) {
        std::size_t grown = listing->poolsize ? listing->poolsize : FIRST_POOL;
        while (grown - listing->poolused < need) grown *= 2;
        listing->pool = static_cast<char *>(myrealloc(listing->pool, grown));
        listing->poolsize = grown;
    }
    std::size_t at = listing->poolused;
    char *disk = listing->pool + at;
    std::memcpy(disk, name, len);
    disk[len] = '\0';
    std::size_t lowat = at;
    if (upper) {
        lowat = at + len + 1;
        char *low = listing->pool + lowat;
        for (std::size_t i = 0; i < len; i++) low[i] = lower_ascii_char(name[i]);
        low[len] = '\0';
    }
    listing->poolused += need;

    FileEntry *entry = &listing->entries[listing->count];
    entry->diskname = as_offset(at);
    entry->name = as_offset(lowat);
    entry->attrib = attrib;
    entry->size = size;
    entry->date = date;
    entry->time = time;
    // There is always room for the next entry.
    if (++listing->count == listing->capacity) {
        // Steps of 32 up to the size a classic listing could reach; past it
        // the steps grow with the listing, so that a directory of a million
        // files is not copied over and over while it is read.
        std::uint32_t step = LISTING_STEP;
        if (listing->capacity >= CLASSIC_LISTING_MAX)
            step = (listing->capacity / 2 + LISTING_STEP - 1) / LISTING_STEP * LISTING_STEP;
        listing->capacity += step;
        listing->entries = static_cast<FileEntry *>(
            myrealloc(listing->entries, listing->capacity * sizeof(FileEntry)));
    }
}

void fix_names(Listing *listing) {
    for (std::uint32_t i = 0; i < listing->count; i++) {
        FileEntry *entry = &listing->entries[i];
        entry->diskname = listing->pool + offset_of(entry->diskname);
        entry->name = listing->pool + offset_of(entry->name);
    }
}

// Whether the user may write the file, from its owner, group and mode: the
// deletion asks the file system itself before it acts, so the listing of a
// found game's directory spares a call per file. Too many groups to hold
// here, and the file system is asked after all.
bool may_write(int dirfd, const char *name, const struct stat *st) {
    static const uid_t euid = geteuid();
    static const gid_t egid = getegid();
    static gid_t groups[64];
    static const int ngroups = getgroups(64, groups);
    if (euid == 0) return true;
    if (st->st_uid == euid) return (st->st_mode & S_IWUSR) != 0;
    if (ngroups < 0) return host.faccessat(dirfd, name, W_OK, AT_EACCESS) == 0;
    bool member = st->st_gid == egid;
    for (int i = 0; i < ngroups && !member; i++) member = groups[i] == st->st_gid;
    return (st->st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// Attribute, size, date and time of the file `name`, from `known` when the
// caller has stat'ed it already; false when it is no longer a regular file.
bool file_facts(int dirfd, const char *name, const struct stat *known, FileEntry *facts) {
    struct stat st;
    if (known)
        st = *known;
    else if (host.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) return false; // replaced since the directory was read
    facts->attrib = attrib_of(&st, name, may_write(dirfd, name, &st));
    facts->size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    facts->date = dos_date(st.st_mtime);
    facts->time = dos_time(st.st_mtime);
    return true;
}

// From the first dot on, ".com" or ".exe" in any case.
bool is_executable_disk_name(const char *name, std::size_t len) {
    const char *dot = static_cast<const char *>(std::memchr(name, '.', len));
    if (!dot || name + len - dot != 4) return false;
    char ext[4];
    for (int i = 0; i < 4; i++) ext[i] = lower_ascii_char(dot[i]);
    return std::memcmp(ext, ".com", 4) == 0 || std::memcmp(ext, ".exe", 4) == 0;
}

bool is_dot_or_dotdot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// DT_REG or DT_DIR for an entry the walk keeps, DT_UNKNOWN for one it passes
// over ("." and "..", links, FIFOs, sockets, devices, vanished names). An
// untyped entry is stat'ed; *stated then says `st` holds its facts.
unsigned char entry_type(int dirfd, const char *name, unsigned char type, struct stat *st,
                         bool *stated) {
    if (is_dot_or_dotdot(name)) return DT_UNKNOWN;
    if (type == DT_UNKNOWN) {
        if (host.fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
        *stated = true;
        if (S_ISREG(st->st_mode)) return DT_REG;
        if (S_ISDIR(st->st_mode)) return DT_DIR;
        return DT_UNKNOWN;
    }
    if (type == DT_REG || type == DT_DIR) return type;
    return DT_UNKNOWN;
}

struct Reader {
    int dirfd;
    Listing *files;
    Listing *subdirs;
    bool with_stat;
    std::uint32_t *others; // when set, files that are not executables are only counted
    Listing *othernames;   // when set, the names of the entries that are no regular file

    // One directory entry: kept when it is a regular file or a real
    // directory; links, FIFOs, sockets and devices are not part of the tree.
    void take(const char *name, unsigned char type) const {
        struct stat st;
        bool stated = false;
        type = entry_type(dirfd, name, type, &st, &stated);
        std::size_t len = std::strlen(name);
        if (othernames && type != DT_REG && !is_dot_or_dotdot(name))
            add_entry(othernames, name, len, 0, 0, 0, 0);
        if (type == DT_UNKNOWN) return;
        if (type == DT_DIR) {
            if (subdirs) add_entry(subdirs, name, len, ATTR_DIRECTORY, 0, 0, 0);
            return;
        }
        if (type != DT_REG || !files) return;
        if (others && !is_executable_disk_name(name, len)) {
            ++*others;
            return;
        }
        if (!with_stat) {
            // Only names and types are known here; nothing in the walk needs
            // more of a file it does not identify.
            std::uint8_t attrib = ATTR_ARCHIVE | (name[0] == '.' ? ATTR_HIDDEN : 0);
            add_entry(files, name, len, attrib, 0, 0, 0);
            return;
        }
        FileEntry facts{};
        if (!file_facts(dirfd, name, stated ? &st : nullptr, &facts)) return;
        add_entry(files, name, len, facts.attrib, facts.size, facts.date, facts.time);
    }
};

// Every entry of the directory open as `dirfd`, from where its offset
// stands, to `take(name, type, inode)` until that returns false (then *stopped).
// Gives the error that broke the read off, 0 when it is whole. A signal is
// seen after each read: a directory of 100,000 names takes long enough to
// list that Ctrl-C must not wait for its end (on the walk's thread only).
template <typename Take>
int each_entry(int dirfd, char *buffer, std::size_t size, bool *stopped, Take take) {
    *stopped = false;
#ifdef __linux__
    for (;;) {
        ssize_t n = retry_interrupted([&] { return host.getdents(dirfd, buffer, size); });
        if (n < 0) return errno;
        if (n == 0) return 0;
        platform_check_signal();
        for (ssize_t pos = 0; pos < n;) {
            const struct dirent64 *d = reinterpret_cast<struct dirent64 *>(buffer + pos);
            pos += d->d_reclen;
            if (!take(d->d_name, d->d_type, static_cast<std::uint64_t>(d->d_ino)))
                return *stopped = true, 0;
        }
    }
#else
    (void)buffer;
    (void)size;
    int fd = dup(dirfd);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        int error = errno;
        if (fd >= 0) close(fd);
        return error;
    }
    while (const struct dirent *d = readdir(dir))
        if (!take(d->d_name, d->d_type, static_cast<std::uint64_t>(d->d_ino))) {
            *stopped = true;
            break;
        }
    closedir(dir);
    return 0;
#endif
}

int read_error = 0; // why the latest listing is not whole, 0 when it is

void read_entries(int dirfd, Listing *files, Listing *subdirs, bool with_stat, bool fresh,
                  std::uint32_t *others = nullptr, Listing *othernames = nullptr) {
    if (files) empty_listing(files);
    if (subdirs) empty_listing(subdirs);
    if (othernames) empty_listing(othernames);
    if (others) *others = 0;
    read_error = 0;
    if (dirfd < 0) read_error = EBADF;
    if (dirfd >= 0) {
        Reader reader{dirfd, files, subdirs, with_stat, others, othernames};
        // The descriptor may have been read before (the walk's own listing of
        // a found game's directory): start from the top.
        if (!fresh && lseek(dirfd, 0, SEEK_SET) != 0) read_error = errno;
        if (fresh || read_error == 0) {
            alignas(struct dirent64) static char buffer[32768];
            bool stopped;
            read_error = each_entry(dirfd, buffer, sizeof buffer, &stopped,
                                    [&](const char *name, unsigned char type, std::uint64_t) {
                                        reader.take(name, type);
                                        return true;
                                    });
        }
    }
    if (files) fix_names(files);
    if (subdirs) fix_names(subdirs);
    if (othernames) fix_names(othernames);
}
} // namespace

void make_listing(Listing *listing) {
    listing->count = 0;
    listing->capacity = LISTING_STEP;
    listing->entries = static_cast<FileEntry *>(mymalloc(LISTING_STEP * sizeof(FileEntry)));
    listing->poolsize = FIRST_POOL;
    listing->poolused = 0;
    listing->pool = static_cast<char *>(mymalloc(FIRST_POOL));
}

void free_listing(Listing *listing) {
    if (listing->entries) myfree(listing->entries);
    if (listing->pool) myfree(listing->pool);
    listing->entries = nullptr;
    listing->pool = nullptr;
    listing->count = listing->capacity = 0;
    listing->poolused = listing->poolsize = 0;
}

void list_directory(int dirfd, Listing *files, Listing *subdirs, bool with_stat) {
    if (files) make_listing(files);
    if (subdirs) make_listing(subdirs);
    read_entries(dirfd, files, subdirs, with_stat, false);
}

void relist_directory(int dirfd, Listing *files, Listing *subdirs, bool with_stat, bool fresh) {
    read_entries(dirfd, files, subdirs, with_stat, fresh);
}

void relist_executables(int dirfd, Listing *files, Listing *subdirs, std::uint32_t *others) {
    read_entries(dirfd, files, subdirs, false, true, others);
}

void list_files(int dirfd, Listing *files) {
    list_directory(dirfd, files, nullptr, true);
}

void list_files_and_others(int dirfd, Listing *files, Listing *others) {
    make_listing(files);
    make_listing(others);
    read_entries(dirfd, files, nullptr, false, false, nullptr, others);
}

int listing_read_error() {
    return read_error;
}

int stat_entry(int dirfd, FileEntry *entry) {
    return file_facts(dirfd, entry->diskname, nullptr, entry) ? 1 : 0;
}

char *make_dir_prefix(const char *path, std::size_t *length) {
    std::size_t n = 0;
    char *prefix;
    if (!path) {
        prefix = static_cast<char *>(mymalloc(14));
    } else {
        std::size_t len = std::strlen(path);
        n = len == 0 || path[len - 1] != '/' ? len + 1 : len;
        prefix = static_cast<char *>(mymalloc(n + 14));
        std::memcpy(prefix, path, len);
        prefix[n - 1] = '/';
    }
    prefix[n] = '\0';
    if (length) *length = n;
    return prefix;
}

int is_executable_name(const char *name) {
    return is_executable_disk_name(name, std::strlen(name)) ? 1 : 0;
}

std::uint32_t executables_first(std::uint32_t count, FileEntry **pointers, Listing *listing) {
    for (std::uint32_t i = 0; i < count; i++) pointers[i] = &listing->entries[i];
    std::uint32_t k = 0;
    for (std::uint32_t j = 0; j < count; j++) {
        if (!is_executable_name(pointers[j]->name)) continue;
        FileEntry *swap = pointers[j];
        pointers[j] = pointers[k];
        pointers[k] = swap;
        k++;
    }
    return k;
}

int path_exists(const char *path) {
    if (!path) return 0;
    // The prefix's '/' makes a path whose last part is a file fail, as it
    // names no directory.
    char *prefix = make_dir_prefix(path, nullptr);
    struct stat st;
    int result = host.fstatat(AT_FDCWD, prefix, &st, 0) == 0 && S_ISDIR(st.st_mode) &&
                 host.faccessat(AT_FDCWD, prefix, X_OK, AT_EACCESS) == 0;
    myfree(prefix);
    return result;
}

namespace {
// Appends one record to a scan; false when memory ran out.
bool scan_add(DirScan *scan, char kind, const char *name, std::size_t len) {
    std::size_t need = len + 2;
    if (scan->size - scan->used < need) {
        std::size_t grown = scan->size ? scan->size : FIRST_POOL;
        while (grown - scan->used < need) grown *= 2;
        if (grown > scan->limit) return false;
        char *data = static_cast<char *>(std::realloc(scan->data, grown));
        if (!data) return false;
        scan->data = data;
        scan->size = grown;
    }
    char *at = scan->data + scan->used;
    at[0] = kind;
    std::memcpy(at + 1, name, len);
    at[len + 1] = '\0';
    scan->used += need;
    return true;
}

// The inode the directory names for the next executable record.
bool scan_inode(DirScan *scan, std::uint64_t ino) {
    if (scan->executables == scan->inoroom) {
        std::uint32_t room = scan->inoroom ? scan->inoroom * 2 : 64;
        if (std::size_t{room} * sizeof(std::uint64_t) > scan->limit) return false;
        void *grown = std::realloc(scan->inodes, room * sizeof(std::uint64_t));
        if (!grown) return false;
        scan->inodes = static_cast<std::uint64_t *>(grown);
        scan->inoroom = room;
    }
    scan->inodes[scan->executables++] = ino;
    return true;
}

struct Scanner {
    int dirfd;
    DirScan *scan;
    bool exes_only;
    bool take(const char *name, unsigned char type, std::uint64_t ino) const {
        struct stat st;
        bool stated = false;
        type = entry_type(dirfd, name, type, &st, &stated);
        if (type == DT_UNKNOWN) return true;
        std::size_t len = std::strlen(name);
        if (type == DT_DIR) {
            scan->subdirs++;
            return scan_add(scan, SCAN_DIR, name, len);
        }
        bool exe = is_executable_disk_name(name, len);
        if (!exe && exes_only) {
            scan->others++;
            return true;
        }
        scan->files++;
        if (exe && !scan_inode(scan, ino)) return false;
        return scan_add(scan, exe ? SCAN_EXECUTABLE : SCAN_FILE, name, len);
    }
};
} // namespace

bool scan_directory(int dirfd, bool exes_only, DirScan *scan, char *buffer, std::size_t size) {
    scan->used = 0;
    scan->files = scan->subdirs = scan->executables = scan->others = 0;
    scan->error = 0;
    Scanner scanner{dirfd, scan, exes_only};
    bool stopped;
    scan->error = each_entry(dirfd, buffer, size, &stopped,
                             [&](const char *name, unsigned char type, std::uint64_t ino) {
                                 return scanner.take(name, type, ino);
                             });
    return !stopped;
}

void relist_from_scan(const DirScan *scan, Listing *files, Listing *subdirs,
                      std::uint32_t *others) {
    empty_listing(files);
    empty_listing(subdirs);
    read_error = scan->error;
    if (others) *others = scan->others;
    for (std::size_t pos = 0; pos < scan->used;) {
        char kind = scan->data[pos];
        const char *name = scan->data + pos + 1;
        std::size_t len = std::strlen(name);
        pos += len + 2;
        if (kind == SCAN_DIR)
            add_entry(subdirs, name, len, ATTR_DIRECTORY, 0, 0, 0);
        else
            add_entry(files, name, len,
                      static_cast<std::uint8_t>(ATTR_ARCHIVE | (name[0] == '.' ? ATTR_HIDDEN : 0)),
                      0, 0, 0);
    }
    fix_names(files);
    fix_names(subdirs);
}

void free_scan(DirScan *scan) {
    std::free(scan->inodes);
    scan->inodes = nullptr;
    scan->inoroom = 0;
    std::free(scan->data);
    scan->data = nullptr;
    scan->used = scan->size = 0;
}
