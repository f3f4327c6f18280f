#include "search/identify.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "database/stamptable.h"
#include "driver/messages.h"
#include "driver/platform.h"
#include "search/sample.h"

namespace {
const int OPEN_RETRIES = 8;

int open_executable(int dirfd, const char *name) {
    int fd;
    int tries = 0;
    do {
        fd = host.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR && ++tries < OPEN_RETRIES);
    return fd;
}

// Only a regular file that is still there is worth a message; one that has
// vanished, or has become a link, is not a file of the tree any more.
bool still_a_file(int dirfd, const char *name) {
    struct stat st;
    return host.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Exactly one stamp's bytes at `offset`, or false (a short file, an error).
bool read_stamp(int fd, std::uint8_t *buffer, std::uint32_t offset) {
    std::size_t got = 0;
    int tries = 0;
    while (got < static_cast<std::size_t>(STAMP_SIZE)) {
        ssize_t n = host.pread(fd, buffer + got, STAMP_SIZE - got,
                               static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR && ++tries < OPEN_RETRIES) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_blank(const Stamp *stamp) {
    for (std::uint8_t b : stamp->b)
        if (b) return false;
    return true;
}

std::uint16_t game_of(const Stamp *main_stamp) {
    if (!stamp_table) return 0;
    const std::uint8_t *data =
        static_cast<const std::uint8_t *>(stamp_table_find(stamp_table, main_stamp->b));
    if (!data) return 0;
    return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}
} // namespace

void sample_executable(int dirfd, const char *diskname, SampledFacts *facts) {
    *facts = SampledFacts{};
    facts->result = IdCannotOpen;
    int fd = open_executable(dirfd, diskname);
    if (fd < 0) {
        facts->report = still_a_file(dirfd, diskname);
        return;
    }
    // Most executables are settled by one read: six bytes at 0x300 that are
    // not blank are the main stamp of any file that long, and most of them
    // name no game. The file's type and length are asked for only when that
    // read is short or blank, or when the stamp names a game; no match is
    // ever made without the file being known to be a regular one.
    Stamp main_stamp{};
    std::uint16_t game = 0;
    bool settled = read_stamp(fd, main_stamp.b, MAIN_STAMP_OFFSET) && !is_blank(&main_stamp);
    if (settled) {
        game = game_of(&main_stamp);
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
        game = game_of(&main_stamp);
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
}

int finish_identify(const SampledFacts *facts, VerifyRecord *record) {
    if (facts->result == IdCannotOpen && facts->report) show_message("Can't open file !");
    if (facts->result != IdMatch) return facts->result;
    // Links that come back on themselves in a damaged database would never
    // end: no chain is longer than the database has games. One read more
    // lets a last link past the end get its "max game number" exit.
    std::uint32_t limit = std::uint32_t{database_header.game_count} + 1;
    std::uint16_t game = facts->game;
    int result = IdUnknown;
    for (std::uint32_t tried = 0; game != 0 && tried < limit; tried++) {
        read_verify_record(game, record);
        result = IdMatch;
        if (std::memcmp(facts->verify_stamp.b, record->verify_stamp.b, STAMP_SIZE) != 0)
            result = IdStampDiffers;
        // In 64 bits, so a file past 2 GiB is not taken for a short one.
        std::int64_t diff = static_cast<std::int64_t>(facts->length) -
                            static_cast<std::int64_t>(record->File_length);
        if (diff > LENGTH_TOLERANCE || diff < -LENGTH_TOLERANCE) result = IdLengthDiffers;
        if (result == IdMatch) return result;
        game = record->next_game;
    }
    return result;
}

int identify_game(int dirfd, const FileEntry *entry, VerifyRecord *record) {
    SampledFacts facts;
    sample_executable(dirfd, entry->diskname, &facts);
    return finish_identify(&facts, record);
}
