// The line editor: the offered default and its first key, overwrite editing,
// the limits of the field, and the one-word console form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/console.h"
#include "host/mymalloc.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "tests/support/screen_dump.h"

namespace {
// Line editor tests that feed scripted keys to editfield or editline and check the returned text,
// the bells and the painted cells. The fixture enters the screen and draws the activity box,
// because the input field lies in it at row 20, columns 27 to 75. Keys must be scripted before the
// editor is called, since it reads them until Enter or Esc. A callback set with script_on_present
// looks at the screen while the editor is still running. Returned text belongs to the caller, who
// frees it with myfree; null means there is none.
class lineedit_test : public ::testing::Test {
  protected:
    void SetUp() override {
        screen_start();
        drawbox(activitybox);
    }
    void TearDown() override { screen_reset(); }

    // Edits in the input field with `keys`; "<none>" after Esc.
    std::string edit(const char *deftext, const std::string &keys) {
        script_keys(keys);
        char *text = editfield(activityinput, deftext);
        if (!text) return "<none>";
        std::string result = text;
        myfree(text);
        return result;
    }
};

const std::string ENTER = "\r";
const std::string ESC = "\x1B";
const std::string BS = "\b";
} // namespace

TEST_F(lineedit_test, first_key_decides_what_becomes_of_the_default) {
    struct Case {
        const char *name;
        std::string keys;
        const char *result;
        // Expected number of bells, counted for this one edit.
        int bells;
    };
    // The first key is treated apart from the later ones. A printable key starts a new text, while
    // an extended key or a bell keeps the default for editing. Left puts the cursor on the final
    // g, so X gives "purgix.loX"; F1 leaves it behind the text, so ! is appended.
    const std::vector<Case> cases = {
        {"Enter keeps it", ENTER, "purgix.log", 0},
        {"a letter replaces it", "x" + ENTER, "x", 0},
        {"Backspace drops its last character", BS + ENTER, "purgix.lo", 0},
        {"Left stands on its last character", ext(SCAN_LEFT) + "X" + ENTER, "purgix.loX", 0},
        {"Home, then typing overwrites", ext(SCAN_HOME) + "P" + ENTER, "Purgix.log", 0},
        {"Esc cancels", ESC, "<none>", 0},
        {"Esc later cancels too", "x" + ESC, "<none>", 0},
        {"another extended key keeps it", ext(SCAN_F1) + ENTER, "purgix.log", 0},
        {"and leaves the cursor behind it", ext(SCAN_F1) + "!" + ENTER, "purgix.log!", 0},
        {"Tab rings the bell and keeps it", "\t" + ENTER, "purgix.log", 1},
        {"Tab, then typing goes on at the end", "\tz" + ENTER, "purgix.logz", 1},
        {"a control key rings the bell", std::string("\x01") + ENTER, "purgix.log", 1},
        {"a key above 127 replaces it as its UTF-8 form", "\x82" + ENTER, "\xC3\xA9", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit("purgix.log", c.keys), c.result);
        EXPECT_EQ(script_bells(), c.bells);
        // Keys left over would mean that the editor ended before Enter or Esc was reached.
        EXPECT_EQ(script_left(), 0u);
    }
}

