// How the program opens the files it writes (the log, the JSON report).
#pragma once
#include <sys/types.h>

// How the log and the report open their files: without following a final
// link, never a directory, and with `regular_only` nothing but a regular
// file. With `empty_now` a regular file is emptied once known to be one (a
// link or a device planted under the name never loses its contents);
// otherwise it is left as it is. *created (when given) tells whether the
// open made the file. A file the program reads (is_input_file), the report
// being written, the quarantine's open manifest and the file the questions
// read their answers from are refused with ETXTBSY, before anything is
// emptied. O_NONBLOCK keeps a FIFO with no reader from stalling the open;
// the descriptor returned blocks. -1 with errno set when refused.
// In a directory others may write, a file found with other names (EMLINK),
// or another user's where the directory is sticky (EPERM), is refused before
// anything is emptied.
// With `empty_now` a regular file is locked first (lock_output_file), and
// one that another run holds is refused with EWOULDBLOCK.
int open_output_file(const char *name, bool regular_only, bool empty_now = true,
                     bool *created = nullptr);
// A regular file is written by one run at a time: two runs writing one file
// would each empty it and write over the other's lines. Takes the lock on
// `fd` (held until it is closed): 0 when taken (or the file is no regular
// file, or the file system has no locks), -1 with EWOULDBLOCK when another
// run holds it, 1 when the file was removed before the lock was had (the
// name is to be opened again).
int lock_output_file(int fd);
// 1 when the file of device `dev` and inode `ino` is one the program reads:
// an exclude list, a file of the database in use, or the report an apply
// follows.
int is_input_file(dev_t dev, ino_t ino);
// The report an apply follows, so that no output and no game takes it.
void set_plan_file(dev_t dev, ino_t ino);
