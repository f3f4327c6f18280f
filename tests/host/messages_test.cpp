/*
 * Checks how messages, fatal errors and yes/no questions appear on standard output, and which keys
 * answer them. Each test runs its body in a child process, since several calls end the program,
 * and compares the child's output and exit code. The body first calls batch(), then takes keys
 * either from the child's standard input or from a scripted key source. That source counts
 * discards and screen updates in globals, which type_keys resets, so that tests can tell when
 * typed-ahead keys are dropped.
 */
#include "host/messages.h"

#include <gtest/gtest.h>
#include <string>

#include "host/console.h"
#include "host/keyboard.h"
#include "tests/support/child.h"

namespace {
// The console form: batch settings, keys from standard input.
void batch(bool yes = false) {
    // The first argument selects the form that writes messages as lines; one test below sets it
    // back to 0 for the screen form. The second, when 1, makes ask_yes_no answer 'y' without
    // reading a key.
    msg_set_answers(1, yes ? 1 : 0);
    keyboard_use_console();
}
} // namespace

TEST(fatal_error, rings_then_writes_one_line_and_exits_1) {
    ChildResult r = run_in_child([] {
        batch();
        fatal_error("can't open config file");
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\aFatal error: can't open config file\n");
}

TEST(fatal_error, long_text_is_never_cut) {
    std::string path(300, 'p');
    ChildResult r = run_in_child([&] {
        batch();
        fatal_error(path.c_str());
    });
    EXPECT_EQ(r.out, "\aFatal error: " + path + "\n");
}

// Each control character or invalid byte within the text becomes '?', so a name holding "\r\n"
// cannot start an output line of its own. A line end closing the text is kept and show_message
// adds another, hence the two in the last case.
TEST(console_lines, names_are_text_and_fixed_line_ends_stay) {
    struct Case {
        std::string text, line;
    };
    std::string long_name;
    // 127 two-byte letters make 254 bytes, a long name that must come through whole with no letter
    // split.
    for (int i = 0; i < 127; i++) long_name += "\xC3\xA9";
    const Case cases[] = {
        {"Can't delete \x1B[2J\x1B]0;title\x07.exe", "Can't delete ?[2J?]0;title?.exe\n"},
        {"tree/a\r\nGame found: forged/SLATE.EXE", "tree/a??Game found: forged/SLATE.EXE\n"},
        {"tree/bad\xFF\xC3/x \xC2\x9B"
         "2J",
         "tree/bad?"
         "?/x ?2J\n"},
        {"tree/" + long_name + "/\xC3\xA9t\xC3\xA9", "tree/" + long_name + "/\xC3\xA9t\xC3\xA9\n"},
        // A fixed text that ends in a line end keeps it (a blank line follows).
        {" Unknown switch  /q\x1B\n", " Unknown switch  /q?\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ChildResult r = run_in_child([&] {
            batch();
            show_message(c.text.c_str());
        });
        EXPECT_EQ(r.out, "\a" + c.line);
    }
}

TEST(fatal_error_close, closes_the_file_and_exits_1) {
    ChildResult r = run_in_child([] {
        batch();
        std::FILE *f = std::tmpfile();
        fatal_error_close("main file read error", f);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\aFatal error: main file read error\n");
}

// For "xY" the x is wrong, so the bell rings and the question is repeated before Y is accepted and
// returned in lower case. Line ends are skipped without a bell. Without question text only the
// bells remain: the a, the b and the space of "ab n" give three.
TEST(ask_yes_no, answers_from_the_keyboard_and_reasks_after_a_wrong_key) {
    struct Case {
        const char *input;
        const char *text;
        int answer;
        const char *out;
    };
    const Case cases[] = {
        {"y", "Q ?", 'y', "Q ?\n"},
        {"N", "Q ?", 'n', "Q ?\n"},
        {"xY", "Q ?", 'y', "Q ?\n\aQ ?\n"},
        {"\n\ny\n", "Q ?", 'y', "Q ?\n"}, // line ends between piped answers
        {"ab n", nullptr, 'n', "\a\a\a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        ChildResult r = run_in_child(
            [&] {
                batch();
                int answer = ask_yes_no(c.text);
                std::printf("=%c", answer);
            },
            c.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, std::string(c.out) + "=" + static_cast<char>(c.answer));
    }
}

// The waiting "n" would give the other answer if a key were read at all.
TEST(ask_yes_no, yes_to_all_answers_at_once_showing_nothing) {
    ChildResult r = run_in_child(
        [] {
            batch(true);
            int answer = ask_yes_no("Terminate Purgix ? [y/n]");
            std::printf("=%c", answer);
        },
        "n");
    EXPECT_EQ(r.out, "=y");
}

// The x costs one bell and one repeat; then the input is at its end. If that counted as just
// another wrong key, the question would be repeated forever, so it ends the program with code 1
// instead.
TEST(ask_yes_no, end_of_keyboard_input_is_fatal_not_a_spin) {
    ChildResult r = run_in_child(
        [] {
            batch();
            ask_yes_no("Q ?");
        },
        "x");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Q ?\n\aQ ?\n\aFatal error: Keyboard input ended\n");
}

TEST(poll_key, sees_no_key_when_input_is_not_a_terminal) {
    ChildResult r = run_in_child(
        [] {
            batch();
            std::printf("%d", poll_key());
        },
        "\x1b");
    EXPECT_EQ(r.out, "0");
}

TEST(poll_key, returns_a_pushed_key_and_consumes_it) {
    ChildResult r = run_in_child([] {
        batch();
        con_pushkey(27, -1);
        // Both polls are stored first because the order in which function arguments are evaluated
        // is unspecified; only one poll may stand in the printf call.
        int first = poll_key();
        int second = poll_key();
        con_pushkey(0, 72); // an extended key yields its scan code
        std::printf("%d %d %d", first, second, poll_key());
    });
    EXPECT_EQ(r.out, "27 0 72");
}

namespace {
// A key source that stands for a terminal (its discard drops the keys typed
// so far) or for a pipe (nothing is dropped).
std::string typed;
// Index of the next key in `typed`; when it equals the size, no key is waiting.
std::size_t typedat = 0;
bool from_terminal = true;
int discards = 0, presents = 0;
// How many times the screen had been presented when the last discard ran; -1 means that no discard
// has happened.
int presents_at_discard = -1;

// Starts a fresh script: the counters return to zero and con_reset_input clears the console's own
// input state. The lambdas must not capture, since they are stored as plain function pointers, so
// all they use lives in globals. `source` is static because the console keeps using it after this
// function returns.
void type_keys(const std::string &keys, bool terminal) {
    typed = keys;
    typedat = 0;
    from_terminal = terminal;
    discards = presents = 0;
    presents_at_discard = -1;
    con_reset_input();
    static const ConsoleBackend source = {
        [] { return typedat < typed.size() ? static_cast<unsigned char>(typed[typedat++]) : -1; },
        [] { return typedat < typed.size() ? 1 : 0; },
        [] { presents++; },
        nullptr,
        nullptr,
        [] {
            discards++;
            presents_at_discard = presents;
            // A pipe keeps its keys and reports 0; a terminal moves the read position to the end
            // and reports 1.
            if (!from_terminal) return 0;
            typedat = typed.size();
            return 1;
        }};
    con_set_backend(&source);
}

// Keys typed after the question was shown: the discard of the key source
// drops what was typed so far, then these arrive.
std::string later;
// Wraps the current key source, replacing only its discard. Call it after type_keys, which empties
// `typed` and installs the source to be wrapped. Two calls in a row must be avoided: if the
// wrapper became its own inner source, its discard would call itself without end.
void type_after_discard(const std::string &keys) {
    later = keys;
    static const ConsoleBackend *inner = nullptr;
    static ConsoleBackend late;
    inner = con_backend();
    late = *inner;
    late.discard = [] {
        int kept = inner->discard();
        // Appending after the inner discard puts the new keys just where reading resumes: "yy" is
        // skipped up to index 2, and the "n" lands there.
        typed += later;
        return kept;
    };
    con_set_backend(&late);
}
} // namespace

// Three y's wait in all, two typed and one pushed back, and pushed keys are served first. An
// answer of n therefore shows that both places were emptied before the read.
TEST(ask_yes_no, drops_keys_typed_on_a_terminal_before_the_question) {
    ChildResult r = run_in_child([] {
        batch();
        type_keys("yy", true);
        con_pushkey('y', -1); // pushed back before the question: dropped too
        type_after_discard("n");
        int answer = ask_yes_no("Q ?");
        std::printf("=%c discards=%d", answer, discards);
    });
    EXPECT_EQ(r.out, "Q ?\n=n discards=1");
}

// For a pipe the discard is still requested, hence the count of 1, but the source drops nothing.
// ask_yes_no_typed_ahead does not request it at all, so y survives even on a terminal.
TEST(ask_yes_no, keeps_answers_from_a_pipe_and_for_the_terminate_question) {
    struct Case {
        bool terminal;
        bool typed_ahead_question;
        const char *out;
    };
    const Case cases[] = {
        {false, false, "Q ?\n=y discards=1"}, // a pipe: nothing dropped
        {true, true, "Q ?\n=y discards=0"},   // asked not to drop
        {false, true, "Q ?\n=y discards=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.terminal) + std::to_string(c.typed_ahead_question));
        ChildResult r = run_in_child([&] {
            batch();
            type_keys("y", c.terminal);
            int answer = c.typed_ahead_question ? ask_yes_no_typed_ahead("Q ?") : ask_yes_no("Q ?");
            std::printf("=%c discards=%d", answer, discards);
        });
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(ask_yes_no, drops_only_once_so_the_keys_after_a_wrong_one_count) {
    // An arrow typed after the question: two wrong keys, two bells, the
    // question twice more, and the y after it answers.
    ChildResult r = run_in_child([] {
        batch();
        type_keys("", true);
        // The explicit length of 2 is needed because the text starts with a NUL and would
        // otherwise be taken as empty. The H is 72, the scan code of the arrow. A second discard
        // after the first wrong key would lose both the H and the y.
        type_after_discard(std::string("\0H", 2) + "y");
        int answer = ask_yes_no("Q ?");
        std::printf("=%c discards=%d", answer, discards);
    });
    EXPECT_EQ(r.out, "Q ?\n\aQ ?\n\aQ ?\n=y discards=1");
}

TEST(ask_yes_no, on_the_screen_drops_after_the_question_is_presented) {
    ChildResult r = run_in_child([] {
        batch();
        type_keys("y", true);
        type_after_discard("n");
        msg_set_answers(0, 0); // the question without text reads the key itself
        int answer = ask_yes_no(nullptr);
        // A value of 1 means the question was already on the screen when older keys were dropped;
        // 0 would mean that keys were dropped before the user could see it.
        std::printf("=%c presented-before-discard=%d", answer, presents_at_discard);
    });
    EXPECT_EQ(r.out, "=n presented-before-discard=1");
}

TEST(poll_key, sees_a_waiting_key_at_every_call) {
    // No call is skipped: a key that waits is seen by the very next poll,
    // however many polls came before it.
    ChildResult r = run_in_child([] {
        batch();
        type_keys("", true);
        int seen = 0;
        for (int i = 0; i < 100; i++) {
            // The previous polls have used up every key, so an appended one is waiting for the
            // poll just below. Rounds 37 and 38 test two hits in a row, and round 70 a hit after a
            // long idle stretch.
            if (i == 37 || i == 38 || i == 70) typed += i == 70 ? "\x1b" : "k";
            int key = poll_key();
            if (key) std::printf("%d:%d ", i, key);
            seen += key != 0;
        }
        std::printf("seen=%d", seen);
    });
    EXPECT_EQ(r.out, "37:107 38:107 70:27 seen=3");
}
