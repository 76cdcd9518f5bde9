// The output file's life: made under a temporary name in its directory,
// given the input's times and mode, renamed to its final name once complete,
// removed on failure; then the input it replaces goes (unless -k).
#pragma once

#include "driver.h"

// Makes room for output_name (asking whether an existing file may go) and
// creates its temporary; 0, or 1 after the report (the input is then closed).
int open_output_file(Run& run, FileRecord& file);
// The output is written: its descriptor is closed, and when complete (the
// last member restored or the data compressed) it first gets the input's
// times and mode and, with --synchronous, reaches the disk. A failed close
// ends the run.
void close_output(Run& run, FileRecord& file, bool complete);
// Removes the unfinished output after a failure; a file it was to replace
// stays as it was.
void discard_output(FileRecord& file);
// The closed, complete output takes its final name, what could not be
// carried over is reported, and the input goes.
void finish_replacement(Run& run, FileRecord& file);
