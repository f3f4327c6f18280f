// Any bytes as an exclude list file. The count that comes back and every
// answer of is_excluded must agree with the words of the file: a word is a
// run of bytes other than blank, tab, CR, LF, VT and FF, and a word longer
// than a host file name (255 bytes) is skipped. A first word that begins with
// a UTF-8 byte-order mark is also held without it; a file that begins with a
// UTF-16 one is refused.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "clean/exclude.h"
#include "host/mymalloc.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
const std::size_t LONGEST_NAME = 255;
std::string listpath;

bool blank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string> words_of(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < size) {
        while (i < size && blank(data[i])) i++;
        std::size_t start = i;
        while (i < size && !blank(data[i])) i++;
        if (i > start) words.emplace_back(reinterpret_cast<const char *>(data + start), i - start);
    }
    return words;
}
// Entries match ignoring the case of A to Z, and nothing else.
std::string ascii_lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_capture_stdout();
    listpath = fuzz_dir() + "/exclude.lst";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_write_file(listpath, data, size);
    if (size >= 2 &&
        ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        int refused = fuzz_run([&] {
            clear_exclude_list();
            load_exclude_list(listpath.c_str());
        });
        if (refused != 1 || fuzz_last_fatal() != "Can't read exclude list file ")
            fuzz_fail("a UTF-16 list was not refused", fuzz_last_fatal());
        clear_exclude_list();
        fuzz_take_stdout();
        return 0;
    }
    std::vector<std::string> words = words_of(data, size);
    const std::string bom = "\xEF\xBB\xBF";
    if (!words.empty() && words[0].size() > bom.size() && words[0].size() <= LONGEST_NAME &&
        words[0].compare(0, bom.size(), bom) == 0)
        words.insert(words.begin() + 1, words[0].substr(bom.size()));
    std::set<std::string> names; // the words a file name could equal
    std::uint32_t expected = 0;
    for (const std::string &w : words) {
        if (w.size() > LONGEST_NAME) continue;
        expected++;
        if (w.find('\0') == std::string::npos) names.insert(ascii_lower(w));
    }

    // Each word, each word cut short by one byte and each word with one more
    // byte: the answer is whether that text is a stored name, ignoring the
    // case of A to Z.
    std::vector<std::string> probes;
    for (const std::string &w : words) {
        std::string c = w.substr(0, w.find('\0'));
        if (c.empty()) continue;
        probes.push_back(c);
        if (c.size() > 1) probes.push_back(c.substr(0, c.size() - 1));
        probes.push_back(c + "x");
    }

    long space_before = mallocspace;
    int code = fuzz_run([&] {
        clear_exclude_list();
        std::uint32_t count = load_exclude_list(listpath.c_str());
        if (count != expected)
            fuzz_fail("name count",
                      std::to_string(count) + " stored, " + std::to_string(expected) + " words");
        for (const std::string &probe : probes) {
            int want = names.count(ascii_lower(probe)) ? 1 : 0;
            if (is_excluded(probe.c_str()) != want)
                fuzz_fail("is_excluded", "\"" + probe + "\" gave " + std::to_string(!want));
        }
        clear_exclude_list();
        if (mallocspace != space_before) fuzz_fail("the list's block was not given back");
    });
    if (code != -1) fuzz_fail("loading a readable list ended the program", fuzz_take_stdout());
    fuzz_take_stdout();
    return 0;
}
