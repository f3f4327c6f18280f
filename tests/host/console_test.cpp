// The console layer: window-relative output, clipping, save and restore, and
// the key queue with its push-back and end of input.
#include <gtest/gtest.h>

#include <vector>

#include "host/console.h"
#include "tests/support/screen_dump.h"

namespace {
class Console : public ::testing::Test {
  protected:
    void SetUp() override { screen_reset(); }
    void TearDown() override { screen_reset(); }
};
} // namespace

TEST_F(Console, starts_as_text_mode_blank_normal_attribute) {
    EXPECT_EQ(first_other_attr(1, 1, 80, 25, 0x07), "");
    EXPECT_EQ(screen_row(13), std::string(80, ' '));
    EXPECT_EQ(con_getattr(), 0x07);
}

TEST_F(Console, positions_are_relative_to_the_window_and_output_is_clipped) {
    con_window(10, 5, 14, 6);
    con_textattr(0x1E);
    con_gotoxy(2, 2);
    EXPECT_EQ(con_wherex(), 2);
    EXPECT_EQ(con_wherey(), 2);
    con_puts("abcdefgh");
    EXPECT_EQ(screen_row(6, 9, 15), "  abcd ");
    EXPECT_EQ(screen_attrs(9, 6, 15, 6)[0], "0707" + attr_run(0x1E, 4) + "07");
    // The cursor runs on past the edge; nothing is written there or wrapped.
    EXPECT_EQ(con_wherex(), 10);
    EXPECT_EQ(screen_row(7, 9, 15), std::string(7, ' '));
    int x, y;
    con_cursorpos(&x, &y);
    EXPECT_EQ(x, 19);
    EXPECT_EQ(y, 6);
}

TEST_F(Console, window_homes_the_cursor_and_clear_fills_only_the_window) {
    con_gotoxy(30, 10);
    con_window(3, 4, 6, 5);
    EXPECT_EQ(con_wherex(), 1);
    EXPECT_EQ(con_wherey(), 1);
    con_textattr(0x4F);
    con_clrscr();
    EXPECT_EQ(first_other_attr(3, 4, 6, 5, 0x4F), "");
    EXPECT_EQ(con_cell(2, 4).attr, 0x07);
    EXPECT_EQ(con_cell(7, 5).attr, 0x07);
    EXPECT_EQ(con_cell(3, 6).attr, 0x07);
    EXPECT_EQ(con_cell(3, 3).attr, 0x07);
}

TEST_F(Console, windows_are_cut_to_the_screen_and_empty_ones_refused) {
    con_window(79, 24, 81, 26); // a shadow column past the edge
    con_textattr(0x70);
    con_clrscr();
    EXPECT_EQ(first_other_attr(79, 24, 80, 25, 0x70), "");
    EXPECT_EQ(con_cell(78, 25).attr, 0x07);

    con_window(10, 10, 20, 10);
    con_window(30, 10, 20, 10); // inside out: the old window stays
    con_textattr(0x1F);
    con_clrscr();
    EXPECT_EQ(first_other_attr(10, 10, 20, 10, 0x1F), "");
    EXPECT_EQ(con_cell(21, 10).attr, 0x07);
}

TEST_F(Console, zero_is_blank_and_line_ends_move_without_scrolling) {
    con_window(5, 5, 12, 6);
    con_textattr(0x1F);
    const char text[] = {'a', 0, 'b', '\n', 'c', '\r', 'd', '\n', 'e', 'f'};
    con_write(text, sizeof text);
    EXPECT_EQ(screen_row(5, 5, 7), "a b");
    EXPECT_EQ(con_cell(6, 5).attr, 0x1F);
    EXPECT_EQ(screen_row(6, 5, 6), "d ");
    // The third line lies below the window: dropped, and nothing scrolled.
    EXPECT_EQ(screen_row(7, 5, 7), "   ");
    EXPECT_EQ(screen_row(5, 5, 7), "a b");
    // Glyphs of the control range other than line ends are written as they are.
    con_gotoxy(1, 1);
    con_putch(0x07);
    con_putch(0xDB);
    EXPECT_EQ(con_cell(5, 5).ch, 0x07);
    EXPECT_EQ(con_cell(6, 5).ch, 0xDB);
}

