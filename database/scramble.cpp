#include "database/scramble.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/platform.h"

void scramble_bytes(void *buffer, std::size_t count) {
    std::uint8_t *p = static_cast<std::uint8_t *>(buffer);
    for (std::size_t i = 0; i < count; i++) p[i] = scramble_byte(p[i]);
}

std::FILE *open_read(const char *path, int *status) {
    *status = FileOpen;
    if (host.faccessat(AT_FDCWD, path, F_OK, 0) != 0) {
        *status = FileMissing;
        return nullptr;
    }
    if (host.faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
        *status = FileUnreadable;
        return nullptr;
    }
    // O_NONBLOCK keeps a FIFO or a device from stalling the open; only a
    // regular file is a data file or an executable worth reading.
    int fd = host.openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *status = FileOpenFailed;
        return nullptr;
    }
    struct stat st;
    if (host.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        host.close(fd);
        *status = FileOpenFailed;
        return nullptr;
    }
    // O_NONBLOCK stays: it changes nothing for a regular file.
    std::FILE *file = fdopen(fd, "rb");
    if (!file) {
        host.close(fd);
        *status = FileOpenFailed;
        return nullptr;
    }
    return file;
}

std::size_t read_scrambled(void *buffer, std::size_t size, std::size_t count, std::FILE *file) {
    if (size == 0 || count == 0) return count;
    std::size_t n = std::fread(buffer, size, count, file);
    if (n == count) scramble_bytes(buffer, size * count);
    return n;
}
