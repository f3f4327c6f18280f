/*
 * Runs the message, question and key calls in a child process and judges them by exit code and
 * captured output, since a fatal error ends the program. Each child first calls batch(), which
 * resets the shared settings and switches key reading to standard input. Where a test passes text
 * after the lambda, that text is the child's keyboard.
 */
#include "driver/messages.h"

#include <gtest/gtest.h>

#include "driver/console.h"
#include "driver/keyboard.h"
#include "driver/settings.h"
#include "tests/support/child.h"

namespace {
// The console form: batch settings, keys from standard input.
void batch(bool yes = false) {
    settings = RunSettings{};
    settings.mode = RunMode::SearchAndClean;
    settings.batch = 1;
    settings.yes_to_all = yes ? 1 : 0;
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
    // 300 characters is longer than a 256-byte message buffer, so a message built in one would
    // come out cut.
    std::string path(300, 'p');
    ChildResult r = run_in_child([&] {
        batch();
        fatal_error(path.c_str());
    });
    EXPECT_EQ(r.out, "\aFatal error: " + path + "\n");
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

TEST(ask_yes_no, answers_from_the_keyboard_and_reasks_after_a_wrong_key) {
    struct Case {
        const char *input;
        const char *text;
        int answer;
        const char *out;
    };
    // In "xY" the x rings the bell and repeats the question, then Y is taken as 'y'. With a null
    // text, "ab n" gives three bells, for a, b and the space, and no question.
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

TEST(ask_yes_no, yes_to_all_answers_at_once_showing_nothing) {
    ChildResult r = run_in_child(
        [] {
            batch(true);
            int answer = ask_yes_no("Terminate Purgix ? [y/n]");
            std::printf("=%c", answer);
        },
        "n");
    // The input holds "n", so the answer 'y' proves that the keyboard was not asked.
    EXPECT_EQ(r.out, "=y");
}

TEST(ask_yes_no, end_of_keyboard_input_is_fatal_not_a_spin) {
    ChildResult r = run_in_child(
        [] {
            batch();
            ask_yes_no("Q ?");
        },
        "x");
    EXPECT_EQ(r.exit_code, 1);
    // The x is refused and the question repeated; the next read finds the input at its end.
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
        int first = poll_key();
        int second = poll_key();
        con_pushkey(0, 72); // an extended key yields its scan code
        // The first two polls are stored beforehand because C++ leaves the order of evaluating
        // call arguments open.
        std::printf("%d %d %d", first, second, poll_key());
    });
    EXPECT_EQ(r.out, "27 0 72");
}
