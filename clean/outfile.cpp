#include "clean/outfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clean/exclude.h"
#include "clean/quarantine.h"
#include "clean/report.h"
#include "database/dbfiles.h"
#include "host/messages.h"
#include "host/platform.h"

namespace {
bool plan_known = false;
dev_t plan_dev = 0;
ino_t plan_ino = 0;
} // namespace

void set_plan_file(dev_t dev, ino_t ino) {
    plan_known = true;
    plan_dev = dev;
    plan_ino = ino;
}

int is_input_file(dev_t dev, ino_t ino) {
    bool plan = plan_known && dev == plan_dev && ino == plan_ino;
    return plan || is_exclude_list_file(dev, ino) || is_database_file(dev, ino) ? 1 : 0;
}

int lock_output_file(int fd) {
    struct stat st;
    if (host.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Where the file system has no locks, the file is written unlocked.
        if (errno != EWOULDBLOCK) return 0;
        errno = EWOULDBLOCK;
        return -1;
    }
    // The run that held it may have removed it just before letting go.
    return host.fstat(fd, &st) == 0 && st.st_nlink == 0 ? 1 : 0;
}

// 1 when the existing file `st`, under `name`, may have been put there for
// this run to fill, in a directory that others may write: a file with other
// names (a hard link takes the text into the file it names), or another
// user's file where only owners may clear (/tmp). The second is the kernel's
// protected_regular rule, which an open without O_CREAT is not under.
static int planted_file(const char *name, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || (st.st_nlink < 2 && st.st_uid == geteuid())) return 0;
    const char *slash = std::strrchr(name, '/');
    std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
    struct stat parent;
    if (host.fstatat(AT_FDCWD, dir.c_str(), &parent, 0) != 0) return 0;
    if (!(parent.st_mode & (S_IWGRP | S_IWOTH))) return 0;
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return 1;
    }
    if ((parent.st_mode & S_ISVTX) && parent.st_uid != st.st_uid) {
        errno = EPERM;
        return 1;
    }
    return 0;
}

// `reopens`: how many more times a file removed before its lock may be
// opened again under its name; a run that keeps removing it is not followed
// for ever.
static int open_output(const char *name, bool regular_only, bool empty_now, bool *created,
                       int reopens) {
    const int open_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Created here, or found: tried in that order so that which one it was
    // is known, again when the file comes or goes in between.
    int fd = -1;
    bool made = false;
    for (int tries = 0; fd < 0 && tries < 3; tries++) {
        fd = host.openat(AT_FDCWD, name, open_flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            made = true;
            break;
        }
        if (errno != EEXIST) return -1;
        fd = host.openat(AT_FDCWD, name, open_flags, 0);
        if (fd < 0 && errno != ENOENT) return -1;
    }
    if (fd < 0) return -1;
    if (created) *created = made;
    struct stat st;
    bool usable = host.fstat(fd, &st) == 0;
    // The report being written is refused only when it is a file: /dev/null
    // may take both. The quarantine's open manifest is refused always.
    if (usable &&
        (is_input_file(st.st_dev, st.st_ino) ||
         (S_ISREG(st.st_mode) && is_report_file(st.st_dev, st.st_ino)) ||
         is_quarantine_manifest(st.st_dev, st.st_ino) || msg_answers_file(st.st_dev, st.st_ino))) {
        // Refused before anything is emptied; a file this open made cannot
        // be one the program read. The open report and the quarantine's
        // manifest (a log chosen from the menu under their names) would be
        // emptied and spoilt by the log's text; the file the questions read
        // their answers from would answer them with it.
        host.close(fd);
        errno = ETXTBSY;
        return -1;
    }
    if (usable && !made && planted_file(name, st)) {
        int saved = errno;
        host.close(fd);
        errno = saved;
        return -1;
    }
    int locked = usable && S_ISREG(st.st_mode) && empty_now ? lock_output_file(fd) : 0;
    if (locked < 0) {
        // Another run writes it: emptied, its lines would be lost.
        host.close(fd);
        errno = EWOULDBLOCK;
        return -1;
    }
    if (locked > 0) {
        // Removed by the run that held it: what went in would have no name.
        host.close(fd);
        if (reopens == 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        return open_output(name, regular_only, empty_now, created, reopens - 1);
    }
    if (usable && S_ISREG(st.st_mode))
        usable = !empty_now || ftruncate(fd, 0) == 0;
    else if (usable)
        usable = !regular_only && !S_ISDIR(st.st_mode);
    if (!usable) {
        int saved = errno ? errno : EINVAL;
        host.close(fd);
        errno = saved;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int open_output_file(const char *name, bool regular_only, bool empty_now, bool *created) {
    return open_output(name, regular_only, empty_now, created, 2);
}
