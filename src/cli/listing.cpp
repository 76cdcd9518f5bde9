// The listing of -l (see listing.h). Owns the sums of the file being listed
// and of the run.
#include "listing.h"

#include <cinttypes>
#include <cstdio>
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

// Every line of the listing starts here: a progress line on the same
// terminal goes first.
void print_heading() {
    progress_erase();
    if (heading_printed) return;
    heading_printed = true;
    std::printf("%s\n", settings.verbose ? VERBOSE_HEADING : PLAIN_HEADING);
}

const char* method_name(int method) {
    switch (method) {
    case METHOD_STORED: return "stored";
    case METHOD_LZW: return "lzw";
    case METHOD_PACKED: return "pack";
    default: return "deflate";
    }
}

// The figures and name that end every line; the ratio is the saving that -v
// reports for a restore.
void print_figures(const Sums& sums, const char* name) {
    char ratio[32];
    const int64_t plain = static_cast<int64_t>(sums.plain);
    format_ratio(ratio, sizeof ratio, plain - (static_cast<int64_t>(sums.compressed) - static_cast<int64_t>(sums.overhead)),
                 plain);
    std::printf("%12" PRIu64 " %12" PRIu64 " %6s %s\n", sums.compressed, sums.plain, ratio, name);
    // Each line out before any message that follows it, also when both go to one file.
    std::fflush(stdout);
}

// Under -v the lines of files and totals have no member's columns.
void print_blank_member_columns() {
    if (settings.verbose) std::printf("%-7s %-8s %-10s %-8s ", "-", "-", "-", "-");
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
    std::printf("%-7s %-8s %-10s %-8s ", method_name(member.method), crc, date, clock);
    print_figures({member.compressed_size, member.plain_size, member.overhead}, name);
}

void list_file(uint64_t compressed_size, const char* name) {
    file_sums.compressed = compressed_size;
    print_heading();
    print_blank_member_columns();
    print_figures(file_sums, name);
    run_sums.compressed += file_sums.compressed;
    run_sums.plain += file_sums.plain;
    run_sums.overhead += file_sums.overhead;
    files_listed++;
    list_begin_file();
}

void list_totals() {
    if (files_listed < 2) return;
    progress_erase();
    print_blank_member_columns();
    print_figures(run_sums, "(totals)");
}
