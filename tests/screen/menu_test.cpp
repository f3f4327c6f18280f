// The main menu: its six items and their help, the highlight, the keys that
// move it and the keys that choose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/console.h"
#include "screen/layout.h"
#include "screen/menu.h"
#include "tests/support/screen_dump.h"
#include "tests/support/tree.h"

namespace {
// The screen is entered before each test, so the menu items exist and their buttons are drawn. The
// tests that loop over cases call screen_start again to begin each one afresh.
class Menu : public ::testing::Test {
  protected:
    void SetUp() override { screen_start(); }
    void TearDown() override { screen_reset(); }
};

// Walks the list up to its null end; a null list gives an empty vector.
std::vector<std::string> texts(const TextLines *lines) {
    std::vector<std::string> out;
    for (; lines; lines = lines->next) out.push_back(lines->text);
    return out;
}

// The six items in the order Down visits them. The array is filled again at each call, so it holds
// the items in place after the latest screen_start; it is static, so the pointer stays valid.
MenuItem *const *ring() {
    static MenuItem *items[6];
    items[0] = searchitem;
    items[1] = cleanitem;
    items[2] = logitem;
    items[3] = logfileitem;
    items[4] = pathitem;
    items[5] = exititem;
    return items;
}

// The button's row as drawn: attributes of columns 5 to 29.
std::string button_attrs(const MenuItem *item) {
    return screen_attrs(5, item->field->y, 29, item->field->y)[0];
}

// The hot letter keeps the button's background and gets foreground 4: 0x30 becomes 0x34 and the
// highlighted 0x20 becomes 0x24. A cell takes two characters in the run, so hot position 12 is
// replaced at offset 24.
std::string expected_button(const MenuItem *item, std::uint8_t attr) {
    std::string run = attr_run(attr, 25);
    std::string hot = attr_run(static_cast<std::uint8_t>((attr & 0xF0) | 4), 1);
    return run.replace(static_cast<std::size_t>(item->field->hotkey) * 2, 2, hot);
}
} // namespace

TEST_F(Menu, six_items_in_a_ring_with_their_help) {
    struct Item {
        MenuItem *item;
        const char *name;
        int y, hotpos, hotkey;
        std::vector<std::string> help;
    };
    // The hot position is an index into the name with its leading blank, and the letter found
    // there, as a capital, is the key: index 9 of " Set Log File" is the F, index 2 of " EXit" the
    // X.
    const std::vector<Item> items = {
        {searchitem,
         " Search",
         5,
         1,
         'S',
         {"* The search option scans", "  the current drive for games.", "    ",
          "* If a game is found, you have", "  the option to clean all the",
          "  game files or continue without", "  cleaning.", ""}},
        {cleanitem,
         " Search and Clean",
         7,
         12,
         'C',
         {"* The search and clean option", "  scans the current drive for", "  games. ", "    ",
          "* If a game is found, the game", "  files are cleaned and the scan", "  continues.",
          ""}},
        {logitem,
         " Search and Log",
         9,
         12,
         'L',
         {"* The search and log option", "  scans the current drive for", "  games. ", "    ",
          "* If a game is found, a message", "  is displayed, the log file is",
          "  updated and the scan continues.", ""}},
        {logfileitem,
         " Set Log File",
         11,
         9,
         'F',
         {"* The set log file option lets", "  you specify a log file name.", "    ",
          "* All the purgix activities", "  will be writen to the log file.", "  ",
          "* The default name is: purgix.log", ""}},
        {pathitem,
         " Select Search Path",
         13,
         15,
         'P',
         {"* The select search path option", "  lets you select a new path to", "  scan.", "  ",
          "* The default search path is the", "  current drive.", ""}},
        {exititem,
         " EXit",
         15,
         2,
         'X',
         {"* This option quits the program", "  and exits to DOS", ""}},
    };
    for (std::size_t i = 0; i < items.size(); i++) {
        const Item &c = items[i];
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.item, nullptr);
        EXPECT_STREQ(c.item->name, c.name);
        // The item's hotkey is the letter to press, while the hotkey of its field, checked below,
        // is the position to colour.
        EXPECT_EQ(c.item->hotkey, c.hotkey);
        EXPECT_EQ(c.item->field->alignment, 'l');
        EXPECT_EQ(c.item->field->x, 5);
        EXPECT_EQ(c.item->field->y, c.y);
        EXPECT_EQ(c.item->field->width, 25);
        EXPECT_EQ(c.item->field->hotkey, c.hotpos);
        EXPECT_EQ(c.item->field->attribute, 0x30);
        EXPECT_EQ(texts(c.item->help), c.help);
        EXPECT_EQ(c.item->next, items[(i + 1) % 6].item);
        // Adding 5 steps back by one without going below zero: the item before the first is (0 +
        // 5) % 6, the last.
        EXPECT_EQ(c.item->previous, items[(i + 5) % 6].item);
        // Every help fits the info box uncut.
        EXPECT_TRUE(showlines(c.item->help, infobox));
        // Compared a second time because showing the lines could have shortened them in place.
        EXPECT_EQ(texts(c.item->help), c.help);
    }
}

