// Any text as a database manifest. What parses must survive being written
// back: the written text parses to the same games, and writing that again
// gives the same text. What does not parse must say where, as FILE:LINE.
#include <cstdint>
#include <set>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/manifest.h"

namespace {
// Flattens a game into one text, so that two games can be compared as strings and a failure can
// print both.
std::string describe(const GameSpec &g) {
    std::string text = g.description + "|" + g.exe_name + "|" + std::to_string(g.length) + "|" +
                       format_stamp(g.main_stamp) + "|" + format_stamp(g.verify_stamp) + "|" +
                       (g.deleted ? "deleted" : "live") + "|" + std::to_string(g.indexed) + "|" +
                       std::to_string(g.next) + "|";
    for (const std::string &f : g.files) text += f + ",";
    text += "|";
    // The set sorts the names and drops repeats: b, a, b and a, b both give "a,b,". The order of
    // g.files above does count.
    std::set<std::string> readonly(g.readonly_files.begin(), g.readonly_files.end());
    for (const std::string &f : readonly) text += f + ",";
    return text;
}

std::string describe(const DatabaseSpec &plan) {
    std::string text =
        std::to_string(plan.deleted_count) + "/" + std::to_string(plan.duplicate_count) + "\n";
    for (const GameSpec &g : plan.games) text += describe(g) + "\n";
    return text;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Failures still show, as fuzz_fail writes to stderr.
    fuzz_capture_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The explicit size keeps NUL bytes in the text.
    std::string text(reinterpret_cast<const char *>(data), size);
    DatabaseSpec plan;
    std::string error;
    if (!parse_manifest(text, "fuzz.manifest", &plan, &error)) {
        // Searching back from position 0 can only match at the start, so this is a prefix test.
        if (error.rfind("fuzz.manifest:", 0) != 0)
            fuzz_fail("a parse error without its place", error);
        return 0;
    }
    std::string written = format_manifest(plan);
    DatabaseSpec again;
    // fuzz_fail aborts, so past this check again holds a full parse.
    if (!parse_manifest(written, "written.manifest", &again, &error))
        fuzz_fail("a written manifest does not parse", error + "\n--- written:\n" + written);
    if (describe(again) != describe(plan))
        fuzz_fail("the written manifest describes other games",
                  describe(plan) + "--- became:\n" + describe(again));
    // Compared with the first written text, not the input, whose layout may differ. Being byte for
    // byte, it also sees differences that describe evens out.
    if (format_manifest(again) != written) fuzz_fail("writing is not stable", written);
    return 0;
}
