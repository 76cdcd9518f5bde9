// The live progress line: while a file takes longer than about a second, one
// line on standard error (its name, the part of the input read when its size
// is known, the bytes read and the rate), redrawn a few times a second. Only
// when standard error is a terminal and warnings are not silenced; scripts and
// logs never see it. Every message of the program erases it first.
#pragma once

#include <cstddef>
#include <cstdint>

// Once at start-up: whether the line may be shown at all in this run.
void progress_enable(bool enabled);
// A file's treatment begins: its name and the input's size (0 when unknown).
// Data written to the terminal itself is not mixed with the line: none is shown.
void progress_begin(const char* name, uint64_t input_size, bool output_on_terminal);
// Input bytes read for the file (every read of the input, no per-byte work);
// draws the line when it is due.
void progress_count(size_t bytes);
// Writes text that begins a line the program completes later (the -v line's
// name): the progress line is drawn after it until a message breaks the line.
void progress_open_line(const char* text);
// Before a message or a line on standard output: the line is erased, the
// open line forgotten.
void progress_erase();
// The file is done: the line is erased, the cursor left after the open line.
void progress_end();
// For the signal catcher: erases a shown line with write(2) alone.
void progress_erase_from_signal();
