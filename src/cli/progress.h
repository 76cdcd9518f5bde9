// The live progress line: while a file takes longer than about a second, one
// line on standard error (its name, the part of the input read when its size
// is known, the bytes read and written, the ratio, the rate and the time
// left), redrawn a few times a second. Only when standard error is a terminal
// and warnings are not silenced; scripts and logs never see it. Every message
// of the program erases it first.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

// What the line counts: compressing, the input grows the plain side; restoring,
// the output does; testing and listing write nothing, so the input alone.
enum class ProgressSides { compressing, restoring, testing };

// An atomic the run's records can still be copied with (tests reset them so):
// a restore on threads reads its input on one helper thread and writes its
// output on another, and both count.
template <typename T>
struct SharedValue : std::atomic<T> {
    SharedValue() : std::atomic<T>(T{}) {}
    SharedValue(const SharedValue& other) : std::atomic<T>(other.load()) {}
    SharedValue& operator=(const SharedValue& other) {
        this->store(other.load());
        return *this;
    }
    using std::atomic<T>::operator=;
};

// The state of the line, one for the run. The counts and the drawing may come
// from the helper threads of a restore (one drawing at a time: `drawing`);
// the rest is set on the caller's thread while no helper runs.
struct ProgressLine {
    static constexpr size_t LINE_ROOM = 512;
    bool enabled = false;
    ProgressSides sides = ProgressSides::compressing;
    bool active = false;  // between progress_begin and progress_end
    char name[LINE_ROOM] = "";
    uint64_t size = 0;
    int64_t started = 0;
    SharedValue<uint64_t> input_done;
    SharedValue<uint64_t> output_done;
    SharedValue<int64_t> due;
    SharedValue<bool> drawing;
    char open_line[LINE_ROOM] = "";  // the text that began the current line, if any
    int open_columns = 0;
    int shown_columns = 0;  // columns of the line drawn after open_line; 0: none shown
    // What erases the shown line: a return, the open line again, blanks, and
    // once more the return and the open line. Written by the signal catcher too.
    char erase_sequence[3 * LINE_ROOM] = "";
    volatile std::sig_atomic_t erase_length = 0;
};

// Once at start-up: whether the line may be shown at all in this run, and
// which sides of the data it counts.
void progress_enable(ProgressLine& progress, bool enabled, ProgressSides sides);
// A file's treatment begins: its name and the input's size (0 when unknown).
// Data written to the terminal itself is not mixed with the line: none is shown.
void progress_begin(ProgressLine& progress, const char* name, uint64_t input_size, bool output_on_terminal);
// Input bytes read for the file (every read of the input, no per-byte work);
// draws the line when it is due.
void progress_count(ProgressLine& progress, size_t bytes);
// Output bytes written for the file, as progress_count.
void progress_count_output(ProgressLine& progress, size_t bytes);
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

// The pieces of the line, also for the tests.

// A byte count in binary units with three significant digits ("512 B",
// "0.977 KiB", "123 KiB", "12.3 MiB", "1.23 GiB").
void format_size(char* out, size_t room, double bytes);

// What one drawing shows.
struct ProgressFigures {
    ProgressSides sides = ProgressSides::compressing;
    uint64_t size = 0;  // of the input; 0 when unknown
    uint64_t input_done = 0;
    uint64_t output_done = 0;
    int64_t elapsed = 0;  // nanoseconds since the file began
};

// The figures, two blanks between fields: the percent of the input read and
// the time left (when its size is known), the bytes read ("of" the size), the
// bytes written ("-> "), the ratio as -v reports it ("ratio 66.5%") and the
// rate of the plain side. Fields go, the least telling first (the ratio, the
// size, the side that does not grow, the rate, the side that grows, the time
// left), until the text takes at most `columns` columns. Returns its
// length; 0 when not even the most telling field fits.
int format_progress_figures(char* out, size_t room, const ProgressFigures& figures, int columns);
