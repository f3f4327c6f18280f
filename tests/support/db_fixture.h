// A small game database for tests, planted and loaded as the program would
// at start-up.
//
//   DatabaseSpec plan;
//   plan.games.push_back(make_game("Quillfrost Keep", "quill.exe", 40000,
//                                  "11 22 33 44 55 66", "AA BB CC DD EE FF",
//                                  {"quill.dat", "quill.cfg"}));
//   DbFixture db(plan);   // written to a temp dir, PURGIX set to it, then
//                         // set_data_paths(nullptr), read_header(), load_main_index()
//   // stamp_table, database_header and the readers now see this database;
//   // std::vector<std::uint8_t> exe;  standin_bytes(plan.games[0], exe)
//   // gives an executable that identification matches to game 1.
//
// The destructor puts PURGIX back and removes the directory. The loaded
// table and paths stay until the next DbFixture replaces them. A plan that
// write_database refuses throws std::runtime_error with its message.
#pragma once
#include <initializer_list>
#include <string>

#include "tests/support/tree.h"
#include "tools/dbwrite.h"

// A stamp from 12 hex digits ("4D 5A 90 00 03 00"); throws on bad text.
Stamp make_stamp(const char *hex);

GameSpec make_game(const char *description, const char *exe_name, std::uint32_t length,
                   const char *main_hex, const char *verify_hex,
                   std::initializer_list<const char *> files = {});

class DbFixture {
  public:
    explicit DbFixture(const DatabaseSpec &plan);
    ~DbFixture();
    DbFixture(const DbFixture &) = delete;
    DbFixture &operator=(const DbFixture &) = delete;

    // The database directory (no trailing '/').
    const std::string &dir() const { return tree_.root(); }
    // Absolute path of one database file, e.g. path("verify.ovl").
    std::string path(const std::string &name) const { return tree_.path(name); }

  private:
    TempTree tree_;
    bool had_purgix_ = false;
    std::string saved_purgix_;
};
