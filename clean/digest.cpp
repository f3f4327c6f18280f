#include "clean/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "database/dbfiles.h"
#include "host/platform.h"

namespace {
struct Sha256 {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block[64];
    std::size_t used = 0;
    std::uint64_t length = 0;
};

const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void compress(Sha256 *s, const unsigned char *p) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5],
                  g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; i++) {
        std::uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

void update(Sha256 *s, const void *data, std::size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    s->length += size;
    while (size > 0) {
        std::size_t n = sizeof s->block - s->used;
        if (n > size) n = size;
        std::memcpy(s->block + s->used, p, n);
        s->used += n;
        p += n;
        size -= n;
        if (s->used == sizeof s->block) {
            compress(s, s->block);
            s->used = 0;
        }
    }
}

std::string finish(Sha256 *s) {
    std::uint64_t bits = s->length * 8;
    unsigned char pad = 0x80;
    update(s, &pad, 1);
    pad = 0;
    while (s->used != 56) update(s, &pad, 1);
    unsigned char tail[8];
    for (int i = 0; i < 8; i++) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(s, tail, 8);
    char hex[65];
    for (int i = 0; i < 8; i++)
        std::snprintf(hex + 8 * i, 9, "%08x", static_cast<unsigned>(s->h[i]));
    return std::string(hex, 64);
}

// The file's bare name, its length and its bytes; a missing one its name.
void add_file(Sha256 *s, const char *path) {
    if (!path) return;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    update(s, name, std::strlen(name) + 1);
    int fd = host.openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return;
    Sha256 content;
    unsigned char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        update(&content, buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    char length[32];
    std::snprintf(length, sizeof length, "%llu:", static_cast<unsigned long long>(content.length));
    update(s, length, std::strlen(length));
    std::string digest = finish(&content);
    update(s, digest.data(), digest.size());
}
} // namespace

std::string sha256_hex(const void *data, std::size_t size) {
    Sha256 s;
    update(&s, data, size);
    return finish(&s);
}

std::string database_digest() {
    Sha256 s;
    add_file(&s, header_path);
    add_file(&s, main_path);
    add_file(&s, verify_path);
    for (int i = 0; i < FILES_OVERLAYS; i++) add_file(&s, files_paths[i]);
    return "sha256:" + finish(&s);
}