TEST_F(Menu, first_run_highlights_search_and_shows_its_help_and_the_version) {
    // A small letter chooses as well, but runmenu returns the capital.
    script_keys("s");
    EXPECT_EQ(runmenu(searchitem), 'S');
    EXPECT_EQ(button_attrs(searchitem), expected_button(searchitem, 0x20));
    EXPECT_EQ(con_cell(6, 5).ch, 'S');
    EXPECT_EQ(con_cell(6, 5).attr, 0x24);
    EXPECT_EQ(screen_row(6, 41, 65), "* The search option scans");
    // The help starts in row 6, so its seventh line is in row 12. The eighth is empty, which
    // leaves row 13 blank.
    EXPECT_EQ(screen_row(12, 41, 51), "  cleaning.");
    EXPECT_EQ(screen_row(13, 40, 75), std::string(36, ' '));
    // The 11 characters are centred in 80 columns: 34 blanks come before them, so they start at
    // 35.
    EXPECT_EQ(screen_row(25, 35, 45), "Version 1.1");
    EXPECT_EQ(first_other_attr(1, 25, 80, 25, 0x1F), "");
    for (MenuItem *item : {cleanitem, logitem, logfileitem, pathitem, exititem})
        EXPECT_EQ(button_attrs(item), expected_button(item, 0x30));
}

TEST_F(Menu, keys_that_choose) {
    // Keys, then the letter returned and the ring index left highlighted.
    const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
        {"s", {'S', 0}},
        {"S", {'S', 0}},
        {"\r", {'S', 0}},
        {"c", {'C', 1}},
        {"C", {'C', 1}},
        {"l", {'L', 2}},
        {"f", {'F', 3}},
        {"F", {'F', 3}},
        {"p", {'P', 4}},
        {"P", {'P', 4}},
        {"x", {'X', 5}},
        {"X", {'X', 5}},
        {"\x1B", {'X', 5}},
        {ext(SCAN_DOWN) + "\r", {'C', 1}}, // the Down key only moves
        {ext(SCAN_UP) + "\r", {'X', 5}},
    };
    // Every case starts with Search highlighted, and a letter both moves the highlight to its item
    // and chooses it. Esc does the same for EXit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        screen_start();
        script_keys(c.first);
        EXPECT_EQ(runmenu(searchitem), c.second.first);
        MenuItem *chosen = ring()[c.second.second];
        EXPECT_EQ(currentitem, chosen);
        EXPECT_EQ(button_attrs(chosen), expected_button(chosen, 0x20));
        // The help must have changed along with the highlight. Only its first line is compared,
        // from column 41 for as many columns as the text has characters.
        EXPECT_EQ(texts(chosen->help)[0],
                  screen_row(6, 41, 40 + static_cast<int>(std::strlen(chosen->help->text))));
        // Left out when Search itself is chosen, since it then has the highlight.
        if (chosen != searchitem) {
            EXPECT_EQ(button_attrs(searchitem), expected_button(searchitem, 0x30));
        }
        EXPECT_EQ(script_bells(), 0);
    }
}

