#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clean/report.h"
#include "tests/support/tree.h"

namespace {
using nlohmann::json;

std::string build_dir() {
    const char *b = std::getenv("PURGIX_BUILD");
    return b ? b : ".";
}

// Single quotes around a path for the shell.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command in `dir`; its exit status.
int shell(const std::string &dir, const std::string &command) {
    std::string line = "cd " + quoted(dir) + " && " + command;
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<json> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

// "Label   : value" lines of the log, in order (labels repeat per game).
std::vector<std::pair<std::string, std::string>> log_fields(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string label = line.substr(0, colon);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        out.emplace_back(label, line.substr(colon + 2));
    }
    return out;
}

std::string field(const std::vector<std::pair<std::string, std::string>> &fields,
                  const std::string &label, int nth = 0) {
    for (const auto &[l, v] : fields)
        if (l == label && nth-- == 0) return v;
    return "(missing " + label + ")";
}

const char *const MANIFEST = "game: Ember Quest\n"
                             "exe: EMBER.EXE\n"
                             "length: 40000\n"
                             "main: 11 22 33 44 55 66\n"
                             "verify: AA BB CC DD EE FF\n"
                             "files: ember.dat readme.txt notes.cfg level.dat\n";

class report_run : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.put_file("games.manifest", MANIFEST);
        std::string tool = quoted(build_dir() + "/purgix-db");
        ASSERT_EQ(shell(tree.root(), tool + " build games.manifest db >/dev/null"), 0);
        ASSERT_EQ(shell(tree.root(), tool + " plant games.manifest tree >/dev/null"), 0);
    }
    // The program in the tree's directory, the planted database in use.
    int purgix(const std::string &args, const std::string &answers) {
        std::string run = "printf " + quoted(answers) + " | PURGIX=" + quoted(tree.path("db")) +
                          " " + quoted(build_dir() + "/purgix") + " " + args +
                          " >out.txt 2>err.txt";
        return shell(tree.root(), run);
    }
    TempTree tree;
};

// Every fate a file can meet in one clean: the exclude list is one of the
// game's files (the program's own: not deletable) and names another
// (excluded); a read-only one is kept by a no; the rest go.
TEST_F(report_run, a_clean_reports_every_files_fate_as_the_log_tells_it) {
    tree.put_file("tree/EMBER/notes.cfg", "ember.dat\n");
    tree.put_file("tree/EMBER/level.dat", "levels");
    ASSERT_EQ(chmod(tree.path("tree/EMBER/readme.txt").c_str(), 0444), 0);
    // notes.cfg could not go: the exit code says so.
    ASSERT_EQ(purgix("/B /C /Xtree/EMBER/notes.cfg /Fgames.log --json report.json tree", "y\nn\n"),
              2);

    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_GE(lines.size(), 2u);
    const json &game = lines[lines.size() - 2];
    const json &summary = lines.back();
    ASSERT_EQ(game["type"], "game");
    ASSERT_EQ(summary["type"], "summary");

    std::map<std::string, std::string> fates;
    for (const json &f : game["files"]) fates[f["name"]] = f["fate"];
    const std::map<std::string, std::string> expected = {{"EMBER.EXE", "deleted"},
                                                         {"level.dat", "deleted"},
                                                         {"ember.dat", "excluded"},
                                                         {"notes.cfg", "not_deletable"},
                                                         {"readme.txt", "read_only_answered_no"}};
    EXPECT_EQ(fates, expected);
    // What the report calls deleted is gone, and nothing else.
    for (const auto &[name, fate] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tree.exists("tree/EMBER/" + name), fate != "deleted");
    }

    // Each attempt: "deleting" first, then its outcome, before the game. A
    // file refused without an attempt (the program's own) has its outcome
    // alone.
    std::vector<std::string> attempts, refused;
    for (std::size_t i = 0; i + 2 < lines.size(); i++) {
        const json &l = lines[i];
        if (l["type"] == "deleting") {
            ASSERT_EQ(lines[i + 1]["type"], "file");
            EXPECT_EQ(lines[i + 1]["path"], l["path"]);
            attempts.push_back(l["path"]);
        } else if (l["type"] == "file" && (i == 0 || lines[i - 1]["type"] != "deleting")) {
            refused.push_back(l["path"]);
        }
    }
    EXPECT_EQ(attempts.size(), 2u) << "EMBER.EXE and level.dat were tried";
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("notes.cfg"), std::string::npos) << refused[0];

    // The game as the log has it.
    auto log = log_fields(tree.read("games.log"));
    EXPECT_EQ(game["path"], field(log, "Game found"));
    EXPECT_EQ(game["description"], field(log, "Description"));
    EXPECT_EQ(std::to_string(game["exe_size"].get<long>()) + " Bytes", field(log, "Exe size"));
    EXPECT_EQ(std::to_string(game["files"].size()), field(log, "Files found"));
    EXPECT_EQ(std::to_string(game["total_size"].get<long>()) + " Bytes",
              field(log, "Total game size"));
    EXPECT_EQ(std::to_string(game["files_deleted"].get<long>()), field(log, "Files deleted"));
    EXPECT_EQ(std::to_string(game["bytes_deleted"].get<long>()) + " Bytes",
              field(log, "Files deleted size"));
    EXPECT_EQ(game["number"], 1);

    // The summary as the log's final block has it.
    const std::pair<const char *, const char *> totals[] = {
        {"exe_com_checked", "Exe/Com files checked"},
        {"files_checked", "Total files checked"},
        {"games_found", "Games found"},
        {"games_files", "Total games files"},
        {"games_deleted", "Games deleted"},
        {"files_deleted", "Files deleted"},
    };
    for (const auto &[key, label] : totals) {
        SCOPED_TRACE(key);
        // The final block's "Files deleted" follows the game's.
        int nth = std::string(label) == "Files deleted" ? 1 : 0;
        EXPECT_EQ(std::to_string(summary[key].get<long>()), field(log, label, nth));
    }
    EXPECT_EQ(std::to_string(summary["games_size"].get<long>()) + " Bytes",
              field(log, "Total games size"));
    EXPECT_EQ(std::to_string(summary["bytes_deleted"].get<long>()),
              field(log, "Total bytes deleted"));
    EXPECT_EQ(summary["search_path"], field(log, "Search Path"));
    EXPECT_EQ(summary["exit_status"], 2);
    EXPECT_EQ(summary["files_failed"], 1) << "notes.cfg";
    EXPECT_EQ(summary["passed_over"], 0);
    EXPECT_FALSE(summary.contains("search_path_bytes"));
}

