#include "search/identify.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "database/chain.h"
#include "database/dbfiles.h"
#include "database/sample.h"
#include "host/messages.h"
#include "host/platform.h"

static_assert(int{ChainNone} == int{IdUnknown} && int{ChainLengthDiffers} == int{IdLengthDiffers} &&
                  int{ChainStampDiffers} == int{IdStampDiffers} && int{ChainMatch} == int{IdMatch},
              "a chain's verdict is identification's result");

namespace {
int open_once(int dirfd, const char *name) {
    return retry_interrupted([&] {
        return host.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0);
    });
}

// A file left unread for want of a descriptor would be a game missed without
// a word: the held descriptors go back and the open is tried again, and when
// even that fails the run ends.
int open_executable(int dirfd, const char *name) {
    return open_giving_back([&] { return open_once(dirfd, name); });
}

// Exactly one stamp's bytes at `offset`, or false (a short file, an error).
bool read_stamp(int fd, std::uint8_t *buffer, std::uint32_t offset) {
    return read_exact_at(fd, buffer, STAMP_SIZE, static_cast<off_t>(offset));
}

// The scanner's records: a bad number or a damaged record ends the program
// inside the reader, so it never reports a failure.
bool scanner_record(void *, std::uint32_t game, VerifyRecord *record) {
    read_verify_record(game, record);
    return true;
}
} // namespace

FileIdentity file_identity(const struct stat *st) {
    return FileIdentity{st->st_dev, st->st_ino,
                        st->st_size < 0 ? 0 : static_cast<std::uint64_t>(st->st_size),
                        static_cast<std::int64_t>(st->st_mtim.tv_sec),
                        static_cast<std::int64_t>(st->st_mtim.tv_nsec)};
}

bool same_file(const FileIdentity &a, const FileIdentity &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec;
}

// Only a regular file that is still there is worth a message; one that has
// vanished, or has become a link, is not a file of the tree any more. In a
// directory that may be listed but not entered nothing can be asked of the
// name: it is there, and shut away as a file that will not open is.
bool still_a_file(int dirfd, const char *name) {
    struct stat st;
    if (host.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == EACCES;
    return S_ISREG(st.st_mode);
}

int open_for_sample(int dirfd, const char *diskname, SampledFacts *facts, bool give_back) {
    *facts = SampledFacts{};
    facts->result = IdCannotOpen;
    int fd = give_back ? open_executable(dirfd, diskname) : open_once(dirfd, diskname);
    if (fd < 0 && !give_back && is_descriptor_shortage(errno)) {
        facts->retry = true;
        return -1;
    }
    if (fd < 0) facts->report = still_a_file(dirfd, diskname);
    return fd;
}

SampleStart start_main_stamp(int fd, Stamp *main_stamp) {
    ssize_t got = retry_interrupted(
        [&] { return host.pread_nowait(fd, main_stamp->b, STAMP_SIZE, MAIN_STAMP_OFFSET); });
    if (got == static_cast<ssize_t>(STAMP_SIZE)) return SampleRead;
    return got < 0 && errno == EAGAIN ? SampleStarted : SampleNotRead;
}

void sample_open_executable(int fd, const Stamp *first, SampledFacts *facts) {
    // Most executables are settled by one read: six bytes at 0x300 that are
    // not blank are the main stamp of any file that long, and most of them
    // name no game. The file's type and length are asked for only when that
    // read is short or blank, or when the stamp names a game; no match is
    // ever made without the file being known to be a regular one.
    Stamp main_stamp{};
    if (first) main_stamp = *first;
    std::uint16_t game = 0;
    bool settled = (first || read_stamp(fd, main_stamp.b, MAIN_STAMP_OFFSET)) &&
                   !is_blank_sample(main_stamp.b, STAMP_SIZE);
    if (settled) {
        game = stamp_table_game(&main_stamp);
        if (game == 0) {
            host.close(fd);
            facts->result = IdUnknown;
            return;
        }
    }
    struct stat st;
    if (host.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A FIFO or device put in the file's place is not a file of the tree.
        host.close(fd);
        return;
    }
    std::uint64_t length = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    std::uint32_t offset;
    if (!settled) {
        // A sample that could not be taken leaves the stamp blank.
        main_stamp = Stamp{};
        offset = MAIN_STAMP_OFFSET;
        sample_stamp(fd, length, &offset, STAMP_SIZE, main_stamp.b);
        game = stamp_table_game(&main_stamp);
        if (game == 0) {
            host.close(fd);
            facts->result = IdUnknown;
            return;
        }
    }
    offset = VERIFY_STAMP_OFFSET;
    sample_stamp(fd, length, &offset, STAMP_SIZE, facts->verify_stamp.b);
    host.close(fd);
    facts->result = IdMatch;
    facts->game = game;
    facts->length = length;
    facts->identity = file_identity(&st);
}

void sample_executable(int dirfd, const char *diskname, SampledFacts *facts, bool give_back) {
    int fd = open_for_sample(dirfd, diskname, facts, give_back);
    if (fd >= 0) sample_open_executable(fd, nullptr, facts);
}

int finish_identify(const SampledFacts *facts, VerifyRecord *record) {
    if (facts->result == IdCannotOpen && facts->report) show_message("Can't open file !");
    if (facts->result != IdMatch) return facts->result;
    // Links that come back on themselves in a damaged database would never
    // end: the chain is cut after as many reads as the database has games.
    return chain_resolve(facts->game, &facts->verify_stamp, facts->length, LENGTH_TOLERANCE,
                         chain_limit(database_header.game_count), scanner_record, nullptr, record);
}

int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record, FileIdentity *identity) {
    SampledFacts facts;
    sample_executable(dirfd, entry->diskname, &facts, true);
    int result = finish_identify(&facts, record);
    if (result == IdMatch && identity) *identity = facts.identity;
    return result;
}

int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record) {
    return identify_game(dirfd, entry, record, nullptr);
}
