// The live progress line (see progress.h); its state, the file's counts and
// clock, what is on the terminal and the erasing sequence the signal catcher
// writes, is the ProgressLine it is handed.
#include "progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int64_t NANOSECONDS = 1000000000;
// The line appears once a file has taken this long, then is redrawn this often.
constexpr int64_t FIRST_SHOWN_AFTER = NANOSECONDS;
constexpr int64_t REDRAWN_EVERY = NANOSECONDS / 4;
constexpr int DEFAULT_COLUMNS = 80;
constexpr size_t LINE_ROOM = ProgressLine::LINE_ROOM;
constexpr int TAB_WIDTH = 8;

int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * NANOSECONDS + t.tv_nsec;
}

// Columns a text takes on the terminal, tabs to the next multiple of eight.
int columns_of(const char* text) {
    int column = 0;
    for (; *text != '\0'; text++) column = *text == '\t' ? (column / TAB_WIDTH + 1) * TAB_WIDTH : column + 1;
    return column;
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_COLUMNS;
}

// A byte count in binary units with one decimal ("512 B", "1.5 MiB").
void format_bytes(char* out, size_t room, double bytes) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        unit++;
    }
    if (unit == 0)
        std::snprintf(out, room, "%.0f %s", bytes, UNITS[unit]);
    else
        std::snprintf(out, room, "%.1f %s", bytes, UNITS[unit]);
}

void write_out(const char* text, size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

void erase_shown(ProgressLine& progress) {
    if (progress.shown_columns == 0) return;
    const std::sig_atomic_t length = progress.erase_length;
    progress.erase_length = 0;
    write_out(progress.erase_sequence, static_cast<size_t>(length));
    progress.shown_columns = 0;
}

void draw(ProgressLine& progress, int64_t at) {
    char done[32];
    char rate[32];
    format_bytes(done, sizeof done, static_cast<double>(progress.done));
    const double seconds = static_cast<double>(at - progress.started) / NANOSECONDS;
    format_bytes(rate, sizeof rate, seconds > 0 ? static_cast<double>(progress.done) / seconds : 0);
    char figures[96];
    if (progress.size > 0) {
        const uint64_t permille = progress.done >= progress.size ? 1000 : progress.done * 1000 / progress.size;
        std::snprintf(figures, sizeof figures, " %3u.%u%%  %s  %s/s", static_cast<unsigned>(permille / 10),
                      static_cast<unsigned>(permille % 10), done, rate);
    } else {
        std::snprintf(figures, sizeof figures, "  %s  %s/s", done, rate);
    }

    // The whole line stays below the terminal's width, so that a return
    // reaches its start: a long name gives up its beginning.
    const int figure_columns = static_cast<int>(std::strlen(figures));
    const int room = progress.columns - 1 - progress.open_columns - figure_columns - 1;
    if (room < 8) return;
    const char* name = progress.name;
    const int name_columns = static_cast<int>(std::strlen(name));
    char text[LINE_ROOM + 128];
    // After the -v line's beginning, which names the file already, the figures alone.
    const int text_columns =
        progress.open_columns > 0 ? std::snprintf(text, sizeof text, "%s", figures + 1)
        : name_columns <= room    ? std::snprintf(text, sizeof text, "%s:%s", name, figures)
                                  : std::snprintf(text, sizeof text, "...%s:%s", name + name_columns - (room - 3), figures);

    char line[3 * LINE_ROOM];
    int length = std::snprintf(line, sizeof line, "\r%s%s", progress.open_line, text);
    // Blanks over what a longer line before left.
    for (int c = text_columns; c < progress.shown_columns && length + 1 < static_cast<int>(sizeof line); c++)
        line[length++] = ' ';
    progress.erase_length = 0;
    write_out(line, static_cast<size_t>(length));
    progress.shown_columns = text_columns > progress.shown_columns ? text_columns : progress.shown_columns;

    char* sequence = progress.erase_sequence;
    const size_t sequence_room = sizeof progress.erase_sequence;
    int erase = std::snprintf(sequence, sequence_room, "\r%s", progress.open_line);
    for (int c = 0; c < progress.shown_columns && erase + 1 < static_cast<int>(sequence_room); c++)
        sequence[erase++] = ' ';
    erase += std::snprintf(sequence + erase, sequence_room - static_cast<size_t>(erase), "\r%s", progress.open_line);
    progress.erase_length = erase;
}

}  // namespace

void progress_enable(ProgressLine& progress, bool enabled) { progress.enabled = enabled && isatty(STDERR_FILENO) == 1; }

void progress_begin(ProgressLine& progress, const char* name, uint64_t input_size, bool output_on_terminal) {
    erase_shown(progress);
    progress.active = progress.enabled && !output_on_terminal;
    if (!progress.active) return;
    std::snprintf(progress.name, sizeof progress.name, "%s", name);
    progress.size = input_size;
    progress.done = 0;
    progress.started = now();
    progress.due = progress.started + FIRST_SHOWN_AFTER;
    progress.columns = terminal_columns();
    progress.open_line[0] = '\0';
    progress.open_columns = 0;
}

void progress_count(ProgressLine& progress, size_t bytes) {
    if (!progress.active) return;
    progress.done += bytes;
    const int64_t at = now();
    if (at < progress.due) return;
    progress.due = at + REDRAWN_EVERY;
    draw(progress, at);
}

void progress_open_line(ProgressLine& progress, const char* text) {
    erase_shown(progress);
    std::fputs(text, stderr);
    if (!progress.active) return;
    std::snprintf(progress.open_line, sizeof progress.open_line, "%s", text);
    progress.open_columns = columns_of(progress.open_line);
}

void progress_erase(ProgressLine& progress) {
    erase_shown(progress);
    progress.open_line[0] = '\0';
    progress.open_columns = 0;
}

void progress_end(ProgressLine& progress) {
    erase_shown(progress);
    progress.active = false;
    progress.open_line[0] = '\0';
    progress.open_columns = 0;
}

void progress_erase_from_signal(const ProgressLine& progress) {
    const std::sig_atomic_t length = progress.erase_length;
    if (length > 0) {
        const ssize_t written = write(STDERR_FILENO, progress.erase_sequence, static_cast<size_t>(length));
        (void)written;
    }
}
