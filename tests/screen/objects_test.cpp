// Boxes, fields and line lists: where they draw, in which colours, what they
// cut, and their console forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/console.h"
#include "screen/objects.h"
#include "tests/support/screen_dump.h"
#include "tests/support/tree.h"

namespace {
// The tests start from the plain screen that screen_reset leaves, where untouched cells have
// attribute 0x07. screenactive is set by hand to get the drawing forms; the tests of the console
// forms set it to 0.
class Objects : public ::testing::Test {
  protected:
    void SetUp() override {
        screen_reset();
        screenactive = 1;
    }
    void TearDown() override { screen_reset(); }
};

// makefield takes its arguments in another order than this helper: the attribute before the
// position, the hot key before the width. A hotkey of -1 recolours no letter.
TextField *field(char align, int x, int y, int width, std::uint16_t attr = 0x1F, int hotkey = -1) {
    TextField *f;
    makefield(&f, align, attr, x, y, hotkey, width);
    keep_alive(f);
    return f;
}

ScreenBox *box(int x, int y, int w, int h, std::uint8_t fill = 0x1F, std::uint8_t shadow = 0x70) {
    ScreenBox *b;
    makebox(&b, x, y, w, h, fill, shadow);
    keep_alive(b);
    return b;
}

// After every screen operation the whole-screen window is in force again.
void expect_whole_screen_window() {
    // Writes through the current window and reads the cell back by its place on the screen, so a
    // smaller window left in force would be noticed. This leaves a '#' in the corner and 0x5A as
    // the text attribute for whatever is drawn next.
    con_gotoxy(80, 25);
    con_textattr(0x5A);
    con_putch('#');
    EXPECT_EQ(con_cell(80, 25).ch, '#');
    EXPECT_EQ(con_cell(80, 25).attr, 0x5A);
}
} // namespace

TEST_F(Objects, makers_fill_the_records) {
    TextField *f = field('r', 6, 20, 20, 0x1F, 3);
    EXPECT_EQ(f->alignment, 'r');
    EXPECT_EQ(f->x, 6);
    EXPECT_EQ(f->y, 20);
    EXPECT_EQ(f->hotkey, 3);
    EXPECT_EQ(f->width, 20);
    EXPECT_EQ(f->attribute, 0x1F);
    ScreenBox *b = box(5, 19, 71, 3, 0x1F, 0x70);
    EXPECT_EQ(b->x, 5);
    EXPECT_EQ(b->width, 71u);
    EXPECT_EQ(b->shadow, 0x70);

    TextLines *lines = nullptr;
    char text[] = "first";
    // The empty string ends the arguments and is stored as a line too, so the count is 3. A line
    // of blanks does not end them.
    EXPECT_EQ(makelines(&lines, text, "  ", ""), 3);
    keep_alive(lines);
    text[0] = 'X'; // the list holds its own copies
    EXPECT_STREQ(lines->text, "first");
    EXPECT_STREQ(lines->next->text, "  ");
    EXPECT_STREQ(lines->next->next->text, "");
    EXPECT_EQ(lines->next->next->next, nullptr);
}

TEST_F(Objects, alignoffset_in_unsigned_16_bit_arithmetic) {
    struct Case {
        char align;
        int width;
        const char *text;
        unsigned offset;
    };
    // With room = width - 1 - length, 'r' gives room, 'c' gives half of it rounded down, and the
    // other letters here give 0. So 11 characters centred in 80 columns give 68 / 2 = 34. For 25
    // characters in 20 columns room is -6, which wraps to 65530 before it is halved to 32765.
    const Case cases[] = {
        {'c', 80, "Purgix - The Vorlank", 29},
        {'c', 80, "Version 1.1", 34},
        {'c', 39, "Can't open log file", 9},
        {'r', 20, "Enter search path:", 1},
        {'r', 20, "abc", 16},
        {'l', 20, "abc", 0},
        {'x', 20, "abc", 0},
        {'c', 20, "0123456789012345678", 0},
        // Longer than the field: the difference wraps, as 16-bit unsigned does.
        {'r', 20, "0123456789012345678901234", 65530},
        {'c', 20, "0123456789012345678901234", 32765},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.align) + " " + c.text);
        EXPECT_EQ(alignoffset(field(c.align, 1, 1, c.width), c.text), c.offset);
    }
    screenactive = 0;
    // On the screen this text would get 16; the console form does not align.
    EXPECT_EQ(alignoffset(field('r', 1, 1, 20), "abc"), 0u);
}

