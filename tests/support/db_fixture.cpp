/*
 * Writes a planned database into a temporary directory, points PURGIX at it and runs the loading
 * steps in order: paths, header, index. The destructor puts the variable back before the tree_
 * member goes.
 */
#include "tests/support/db_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "database/dbfiles.h"

Stamp make_stamp(const char *hex) {
    Stamp s;
    if (!parse_stamp(hex, &s)) throw std::runtime_error(std::string("bad stamp text: ") + hex);
    return s;
}

GameSpec make_game(const char *description, const char *exe_name, std::uint32_t length,
                   const char *main_hex, const char *verify_hex,
                   std::initializer_list<const char *> files) {
    GameSpec g;
    g.description = description;
    g.exe_name = exe_name;
    g.length = length;
    g.main_stamp = make_stamp(main_hex);
    g.verify_stamp = make_stamp(verify_hex);
    for (const char *f : files) g.files.push_back(f);
    return g;
}

DbFixture::DbFixture(const DatabaseSpec &plan) {
    std::string error = write_database(plan, tree_.root());
    // Thrown before PURGIX changes, as the destructor does not run for a constructor that throws.
    if (!error.empty()) throw std::runtime_error("write_database: " + error);
    if (const char *old = std::getenv("PURGIX")) {
        had_purgix_ = true;
        // Copied before setenv, which may invalidate the text getenv returned.
        saved_purgix_ = old;
    }
    setenv("PURGIX", tree_.root().c_str(), 1);
    set_data_paths(nullptr);
    read_header();
    load_main_index();
}

DbFixture::~DbFixture() {
    if (had_purgix_)
        setenv("PURGIX", saved_purgix_.c_str(), 1);
    else
        unsetenv("PURGIX");
}
