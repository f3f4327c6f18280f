// The exclude list: names that are never treated as game files.
#pragma once
#include <cstdint>
#include <sys/types.h>

// Reads the list file (fatal when it cannot be opened); returns the number of
// names stored. A file without names leaves the list as it was.
std::uint32_t load_exclude_list(const char *file_name);
// 1 when `name` equals a stored name ignoring the case of A to Z, else 0.
int is_excluded(const char *name);
// Forgets every stored name, so the next list read is the only one.
void clear_exclude_list();
// 1 when the file of device `dev` and inode `ino` is one a list was read
// from (one without names too), else 0.
int is_exclude_list_file(dev_t dev, ino_t ino);
