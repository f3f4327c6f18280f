// The program's version, as the usage text and the menu's status line show
// it; the database tool reports the same.
#pragma once

inline constexpr char version_text[] = "Version 1.1";

// The number alone, as --version shows it: what follows "Version ".
constexpr const char *version_number() {
    return version_text + sizeof "Version " - 1;
}
