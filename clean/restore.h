// What is done with a quarantine afterwards: putting a run's files back,
// listing the runs, removing old ones. Each writes plain lines to standard
// output and returns the program's exit code.
#pragma once

// Puts every file of the run folder `run` back where it was, with its mode,
// owner (as root), group and times, making missing parent directories and
// never following a link on the way. A file now present under the original
// name is left alone and its copy kept. A restore that was interrupted can
// be run again and finishes the job. 0 when every file is back, 2 when some
// are not, 1 when the run cannot be used.
int restore_run(const char *run);
// The same for the run `id` of the quarantine directory `dir`.
int restore_run_of(const char *dir, const char *id);
// Lists the runs of `dir`, their games and sizes. 0, or 1 when `dir`
// cannot be read.
int list_quarantine(const char *dir);
// Removes the whole runs of `dir` that began more than `days` days ago, and
// nothing else. 0, 2 when a run could not be removed whole, 1 when `dir`
// cannot be used.
int purge_quarantine(const char *dir, unsigned days);
