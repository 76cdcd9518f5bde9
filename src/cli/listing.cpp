// The listing of -l (see listing.h); its sums are the run's Listing. Each
// line goes to standard output in one write of its own; a failed write ends
// the run as with -c.
#include "listing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics.h"
#include "platform.h"
#include "progress.h"

namespace {

constexpr const char* PLAIN_HEADING = "  compressed uncompressed  ratio name";
constexpr const char* VERBOSE_HEADING = "method  crc      date       time       compressed uncompressed  ratio name";
// The columns before the name take fewer than this.
constexpr size_t COLUMNS_ROOM = 128;

// A line of the listing, built in place and written whole, so that each line
// is out before any message that follows it, also when both go to one file.
class Line {
public:
    Line(Run& run, FileRecord& file) : run_(run), file_(file) {}
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, arguments);
        va_end(arguments);
        if (added > 0) length_ = std::min(length_ + static_cast<size_t>(added), sizeof text_ - 1);
    }
    // A name as standard output shows it.
    void add_name(const char* name) { add("%s", shown_on_stdout(run_.settings, name).c_str()); }
    // The line end, and the line on standard output.
    void put() {
        text_[length_++] = '\n';
        run_.standard_output_written = true;
        const char* bytes = text_;
        size_t left = length_;
        while (left > 0) {
            const long written = write_uninterrupted(STDOUT_FILENO, bytes, left);
            // Nothing transferred although bytes were asked for: a full disk.
            if (written <= 0) report_standard_output_failure(run_, file_, written < 0 ? errno : ENOSPC);
            bytes += written;
            left -= static_cast<size_t>(written);
        }
        length_ = 0;
    }

private:
    Run& run_;
    FileRecord& file_;
    char text_[COLUMNS_ROOM + SHOWN_NAME_ROOM];
    size_t length_ = 0;
};

// Every line of the listing starts here: a progress line on the same
// terminal goes first.
void print_heading(Run& run, FileRecord& file) {
    progress_erase(run.progress);
    if (run.listing.heading_printed) return;
    run.listing.heading_printed = true;
    Line heading(run, file);
    heading.add("%s", run.settings.verbose ? VERBOSE_HEADING : PLAIN_HEADING);
    heading.put();
}

// The figures and name that end every line, and the line out; the ratio is
// the saving that -v reports for a restore.
void put_figures(Line& line, const ListingSums& sums, const char* name) {
    char ratio[32];
    const int64_t plain = static_cast<int64_t>(sums.plain);
    format_ratio(ratio, sizeof ratio,
                 plain - (static_cast<int64_t>(sums.compressed) - static_cast<int64_t>(sums.overhead)), plain);
    line.add("%12" PRIu64 " %12" PRIu64 " %6s ", sums.compressed, sums.plain, ratio);
    line.add_name(name);
    line.put();
}

// Under -v the lines of files and totals have no member's columns.
void add_blank_member_columns(const Settings& settings, Line& line) {
    if (settings.verbose) line.add("%-7s %-8s %-10s %-8s ", "-", "-", "-", "-");
}

}  // namespace

void list_begin_file(Run& run) {
    run.listing.file = ListingSums{};
    run.listing.file_members = 0;
}

void list_member(Run& run, FileRecord& file, const ploda::MemberRecord& member) {
    Listing& listing = run.listing;
    if (listing.file_members++ == 0) listing.file.overhead = member.overhead;
    listing.file.plain += member.plain_size;
    if (!run.settings.verbose) return;
    print_heading(run, file);
    char crc[16] = "-";
    if (member.has_crc) std::snprintf(crc, sizeof crc, "%08" PRIx32, member.crc);
    char date[16] = "-";
    char clock[16] = "-";
    const time_t stamp = static_cast<time_t>(member.time);
    struct tm local {};
    if (member.has_time && member.time != 0 && localtime_r(&stamp, &local) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d", &local);
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    }
    Line line(run, file);
    line.add("%-7s %-8s %-10s %-8s ", ploda::method_name(member.method), crc, date, clock);
    put_figures(line, {member.compressed_size, member.plain_size, member.overhead}, file.output_name);
}

void list_file(Run& run, FileRecord& file) {
    Listing& listing = run.listing;
    listing.file.compressed = file.input_count;
    print_heading(run, file);
    Line line(run, file);
    add_blank_member_columns(run.settings, line);
    put_figures(line, listing.file, file.output_name);
    listing.run.compressed += listing.file.compressed;
    listing.run.plain += listing.file.plain;
    listing.run.overhead += listing.file.overhead;
    listing.files_listed++;
    list_begin_file(run);
}

void list_totals(Run& run, FileRecord& file) {
    if (run.listing.files_listed < 2) return;
    progress_erase(run.progress);
    Line line(run, file);
    add_blank_member_columns(run.settings, line);
    put_figures(line, run.listing.run, "(totals)");
}
