// The message box: its two sizes, where the text stands, the key it returns,
// and the screen beneath given back cell for cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/console.h"
#include "host/mymalloc.h"
#include "screen/layout.h"
#include "screen/msgbox.h"
#include "tests/support/screen_dump.h"
#include "tests/support/tree.h"

namespace {
// Each test begins with screen_start and ends with screen_reset. A test that sets screenactive to
// 0 does not put it back itself.
class MessageBox : public ::testing::Test {
  protected:
    void SetUp() override { screen_start(); }
    void TearDown() override { screen_reset(); }
};

// One string for each screen row. chars holds one byte a cell and attrs two hex digits, so column
// x stands at x - 1 in the first and at (x - 1) * 2 in the second.
struct Shown {
    std::vector<std::string> chars, attrs;
};

// The screen as it stood while the box waited for its key.
Shown show(const std::string &text, const std::string &keys = "y") {
    Shown shown;
    // The key and the hook are set before the call: messagebox gives the screen back before it
    // returns, so the box can be seen only from inside the hook. If the hook runs more than once,
    // the last picture is the one kept.
    script_keys(keys);
    script_on_present([&] {
        shown.chars = screen_chars(1, 1, 80, 25);
        shown.attrs = screen_attrs(1, 1, 80, 25);
    });
    messagebox(text.c_str());
    return shown;
}

// x and y count from 1 as on the screen: column 19 of row 10 is read from attrs[9] at offset 36.
std::string attr_at(const Shown &s, int x, int y) {
    return s.attrs[y - 1].substr((x - 1) * 2, 2);
}
} // namespace

