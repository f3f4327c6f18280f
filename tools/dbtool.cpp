// purgix-db: builds, reads back, checks and plants PURGIX game databases.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/sample.h"
#include "host/charset.h"
#include "host/platform.h"
#include "host/version.h"
#include "tools/dbread.h"
#include "tools/dbwrite.h"
#include "tools/manifest.h"

namespace fs = std::filesystem;

namespace {
const int EXIT_PROBLEM = 1;
const int EXIT_USAGE = 2;
// Stand-ins are written whole; longer ones are no use in a planted tree.
const std::uint32_t PLANT_LIMIT = 64u << 20;
const std::size_t MAX_NAME = MAX_NAME_LENGTH;
const std::size_t MAX_DESCRIPTION = MAX_DESCRIPTION_LENGTH;

const char *const usage_text =
    "usage: purgix-db COMMAND ARGUMENTS\n"
    "\n"
    "  build MANIFEST DIR     write the database described by MANIFEST into DIR\n"
    "                         (purgix.cfg, main.ovl, verify.ovl, files0.ovl ...)\n"
    "  learn [--game TEXT] [--exe NAME] EXE [FILE...]\n"
    "                         sample executable EXE as the scanner does and print\n"
    "                         its manifest entry, with FILE... as the game's files\n"
    "  dump DIR               print the database in DIR as a manifest\n"
    "  check DIR              report every inconsistency of the database in DIR\n"
    "  plant [--readonly NAME]... SOURCE TREE\n"
    "                         make one directory per game under the new or empty\n"
    "                         TREE, holding a stand-in executable and empty files;\n"
    "                         SOURCE is a database directory or a manifest\n"
    "  --help                 show this text\n"
    "  --version              show the tool's version\n"
    "\n"
    "Exit status: 0 success, 1 a problem was found or reported, 2 bad usage.\n";

// A text for the terminal: paths may be names from the disk (a glob over a
// game's directory), so a control character or a byte of no character in
// them becomes '?' instead of reaching the terminal as a control.
std::string safe(const std::string &text) {
    std::string out(text.size() + 1, '\0');
    out.resize(safe_utf8_text(text.data(), text.size(), &out[0], out.size(), nullptr));
    return out;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "purgix-db: %s\n", safe(message).c_str());
    std::fprintf(stderr, "Try 'purgix-db --help'.\n");
    return EXIT_USAGE;
}