TEST_F(lineedit_test, default_is_offered_highlighted_then_repainted) {
    std::vector<std::string> chars, attrs;
    std::vector<int> cursorx, shapes;
    script_keys("x" + ENTER);
    // Records each painting. With the two keys x and Enter there must be exactly two: one while
    // the first key is awaited and one after x.
    script_on_present([&] {
        chars.push_back(screen_row(20, 27, 38));
        attrs.push_back(screen_attrs(27, 20, 38, 20)[0]);
        int x, y;
        con_cursorpos(&x, &y);
        cursorx.push_back(x);
        shapes.push_back(con_cursorshape());
    });
    char *text = editfield(activityinput, "purgix.log");
    ASSERT_NE(text, nullptr);
    myfree(text);
    ASSERT_EQ(chars.size(), 2u);
    // First key: blue on light grey, the normal cursor behind the text.
    EXPECT_EQ(chars[0], "purgix.log  ");
    EXPECT_EQ(attrs[0], attr_run(0x71, 10) + attr_run(0x1F, 2));
    // The field starts in column 27 and the default has 10 characters, so the cursor waits in
    // column 37.
    EXPECT_EQ(cursorx[0], 37);
    EXPECT_EQ(shapes[0], 2);
    // After x: the old default's other nine cells are painted blank.
    EXPECT_EQ(chars[1], "x           ");
    EXPECT_EQ(attrs[1], attr_run(0x1F, 12));
    EXPECT_EQ(cursorx[1], 28);
    EXPECT_EQ(shapes[1], 2);
    // Afterwards the cursor is hidden and the whole screen is the window.
    EXPECT_EQ(con_cursorshape(), 0);
    // con_wherex counts from the window's edge and gives 1 in any window. Only the screen position
    // from con_cursorpos shows that the field's window is gone; with it still in force the cursor
    // would be at column 27, row 20.
    con_gotoxy(1, 1);
    EXPECT_EQ(con_wherex(), 1);
    int x, y;
    con_cursorpos(&x, &y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
}

TEST_F(lineedit_test, control_bytes_of_a_default_are_painted_and_kept) {
    std::vector<std::string> rows;
    // End as the first key keeps the default and goes on to the editing loop, so both ways of
    // painting the text are seen.
    script_keys(ext(SCAN_END) + ENTER);
    script_on_present([&] { rows.push_back(screen_row(20, 27, 38)); });
    char *text = editfield(activityinput, "/a\nb\rc\x1B");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/a\nb\rc\x1B"); // taken as it stands: the name is the name
    myfree(text);
    // Makes sure that the loop below has the offered and the edited painting to look at.
    ASSERT_GE(rows.size(), 2u);
    // Line feed, carriage return and escape each take one cell shown as '?', which makes seven
    // cells of text and five blanks.
    for (const std::string &r : rows) EXPECT_EQ(r, "/a?b?c?     ");
    // A line feed carried out by the console would have put text into the left part of the row
    // below, making it differ from the part beside it.
    EXPECT_EQ(screen_row(21, 27, 38), screen_row(21, 39, 50)); // nothing moved below
}

TEST_F(lineedit_test, editing_keys_overwrite_and_respect_the_text_end) {
    struct Case {
        const char *name;
        const char *deftext;
        std::string keys;
        const char *result;
    };
    const std::string HOME = ext(SCAN_HOME), LEFT = ext(SCAN_LEFT), RIGHT = ext(SCAN_RIGHT),
                      END = ext(SCAN_END), DEL = ext(SCAN_DEL), F1 = ext(SCAN_F1);
    // Most cases begin with Home, Left or F1, because a printable first key would replace the
    // default. Left also shows that the cursor can rest on the last character: with "abc", Left
    // then Right stays on c, so Z gives "abZ". To get behind the text, End or F1 is needed.
    const std::vector<Case> cases = {
        {"typing overwrites", "abcdef", HOME + "XY" + ENTER, "XYcdef"},
        {"Right at the end does nothing", "abc", F1 + RIGHT + "d" + ENTER, "abcd"},
        {"Right on the last character does nothing", "abc", LEFT + RIGHT + "Z" + ENTER, "abZ"},
        {"Right moves onto characters", "abc", HOME + RIGHT + RIGHT + "X" + ENTER, "abX"},
        {"End goes behind the last character", "abc", HOME + END + "Z" + ENTER, "abcZ"},
        {"Del removes at the cursor", "abc", HOME + DEL + ENTER, "bc"},
        {"Del at the end does nothing", "abc", F1 + DEL + ENTER, "abc"},
        {"Backspace removes left of the cursor", "abc", LEFT + BS + ENTER, "ac"},
        {"Backspace at the start does nothing", "abc", HOME + BS + BS + "Q" + ENTER, "Qbc"},
        {"Left stops at the start", "abc", HOME + LEFT + LEFT + "Q" + ENTER, "Qbc"},
        {"other keys in the loop are silent", "abc", F1 + "\t" + ext(SCAN_F1) + ENTER, "abc"},
        {"Backspace to empty", "ab", BS + BS + BS + ENTER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit(c.deftext, c.keys), c.result);
        // Tab rings the bell only as the first key. Here it follows F1, and editing keys that have
        // nothing to do stay silent too.
        EXPECT_EQ(script_bells(), 0);
    }
}

TEST_F(lineedit_test, removed_characters_are_painted_blank) {
    std::string row;
    script_keys(ext(SCAN_HOME) + ext(SCAN_DEL) + ext(SCAN_DEL) + ENTER);
    // Each painting overwrites row, so the last one is what gets compared. Two of six characters
    // are gone, and their cells must not keep the old e and f.
    script_on_present([&] { row = screen_row(20, 27, 34); });
    char *text = editfield(activityinput, "abcdef");
    myfree(text);
    EXPECT_EQ(row, "cdef    ");
}

TEST_F(lineedit_test, field_of_49_columns_takes_47_typed_characters) {
    // Fifty keys are sent and the last three are dropped without ending the edit.
    EXPECT_EQ(edit("", std::string(50, 'a') + ENTER), std::string(47, 'a'));
    // A default of 48 characters is offered whole, but nothing more fits.
    std::string full(48, 'd');
    // F1 puts the cursor behind the 48th character, where e finds no room. Home in the next check
    // puts it on the first, where overwriting does not lengthen the text and is still allowed.
    EXPECT_EQ(edit(full.c_str(), ext(SCAN_F1) + "e" + ENTER), full);
    EXPECT_EQ(edit(full.c_str(), ext(SCAN_HOME) + "e" + ENTER), "e" + full.substr(1));
    // A longer default is offered cut to the field, but taken as it stands
    // it comes back whole: a cut log name or path would be another file.
    std::string longer = std::string(50, 'l') + "/end.log";
    EXPECT_EQ(edit(longer.c_str(), ENTER), longer);
    // Backspace is an edit, so it works on the 48 characters offered: one is removed, and the
    // hidden rest does not come back.
    EXPECT_EQ(edit(longer.c_str(), BS + ENTER), std::string(47, 'l'));
}

TEST_F(lineedit_test, long_default_only_looked_at_comes_back_whole) {
    // Keys that only move the cursor leave the text as it was offered: Enter
    // then must not take the cut text, which names another file or a parent
    // directory of the path.
    std::string longer = std::string(47, 'p') + "/child";
    // The cut falls right behind the slash, so what the field shows is 47 p's and "/".
    std::string cut = longer.substr(0, 48);
    struct Case {
        const char *name;
        std::string keys;
        std::string result;
    };
    // What counts is whether the text differs from the one offered, not which keys were pressed: p
    // typed over p still returns the whole default. Once it does differ, the result is the visible
    // text, without "child".
    const std::vector<Case> cases = {
        {"Home first", ext(SCAN_HOME) + ENTER, longer},
        {"Left first", ext(SCAN_LEFT) + ENTER, longer},
        {"another extended key first", ext(SCAN_F1) + ENTER, longer},
        {"a bell first", "\t" + ENTER, longer},
        {"moving about", ext(SCAN_HOME) + ext(SCAN_RIGHT) + ext(SCAN_END) + ext(SCAN_LEFT) + ENTER,
         longer},
        {"a character typed over itself", ext(SCAN_HOME) + "p" + ENTER, longer},
        {"an edit is what is seen", ext(SCAN_HOME) + "q" + ENTER, "q" + cut.substr(1)},
        {"a removal too", ext(SCAN_END) + BS + ENTER, cut.substr(0, 47)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit(longer.c_str(), c.keys), c.result);
        EXPECT_EQ(script_left(), 0u);
    }
}

TEST_F(lineedit_test, empty_default_starts_on_an_empty_row) {
    int x = 0, y = 0;
    script_keys(ENTER);
    // Keeps the cursor position seen while the key is awaited, since it changes again when the
    // edit ends.
    script_on_present([&] { con_cursorpos(&x, &y); });
    char *text = editfield(activityinput, "");
    ASSERT_NE(text, nullptr); // empty, not cancelled
    EXPECT_STREQ(text, "");
    myfree(text);
    EXPECT_EQ(x, 27);
    EXPECT_EQ(y, 20);
    // Columns 27 to 75 are the full 49 columns of the field, which must be blank and in the
    // field's colour even without a text.
    EXPECT_EQ(screen_row(20, 27, 75), std::string(49, ' '));
    EXPECT_EQ(first_other_attr(27, 20, 75, 20, 0x1F), "");
}

TEST_F(lineedit_test, editline_works_at_the_cursor_of_the_window_in_force) {
    con_window(10, 3, 30, 3);
    // Position 5,1 in a window that starts at 10,3 is column 10 + 5 - 1 = 14 of screen row 3,
    // where the text is then looked for.
    con_gotoxy(5, 1);
    script_keys(ext(SCAN_HOME) + "Z" + ENTER);
    char *text = editline(10, "abc", 0x1F);
    EXPECT_STREQ(text, "Zbc");
    myfree(text);
    EXPECT_EQ(screen_row(3, 14, 16), "Zbc");
}

TEST_F(lineedit_test, buffer_is_handed_over_and_nothing_else_is_held) {
    // Only differences from this value are checked, because the screen already holds memory of its
    // own.
    long before = mallocspace;
    script_keys(ESC);
    EXPECT_EQ(editfield(activityinput, "abc"), nullptr);
    // After Esc the caller gets no pointer to free, so the editor must have released its buffer
    // itself.
    EXPECT_EQ(mallocspace, before);
    script_keys("x" + ENTER);
    char *text = editfield(activityinput, "abc");
    // The buffer is handed over at full size, even for the single character x. A UTF-8 character
    // takes up to four bytes, so 48 characters need 192, and with 2 more it is 194.
    EXPECT_EQ(mallocspace, before + 4 * 48 + 2); // maxlen UTF-8 characters + 2
    myfree(text);
}

TEST_F(lineedit_test, console_form_reads_one_word) {
    // Switches editfield to its console form, which reads words from the same scripted input
    // instead of editing in the box.
    screenactive = 0;
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> words; // one editfield call each
    };
    // Blanks, tabs and line ends separate words, and any number of them may come before one. Input
    // that holds nothing else gives null. An extended key arrives as a zero byte and a scan code,
    // and both must be skipped; that string is built with an explicit length because a zero byte
    // would otherwise end it.
    const std::vector<Case> cases = {
        {"words between blanks and line ends",
         "  first\tsecond\r\nthird ",
         {"first", "second", "third"}},
        {"the default is not offered", "typed\n", {"typed"}},
        {"a word at the very end", "last", {"last"}},
        {"the end of input gives none", "   \n", {"<none>"}},
        {"a word longer than the line is held whole",
         std::string(300, 'w') + " next",
         {std::string(300, 'w'), "next"}},
        {"cursor keys are no part of a word",
         std::string("ab\0\x48"
                     "cd\0\x4B\n",
                     8),
         {"abcd"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted once for all words of a case, so each call must leave the rest of the input for
        // the next.
        script_keys(c.input);
        for (const std::string &word : c.words) {
            char *text = editfield(activityinput, "default");
            EXPECT_EQ(text ? std::string(text) : "<none>", word);
            if (text) myfree(text);
        }
    }
    // A short line still gives the whole word.
    script_keys("abcdefghij k");
    // The width of 5 does not cut the word of 10 characters.
    char *text = editline(5, "x", 0);
    EXPECT_STREQ(text, "abcdefghij");
    myfree(text);
    // The k is still unread, so reading the first word must not have run on to the end of the
    // input.
    EXPECT_FALSE(con_input_ended());
}

// Texts from the disk are UTF-8: one cell a character, each invalid byte a
// character of its own. In code page 437 'é' is 0x82 and '─' 0xC4.
TEST_F(lineedit_test, utf8_default_is_shown_one_cell_a_character) {
    struct Case {
        const char *name;
        std::string deftext;
        std::string cells; // columns 27 to 38 while the first key is awaited
        int cursorx;
    };
    // The cursor column is 27 plus the number of cells, not of bytes: "Jeu été" has 9 bytes but 7
    // cells, which gives 34. A valid character without a glyph becomes one '?', however many bytes
    // it has, while a cut-off sequence gives one for each byte, so "\xE2\x94" at the end takes two
    // cells.
    const std::vector<Case> cases = {
        {"two-byte characters", "Jeu \xC3\xA9t\xC3\xA9", "Jeu \x82t\x82     ", 34},
        {"a three-byte character",
         "a\xE2\x94\x80"
         "b",
         "a\xC4"
         "b         ",
         30},
        {"no glyph: one '?'", "x\xF0\x9F\x98\x80y\xE2\x82\xAC", "x?y?        ", 31},
        {"one '?' an invalid byte",
         "a\xFF\xC3"
         "b\xE2\x94",
         "a??b??      ", 33},
        {"a C1 control character",
         "a\xC2\x85"
         "b",
         "a?b         ", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string row;
        int x = 0, y = 0;
        script_keys(ENTER);
        script_on_present([&] {
            row = screen_row(20, 27, 38);
            con_cursorpos(&x, &y);
        });
        char *text = editfield(activityinput, c.deftext.c_str());
        ASSERT_NE(text, nullptr);
        // The '?' is only painted; it must not find its way into the text that is returned.
        EXPECT_EQ(std::string(text), c.deftext); // taken back byte for byte
        myfree(text);
        EXPECT_EQ(row, c.cells);
        EXPECT_EQ(x, c.cursorx);
    }
}

TEST_F(lineedit_test, utf8_text_is_edited_by_whole_characters) {
    struct Case {
        const char *name;
        std::string deftext;
        std::string keys;
        std::string result;
    };
    const std::string HOME = ext(SCAN_HOME), LEFT = ext(SCAN_LEFT), RIGHT = ext(SCAN_RIGHT),
                      END = ext(SCAN_END), DEL = ext(SCAN_DEL);
    // ETE has 7 characters in 9 bytes and BAR 3 in 5. BAD has 4 in 4, as \xFF and \xC3 each stand
    // alone: the b after \xC3 does not continue it.
    const std::string ETE = "Jeu \xC3\xA9t\xC3\xA9",
                      BAR = "a\xE2\x94\x80"
                            "b",
                      BAD = "a\xFF\xC3"
                            "b";
    // The text may grow or shrink in bytes when a character is overwritten, and what follows has
    // to move along. In BAR, Left twice stands on the line character, and X replaces its three
    // bytes by one. In "aXb", key 0x82 replaces one byte by the two of its UTF-8 form.
    const std::vector<Case> cases = {
        {"first Backspace drops the last character", ETE, BS + ENTER, "Jeu \xC3\xA9t"},
        {"first Left stands on the last character", ETE, LEFT + "X" + ENTER, "Jeu \xC3\xA9tX"},
        {"Backspace removes a character whole", ETE, END + BS + BS + ENTER, "Jeu \xC3\xA9"},
        {"Right steps over a character", ETE, HOME + RIGHT + RIGHT + RIGHT + RIGHT + "E" + ENTER,
         "Jeu Et\xC3\xA9"},
        {"Del removes a character whole", ETE, HOME + RIGHT + RIGHT + RIGHT + RIGHT + DEL + ENTER,
         "Jeu t\xC3\xA9"},
        {"Left steps over a character", ETE, END + LEFT + LEFT + "-" + ENTER,
         "Jeu \xC3\xA9-\xC3\xA9"},
        {"a letter overwrites three bytes", BAR, LEFT + LEFT + "X" + ENTER, "aXb"},
        {"a key above 127 overwrites one byte", "aXb", LEFT + LEFT + "\x82" + ENTER,
         "a\xC3\xA9"
         "b"},
        {"a key above 127 goes on the end", BAR, END + "\xC4" + ENTER,
         "a\xE2\x94\x80"
         "b\xE2\x94\x80"},
        {"an invalid byte is removed alone", BAD, HOME + RIGHT + DEL + ENTER,
         "a\xC3"
         "b"},
        {"an invalid byte is overwritten alone", BAD, HOME + RIGHT + "Z" + ENTER,
         "aZ\xC3"
         "b"},
        {"Backspace over invalid bytes", BAD, BS + BS + ENTER, "a\xFF"},
        {"Right stops on the last of them", BAD, HOME + RIGHT + RIGHT + RIGHT + RIGHT + "Z" + ENTER,
         "a\xFF\xC3Z"},
        // Removing 'x' joins the stray bytes into one character: the text
        // then ends before the cursor, which comes back onto it.
        {"bytes joined by a removal", "\xF0\x9Fx\x98\x80",
         HOME + RIGHT + RIGHT + DEL + LEFT + "!" + ENTER, "!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit(c.deftext.c_str(), c.keys), c.result);
        EXPECT_EQ(script_bells(), 0);
    }
}

TEST_F(lineedit_test, removed_utf8_characters_are_painted_blank) {
    std::string row;
    script_keys(ext(SCAN_HOME) + ext(SCAN_DEL) + ext(SCAN_DEL) + ENTER);
    // The two removed characters took five bytes but only two cells. One character stays, and the
    // cells behind it must be blank.
    script_on_present([&] { row = screen_row(20, 27, 31); });
    char *text = editfield(activityinput, "\xC3\xA9\xE2\x94\x80\xC3\xA9");
    EXPECT_STREQ(text, "\xC3\xA9");
    myfree(text);
    EXPECT_EQ(row, "\x82    ");
}

TEST_F(lineedit_test, field_counts_characters_not_bytes) {
    const std::string E = "\xC3\xA9";
    auto times = [](const std::string &piece, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += piece;
        return out;
    };
    // 47 characters typed, whatever their bytes.
    EXPECT_EQ(edit("", std::string(50, '\x82') + ENTER), times(E, 47));
    EXPECT_EQ(edit("", std::string(50, '\xC4') + ENTER), times("\xE2\x94\x80", 47));
    // A default of 48 characters is offered whole; nothing more fits.
    EXPECT_EQ(edit(times(E, 48).c_str(), ext(SCAN_F1) + "e" + ENTER), times(E, 48));
    // Four-byte characters fill the field too.
    std::string wide = times("\xF0\x9F\x98\x80", 48);
    // These 48 characters take 192 bytes, the most the field can hold. Typing e replaces the first
    // four of them, hence substr(4).
    EXPECT_EQ(edit(wide.c_str(), ext(SCAN_HOME) + "e" + ENTER), "e" + wide.substr(4));
    // A longer default is cut by characters, given back whole by Enter.
    std::string longer = times(E, 50) + "/fin";
    EXPECT_EQ(edit(longer.c_str(), ENTER), longer);
    // The 50 characters and "/fin" are cut to 48 characters, and Backspace leaves 47. A cut by
    // bytes would have kept only 24.
    EXPECT_EQ(edit(longer.c_str(), BS + ENTER), times(E, 47));
    std::string row;
    script_keys(ENTER);
    script_on_present([&] { row = screen_row(20, 27, 75); });
    char *text = editfield(activityinput, longer.c_str());
    myfree(text);
    // The 48 characters end in column 74. Column 75 stays free, and the cursor behind a full text
    // still has a place there.
    EXPECT_EQ(row, std::string(48, '\x82') + " ");
}
