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
// A name cut to fit keeps this many columns: "..." and its end.
constexpr int NAME_LEAST_COLUMNS = 8;
// A time left beyond this tells nothing.
constexpr double LONGEST_TIME_LEFT = 100.0 * 3600;
constexpr size_t SIZE_ROOM = 24;  // "999 EiB" and more
constexpr size_t FIELD_ROOM = SIZE_ROOM + 16;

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

// The fields of the figures in the order they are shown.
enum Field { PERCENT, READ, SIZE, WRITTEN, RATIO, RATE, LEFT, FIELD_COUNT };

// Tenths of a percent, truncated toward zero as -v's ratio is: "66.5%", "-0.3%".
void format_tenths(char* out, size_t room, const char* label, double tenths) {
    const long long whole = static_cast<long long>(tenths);
    const long long size = whole < 0 ? -whole : whole;
    std::snprintf(out, room, "%s%s%lld.%lld%%", label, whole < 0 ? "-" : "", size / 10, size % 10);
}

void format_time_left(char* out, size_t room, double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(out, room, "%lld:%02lld:%02lld left", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(out, room, "%lld:%02lld left", s / 60, s % 60);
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
    ProgressFigures figures;
    figures.sides = progress.sides;
    figures.size = progress.size;
    figures.input_done = progress.input_done.load(std::memory_order_relaxed);
    figures.output_done = progress.output_done.load(std::memory_order_relaxed);
    figures.elapsed = at - progress.started;

    // The whole line stays below the terminal's width, so that a return
    // reaches its start. A long name gives up its beginning, down to a few
    // columns; then the figures give up fields. After the -v line's
    // beginning, which names the file already, the figures alone.
    const int room = terminal_columns() - 1 - progress.open_columns;
    const bool named = progress.open_columns == 0;
    const char* name = progress.name;
    const int name_columns = static_cast<int>(std::strlen(name));
    const int least_name = named ? (name_columns < NAME_LEAST_COLUMNS ? name_columns : NAME_LEAST_COLUMNS) + 2 : 0;
    char shown_figures[LINE_ROOM];
    const int figure_columns =
        format_progress_figures(shown_figures, sizeof shown_figures, figures, room - least_name);
    if (figure_columns == 0) return;
    const int name_room = room - figure_columns - 2;
    char text[2 * LINE_ROOM];
    const int text_columns =
        !named                      ? std::snprintf(text, sizeof text, "%s", shown_figures)
        : name_columns <= name_room ? std::snprintf(text, sizeof text, "%s: %s", name, shown_figures)
                                    : std::snprintf(text, sizeof text, "...%s: %s",
                                                    name + name_columns - (name_room - 3), shown_figures);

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

// After a count: draws when due, on whichever thread counted; a thread that
// finds another drawing leaves it to that one.
void draw_when_due(ProgressLine& progress) {
    const int64_t at = now();
    if (at < progress.due.load(std::memory_order_relaxed)) return;
    if (progress.drawing.exchange(true, std::memory_order_acquire)) return;
    if (at >= progress.due.load(std::memory_order_relaxed)) {
        progress.due.store(at + REDRAWN_EVERY, std::memory_order_relaxed);
        draw(progress, at);
    }
    progress.drawing.store(false, std::memory_order_release);
}

}  // namespace

void format_size(char* out, size_t room, double bytes) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    // A figure that would round to 1000 or more goes up a unit.
    while (bytes >= 999.5 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        unit++;
    }
    const int decimals = unit == 0 || bytes >= 99.95 ? 0 : bytes >= 9.995 ? 1 : bytes >= 0.9995 ? 2 : 3;
    std::snprintf(out, room, "%.*f %s", decimals, bytes, UNITS[unit]);
}

