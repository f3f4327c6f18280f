// The program's version, as the usage text and the menu's status line show
// it; the database tool reports the same.
#pragma once

inline constexpr char version_text[] = "Version 1.1";
