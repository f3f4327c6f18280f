// The whole screen: building it, the screen after it is entered, the status
// panels in the info box, and giving the console back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/menu.h"
#include "tests/support/screen_dump.h"

namespace {
// Screen tests that compare what the drawing calls leave in the console cells with what the layout
// should show. Most paint through screen_start or screen_build and read characters and attributes
// back by 1-based column and row. The console, its window and attribute, and screenactive outlive
// a single test, so the fixture resets them on both sides. TearDown runs even after a failed
// ASSERT, so a broken test does not pass its screen on to the next.
class layout_test : public ::testing::Test {
  protected:
    void SetUp() override { screen_reset(); }
    void TearDown() override { screen_reset(); }
};

// An expected screen, painted the way the layout describes it.
struct Picture {
    // Rows are indexed from 0 and hold 80 characters. The matching attrs row holds two characters
    // for each cell, so it is twice as long.
    std::vector<std::string> chars = std::vector<std::string>(25, std::string(80, ' '));
    std::vector<std::string> attrs = std::vector<std::string>(25, attr_run(0x70, 80));
    // Takes 1-based screen coordinates and does not clip, so the text must end by column 80. Later
    // calls overwrite earlier ones, which lets a caller fill an area first and then place details
    // on it. At x = 30 the first character goes to index 29 and its attribute to indexes 58 and
    // 59.
    void put(int x, int y, const std::string &text, std::uint8_t attr) {
        for (std::size_t i = 0; i < text.size(); i++) {
            std::size_t col = static_cast<std::size_t>(x - 1) + i;
            chars[static_cast<std::size_t>(y - 1)][col] = text[i];
            attrs[static_cast<std::size_t>(y - 1)].replace(col * 2, 2, attr_run(attr, 1));
        }
    }
};
} // namespace

TEST_F(layout_test, building_hides_the_cursor_and_draws_nothing) {
    // Taken before the build, so that an unchanged value afterwards shows that building touched no
    // cell.
    std::uint64_t generation = con_generation();
    screen_build();
    EXPECT_EQ(con_cursorshape(), 0);
    EXPECT_EQ(screenactive, 0);
    EXPECT_EQ(con_generation(), generation);
}

TEST_F(layout_test, entered_screen_shows_desktop_title_buttons_and_info_box) {
    screen_start();
    EXPECT_EQ(screenactive, 1);
    Picture p;
    p.put(1, 1, std::string(80, ' '), 0x1F);
    p.put(30, 1, "Purgix - The Vorlank", 0x1F);
    const struct {
        const char *name;
        // hot is the 0-based index of the highlighted letter in name, counting the leading blank:
        // 12 in " Search and Clean" is the C, which lands in column 5 + 12 = 17.
        int y, hot;
    } buttons[] = {
        {" Search", 5, 1},        {" Search and Clean", 7, 12},    {" Search and Log", 9, 12},
        {" Set Log File", 11, 9}, {" Select Search Path", 13, 15}, {" EXit", 15, 2}};
    for (const auto &b : buttons) {
        std::string name = b.name;
        // The name is padded to 25 cells, columns 5 to 29. The highlight must come after it, or
        // the padding text would paint over it.
        p.put(5, b.y, name + std::string(25 - name.size(), ' '), 0x30);
        p.put(5 + b.hot, b.y, name.substr(static_cast<std::size_t>(b.hot), 1), 0x34);
        // The shadow is made of code page 437 half blocks: a lower half at the right end of the
        // button's row, and upper halves one row below, shifted one column right to columns 6 to
        // 30.
        p.put(30, b.y, "\xDC", 0x70);
        p.put(6, b.y + 1, std::string(25, '\xDF'), 0x70);
    }
    // The info box covers columns 40 to 75. Its shadow in column 76 starts with a half block in
    // row 5 and goes on with full blocks, then closes below in row 16.
    for (int y = 5; y <= 15; y++) p.put(40, y, std::string(36, ' '), 0x1F);
    p.put(76, 5, "\xDC", 0x70);
    for (int y = 6; y <= 15; y++) p.put(76, y, "\xDB", 0x70);
    p.put(41, 16, std::string(36, '\xDF'), 0x70);

    // All 25 rows are compared, not just the painted parts, so a stray cell anywhere fails the
    // test with its row number.
    std::vector<std::string> chars = screen_chars(1, 1, 80, 25);
    std::vector<std::string> attrs = screen_attrs(1, 1, 80, 25);
    for (int y = 0; y < 25; y++) {
        SCOPED_TRACE("row " + std::to_string(y + 1));
        EXPECT_EQ(chars[static_cast<std::size_t>(y)], p.chars[static_cast<std::size_t>(y)]);
        EXPECT_EQ(attrs[static_cast<std::size_t>(y)], p.attrs[static_cast<std::size_t>(y)]);
    }
    EXPECT_EQ(con_cursorshape(), 0);
}

