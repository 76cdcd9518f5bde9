// The buffers, counters and I/O steps that the compressor still shares through
// the program's header (ploda.h); the decoders keep theirs in their own objects.
// These go once the compressor keeps its state in objects of its own.
#include <cerrno>
#include <cstring>

#include "crc32.h"
#include "ploda.h"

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

BufferIndex output_fill;
uint64_t input_count;
uint64_t output_count;
uint32_t crc_register = 0xFFFFFFFFu;
uint32_t plain_crc;

void reset_buffers() {
    output_fill = 0;
    output_count = 0;
    input_count = 0;
}

void flush_output() {
    if (output_fill == 0) return;
    write_all(current_file.output_fd, output_buffer, output_fill);
    output_count += output_fill;
    output_fill = 0;
}

unsigned read_plain_input(uint8_t* place, unsigned count) {
    errno = 0;
    long got = platform_read(current_file.input_fd, place, count);
    if (got < 0) report_read_failure();
    if (got == 0) return 0;
    plain_crc = accumulate_crc(place, static_cast<size_t>(got));
    input_count += static_cast<uint64_t>(got);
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

// The running register is kept inverted, as the trailers need it.
uint32_t accumulate_crc(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) {
        crc_register = 0xFFFFFFFFu;
        return 0;
    }
    crc_register = ~ploda::crc32_update(~crc_register, bytes, count);
    return crc_register ^ 0xFFFFFFFFu;
}
