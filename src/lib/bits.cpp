// Bit writer: packs codes and fields into bytes least significant bit first
// through a 16-bit accumulator, pads to byte boundaries and copies stored blocks.
// Owns the accumulator, the remembered output descriptor and the input binding.
#include "ploda.h"

uint16_t pending_bits;
int pending_bit_count;
InputSource compressor_input = read_plain_input;

namespace {
int bit_output_fd = -1;
}

void prepare_bit_writer(int output_descriptor) {
    pending_bits = 0;
    pending_bit_count = 0;
    bit_output_fd = output_descriptor;
    if (bit_output_fd != -1) compressor_input = read_plain_input;
}

unsigned reverse_bits(unsigned value, int n) {
    unsigned result = 0;
    do {
        result = (result | (value & 1)) << 1;
        value >>= 1;
    } while (--n > 0);
    return result >> 1;
}

void align_to_byte() {
    if (pending_bit_count > 8)
        put_output_word(pending_bits);
    else if (pending_bit_count > 0)
        put_output_byte(pending_bits & 0xFF);
    pending_bits = 0;
    pending_bit_count = 0;
}

void write_stored_block(const uint8_t* bytes, unsigned length, bool with_header) {
    align_to_byte();
    if (with_header) {
        put_output_word(length & 0xFFFF);
        put_output_word(~length & 0xFFFF);
    }
    // Copy in runs up to the flush point instead of a call per byte; the
    // buffer is flushed at exactly the points put_output_byte would choose.
    while (length > 0) {
        unsigned room = OUTPUT_BUFFER_SIZE - output_fill;
        unsigned piece = length < room ? length : room;
        for (unsigned i = 0; i < piece; i++) output_buffer[output_fill + i] = bytes[i];
        output_fill = static_cast<BufferIndex>(output_fill + piece);
        bytes += piece;
        length -= piece;
        if (output_fill == OUTPUT_BUFFER_SIZE) flush_output();
    }
}