int format_progress_figures(char* out, size_t room, const ProgressFigures& figures, int columns) {
    const bool restoring = figures.sides == ProgressSides::restoring;
    const bool writes = figures.sides != ProgressSides::testing;
    const uint64_t plain = restoring ? figures.output_done : figures.input_done;
    const uint64_t packed = restoring ? figures.input_done : figures.output_done;
    const double seconds = static_cast<double>(figures.elapsed) / NANOSECONDS;
    const bool sized = figures.size > 0;
    const bool all_read = figures.input_done >= figures.size;

    char text[FIELD_COUNT][FIELD_ROOM] = {};
    if (sized) {
        const double permille = all_read ? 1000.0
                                         : static_cast<double>(figures.input_done) * 1000 /
                                               static_cast<double>(figures.size);
        format_tenths(text[PERCENT], FIELD_ROOM, "", permille);
    }
    format_size(text[READ], FIELD_ROOM, static_cast<double>(figures.input_done));
    if (sized) {
        char size[SIZE_ROOM];
        format_size(size, sizeof size, static_cast<double>(figures.size));
        std::snprintf(text[SIZE], FIELD_ROOM, "of %s", size);
    }
    if (writes) {
        char written[SIZE_ROOM];
        format_size(written, sizeof written, static_cast<double>(figures.output_done));
        std::snprintf(text[WRITTEN], FIELD_ROOM, "-> %s", written);
        if (plain > 0 && packed > 0)
            format_tenths(text[RATIO], FIELD_ROOM, "ratio ",
                          (static_cast<double>(plain) - static_cast<double>(packed)) * 1000 / static_cast<double>(plain));
    }
    if (seconds > 0) {
        format_size(text[RATE], FIELD_ROOM, static_cast<double>(plain) / seconds);
        std::strncat(text[RATE], "/s", FIELD_ROOM - std::strlen(text[RATE]) - 1);
    }
    if (sized && figures.input_done > 0) {
        const double left =
            all_read ? 0
                     : seconds * static_cast<double>(figures.size - figures.input_done) /
                           static_cast<double>(figures.input_done);
        if (left < LONGEST_TIME_LEFT) format_time_left(text[LEFT], FIELD_ROOM, left);
    }

    // What each field is worth: the highest goes first when the room is short.
    int rank[FIELD_COUNT] = {};
    rank[PERCENT] = 0;
    rank[LEFT] = 1;
    rank[restoring ? WRITTEN : READ] = 2;
    rank[RATE] = 3;
    rank[restoring ? READ : WRITTEN] = 4;
    rank[SIZE] = 5;
    rank[RATIO] = 6;
    for (int kept = 6; kept >= 0; kept--) {
        size_t length = 0;
        out[0] = '\0';
        for (int f = 0; f < FIELD_COUNT; f++) {
            if (rank[f] > kept || text[f][0] == '\0') continue;
            // The size reads on from the bytes read.
            const char* separator = length == 0 ? "" : f == SIZE ? " " : "  ";
            const int added = std::snprintf(out + length, room - length, "%s%s", separator, text[f]);
            if (added < 0 || static_cast<size_t>(added) >= room - length) break;
            length += static_cast<size_t>(added);
        }
        if (length > 0 && static_cast<int>(length) <= columns) return static_cast<int>(length);
    }
    out[0] = '\0';
    return 0;
}

void progress_enable(ProgressLine& progress, bool enabled, ProgressSides sides) {
    progress.enabled = enabled && isatty(STDERR_FILENO) == 1;
    progress.sides = sides;
}

void progress_begin(ProgressLine& progress, const char* name, uint64_t input_size, bool output_on_terminal) {
    erase_shown(progress);
    progress.active = progress.enabled && !output_on_terminal;
    if (!progress.active) return;
    std::snprintf(progress.name, sizeof progress.name, "%s", name);
    progress.size = input_size;
    progress.input_done = 0;
    progress.output_done = 0;
    progress.started = now();
    progress.due = progress.started + FIRST_SHOWN_AFTER;
    progress.open_line[0] = '\0';
    progress.open_columns = 0;
}

void progress_count(ProgressLine& progress, size_t bytes) {
    if (!progress.active) return;
    progress.input_done.fetch_add(bytes, std::memory_order_relaxed);
    draw_when_due(progress);
}

void progress_count_output(ProgressLine& progress, size_t bytes) {
    if (!progress.active) return;
    progress.output_done.fetch_add(bytes, std::memory_order_relaxed);
    draw_when_due(progress);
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
