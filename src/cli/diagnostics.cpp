// The program's messages for what ends a run, and the one place where an
// error thrown by the library becomes today's message, removal of the
// unfinished output and exit status; names as the program shows them. Owns
// the process's exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ploda.h"
#include "progress.h"

int exit_status = EXIT_OK;
bool standard_output_written = false;

void decide_name_quoting() {
    settings.names_quoted_on_stderr = isatty(STDERR_FILENO) == 1;
    settings.names_quoted_on_stdout = isatty(STDOUT_FILENO) == 1;
}

size_t quote_name(char* out, size_t room, const char* name) {
    size_t length = 0;
    for (const char* at = name; *at != '\0'; at++) {
        const auto byte = static_cast<unsigned char>(*at);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (length + (control ? 4 : 1) >= room) break;
        if (control) {
            out[length++] = '\\';
            out[length++] = static_cast<char>('0' + (byte >> 6));
            out[length++] = static_cast<char>('0' + ((byte >> 3) & 7));
            out[length++] = static_cast<char>('0' + (byte & 7));
        } else {
            out[length++] = *at;
        }
    }
    out[length] = '\0';
    return length;
}

ShownName::ShownName(const char* name, bool quoted) : text_(name) {
    if (!quoted) return;
    for (const char* at = name; *at != '\0'; at++) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte == 0x7F) {
            quote_name(quoted_, sizeof quoted_, name);
            text_ = quoted_;
            return;
        }
    }
}

void print_system_error(const char* name, int error) {
    if (name[0] == '\0')
        std::fprintf(stderr, "%s\n", std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s\n", shown(name).c_str(), std::strerror(error));
}

void fatal_error(const char* text) {
    progress_erase();
    std::fprintf(stderr, "\n%s: %s: %s\n", settings.program_name, shown(current_file.input_name).c_str(), text);
    abandon_run(0);
}

void report_read_failure() {
    int error = errno;
    progress_erase();
    std::fprintf(stderr, "\n%s: ", settings.program_name);
    if (error != 0)
        print_system_error(current_file.input_name, error);
    else
        std::fprintf(stderr, "%s: unexpected end of file\n", shown(current_file.input_name).c_str());
    abandon_run(0);
}

namespace {

[[noreturn]] void report_failed_write(const char* name, int error) {
    progress_erase();
    std::fprintf(stderr, "\n%s: ", settings.program_name);
    print_system_error(name, error);
    abandon_run(0);
}

}  // namespace

void report_write_failure() { report_failed_write(current_file.output_name, errno); }

void report_standard_output_failure(int error) { report_failed_write("stdout", error); }

void close_standard_output() {
    if (standard_output_written && platform_close(STDOUT_FILENO) != 0) report_standard_output_failure(errno);
}

void report_coder_error(const ploda::Error& error) {
    using ploda::ErrorCode;
    switch (error.code()) {
    case ErrorCode::read_failed:
        errno = error.system_error();
        report_read_failure();
    case ErrorCode::unexpected_end:
        errno = 0;
        report_read_failure();
    case ErrorCode::write_failed:
        errno = error.system_error();
        report_write_failure();
    case ErrorCode::crc_mismatch:
    case ErrorCode::length_mismatch:
    case ErrorCode::format_violated:
    case ErrorCode::not_recognized:
    case ErrorCode::name_too_long:
    case ErrorCode::needs_force:
    case ErrorCode::invalid_argument:
    case ErrorCode::out_of_memory:
    case ErrorCode::output_too_small:
        break;
    }
    fatal_error(error.what());
}

void* allocate_or_fail(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) fatal_error("out of memory");
    return memory;
}

// The thresholds are those of the 32-bit figures, so every figure below 2 GiB
// stays as it was; beyond, the counts no longer wrap.
void format_ratio(char* out, size_t room, int64_t numerator, int64_t denominator) {
    int64_t r;
    if (denominator == 0)
        r = 0;
    else if (denominator > 2147482)
        r = numerator / (denominator / 1000);
    else
        r = numerator * 1000 / denominator;
    const char* sign = r < 0 ? "-" : "";
    if (r < 0) r = -r;
    std::snprintf(out, room, "%s%2ld.%ld%%", sign, static_cast<long>(r / 10), static_cast<long>(r % 10));
}

void print_ratio(int64_t numerator, int64_t denominator) {
    char text[32];
    format_ratio(text, sizeof text, numerator, denominator);
    std::fputs(text, stderr);
}