TEST_F(Menu, movement_wraps_around_the_ring) {
    struct Case {
        const char *name;
        std::string moves;
        int index;
    };
    const std::string DOWN = ext(SCAN_DOWN), UP = ext(SCAN_UP);
    // Home and PgUp go to the first item and End and PgDn to the last, from wherever the highlight
    // is; Up and Down pass over the ends of the ring.
    const std::vector<Case> cases = {
        {"five Downs reach EXit", DOWN + DOWN + DOWN + DOWN + DOWN, 5},
        {"a sixth Down comes back to Search", DOWN + DOWN + DOWN + DOWN + DOWN + DOWN, 0},
        {"Up from Search reaches EXit", UP, 5},
        {"Up twice", UP + UP, 4},
        {"End", ext(SCAN_END), 5},
        {"PgDn", ext(SCAN_PGDN), 5},
        {"Home", DOWN + DOWN + ext(SCAN_HOME), 0},
        {"PgUp", UP + ext(SCAN_PGUP), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        screen_start();
        script_keys(c.moves + "\r");
        int result = runmenu(searchitem);
        MenuItem *item = ring()[c.index];
        EXPECT_EQ(result, item->hotkey);
        EXPECT_EQ(currentitem, item);
        // All six buttons are checked, so a highlight left behind on an item passed over would
        // show.
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(button_attrs(ring()[i]),
                      expected_button(ring()[i], i == c.index ? 0x20 : 0x30));
    }
}

TEST_F(Menu, other_keys_ring_the_bell_and_change_nothing) {
    for (const std::string key : {"g", "h", "i", "o", "q", "1", "\t", "?"}) {
        SCOPED_TRACE(key);
        screen_start();
        // Down comes first so that the highlight is on Search and Clean. Enter then returning C
        // shows that the rejected key neither moved it nor chose anything.
        script_keys(ext(SCAN_DOWN) + key + "\r");
        EXPECT_EQ(runmenu(searchitem), 'C');
        EXPECT_EQ(script_bells(), 1);
    }
    screen_start();
    script_keys(ext(SCAN_F1) + "\r");
    EXPECT_EQ(runmenu(searchitem), 'S');
    // An extended key counts as one key and rings once.
    EXPECT_EQ(script_bells(), 1);
}

TEST_F(Menu, reopens_on_the_item_chosen_last) {
    script_keys("f");
    EXPECT_EQ(runmenu(searchitem), 'F');
    clearbox(infobox);
    drawbox(infobox); // an action used the box meanwhile
    script_keys("\r");
    // Null asks for no particular item, so the menu opens on currentitem, here still the log file
    // item.
    EXPECT_EQ(runmenu(nullptr), 'F');
    EXPECT_EQ(button_attrs(logfileitem), expected_button(logfileitem, 0x20));
    // Its help fills rows 2 to 8 of the info box.
    EXPECT_EQ(screen_row(6, 41, 70), "* The set log file option lets");
    // Row 12 holds the seventh line of the help, 33 characters from column 41 to 73, drawn again
    // after the box was emptied.
    EXPECT_EQ(screen_row(12, 41, 73), "* The default name is: purgix.log");
    EXPECT_EQ(screen_row(13, 40, 75), std::string(36, ' '));
}

TEST_F(Menu, console_form_writes_the_names_and_the_version) {
    // With the screen inactive runmenu writes lines to standard output instead of drawing.
    screenactive = 0;
    currentitem = searchitem;
    script_keys(ext(SCAN_DOWN) + "l");
    std::uint64_t generation = con_generation();
    // Must start before runmenu to catch its first line; finish then gives back what was written.
    StdoutCapture out;
    EXPECT_EQ(runmenu(searchitem), 'L');
    // The start writes the current name and the version. Each move then writes the item left and
    // the item reached: Down gives Search and Search and Clean, and the l gives Search and Clean
    // and Search and Log.
    EXPECT_EQ(out.finish(), " Search\nVersion 1.1\n Search\n Search and Clean\n Search and Clean\n"
                            " Search and Log\n");
    EXPECT_EQ(con_generation(), generation);
    // The chosen item keeps its plain attribute, since there is no button to highlight here.
    EXPECT_EQ(logitem->field->attribute, 0x30);
}