TEST_F(Console, save_and_restore_a_rectangle_cell_for_cell) {
    for (int y = 1; y <= 25; y++)
        for (int x = 1; x <= 80; x++) {
            con_gotoxy(x, y);
            con_textattr(static_cast<std::uint8_t>(x * 7 + y));
            con_putch(static_cast<std::uint8_t>(x + y * 3));
        }
    std::vector<std::string> before = screen_attrs(1, 1, 80, 25);
    std::vector<std::string> chars = screen_chars(1, 1, 80, 25);

    // 4 columns x 3 rows, plus a guard byte that must stay untouched.
    std::vector<std::uint8_t> saved(4 * 3 * 2 + 1, 0xAA);
    con_gettext(20, 9, 23, 11, saved.data());
    EXPECT_EQ(saved.back(), 0xAA);
    EXPECT_EQ(saved[0], con_cell(20, 9).ch);
    EXPECT_EQ(saved[1], con_cell(20, 9).attr);
    EXPECT_EQ(saved[2 * 4], con_cell(20, 10).ch); // row by row

    con_window(1, 1, 80, 25);
    con_textattr(0x4F);
    con_clrscr();
    con_puttext(20, 9, 23, 11, saved.data());
    for (int y = 9; y <= 11; y++) {
        EXPECT_EQ(screen_chars(20, y, 23, y)[0], chars[y - 1].substr(19, 4));
        EXPECT_EQ(screen_attrs(20, y, 23, y)[0], before[y - 1].substr(38, 8));
    }
    EXPECT_EQ(con_cell(19, 9).attr, 0x4F);
    EXPECT_EQ(con_cell(24, 11).attr, 0x4F);

    // Off the screen: refused whole, the buffer neither read nor written.
    std::vector<std::uint8_t> off(2 * 2 * 2, 0x55);
    con_gettext(80, 25, 81, 26, off.data());
    EXPECT_EQ(off, std::vector<std::uint8_t>(8, 0x55));
    con_puttext(0, 1, 1, 2, off.data());
    EXPECT_EQ(con_cell(1, 1).attr, 0x4F);
}

TEST_F(Console, text_mode_gives_the_whole_screen_and_the_normal_attribute) {
    con_window(10, 10, 20, 12);
    con_textattr(0x1F);
    con_textmode();
    EXPECT_EQ(con_getattr(), 0x07);
    con_gotoxy(80, 25);
    con_putch('z');
    EXPECT_EQ(con_cell(80, 25).ch, 'z');
}

TEST_F(Console, generation_changes_only_when_a_cell_does) {
    std::uint64_t g = con_generation();
    con_gotoxy(1, 1);
    con_putch(' '); // blank 0x07 over blank 0x07
    EXPECT_EQ(con_generation(), g);
    con_gotoxy(1, 1);
    con_putch('x');
    EXPECT_NE(con_generation(), g);
}

TEST_F(Console, pushed_back_keys_come_first_and_whole) {
    script_keys("ab");
    con_pushkey(0, 72);
    con_pushkey('z', -1); // in front of the arrow pushed before
    EXPECT_TRUE(con_keywaiting());
    EXPECT_EQ(con_readkey(), 'z');
    EXPECT_EQ(con_readkey(), 0);
    EXPECT_EQ(con_readkey(), 72);
    EXPECT_EQ(script_presents(), 0); // served without asking the key source
    EXPECT_EQ(con_readkey(), 'a');
    EXPECT_EQ(script_presents(), 1); // the screen is shown before a real wait
    EXPECT_EQ(con_readkey(), 'b');
    EXPECT_FALSE(con_keywaiting());
}

TEST_F(Console, end_of_input_is_reported_once_then_reads_give_esc) {
    script_keys("k");
    EXPECT_EQ(con_trykey(), 'k');
    EXPECT_EQ(con_trykey(), -1);
    EXPECT_TRUE(con_input_ended());
    EXPECT_FALSE(con_keywaiting());
    EXPECT_EQ(con_readkey(), 27);
    // A key pushed back after the end is still served.
    con_pushkey('q', -1);
    EXPECT_EQ(con_readkey(), 'q');
}

TEST(ConsoleDeath, end_of_input_ends_the_program_with_code_1) {
    EXPECT_EXIT(
        {
            screen_reset();
            script_keys("");
            con_readkey();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(Console, idle_presents_on_a_clock_not_on_every_call) {
    script_keys("");
    for (int i = 0; i < 1000; i++) con_idle();
    EXPECT_GE(script_presents(), 1);
    EXPECT_LT(script_presents(), 1000);
}

TEST_F(Console, display_open_without_a_display_succeeds) {
    EXPECT_EQ(con_display_open(), 1);
    con_display_close();
    static int opens = 0, closes = 0;
    con_set_display([] { return ++opens, 0; }, [] { ++closes; });
    EXPECT_EQ(con_display_open(), 0);
    con_display_close();
    con_display_close();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 2);
}
