// The live progress line: while a file takes longer than about a second, one
// line on standard error (its name, the part of the input read when its size
// is known, the bytes read and the rate), redrawn a few times a second. Only
// when standard error is a terminal and warnings are not silenced; scripts and
// logs never see it. Every message of the program erases it first.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// The state of the line, one for the run.
struct ProgressLine {
    static constexpr size_t LINE_ROOM = 512;
    bool enabled = false;
    bool active = false;  // between progress_begin and progress_end
    char name[LINE_ROOM] = "";
    uint64_t size = 0;
    uint64_t done = 0;
    int64_t started = 0;
    int64_t due = 0;
    int columns = 80;
    char open_line[LINE_ROOM] = "";  // the text that began the current line, if any
    int open_columns = 0;
    int shown_columns = 0;  // columns of the line drawn after open_line; 0: none shown
    // What erases the shown line: a return, the open line again, blanks, and
    // once more the return and the open line. Written by the signal catcher too.
    char erase_sequence[3 * LINE_ROOM] = "";
    volatile std::sig_atomic_t erase_length = 0;
};

// Once at start-up: whether the line may be shown at all in this run.
void progress_enable(ProgressLine& progress, bool enabled);
// A file's treatment begins: its name and the input's size (0 when unknown).
// Data written to the terminal itself is not mixed with the line: none is shown.
void progress_begin(ProgressLine& progress, const char* name, uint64_t input_size, bool output_on_terminal);
// Input bytes read for the file (every read of the input, no per-byte work);
// draws the line when it is due.
void progress_count(ProgressLine& progress, size_t bytes);
// Writes text that begins a line the program completes later (the -v line's
// name): the progress line is drawn after it until a message breaks the line.
void progress_open_line(ProgressLine& progress, const char* text);
// Before a message or a line on standard output: the line is erased, the
// open line forgotten.
void progress_erase(ProgressLine& progress);
// The file is done: the line is erased, the cursor left after the open line.
void progress_end(ProgressLine& progress);
// For the signal catcher: erases a shown line with write(2) alone.
void progress_erase_from_signal(const ProgressLine& progress);
