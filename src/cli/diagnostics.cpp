// The program's messages for what ends a run, and the one place where an
// error thrown by the library becomes today's message, removal of the
// unfinished output and exit status. Owns the process's exit status and the
// -v figures of the file being treated.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ploda.h"

int exit_status = EXIT_OK;
uint64_t input_count;
uint64_t output_count;

void reset_buffers() {
    input_count = 0;
    output_count = 0;
}

void fatal_error(const char* text) {
    std::fprintf(stderr, "\n%s: %s: %s\n", settings.program_name, current_file.input_name, text);
    abandon_run(0);
}

void report_read_failure() {
    int error = errno;
    std::fprintf(stderr, "\n%s: ", settings.program_name);
    if (error != 0) {
        errno = error;
        std::perror(current_file.input_name);
    } else {
        std::fprintf(stderr, "%s: unexpected end of file\n", current_file.input_name);
    }
    abandon_run(0);
}

void report_write_failure() {
    int error = errno;
    std::fprintf(stderr, "\n%s: ", settings.program_name);
    errno = error;
    std::perror(current_file.output_name);
    abandon_run(0);
}

void report_coder_error(const ploda::Error& error) {
    switch (error.kind()) {
    case ploda::ErrorKind::read_failed:
        errno = error.system_error();
        report_read_failure();
    case ploda::ErrorKind::unexpected_end:
        errno = 0;
        report_read_failure();
    case ploda::ErrorKind::write_failed:
        errno = error.system_error();
        report_write_failure();
    case ploda::ErrorKind::bad_data:
    case ploda::ErrorKind::out_of_memory:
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
void print_ratio(int64_t numerator, int64_t denominator) {
    int64_t r;
    if (denominator == 0)
        r = 0;
    else if (denominator > 2147482)
        r = numerator / (denominator / 1000);
    else
        r = numerator * 1000 / denominator;
    if (r < 0) {
        std::fputc('-', stderr);
        r = -r;
    }
    std::fprintf(stderr, "%2ld.%ld%%", static_cast<long>(r / 10), static_cast<long>(r % 10));
}
