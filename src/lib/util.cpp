// Buffers, buffered input and output, CRC-32 and diagnostics. Owns the shared
// static buffers and counters that every coder borrows, the running CRC and the
// process-wide exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crc32.h"
#include "ploda.h"

// ---------------------------------------------------------------------------
// Buffers and counters

uint8_t input_buffer[INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK];
uint8_t output_buffer[OUTPUT_BUFFER_SIZE + OUTPUT_BUFFER_SLACK];
uint8_t window[WINDOW_BYTES + WINDOW_MARGIN];
uint16_t distance_buffer[DISTANCE_BUFFER_ENTRIES];
#if defined(MAXSEG_64K)
uint16_t chain_links[PREFIX_TABLE_ENTRIES / 2];
uint16_t hash_heads[PREFIX_TABLE_ENTRIES / 2];
#else
uint16_t prefix_table[PREFIX_TABLE_ENTRIES];
#endif

BufferIndex input_length;
BufferIndex input_position;
BufferIndex output_fill;
uint64_t input_count;
uint64_t output_count;
uint32_t crc_register = 0xFFFFFFFFu;
uint32_t plain_crc;

int exit_status = EXIT_OK;

void reset_buffers() {
    output_fill = 0;
    input_position = 0;
    input_length = 0;
    output_count = 0;
    input_count = 0;
}

int refill_input() {
    input_length = 0;
    errno = 0;
    unsigned length = 0;
    while (length < INPUT_BUFFER_SIZE) {
        long got = platform_read(current_file.input_fd, input_buffer + length, INPUT_BUFFER_SIZE - length);
        if (got <= 0) break;
        length += static_cast<unsigned>(got);
    }
    if (length == 0) report_read_failure();
    // Bytes read before a failure are delivered; the next refill meets it again.
    errno = 0;
    input_length = static_cast<BufferIndex>(length);
    input_count += length;
    input_position = 1;
    return input_buffer[0];
}

void flush_output() {
    if (output_fill == 0) return;
    write_all(current_file.output_fd, output_buffer, output_fill);
    output_count += output_fill;
    output_fill = 0;
}

void drain_window() {
    if (output_fill == 0) return;
    accumulate_crc(window, output_fill);
    if (!settings.test) write_all(current_file.output_fd, window, output_fill);
    output_count += output_fill;
    output_fill = 0;
}

void copy_input_to_window(uint32_t count) {
    while (count > 0) {
        if (input_position == input_length) {
            window[output_fill++] = static_cast<uint8_t>(refill_input());
            count--;
        } else {
            unsigned piece = input_length - input_position;
            if (piece > count) piece = count;
            if (piece > WINDOW_SIZE - output_fill) piece = WINDOW_SIZE - output_fill;
            std::memcpy(window + output_fill, input_buffer + input_position, piece);
            output_fill = static_cast<BufferIndex>(output_fill + piece);
            input_position = static_cast<BufferIndex>(input_position + piece);
            count -= piece;
        }
        if (output_fill == WINDOW_SIZE) drain_window();
    }
}

unsigned read_plain_input(uint8_t* place, unsigned count) {
    errno = 0;
    long got = platform_read(current_file.input_fd, place, count);
    if (got < 0) report_read_failure();
    if (got == 0) return 0;
    plain_crc = accumulate_crc(place, static_cast<size_t>(got));
    input_count += static_cast<uint32_t>(got);
    return static_cast<unsigned>(got);
}

void write_all(int descriptor, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        long written = platform_write(descriptor, bytes, count);
        if (written < 0) report_write_failure();
        if (written == 0) {
            // Nothing transferred although bytes were asked for: a full disk.
            errno = ENOSPC;
            report_write_failure();
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

// ---------------------------------------------------------------------------
// CRC-32: the running register is kept inverted, as the trailers need it.

uint32_t accumulate_crc(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) {
        crc_register = 0xFFFFFFFFu;
        return 0;
    }
    crc_register = ~ploda::crc32_update(~crc_register, bytes, count);
    return crc_register ^ 0xFFFFFFFFu;
}

void* allocate_or_fail(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) fatal_error("out of memory");
    return memory;
}

// ---------------------------------------------------------------------------
// Names

void fold_to_lower(char* text) {
    for (; *text != '\0'; text++)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

char* base_name_of(char* path) {
    char* base = path;
    for (char separator : {'/', '\\', ':'}) {
        char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    fold_to_lower(base);
    return base;
}

// ---------------------------------------------------------------------------
// Diagnostics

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
