// The quarantine: files a clean would delete are moved into a folder of
// their own, with a manifest that tells where each came from, so that a
// restore can put them back.
#pragma once
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "clean/gamerecord.h"
#include "search/dirlist.h"
#include "search/identify.h"

// Opens the quarantine directory `dir` for this run (fatal when it cannot
// be used): made with mode 0700 when missing; an existing one must be a
// directory of the running user (or root) that others cannot write, reached
// without following a link at any step. Makes the run's folder in it, named
// by the start time and a short unique id, with its manifest.
void quarantine_open(const char *dir);
// How a file looks beside its bytes: what a quarantine keeps and a restore
// gives back.
struct FileLook {
    std::uint32_t mode;
    std::int64_t uid, gid;
    struct timespec atime, mtime;
};
// Gives the open file `fd` the look: its owner when run as root (else its
// group only, where this user may), its mode and both times. 0, or the
// errno when root could not give the owner (no CAP_CHOWN); the rest is best
// effort.
int give_look(int fd, const FileLook &look);
// A copy of the open file `src` as `name` in `dirfd`: written into a file
// without a name (where the file system has none, under `temp`), flushed to
// disk, checked to hold `size` bytes, given `look`, and named in place
// without replacing anything. 0, or the errno of the failure, when nothing
// of it is left. With `owner_needed` (a file put back) a copy root could
// not give its owner fails: under root's name it is not the file that was.
// A quarantine's copy needs none, since its manifest keeps the owner.
int copy_into_place(int src, int dirfd, const std::string &temp, const std::string &name,
                    std::uint64_t size, const FileLook &look, bool owner_needed);
// The names `path` is made of, in order; doubled and trailing slashes make
// no empty name.
std::vector<std::string> path_names(const std::string &path);
// `path` taken from `cwd` when relative, "." components dropped and each
// ".." taking back the one before, by the text alone; "/" at least.
std::string plain_path(const std::string &cwd, const std::string &path);
// Which missing directories open_without_links makes.
enum class MakeDirs { None, Last, All };
// Opens the directory `path` (from the root when it begins with '/', else
// from the current directory) one component after another, never through
// a link; missing components are made with `mode` as `make` says. With
// `plain` a "." or ".." component is refused (EINVAL). The descriptor, or
// -1 with errno on failure.
int open_without_links(const std::string &path, MakeDirs make, mode_t mode, bool plain);
// 1 while a quarantine is in use: files are moved there instead of deleted.
int quarantine_active();
// The quarantine directory's identity, for the walk never to enter it.
int quarantine_dir_id(dev_t *dev, ino_t *ino);
// The descriptors a quarantine in use will open at its first move (its run
// folder and manifest), 0 once they are open or without a quarantine.
unsigned quarantine_descriptors_to_come();
// 1 when the file of device `dev` and inode `ino` is this run's open
// manifest.
int is_quarantine_manifest(dev_t dev, ino_t ino);

// How a move ended.
enum class MoveResult {
    Moved,   // in the quarantine, its manifest line marked done
    Refused, // no longer the file `identity`: left where it was
    Failed,  // could not be moved: left where it was
    Full,    // the quarantine is full: left where it was, the run must end
};
// Moves the entry `name` of the directory `dirfd` (shown as `directory`)
// into the run's folder while it is still the file `identity`: the manifest
// line is written first, the move made without replacing anything (a rename
// on the same file system, else a copy flushed to disk, checked by size and
// renamed into place before the original goes), the line marked done after.
// `game` is the game's number within the search, as its manifest line will
// have it. On this thread only.
MoveResult quarantine_move(int dirfd, const char *name, const FileIdentity *identity,
                           const char *directory, std::int64_t game);
// 1 once a move met a full quarantine; the run is to end after the game in
// hand.
int quarantine_full();
// Ends the program through the fatal-error path when the quarantine filled,
// or when this run's folder could not be made in it.
void quarantine_check_full();
// Ends the use of the quarantine (for tests: the next open starts afresh).
void quarantine_close();
// The game's line of the manifest, from its one record.
void quarantine_game(const GameRecord *game);
