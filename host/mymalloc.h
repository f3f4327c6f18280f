// Tracked allocation: the blocks the program's operations hand to one
// another (listings, paths, records, texts) come from here, so mallocspace
// tells what they hold. The C++ library's containers and strings, the
// report's JSON, and the helper threads (which must not touch this heap) use
// the system's allocator and are not counted.
#pragma once
#include <cstddef>

// Sum of the sizes callers asked for, of every block currently held.
extern long mallocspace;

// Returns a usable block of `size` bytes (never null; 0 is allowed). The caller
// frees it with myfree. On exhaustion prints the out-of-memory report and ends
// the program with exit code 1.
void *mymalloc(std::size_t size);

// Gives back a block from mymalloc or myrealloc.
void myfree(void *area);

// Resizes a block, keeping its contents up to the smaller size; it may move.
// On exhaustion ends the program through fatal_error("Out of memory in realloc").
void *myrealloc(void *area, std::size_t size);

// The allocation `n` calls from now (1 = the next one) fails as if memory ran
// out, so the out-of-memory paths can be made to run; 0 turns this off.
void mymalloc_fail_after(long n);

// Copies a NUL-terminated text into a new tracked block.
char *mystrdup(const char *text);

// Memory the C++ library cannot get (a string or table of the report, the
// log or the mount table) ends the program as mymalloc's does, through
// fatal_error("Out of memory") with exit code 1, instead of an abort.
void mymalloc_install_new_handler();