TEST_F(report_run, a_log_run_leaves_every_file_and_says_so) {
    ASSERT_EQ(purgix("/B /L --json=report.json tree", ""), 0);
    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_EQ(lines.size(), 3u) << "no deletion, so no per-file lines";
    EXPECT_EQ(lines[0]["type"], "header");
    EXPECT_EQ(lines[0]["mode"], "log");
    for (const json &f : lines[1]["files"]) EXPECT_EQ(f["fate"], "left") << f["name"];
    EXPECT_EQ(lines[1]["files_deleted"], 0);
}

// A name that is not UTF-8: the text is readable, the bytes are recoverable.
TEST_F(report_run, a_name_that_is_not_utf8_keeps_its_bytes) {
    ASSERT_EQ(rename(tree.path("tree/EMBER").c_str(), tree.path("tree/EM\xff\x80R").c_str()), 0);
    ASSERT_EQ(purgix("/B /L --json report.json tree", ""), 0);
    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_EQ(lines.size(), 3u);
    const json &game = lines[1];
    EXPECT_EQ(game["path"], "tree/EM\xEF\xBF\xBD\xEF\xBF\xBDR/EMBER.EXE");
    EXPECT_EQ(game["path_bytes"], report_hex("tree/EM\xff\x80R/EMBER.EXE"));
    EXPECT_FALSE(game.contains("exe_bytes"));
    // Recovery: the hex back to bytes names the directory on disk.
    std::string hex = game["directory_bytes"], bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    struct stat st;
    EXPECT_EQ(stat(tree.path(bytes).c_str(), &st), 0);
}

