// The listing of -l (see listing.h). Owns the sums of the file being listed
// and of the run. Each line goes to standard output in one write of its own;
// a failed write ends the run as with -c.
#include "listing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ploda.h"
#include "progress.h"

namespace {

struct Sums {
    uint64_t compressed = 0;
    uint64_t plain = 0;
    uint64_t overhead = 0;
};

bool heading_printed = false;
// Of the file being listed: its members' plain bytes and, as the -v line of a
// restore counts it, the header and trailer of its first member.
Sums file_sums;
int file_members = 0;
Sums run_sums;
int files_listed = 0;

constexpr const char* PLAIN_HEADING = "  compressed uncompressed  ratio name";
constexpr const char* VERBOSE_HEADING =
    "method  crc      date       time       compressed uncompressed  ratio name";
// The columns before the name take fewer than this.
constexpr size_t COLUMNS_ROOM = 128;

// A line of the listing, built in place and written whole, so that each line
// is out before any message that follows it, also when both go to one file.
class Line {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, arguments);
        va_end(arguments);
        if (added > 0) length_ = std::min(length_ + static_cast<size_t>(added), sizeof text_ - 1);
    }
    // A name as standard output shows it.
    void add_name(const char* name) { add("%s", shown_on_stdout(name).c_str()); }
    // The line end, and the line on standard output.
    void put() {
        text_[length_++] = '\n';
        standard_output_written = true;
        const char* bytes = text_;
        size_t left = length_;
        while (left > 0) {
            const long written = write_uninterrupted(STDOUT_FILENO, bytes, left);
            // Nothing transferred although bytes were asked for: a full disk.
            if (written <= 0) report_standard_output_failure(written < 0 ? errno : ENOSPC);
            bytes += written;
            left -= static_cast<size_t>(written);
        }
        length_ = 0;
    }

private:
    char text_[COLUMNS_ROOM + SHOWN_NAME_ROOM];
    size_t length_ = 0;
};

// Every line of the listing starts here: a progress line on the same
// terminal goes first.
void print_heading() {
    progress_erase();
    if (heading_printed) return;
    heading_printed = true;
    Line heading;
    heading.add("%s", settings.verbose ? VERBOSE_HEADING : PLAIN_HEADING);
    heading.put();
}

const char* method_name(int method) {
    switch (method) {
    case METHOD_STORED: return "stored";
    case METHOD_LZW: return "lzw";
    case METHOD_PACKED: return "pack";
    default: return "deflate";
    }
}

// The figures and name that end every line, and the line out; the ratio is
// the saving that -v reports for a restore.
void put_figures(Line& line, const Sums& sums, const char* name) {
    char ratio[32];
    const int64_t plain = static_cast<int64_t>(sums.plain);
    format_ratio(ratio, sizeof ratio, plain - (static_cast<int64_t>(sums.compressed) - static_cast<int64_t>(sums.overhead)),
                 plain);
    line.add("%12" PRIu64 " %12" PRIu64 " %6s ", sums.compressed, sums.plain, ratio);
    line.add_name(name);
    line.put();
}

// Under -v the lines of files and totals have no member's columns.
void add_blank_member_columns(Line& line) {
    if (settings.verbose) line.add("%-7s %-8s %-10s %-8s ", "-", "-", "-", "-");
}

}  // namespace

void list_begin_file() {
    file_sums = Sums{};
    file_members = 0;
}

void list_member(const ploda::MemberRecord& member, const char* name) {
    if (file_members++ == 0) file_sums.overhead = member.overhead;
    file_sums.plain += member.plain_size;
    if (!settings.verbose) return;
    print_heading();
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
    Line line;
    line.add("%-7s %-8s %-10s %-8s ", method_name(member.method), crc, date, clock);
    put_figures(line, {member.compressed_size, member.plain_size, member.overhead}, name);
}

void list_file(uint64_t compressed_size, const char* name) {
    file_sums.compressed = compressed_size;
    print_heading();
    Line line;
    add_blank_member_columns(line);
    put_figures(line, file_sums, name);
    run_sums.compressed += file_sums.compressed;
    run_sums.plain += file_sums.plain;
    run_sums.overhead += file_sums.overhead;
    files_listed++;
    list_begin_file();
}

void list_totals() {
    if (files_listed < 2) return;
    progress_erase();
    Line line;
    add_blank_member_columns(line);
    put_figures(line, run_sums, "(totals)");
}