TEST_F(layout_test, status_panel_labels_and_values_line_up) {
    screen_start();
    for (TextLines *labels : {gamelabels, searchlabels, resultlabels}) {
        int count = 0;
        for (TextLines *l = labels; l; l = l->next) count++;
        EXPECT_EQ(count, 10);
    }
    EXPECT_TRUE(showlines(searchlabels, infobox));
    // The last value has 33 characters and its field only 19 columns, 56 to 74, so it must be
    // shortened.
    const char *values[] = {"1", "2", "3", "4567", "/home/user/games/old/dos/keen.exe"};
    for (int i = 0; i < 5; i++) showpath(valuefields[i], values[i]);
    const char *labels[] = {
        "Games found  :", "Games deleted:", "Files deleted:", "Bytes deleted:", "Search path  :"};
    for (int i = 0; i < 5; i++) {
        // Labels stand on every second row, 6, 8, 10, 12 and 14; the row below each must stay
        // blank.
        int row = 6 + 2 * i;
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(screen_row(row, 40, 55), std::string(" ") + labels[i] + " ");
        // Only the first character is compared, because a shortened path differs from its value
        // further on.
        EXPECT_EQ(
            screen_row(row, 56, 56 + static_cast<int>(std::strlen(values[i])) - 1).substr(0, 1),
            std::string(values[i]).substr(0, 1));
        EXPECT_EQ(con_cell(56, row).attr, 0x1E);
        EXPECT_EQ(con_cell(75, row).ch, ' ');
        EXPECT_EQ(screen_row(row + 1, 40, 75), std::string(36, ' '));
    }
    // The shortened path keeps its first character, then three dots, then the last 15 characters:
    // 1 + 3 + 15 fills the 19 columns.
    EXPECT_EQ(screen_row(14, 56, 74), "/...ld/dos/keen.exe");
    EXPECT_EQ(screen_row(15, 40, 75), std::string(36, ' '));
    EXPECT_EQ(first_other_attr(40, 15, 75, 15, 0x1F), "");
    EXPECT_STREQ(gamelabels->next->next->next->next->text, "Exe size     :");
    EXPECT_STREQ(resultlabels->next->next->next->next->next->next->next->next->text,
                 "Total deleted:");
}

TEST_F(layout_test, activity_box_comes_and_goes) {
    screen_start();
    drawbox(activitybox);
    showtext(activitylabel, "Now cheking:");
    showtext(activitytext, "/home/user");
    EXPECT_EQ(screen_row(20, 13, 24), "Now cheking:");
    EXPECT_EQ(con_cell(25, 20).ch, ' ');
    EXPECT_EQ(screen_row(20, 27, 36), "/home/user");
    EXPECT_EQ(con_cell(27, 20).attr, 0x1E);
    clearbox(activitybox);
    // The checked area spans columns 5 to 76 and rows 19 to 22. Both the attribute and the
    // characters must be those of the bare desktop again.
    EXPECT_EQ(first_other_attr(5, 19, 76, 22, 0x70), "");
    for (int row = 19; row <= 22; row++) EXPECT_EQ(screen_row(row, 5, 76), std::string(72, ' '));
}

namespace {
// Not covered by the fixture's reset, so each test that uses it sets it to 0, and does so after
// con_install to count only what follows.
int closes = 0;
void count_close() {
    closes++;
}
const ConsoleDisplay counting = {nullptr, count_close, nullptr};
// Its first callback answers 0, which enterscreen must take as a refusal.
const ConsoleDisplay refusing = {[] { return 0; }, nullptr, nullptr};
} // namespace

TEST_F(layout_test, leaving_an_entered_screen_clears_it_in_the_start_up_attribute) {
    con_textattr(0x1E); // in force at start-up
    screen_build();
    con_install(con_backend(), &counting);
    closes = 0;
    enterscreen();
    // A small window and another colour are left in force on purpose: a clear that kept to them
    // would miss most of the screen or paint it in 0x4F.
    con_window(10, 10, 20, 12); // whatever was in force at the end
    con_textattr(0x4F);
    leavescreen();
    EXPECT_EQ(first_other_attr(1, 1, 80, 25, 0x1E), "");
    for (int row = 1; row <= 25; row++) EXPECT_EQ(screen_row(row), std::string(80, ' '));
    EXPECT_EQ(con_getattr(), 0x1E);
    EXPECT_EQ(con_cursorshape(), 2);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(screenactive, 0) << "nothing is drawn on a screen that is gone";
}

TEST_F(layout_test, leaving_in_batch_mode_keeps_the_screen_and_shows_the_cursor) {
    // enterscreen is not called in this test, so leavescreen has no drawn screen to clear and the
    // text must survive.
    con_gotoxy(1, 3);
    con_puts("batch output");
    screen_build();
    EXPECT_EQ(con_cursorshape(), 0);
    con_install(con_backend(), &counting);
    closes = 0;
    leavescreen();
    EXPECT_EQ(screen_row(3, 1, 12), "batch output");
    EXPECT_EQ(con_cursorshape(), 2);
    EXPECT_EQ(closes, 1); // harmless when the display was never opened
}

// A plain TEST, as a suite cannot mix TEST and TEST_F. The reset therefore stands inside the
// statement, which runs in the death test's own process.
TEST(layout_death_test, a_refused_display_ends_the_program_before_drawing) {
    EXPECT_EXIT(
        {
            screen_reset();
            screen_build();
            platform_set_exit_handler([] {
                std::fputs(screenactive ? "active\n" : "inactive\n", stderr);
                leavescreen();
            });
            con_install(con_backend(), &refusing);
            enterscreen();
        },
        ::testing::ExitedWithCode(1), "inactive");
}