// Control characters a name may hold stand as escapes in the report, so a
// report read on a terminal cannot be steered by a name; they read back as
// the same characters.
TEST_F(report_run, control_characters_of_a_name_are_escaped) {
    const std::string name = "EM\x1b[2J\x7f\xc2\x9b"
                             "31mR";
    ASSERT_EQ(rename(tree.path("tree/EMBER").c_str(), tree.path("tree/" + name).c_str()), 0);
    ASSERT_EQ(purgix("/B /L --json - tree", ""), 0);
    std::string text = tree.read("out.txt");
    for (char c : std::string("\x1b\x7f\x9b"))
        EXPECT_EQ(text.find(c), std::string::npos)
            << "raw byte " << int(static_cast<unsigned char>(c));
    EXPECT_NE(text.find("\\u001b[2J\\u007f\\u009b31mR"), std::string::npos) << text;
    std::vector<json> lines = read_lines(tree.path("out.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["path"], "tree/" + name + "/EMBER.EXE");
}

// A link planted at the report's name is never followed, and its target
// keeps what it holds; the run ends before it starts.
TEST_F(report_run, a_planted_link_at_the_report_is_refused) {
    tree.put_file("precious.txt", "keep me");
    ASSERT_EQ(symlink("precious.txt", tree.path("report.json").c_str()), 0);
    EXPECT_EQ(purgix("/B /C /Y --json report.json tree", ""), 1);
    EXPECT_EQ(tree.read("precious.txt"), "keep me");
    EXPECT_TRUE(tree.exists("tree/EMBER/EMBER.EXE")) << "nothing deleted";
    EXPECT_NE(tree.read("err.txt").find("Can't open JSON report  report.json"), std::string::npos)
        << tree.read("out.txt") << tree.read("err.txt");
    EXPECT_EQ(tree.read("out.txt").find("Fatal error"), std::string::npos);
}

// With "-" the report is standard output alone; the console's lines go to
// standard error.
TEST_F(report_run, a_report_on_standard_output_moves_the_console_to_standard_error) {
    ASSERT_EQ(purgix("/B /L --json - tree", ""), 0);
    std::vector<json> lines = read_lines(tree.path("out.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "header");
    EXPECT_EQ(lines[2]["type"], "summary");
    EXPECT_NE(tree.read("err.txt").find("Games found         : 1"), std::string::npos);
}

// A fatal error and a signal still end the report with its summary.
TEST_F(report_run, the_summary_is_written_at_a_fatal_error) {
    // The clean's question meets the end of input.
    EXPECT_EQ(purgix("/B /C --json report.json tree", ""), 1);
    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "header");
    EXPECT_EQ(lines[1]["type"], "summary");
    EXPECT_EQ(lines[1]["exit_status"], 1);
}

// A run ended in the middle of a game counts in its summary what the game's
// line says went: the executable, deleted last, is read-only, and its
// question meets the end of input after the other four files are gone.
TEST_F(report_run, a_game_ended_part_way_counts_in_the_summary) {
    tree.put_file("tree/EMBER/level.dat", "levels");
    ASSERT_EQ(chmod(tree.path("tree/EMBER/EMBER.EXE").c_str(), 0444), 0);
    EXPECT_EQ(purgix("/B /C /Fgames.log --json report.json tree", "y\n"), 1);
    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_GE(lines.size(), 3u);
    const json &game = lines[lines.size() - 2];
    const json &summary = lines.back();
    ASSERT_EQ(game["type"], "game");
    ASSERT_EQ(summary["type"], "summary");
    EXPECT_EQ(game["files_deleted"], 4);
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_EQ(summary["games_found"], 1);
    EXPECT_EQ(summary["games_deleted"], 1);
    EXPECT_EQ(summary["files_deleted"], game["files_deleted"]);
    EXPECT_EQ(summary["bytes_deleted"], game["bytes_deleted"]);
    EXPECT_EQ(summary["games_size"], game["total_size"]);
    EXPECT_EQ(summary["games_files"], game["files"].size());
}

// Where the search was told not to look is in the summary, as given.
TEST_F(report_run, the_summary_says_where_the_search_did_not_look) {
    tree.put_file("tree/old/x.txt");
    EXPECT_EQ(
        purgix("/B /L --one-file-system --skip tree/old --skip=tree/old --json report.json tree",
               ""),
        0);
    std::vector<json> lines = read_lines(tree.path("report.json"));
    ASSERT_FALSE(lines.empty());
    const json &summary = lines.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["one_file_system"], true);
    ASSERT_EQ(summary["skip"].size(), 2u);
    EXPECT_EQ(summary["skip"][0]["path"], "tree/old");
    EXPECT_EQ(summary["games_found"], 1);

    EXPECT_EQ(purgix("/B /L --json report.json tree", ""), 0);
    lines = read_lines(tree.path("report.json"));
    EXPECT_EQ(lines.back()["one_file_system"], false);
    EXPECT_TRUE(lines.back()["skip"].empty());
}

TEST(report_text, names_become_utf8_and_hex) {
    struct Case {
        const char *name, *text;
        bool valid;
        const char *hex;
    };
    const Case cases[] = {
        {"plain.exe", "plain.exe", true, "706c61696e2e657865"},
        {"caf\xc3\xa9", "caf\xc3\xa9", true, "636166c3a9"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false, "61ff62"},
        {"\xc3", "\xEF\xBF\xBD", false, "c3"},                   // cut short
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", false, "c0af"}, // overlong
        {"", "", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        bool valid = !c.valid;
        EXPECT_EQ(report_text(c.name, &valid), c.text);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(report_hex(c.name), c.hex);
    }
}

TEST(report_time, is_iso_8601_with_the_offset) {
    const char *saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    const std::pair<const char *, const char *> zones[] = {
        {"UTC0", "2001-09-09T01:46:40+00:00"},
        {"XST-5:30", "2001-09-09T07:16:40+05:30"},
        {"YST8", "2001-09-08T17:46:40-08:00"},
    };
    for (const auto &[zone, text] : zones) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(report_time(1000000000), text);
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
} // namespace
