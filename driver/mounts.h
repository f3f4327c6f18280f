// Where a skipped directory's contents show up again: the mounts of the
// host's mount table whose root lies inside it.
#pragma once
#include <string>
#include <vector>

#include "clean/searchrun.h"

// One line of /proc/self/mountinfo: the directory of its file system that
// the mount shows (its root) and where it shows it, both unescaped.
struct MountEntry {
    std::string root;
    std::string point;
};

// The mounts of a mountinfo text in table order, only the last of those
// sharing a mount point (the one on top, the only one a path reaches).
// Lines that cannot be read are left out.
std::vector<MountEntry> parse_mountinfo(const std::string &text);

// The directories by which the contents of `skipped` can be reached again
// through `mounts`: the root of every mount whose root lies at or below a
// skipped directory of the same file system, and, in turn, of every mount of
// a file system mounted inside one. Each is stat'ed through its mount point;
// None of `skipped` is among them.
std::vector<DirId> mounts_inside(const std::vector<MountEntry> &mounts, const DirId *skipped,
                                 const char *const *skip_paths, std::uint32_t count);

// The same from the host's own mount table. False, with errno set, when the
// table cannot be read: the mounts of a skipped directory are then unknown.
bool skipped_mounts(const DirId *skipped, const char *const *skip_paths, std::uint32_t count,
                    std::vector<DirId> *out);