// Prints each line of `message` as a message of its own.
int fail(const std::string &message) {
    std::size_t at = 0;
    while (true) {
        std::size_t end = message.find('\n', at);
        std::string line = message.substr(at, end == std::string::npos ? end : end - at);
        std::fprintf(stderr, "purgix-db: %s\n", safe(line).c_str());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return EXIT_PROBLEM;
}

void warn(const std::string &message) {
    std::fprintf(stderr, "purgix-db: warning: %s\n", safe(message).c_str());
}

// Every function that can fail gives what went wrong as text, "" when
// nothing did.
std::string read_text_file(const std::string &path, std::string *text) {
    // Asked before the file is opened, since opening a FIFO for reading would wait for a writer.
    // stat follows links, so a link to a manifest is accepted.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "purgix-db: " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "purgix-db: " + path + ": not a regular file";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "purgix-db: " + path + ": " + std::strerror(errno);
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return "";
}

// A manifest's errors, and a failed read, are printed as they stand: they
// name their file (and line) themselves.
// `whole_text`: the file must hold more than blanks. An empty file is what a
// failed `learn > FILE` leaves; built, it would put a database of no games in
// place of the one there. A dump always writes its comment lines, so a
// database of no games still comes back from its own dump.
std::string load_manifest(const std::string &path, DatabasePlan *plan, bool whole_text = false) {
    std::string text;
    std::string error = read_text_file(path, &text);
    if (!error.empty()) return error;
    if (whole_text && text.find_first_not_of(" \t\r\n") == std::string::npos)
        return path + ": the file is empty; a manifest of no games holds at least a comment line";
    return parse_manifest(text, path, plan);
}

// Counts by game_kinds, so the total includes deleted and duplicate games: ten games with one
// deleted and two repeats give "10 games (1 deleted, 2 duplicates)". Header counts or `indexed`
// values that the plan sets itself play no part.
std::string counts_text(const DatabasePlan &plan) {
    std::vector<char> kinds = game_kinds(plan);
    long deleted = 0, duplicates = 0;
    for (char k : kinds) {
        deleted += k == 'd';
        duplicates += k == 'u';
    }
    return std::to_string(plan.games.size()) + " games (" + std::to_string(deleted) + " deleted, " +
           std::to_string(duplicates) + " duplicates)";
}

int cmd_build(const std::vector<std::string> &args) {
    if (args.size() != 2) return usage_error("build takes MANIFEST DIR");
    DatabasePlan plan;
    std::string error;
    if (!(error = load_manifest(args[0], &plan, true)).empty()) {
        std::fprintf(stderr, "%s\n", safe(error).c_str());
        return EXIT_PROBLEM;
    }
    std::error_code ec;
    fs::create_directories(args[1], ec);
    if (ec) return fail(args[1] + ": " + ec.message());
    error = write_database(plan, args[1]);
    if (!error.empty()) return fail(args[1] + ": " + error);
    std::printf("purgix-db: wrote %s to %s\n", counts_text(plan).c_str(), safe(args[1]).c_str());
    return 0;
}

// Closes its descriptor on whichever return ends the scope; a failed open's -1 is left alone. It
// must not be copied, or both copies would close the same number.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

std::string base_name(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int cmd_learn(const std::vector<std::string> &argv) {
    std::string description, exe_name;
    bool have_description = false;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < argv.size(); i++) {
        if ((argv[i] == "--game" || argv[i] == "--exe") && i + 1 < argv.size()) {
            if (argv[i] == "--game") {
                description = argv[++i];
                have_description = true;
            } else {
                exe_name = argv[++i];
            }
        } else if (argv[i] == "--game" || argv[i] == "--exe") {
            return usage_error(argv[i] + " needs a value");
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) return usage_error("learn takes EXE [FILE...]");
    const std::string &path = args[0];
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    int fd = file.fd;
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
    if (exe_name.empty()) exe_name = base_name(path);
    if (exe_name.empty() || exe_name.size() > MAX_NAME)
        return fail(path + ": the database holds executable names of 1 to " +
                    std::to_string(MAX_NAME) + " characters; give one with --exe NAME");
    if (!have_description) {
        std::size_t dot = exe_name.find_last_of('.');
        description = dot == std::string::npos || dot == 0 ? exe_name : exe_name.substr(0, dot);
    }
    if (description.size() > MAX_DESCRIPTION)
        return fail("description \"" + shown(description) + "\" is over " +
                    std::to_string(MAX_DESCRIPTION) + " characters");
    for (std::size_t i = 1; i < args.size(); i++) {
        // A name of the game's directory, not a path: anything else could
        // never match a file there.
        const std::string &name = args[i];
        if (name.empty() || name.size() > MAX_NAME || name.find('/') != std::string::npos ||
            name == "." || name == "..")
            return fail("file name \"" + shown(name) + "\" must be 1 to " +
                        std::to_string(MAX_NAME) +
                        " characters without '/', and not \".\" or \"..\"");
    }
    // Odd texts are printed exactly (escaped); they are only worth a word.
    if (const char *why = description_hazard(description))
        warn("description \"" + shown(description) + "\" " + why);
    if (const char *why = name_hazard(exe_name))
        warn("executable name \"" + shown(exe_name) + "\" " + why);
    for (std::size_t i = 1; i < args.size(); i++)
        if (const char *why = name_hazard(args[i]))
            warn("file name \"" + shown(args[i]) + "\" " + why);

    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length > 0xFFFFFFFFull)
        return fail(path + ": longer than the database's 32-bit File_length");
    Stamp main_stamp{}, verify_stamp{};
    std::uint32_t offset = MAIN_STAMP_OFFSET;
    int main_status = sample_stamp(fd, length, &offset, STAMP_SIZE, main_stamp.b);
    offset = VERIFY_STAMP_OFFSET;
    int verify_status = sample_stamp(fd, length, &offset, STAMP_SIZE, verify_stamp.b);
    if (main_status == SampleTooShort)
        return fail(path + ": too short to sample (under " + std::to_string(STAMP_SIZE) +
                    " bytes)");
    if (main_status == SampleReadError || verify_status == SampleReadError)
        return fail(path + ": read error while sampling");

    GamePlan g;
    g.description = description;
    g.exe_name = exe_name;
    g.length = static_cast<std::uint32_t>(length);
    g.main_stamp = main_stamp;
    g.verify_stamp = verify_stamp;
    g.files.assign(args.begin() + 1, args.end());
    DatabasePlan plan;
    plan.games.push_back(g);
    // What is printed must build: the same checks as the manifest's.
    std::string problem = validate_database(plan);
    if (!problem.empty()) return fail(problem);
    std::printf("# learned from %s\n", shown(path).c_str());
    if (main_status == SampleAllBlank || verify_status == SampleAllBlank)
        std::printf("# all samples were blank; these are still the stamps the scanner takes\n");
    // The block of the one game, without the manifest's leading comments.
    std::fputs(format_game(plan, 0).c_str(), stdout);
    return 0;
}

int cmd_dump(const std::vector<std::string> &args) {
    if (args.size() != 1) return usage_error("dump takes DIR");
    DatabasePlan plan;
    std::vector<std::string> notes;
    std::string error = read_database(args[0], &plan, &notes);
    // A failed read prints no manifest at all, so a partial one cannot be taken for the whole
    // database.
    if (!error.empty()) return fail(error);
    for (const std::string &note : notes) warn(args[0] + ": " + note);
    std::fputs(format_manifest(plan).c_str(), stdout);
    return 0;
}

int cmd_check(const std::vector<std::string> &args) {
    if (args.size() != 1) return usage_error("check takes DIR");
    std::vector<std::string> problems = check_database(args[0]);
    for (const std::string &p : problems)
        std::printf("%s: %s\n", safe(args[0]).c_str(), safe(p).c_str());
    if (!problems.empty()) {
        std::printf("%zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
        return EXIT_PROBLEM;
    }
    DatabasePlan plan;
    std::string error = read_database(args[0], &plan);
    if (!error.empty()) return fail(error); // check should have caught it
    std::printf("%s: no problems found: %s\n", safe(args[0]).c_str(), counts_text(plan).c_str());
    return 0;
}

// Gives the form in which names are compared, so that "README.TXT" and "readme.txt" count as one.
// What goes to disk keeps its own spelling.
std::string lowered(std::string s) {
    for (char &c : s) c = lower_ascii_char(c);
    return s;
}

// Makes `name` in `dirfd` as a new file, never through a link or over
// anything that is there, with `bytes` and `mode`.
std::string write_file_at(int dirfd, const std::string &name, const std::string &shown_path,
                          const std::vector<std::uint8_t> &bytes, mode_t mode) {
    int fd =
        openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return shown_path + ": " + std::strerror(errno);
    int failed = write_all(fd, bytes.data(), bytes.size());
    // The umask does not apply to fchmod, so a read-only file gets exactly 0444, while the others
    // keep what the umask left of 0644 when they were created.
    if (failed == 0 && mode != 0644 && fchmod(fd, mode) != 0) failed = errno;
    if (failed != 0) {
        close(fd);
        return shown_path + ": " + std::strerror(failed);
    }
    if (close(fd) != 0) return shown_path + ": " + std::strerror(errno);
    return "";
}

int cmd_plant(const std::vector<std::string> &argv) {
    std::set<std::string> readonly_names; // lowered
    std::vector<std::string> args;
    for (std::size_t i = 0; i < argv.size(); i++) {
        if (argv[i] == "--readonly") {
            if (i + 1 >= argv.size()) return usage_error("--readonly needs a file name");
            readonly_names.insert(lowered(argv[++i]));
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) return usage_error("plant takes SOURCE TREE");
    const std::string &source = args[0], &tree = args[1];

    DatabasePlan plan;
    std::string error;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) return fail(source + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        error = read_database(source, &plan);
        if (!error.empty()) return fail(error);
    } else if (!(error = load_manifest(source, &plan)).empty()) {
        std::fprintf(stderr, "%s\n", safe(error).c_str());
        return EXIT_PROBLEM;
    }

    std::error_code ec;
    if (fs::exists(fs::symlink_status(tree, ec))) {
        if (!fs::is_directory(fs::symlink_status(tree, ec)))
            return fail(tree + ": exists and is not a directory");
        if (!fs::is_empty(tree, ec)) return fail(tree + ": not empty; plant into a new directory");
    }
    fs::create_directories(tree, ec);
    if (ec) return fail(tree + ": " + ec.message());
    // Everything below is made relative to the tree's own descriptor, so a
    // link put in its place or in a game's place is never written through.
    Descriptor treedir{open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (treedir.fd < 0) return fail(tree + ": " + std::strerror(errno));

    std::vector<char> kinds = game_kinds(plan);
    std::set<std::string> used_dirs;
    int planted = 0, problems = 0;
    for (std::size_t i = 0; i < plan.games.size(); i++) {
        const GamePlan &g = plan.games[i];
        std::string label = "game " + std::to_string(i + 1) + " (" + shown(g.description) + ")";
        if (kinds[i] != 'g') {
            std::printf("skipped %s: %s, not in the index\n", label.c_str(),
                        kinds[i] == 'd' ? "deleted" : "a duplicate");
            continue;
        }
        auto problem = [&](const std::string &what) {
            std::fprintf(stderr, "purgix-db: %s: %s\n", label.c_str(), safe(what).c_str());
            problems++;
        };
        if (!valid_file_name(g.exe_name)) {
            problem("executable name \"" + shown(g.exe_name) + "\" cannot be planted");
            continue;
        }
        if (g.length > PLANT_LIMIT) {
            problem("a stand-in of " + std::to_string(g.length) + " bytes is too large to plant");
            continue;
        }
        std::vector<std::uint8_t> exe;
        if (!standin_bytes(g, exe)) {
            problem("its stamps cannot both be placed in a file of " + std::to_string(g.length) +
                    " bytes");
            continue;
        }
        std::size_t dot = g.exe_name.find_last_of('.');
        std::string stem =
            dot == std::string::npos || dot == 0 ? g.exe_name : g.exe_name.substr(0, dot);
        // "..EXE" and "...EXE" are names a file may have, but no directory's.
        if (stem == "." || stem == "..") stem = "game";
        std::string name = stem;
        for (int k = 2; used_dirs.count(lowered(name)); k++) name = stem + "-" + std::to_string(k);
        used_dirs.insert(lowered(name));
        // Names come from the database: shown, as its texts are, so that no
        // byte of one reaches the terminal as a control (a C1 CSI, say).
        std::string dir = tree + "/" + shown(name);
        if (mkdirat(treedir.fd, name.c_str(), 0755) != 0) {
            problem(dir + ": " + std::strerror(errno));
            continue;
        }
        Descriptor gamedir{
            openat(treedir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (gamedir.fd < 0) {
            problem(dir + ": " + std::strerror(errno));
            continue;
        }
        error = write_file_at(gamedir.fd, g.exe_name, dir + "/" + shown(g.exe_name), exe, 0644);
        if (!error.empty()) {
            problem(error);
            continue;
        }
        std::set<std::string> made = {lowered(g.exe_name)};
        std::set<std::string> readonly = readonly_names;
        for (const std::string &r : g.readonly_files) readonly.insert(lowered(r));
        for (const std::string &f : g.files) {
            if (!valid_file_name(f)) {
                problem("file name \"" + shown(f) + "\" cannot be planted");
                continue;
            }
            if (!made.insert(lowered(f)).second) continue;
            mode_t mode = readonly.count(lowered(f)) ? 0444 : 0644;
            error = write_file_at(gamedir.fd, f, dir + "/" + shown(f), {}, mode);
            if (!error.empty()) problem(error);
        }
        std::printf("planted %s in %s\n", label.c_str(), safe(dir).c_str());
        planted++;
    }
    std::printf("purgix-db: planted %d game%s under %s\n", planted, planted == 1 ? "" : "s",
                safe(tree).c_str());
    return problems ? EXIT_PROBLEM : 0;
}

int run_command(const std::string &command, const std::vector<std::string> &args) {
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("purgix-db %s\n", version_number());
        return 0;
    }
    if (command == "build") return cmd_build(args);
    if (command == "learn") return cmd_learn(args);
    if (command == "dump") return cmd_dump(args);
    if (command == "check") return cmd_check(args);
    if (command == "plant") return cmd_plant(args);
    return usage_error("unknown command \"" + command + "\"");
}
} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage_error("no command given");
    int code;
    try {
        code = run_command(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::bad_alloc &) {
        // A message that needs no memory, rather than an abort and a core.
        std::fputs("purgix-db: out of memory\n", stderr);
        return EXIT_PROBLEM;
    }
    // What dump and learn print is a manifest, often redirected to a file: a
    // full disk must not leave half of one behind an exit status of 0.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "purgix-db: can't write standard output%s%s\n", errno ? ": " : "",
                     errno ? std::strerror(errno) : "");
        return EXIT_PROBLEM;
    }
    return code;
}
