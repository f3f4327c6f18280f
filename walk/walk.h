// One search run over the tree below search_path.
#pragma once
#include <cstdint>

#include "clean/searchrun.h"

// Resets the totals, writes the log header, walks the tree below
// run->search_path and shows the final results; a batch run then ends the
// program with exit code 0.
void run_search(const SearchRun *run);
void reset_totals();
// Searches the directory `path` and everything below it.
void walk_directory(const SearchRun *run, const char *path);
// The most directory descriptors the walk keeps open below the search path
// before it closes older ones (default 64). A low limit on open files makes
// the walk keep fewer (descriptor_budget).
void walk_set_open_window(std::uint32_t descriptors);

// What a search may hold open, given the limit on open files and the
// descriptors open when it starts: `window` directories below the search
// path (1 to 64) and `data_files` held database files (1 to 31), leaving
// room for the search path, one file being sampled and one more while the
// walk finds its way back up. Too few for even that, and each open that
// runs short gives the held ones back (give_back_descriptors).
// What is left beyond them, halved and at most 1,024, is the helpers'
// `helpers` (0: no helper runs).
struct DescriptorBudget {
    std::uint32_t window;
    std::uint32_t data_files;
    std::uint32_t helpers;
};
DescriptorBudget descriptor_budget(std::uint64_t limit, std::uint64_t in_use);
// The window the last search used.
std::uint32_t walk_window_used();

// The name of a file system that holds no tree of files (proc, sysfs,
// devpts, cgroup, ...), by the magic number fstatfs gives; null for the
// others, tmpfs among them. The walk never enters such a directory.
const char *pseudo_file_system_name(std::uint64_t magic);

// Directories and files that the last search could not open or read to
// the end (no permission, gone, not a directory, a loop of links, an I/O
// error): each was passed over and the search went on. Directories on
// pseudo file systems and ones that would close a loop are not counted:
// they are never searched on purpose.
std::uint64_t walk_passed_over();