TEST_F(MessageBox, narrow_up_to_38_characters_wide_from_39) {
    struct Case {
        std::string text;
        int left, right; // columns of the red box
        int textcolumn;
    };
    // The text starts at left + (width - 1 - length) / 2, rounded down. The narrow box has 39
    // columns, so 19 characters give 20 + 9 = 29; the wide one has 58, so 44 characters give 10 +
    // 6 = 16.
    const std::vector<Case> cases = {
        {"Can't open log file", 20, 58, 29},
        {std::string(38, 'n'), 20, 58, 20},
        {std::string(39, 'w'), 10, 67, 19},
        {"Going to clean games !  Are you sure ? [y/n]", 10, 67, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        screen_start();
        Shown s = show(c.text);
        for (int row = 9; row <= 11; row++) {
            EXPECT_EQ(s.attrs[row - 1].substr((c.left - 1) * 2, (c.right - c.left + 1) * 2),
                      attr_run(0x4F, c.right - c.left + 1))
                << "row " << row;
            EXPECT_NE(attr_at(s, c.left - 1, row), "4F");
        }
        EXPECT_EQ(s.chars[9].substr(c.textcolumn - 1, c.text.size()), c.text);
        // The text of 38 characters starts in the box's first column, so the cell before it lies
        // outside the box and is not tested.
        if (c.textcolumn > c.left) {
            EXPECT_EQ(s.chars[9][c.textcolumn - 2], ' ');
        }
        // Shadow: on the grey desktop on the left, on the blue info box on the right.
        EXPECT_EQ(s.chars[11][c.left], '\xDF');
        EXPECT_EQ(attr_at(s, c.left + 1, 12), "70");
        // The strings count from 0, so index c.right is the first column past the box: a half
        // block beside the top row, full blocks further down.
        EXPECT_EQ(s.chars[8][c.right], '\xDC');
        EXPECT_EQ(s.chars[9][c.right], '\xDB');
        EXPECT_EQ(s.chars[11][c.right], '\xDF');
        EXPECT_EQ(attr_at(s, c.right + 1, 10), "10");
        EXPECT_EQ(attr_at(s, c.right + 1, 12), "10");
    }
}

TEST_F(MessageBox, text_beyond_the_wide_field_is_cut) {
    std::string text;
    for (int i = 0; i < 70; i++) text += static_cast<char>('A' + i % 26);
    Shown s = show(text);
    // Columns 10 to 67: 57 characters, then the last column blank. The letters run through the
    // alphabet, so a text begun at the wrong character would show.
    EXPECT_EQ(s.chars[9].substr(9, 58), text.substr(0, 57) + " ");
}

TEST_F(MessageBox, screen_beneath_is_restored_exactly) {
    // Every character and many attributes under and around the boxes.
    for (int y = 1; y <= 25; y++)
        for (int x = 1; x <= 80; x++) {
            con_gotoxy(x, y);
            con_textattr(static_cast<std::uint8_t>(x * 3 + y * 11));
            con_putch(static_cast<std::uint8_t>(x * 5 + y));
        }
    std::vector<std::string> chars = screen_chars(1, 1, 80, 25);
    std::vector<std::string> attrs = screen_attrs(1, 1, 80, 25);
    long held = mallocspace;
    for (const std::string text :
         {"Can't open log file", "Going to clean games !  Are you sure ? [y/n]"}) {
        SCOPED_TRACE(text);
        // show returns after the box has gone: its result is the drawn screen, while the calls
        // below read the restored one.
        Shown s = show(text);
        EXPECT_NE(s.attrs, attrs); // it was drawn
        EXPECT_EQ(screen_chars(1, 1, 80, 25), chars);
        EXPECT_EQ(screen_attrs(1, 1, 80, 25), attrs);
        EXPECT_EQ(mallocspace, held);
    }
}

TEST_F(MessageBox, returns_the_key_and_leaves_an_extended_code_waiting) {
    script_keys("n");
    EXPECT_EQ(messagebox("Terminate Purgix ? [y/n]"), 'n');
    // An extended key takes two reads, 0 and then its scan code. The box takes just the 0, so the
    // caller has to read the code before it can reach the next key, here the z.
    script_keys(ext(SCAN_UP) + "z");
    EXPECT_EQ(messagebox("Terminate Purgix ? [y/n]"), 0);
    EXPECT_EQ(con_readkey(), SCAN_UP);
    EXPECT_EQ(con_cursorshape(), 0);
}

TEST_F(MessageBox, console_form_writes_one_line_and_reads_no_key) {
    screenactive = 0;
    script_keys("y");
    std::uint64_t generation = con_generation();
    StdoutCapture out;
    EXPECT_EQ(messagebox("Fatal error: Keyboard input ended"), 0);
    EXPECT_EQ(out.finish(), "Fatal error: Keyboard input ended\n");
    EXPECT_EQ(script_left(), 1u);
    EXPECT_EQ(con_generation(), generation);
}

TEST_F(MessageBox, box_size_counts_characters) {
    std::string e = "\xC3\xA9";
    std::string narrow;
    for (int i = 0; i < 38; i++) narrow += e; // 76 bytes, 38 characters
    Shown s = show(narrow);
    // Column 19 lies left of the narrow box (20 to 58) but inside the wide one (10 to 67), so this
    // one cell tells which box was chosen.
    EXPECT_NE(attr_at(s, 19, 10), "4F");
    EXPECT_EQ(s.chars[9].substr(19, 38), std::string(38, '\x82'));
    Shown w = show(narrow + "x");
    EXPECT_EQ(attr_at(w, 19, 10), "4F");
}

TEST_F(MessageBox, a_long_name_is_shortened_in_its_middle_so_the_end_stays) {
    const std::string tail = " is read only, delete ? [y/n]";
    std::string e = "\xC3\xA9";
    struct Case {
        std::string name;
        std::string shown; // columns 10 to 66: the wide box's 57 characters
    };
    std::string ascii = "BEGIN" + std::string(80, 'm') + "END.EXE";
    std::string accented;
    for (int i = 0; i < 60; i++) accented += e;
    accented += ".exe";
    const Case cases[] = {
        // 57 - 29 fixed - 3 dots leave 25: 12 from the front, 13 from the end
        {ascii, "BEGINmmmmmmm...mmmmmmEND.EXE" + tail},
        {accented, std::string(12, '\x82') + "..." + std::string(9, '\x82') + ".exe" + tail},
        {"twenty-chars-name.ex", "    twenty-chars-name.ex" + tail + "    "}, // fits: whole
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The message is a block the caller owns. It can be released as soon as show has its copy
        // of the screen.
        char *question = fit_name_message("", c.name.c_str(), tail.c_str());
        Shown s = show(question);
        myfree(question);
        EXPECT_EQ(s.chars[9].substr(9, 57), c.shown);
    }

    // "Can't delete %s": the fixed head stays, the name keeps both ends.
    char *message = fit_name_message("Can't delete ", ascii.c_str(), "");
    // 57 - 13 fixed - 3 dots leave 41: 20 from the front and 21 from the end, which gets the odd
    // character.
    EXPECT_EQ(std::string(message), "Can't delete BEGIN" + std::string(15, 'm') + "..." +
                                        std::string(14, 'm') + "END.EXE");
    myfree(message);

    // A name of invalid bytes is cut between bytes, each a character.
    std::string bad(100, '\xFF');
    message = fit_name_message("", bad.c_str(), tail.c_str());
    EXPECT_EQ(std::string(message),
              std::string(12, '\xFF') + "..." + std::string(13, '\xFF') + tail);
    myfree(message);

    // The console shows the whole name.
    screenactive = 0;
    message = fit_name_message("", ascii.c_str(), tail.c_str());
    EXPECT_EQ(std::string(message), ascii + tail);
    myfree(message);
}