TEST_F(Objects, showtext_places_cuts_and_clears_the_field) {
    struct Case {
        char align;
        const char *text;
        const char *shown; // columns 11 to 20 of a 10-column field at column 11
    };
    const Case cases[] = {
        {'l', "abc", "abc       "},
        {'r', "abc", "      abc "}, // ends in the second-to-last column
        {'c', "abc", "   abc    "},
        {'l', "123456789", "123456789 "},     // width - 1 characters: whole
        {'l', "1234567890abc", "123456789 "}, // longer: its first width - 1
        {'r', "1234567890abc", "123456789 "},
        {'c', "", "          "},
        {'l', "ab\ncd", "ab?cd     "}, // a line end is shown, it moves nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.align) + " " + c.text);
        // expect_whole_screen_window ended the round before with another text attribute. Without
        // this the cells beside the field would not be 07.
        con_textattr(0x07);
        con_clrscr();
        showtext(field(c.align, 11, 4, 10, 0x1E), "zzzzzzzzzzzz"); // old text to clear
        showtext(field(c.align, 11, 4, 10, 0x1E), c.text);
        // The row is read one cell wider than the field on each side, so that text running over an
        // edge is caught.
        EXPECT_EQ(screen_row(4, 10, 21), std::string(" ") + c.shown + " ");
        EXPECT_EQ(screen_attrs(10, 4, 21, 4)[0], "07" + attr_run(0x1E, 10) + "07");
        expect_whole_screen_window();
    }
}

TEST_F(Objects, hot_key_letter_is_red_on_the_field_background) {
    // The hot key is an index into the text, counted from 0 with blanks included: 1 is the S in
    // column 6. The letter keeps the background digit and takes 4 as its foreground, so 0x30
    // becomes 0x34.
    showtext(field('l', 5, 5, 25, 0x30, 1), " Search");
    EXPECT_EQ(screen_row(5, 5, 11), " Search");
    EXPECT_EQ(screen_attrs(5, 5, 8, 5)[0], "30343030");
    showtext(field('l', 5, 7, 25, 0x20, 12), " Search and Clean");
    // Index 12 of the text stands in column 5 + 12 = 17.
    EXPECT_EQ(con_cell(17, 7).ch, 'C');
    EXPECT_EQ(con_cell(17, 7).attr, 0x24);
    EXPECT_EQ(first_other_attr(5, 7, 16, 7, 0x20), "");
    // Beyond the end of the text there is no letter to recolour.
    showtext(field('l', 5, 9, 25, 0x30, 10), " EXit");
    EXPECT_EQ(first_other_attr(5, 9, 29, 9, 0x30), "");
    showtext(field('c', 1, 11, 80, 0x1F, -1), "Version 1.1");
    EXPECT_EQ(first_other_attr(1, 11, 80, 11, 0x1F), "");
    EXPECT_EQ(screen_row(11, 35, 45), "Version 1.1");
}

TEST_F(Objects, showpath_keeps_the_tail_of_a_long_path) {
    struct Case {
        const char *path;
        const char *shown;
    };
    // A field of 20 columns shows 19 characters. A longer path becomes "/..." and its last 15
    // characters, wherever in a directory name that cut falls.
    const Case cases[] = {
        {"/home/user/games/old/dos/keen.exe", "/...ld/dos/keen.exe"},
        {"/home/user/games/xx", "/home/user/games/xx"},  // 19: unchanged
        {"/home/user/games/xyz", "/.../user/games/xyz"}, // 20: one too many
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        showpath(field('l', 56, 14, 20, 0x1E), c.path);
        std::string row = screen_row(14, 56, 75);
        EXPECT_EQ(row, std::string(c.shown) + std::string(20 - std::strlen(c.shown), ' '));
    }
    // 19 characters shown, the field's last column blank.
    showpath(field('l', 56, 14, 20, 0x1E), "/home/user/games/old/dos/keen.exe");
    EXPECT_EQ(screen_row(14, 56, 74), "/...ld/dos/keen.exe");
    EXPECT_EQ(con_cell(75, 14).ch, ' ');

    // Longer than any copy: the right-hand end still shows.
    std::string deep = "/" + std::string(400, 'd') + "/name.exe";
    // The path has 410 characters and the field shows 48: "/..." and the last 44.
    showpath(field('l', 27, 20, 49, 0x1E), deep.c_str());
    EXPECT_EQ(screen_row(20, 27, 74), "/..." + deep.substr(deep.size() - 44));
}

