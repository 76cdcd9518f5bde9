// Interrupt, termination, hang-up and broken pipe: the catcher removes the
// unfinished output of the watched file and ends the process. Pointers to the
// run and that file's record are all that the process holds for it.
#pragma once

#include "driver.h"

// Once at start-up: the catchers, and settings.interactive (whether an
// interrupt was not ignored when the program started).
void install_signal_catchers(Settings& settings);
// When the results go to files, a broken pipe (standard error read by a
// program that has gone) must not leave a partial output: it ends the run as
// termination does. Writing to standard output, it keeps its usual meaning.
void catch_broken_pipe_for_files(bool outputs_are_files);
// The run whose progress line a signal erases and the record whose
// unfinished output it removes; nullptr: none.
void watch_run(const Run* run, FileRecord* file);
// Removes the unfinished output: its temporary (output_name itself where no
// temporary was named). Async-signal-safe.
void remove_unfinished_output(const FileRecord& file);
// Closes and removes the unfinished output, if any, before the run ends.
void abandon_output(FileRecord& file);
