#include "clean/exclude.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "database/scramble.h"
#include "host/charset.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"

namespace {
// The names are held one after the other in one block, each as a length
// byte, the name's bytes and a NUL. The length lets a word that holds a NUL
// byte stay a word of its own, one that no file name can equal.
struct ExcludeList {
    char *names;
    std::uint32_t count;
    int present;
};
ExcludeList exclude_list = {nullptr, 0, 0};

// Every file a list was read from, so that no game can delete it and no
// output of the program can overwrite it.
struct ListFile {
    dev_t dev;
    ino_t ino;
};
ListFile *list_files = nullptr;
std::uint32_t list_file_count = 0;

void remember_list_file(dev_t dev, ino_t ino) {
    for (std::uint32_t i = 0; i < list_file_count; i++)
        if (list_files[i].dev == dev && list_files[i].ino == ino) return;
    std::size_t size = (list_file_count + 1) * sizeof(ListFile);
    list_files = static_cast<ListFile *>(list_files ? myrealloc(list_files, size) : mymalloc(size));
    list_files[list_file_count++] = ListFile{dev, ino};
}

// A host file name has at most 255 bytes; a longer word names no file.
const std::size_t MAX_EXCLUDE_WORD = 255;
const char BOM[] = "\xEF\xBB\xBF";
const std::size_t BOM_SIZE = 3;

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads the next word into `word` (room for MAX_EXCLUDE_WORD bytes). Returns
// its full length, which may exceed what was kept; 0 when no word is left.
std::size_t next_word(std::FILE *file, char *word) {
    int c;
    do {
        c = std::getc(file);
    } while (c != EOF && is_blank(c));
    std::size_t length = 0;
    while (c != EOF && !is_blank(c)) {
        if (length < MAX_EXCLUDE_WORD) word[length] = static_cast<char>(c);
        length++;
        c = std::getc(file);
    }
    return length;
}
} // namespace

namespace {
// The message names no file; the line after it does. Composed into a buffer
// of its own: the exit never comes back to free a string.
[[noreturn]] void refuse_list(const char *text, const char *file_name, const char *why = "") {
    char hint[4 * PATH_MAX + 128];
    std::snprintf(hint, sizeof hint, "the exclude list file named %s%s",
                  quoted_name(file_name).c_str(), why);
    fatal_error_hint(text, hint);
}

// True when the file begins with a UTF-16 byte-order mark: every word of
// such a text holds NUL bytes, so no name would ever match and the list
// would protect nothing. Leaves the file at its start.
bool is_utf16(std::FILE *file) {
    int first = std::getc(file), second = std::getc(file);
    std::rewind(file);
    return (first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF);
}
} // namespace

std::uint32_t load_exclude_list(const char *file_name) {
    int status = FileOpen;
    std::FILE *file = open_read(file_name, &status);
    if (!file) {
        const char *text = "Can't open exclude list file ";
        if (status == FileMissing) text = "Can't find exclude list file ";
        if (status == FileUnreadable) text = "Can't read exclude list file ";
        refuse_list(text, file_name);
    }

    struct stat st;
    if (host.fstat(fileno(file), &st) == 0) remember_list_file(st.st_dev, st.st_ino);
    if (is_utf16(file)) {
        std::fclose(file);
        refuse_list("Can't read exclude list file ", file_name,
                    " is UTF-16 text; save it as UTF-8 or plain ASCII");
    }

    // One pass, growing the block: the file cannot change between a count
    // and a copy.
    std::size_t capacity = 256, used = 0;
    char *block = static_cast<char *>(mymalloc(capacity));
    std::uint32_t count = 0;
    char word[MAX_EXCLUDE_WORD];
    auto store = [&](const char *name, std::size_t length) {
        if (used + length + 2 > capacity) {
            while (used + length + 2 > capacity) capacity *= 2;
            block = static_cast<char *>(myrealloc(block, capacity));
        }
        block[used] = static_cast<char>(static_cast<unsigned char>(length));
        std::memcpy(block + used + 1, name, length);
        block[used + 1 + length] = '\0';
        used += length + 2;
        count++;
    };
    for (bool first = true;; first = false) {
        std::size_t length = next_word(file, word);
        if (length == 0) break;
        if (length > MAX_EXCLUDE_WORD) continue;
        store(word, length);
        // An editor's UTF-8 byte-order mark ahead of the first name: the
        // name is kept without it too, as a list only protects.
        if (first && length > BOM_SIZE && std::memcmp(word, BOM, BOM_SIZE) == 0)
            store(word + BOM_SIZE, length - BOM_SIZE);
    }
    // A read that failed ended the words as the end of the file would: the
    // names after it would be deleted as if never listed.
    if (std::ferror(file)) refuse_list("Can't read exclude list file ", file_name);
    std::fclose(file);

    if (count == 0) {
        myfree(block);
        return 0;
    }
    if (exclude_list.names) myfree(exclude_list.names);
    exclude_list.names = static_cast<char *>(myrealloc(block, used));
    exclude_list.count = count;
    exclude_list.present = 1;
    return count;
}

namespace {
// Equal ignoring the case of A to Z only. A list protects, so it matches the
// user's own spelling (as the disk spells the file, or lowered) as well as
// the lowered names it is compared with; matching more keeps more.
bool same_ignoring_ascii_case(const char *a, const char *b, std::size_t length) {
    for (std::size_t i = 0; i < length; i++)
        if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
    return true;
}
} // namespace

int is_excluded(const char *name) {
    if (!exclude_list.present) return 0;
    std::size_t length = std::strlen(name);
    const char *p = exclude_list.names;
    for (std::uint32_t i = 0; i < exclude_list.count; i++) {
        std::size_t stored = static_cast<unsigned char>(p[0]);
        if (stored == length && same_ignoring_ascii_case(p + 1, name, length)) return 1;
        p += stored + 2;
    }
    return 0;
}

void clear_exclude_list() {
    if (exclude_list.names) myfree(exclude_list.names);
    exclude_list = {nullptr, 0, 0};
    if (list_files) myfree(list_files);
    list_files = nullptr;
    list_file_count = 0;
}

int is_exclude_list_file(dev_t dev, ino_t ino) {
    for (std::uint32_t i = 0; i < list_file_count; i++)
        if (list_files[i].dev == dev && list_files[i].ino == ino) return 1;
    return 0;
}