TEST_F(Objects, names_are_decoded_one_cell_a_character) {
    struct Case {
        const char *text;
        std::string cells; // columns 1 to 20 of a left-aligned 21-column field
    };
    // A valid character with a glyph in code page 437 becomes that one byte. A control, or a valid
    // character without a glyph, becomes a single '?' whatever its length. Bytes that are not
    // valid UTF-8 become a '?' each, so the surrogate gives three. The text with DEL is written as
    // two literals because a hex escape would otherwise take in the d behind it.
    const Case cases[] = {
        {"Jeu \xC3\xA9t\xC3\xA9", "Jeu \x82t\x82"},                             // é is CP437 0x82
        {"\xC2\xBD \xC3\x9F \xE2\x96\x91 \xE2\x94\x80", "\xAB \xE1 \xB0 \xC4"}, // ½ ß ░ ─
        {"nb\xC2\xA0sp", "nb\xFFsp"},                                           // no-break space
        {"ab\x1B[2Jcd", "ab?[2Jcd"},                                            // ESC
        {"a\rb\nc\x7F"
         "d",
         "a?b?c?d"},                                             // CR, LF, DEL
        {"x\xC2\x85y\xC2\x9Bz", "x?y?z"},                        // C1: NEL, CSI
        {"\xFF\xFE.", "??."},                                    // one '?' a bad byte
        {"\xE2\x82.", "??."},                                    // cut short
        {"\xC0\xAF.", "??."},                                    // overlong '/'
        {"\xED\xA0\x80.", "???."},                               // surrogate
        {"\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80", "? ? ?"}, // no glyph: € 日 😀
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9",
         std::string(20, '\x82')}, // 22 characters: cut to 20 characters, not bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        showtext(field('l', 11, 4, 21, 0x1E), c.text);
        // cells has one byte for each column, so its size also tells how many blanks fill the
        // field's 21 columns.
        EXPECT_EQ(screen_row(4, 11, 31), c.cells + std::string(21 - c.cells.size(), ' '));
        expect_whole_screen_window();
    }
    // Alignment counts characters too: three of them centred in 9 columns.
    showtext(field('c', 11, 5, 10, 0x1E), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(screen_row(5, 11, 20), "   \x82t\x82    ");
    showtext(field('r', 11, 6, 10, 0x1E), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(screen_row(6, 11, 20), "      \x82t\x82 ");
}

TEST_F(Objects, showpath_shortens_by_characters) {
    std::string e = "\xC3\xA9";
    std::string path = "/jeux";
    for (int i = 0; i < 30; i++) path += e;
    showpath(field('l', 56, 14, 20, 0x1E), path.c_str());
    // The path has 35 characters in 65 bytes. Of the 19 shown, "/..." takes 4 and leaves 15.
    EXPECT_EQ(screen_row(14, 56, 75), "/..." + std::string(15, '\x82') + " ");

    std::string exact = "/jeux/";
    for (int i = 0; i < 13; i++) exact += e; // 19 characters, 32 bytes: whole
    showpath(field('l', 56, 14, 20, 0x1E), exact.c_str());
    EXPECT_EQ(screen_row(14, 56, 75), "/jeux/" + std::string(13, '\x82') + " ");

    // A control byte in the name moves nothing and is one '?'.
    showpath(field('l', 56, 14, 20, 0x1E), "/a/b\nc\x1B]0;x\x07.exe");
    EXPECT_EQ(screen_row(14, 56, 75), "/a/b?c?]0;x?.exe    ");

    // Longer than any copy, in characters of every length: the end shows,
    // and no character is split where the long path was taken up.
    for (const std::string &c : {e, std::string("\xE2\x94\x80"), std::string("\xF0\x9F\x98\x80")}) {
        SCOPED_TRACE(c);
        std::string deep;
        for (int i = 0; i < 700; i++) deep += c;
        deep += "/fin\xC3\xA9.exe";
        showpath(field('l', 27, 20, 49, 0x1E), deep.c_str());
        std::string glyph = c == e ? "\x82" : c.size() == 3 ? "\xC4" : "?";
        std::string shown = "/...";
        for (int i = 0; i < 35; i++) shown += glyph;
        EXPECT_EQ(screen_row(20, 27, 75), shown + "/fin\x82.exe ");
    }
}

TEST_F(Objects, database_texts_are_code_page_437) {
    // The bytes are read as code page 437, not UTF-8: 0x82 reaches the screen as it is, and the
    // console as the two bytes of its UTF-8 form. Control bytes become '?' in both.
    showdbtext(field('l', 11, 4, 21, 0x1E), "Caf\x82 \x8E\x01\x1B\x7F.");
    EXPECT_EQ(screen_row(4, 11, 31), std::string("Caf\x82 \x8E???.") + std::string(11, ' '));
    screenactive = 0;
    StdoutCapture out;
    showdbtext(field('l', 11, 4, 21, 0x1E), "Caf\x82 \x8E\x01\x1B\x7F.");
    EXPECT_EQ(out.finish(), "Caf\xC3\xA9 \xC3\x84???.\n");
}

TEST_F(Objects, shortenpath_in_place) {
    char path[] = "/home/user/games/old/dos/keen.exe";
    shortenpath(path, 19);
    EXPECT_STREQ(path, "/...ld/dos/keen.exe");
    char exact[] = "/abcd";
    shortenpath(exact, 5);
    EXPECT_STREQ(exact, "/abcd");
    // A limit of 4 has room for the "/..." alone. The paths are arrays because the text is
    // rewritten where it stands.
    char four[] = "/abcdef";
    shortenpath(four, 4);
    EXPECT_STREQ(four, "/...");
}

TEST_F(Objects, box_shadow_and_clearing) {
    // The box covers columns 10 to 15 and rows 5 to 7. Its shadow takes column 16 and, from column
    // 11 on, row 8, so the cells at (10, 8) and (17, 5) keep the ground's colour.
    ScreenBox *b = box(10, 5, 6, 3, 0x1F, 0x70);
    drawbox(b);
    EXPECT_EQ(first_other_attr(10, 5, 15, 7, 0x1F), "");
    EXPECT_EQ(screen_row(6, 10, 15), "      ");
    // Right: half a block beside the top row, full blocks below it.
    EXPECT_EQ(con_cell(16, 5).ch, 0xDC);
    EXPECT_EQ(con_cell(16, 6).ch, 0xDB);
    EXPECT_EQ(con_cell(16, 7).ch, 0xDB);
    // Below: upper half blocks one column to the right.
    EXPECT_EQ(screen_row(8, 10, 17), " \xDF\xDF\xDF\xDF\xDF\xDF ");
    EXPECT_EQ(first_other_attr(16, 5, 16, 8, 0x70), "");
    EXPECT_EQ(first_other_attr(11, 8, 16, 8, 0x70), "");
    EXPECT_EQ(con_cell(10, 8).attr, 0x07);
    EXPECT_EQ(con_cell(17, 5).attr, 0x07);
    expect_whole_screen_window();

    // clearbox fills the whole rectangle of box and shadow, 7 by 4 cells, with the shadow's
    // attribute. That includes (10, 8), which drawbox had left alone.
    clearbox(b);
    EXPECT_EQ(first_other_attr(10, 5, 16, 8, 0x70), "");
    EXPECT_EQ(screen_row(8, 10, 16), "       ");
    EXPECT_EQ(con_cell(17, 8).attr, 0x07);
    EXPECT_EQ(con_cell(10, 9).attr, 0x07);
    expect_whole_screen_window();
}

TEST_F(Objects, clearbox_of_the_activity_box_paints_the_ground_back) {
    con_textattr(0x70);
    con_clrscr();
    con_gotoxy(77, 19);
    con_textattr(0x1E);
    con_putch('m'); // beside the shadow column: must stay
    // The shadow's attribute is also the desktop's, 0x70, which is why clearing makes the box
    // vanish. The box ends in column 75 and its shadow in 76, so 72 columns are blanked and the
    // marker in 77 is the first cell outside.
    ScreenBox *activity = box(5, 19, 71, 3, 0x1F, 0x70);
    drawbox(activity);
    EXPECT_EQ(con_cell(76, 20).ch, 0xDB);
    EXPECT_EQ(con_cell(76, 22).ch, 0xDF);
    clearbox(activity);
    EXPECT_EQ(first_other_attr(5, 19, 76, 22, 0x70), "");
    for (int row = 19; row <= 22; row++) EXPECT_EQ(screen_row(row, 5, 76), std::string(72, ' '));
    EXPECT_EQ(con_cell(77, 19).ch, 'm');
    EXPECT_EQ(con_cell(77, 19).attr, 0x1E);
}

TEST_F(Objects, fieldshadow_under_and_beside_a_button) {
    con_textattr(0x70);
    con_clrscr();
    TextField *f = field('l', 5, 5, 25, 0x30, 1);
    showtext(f, " Search");
    fieldshadow(f, 0x70);
    EXPECT_EQ(con_cell(30, 5).ch, 0xDC);
    // The field covers columns 5 to 29; the shadow below has the same width but runs from 6 to 30.
    EXPECT_EQ(screen_row(6, 5, 31), " " + std::string(25, '\xDF') + " ");
    EXPECT_EQ(con_cell(29, 5).ch, ' ');
}

TEST_F(Objects, showlines_shows_what_fits_and_cuts_the_stored_lines) {
    // The top row and the left column are a margin, so 11 rows of 36 columns hold 10 lines of 35
    // characters, the first at column 41 of row 6.
    ScreenBox *b = box(40, 5, 36, 11, 0x1F, 0x70);
    TextLines *eleven;
    makelines(&eleven, "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11", "");
    keep_alive(eleven);
    EXPECT_FALSE(showlines(eleven, b));
    for (int i = 1; i <= 10; i++) {
        SCOPED_TRACE(i);
        std::string expected = "l" + std::to_string(i);
        EXPECT_EQ(screen_row(5 + i, 41, 40 + static_cast<int>(expected.size())), expected);
    }
    EXPECT_EQ(screen_row(5, 40, 75), std::string(36, ' ')); // top margin
    EXPECT_EQ(con_cell(16, 16).attr, 0x07);                 // nothing below the box
    expect_whole_screen_window();

    TextLines *ten;
    makelines(&ten, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "");
    keep_alive(ten);
    EXPECT_TRUE(showlines(ten, b)); // the closing empty line takes no row
    EXPECT_EQ(screen_row(15, 41, 42), "10");

    TextLines *empty;
    makelines(&empty, "");
    keep_alive(empty);
    EXPECT_TRUE(showlines(empty, b));
    // The ten lines of the call before are gone: the box is cleared even when the list has nothing
    // to show.
    EXPECT_EQ(first_other_attr(40, 5, 75, 15, 0x1F), "");
    for (int row = 5; row <= 15; row++) EXPECT_EQ(screen_row(row, 40, 75), std::string(36, ' '));

    TextLines *wide;
    std::string line35(35, 'w'), line36(36, 'v');
    makelines(&wide, line35.c_str(), line36.c_str(), "");
    keep_alive(wide);
    // False means that something did not fit. The cut is made in the list itself, so the second
    // call with the same list returns true, and a caller who still needs the full line must keep a
    // copy.
    EXPECT_FALSE(showlines(wide, b));
    EXPECT_EQ(wide->text, line35);
    EXPECT_EQ(wide->next->text, std::string(35, 'v')); // stays cut in the list
    EXPECT_EQ(screen_row(7, 41, 75), std::string(35, 'v'));
    EXPECT_TRUE(showlines(wide, b)); // now it fits
}

TEST_F(Objects, setfieldattr_changes_the_next_showing) {
    TextField *f = field('l', 1, 1, 10, 0x30);
    setfieldattr(f, 0x20);
    EXPECT_EQ(f->attribute, 0x20);
    showtext(f, "x");
    EXPECT_EQ(con_cell(1, 1).attr, 0x20);
}

TEST_F(Objects, console_forms_write_lines_and_draw_nothing) {
    screenactive = 0;
    TextField *f = field('l', 56, 14, 20, 0x1E, 1);
    ScreenBox *b = box(40, 5, 36, 11);
    TextLines *lines;
    std::string longline(50, 'q');
    makelines(&lines, longline.c_str(), "");
    keep_alive(lines);
    std::uint64_t generation = con_generation();
    StdoutCapture out;
    showtext(f, "Now cheking:");
    // The console gets the path's 33 characters whole, where this field would show 19.
    showpath(f, "/home/user/games/old/dos/keen.exe");
    drawbox(b);
    clearbox(b);
    drawshadow(1, 1, 10, 3, 0x70);
    fieldshadow(f, 0x70);
    // showlines prints nothing here and reports success, though on the screen this line of 50
    // characters would be cut to 35.
    EXPECT_TRUE(showlines(lines, b));
    setfieldattr(f, 0x20);
    EXPECT_EQ(out.finish(), "Now cheking:\n/home/user/games/old/dos/keen.exe\n");
    EXPECT_EQ(con_generation(), generation);
    // With the screen inactive setfieldattr leaves the record as it was.
    EXPECT_EQ(f->attribute, 0x1E);
    EXPECT_EQ(lines->text, longline); // not cut either
}
