// Bit writer: byte alignment, stored block copies and the flush to the sink;
// the per-symbol steps are inline in bits.h.
#include "bits.h"

#include <cstring>

namespace ploda {

void BitWriter::flush() {
    if (output_fill_ == 0) return;
    sink_->write(buffer_.get(), output_fill_);
    bytes_flushed_ += output_fill_;
    output_fill_ = 0;
}

void BitWriter::align_to_byte() {
    if (pending_bit_count_ > 8)
        put_word(pending_bits_);
    else if (pending_bit_count_ > 0)
        put_byte(pending_bits_ & 0xFF);
    pending_bits_ = 0;
    pending_bit_count_ = 0;
}

void BitWriter::write_stored_block(const uint8_t* bytes, unsigned length, bool with_header) {
    align_to_byte();
    if (with_header) {
        put_word(length & 0xFFFF);
        put_word(~length & 0xFFFF);
    }
    copy_bytes(bytes, length);
}

// Copies in runs up to the flush point instead of a call per byte; the buffer
// is flushed at exactly the points put_byte would choose.
void BitWriter::copy_bytes(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        size_t room = OUTPUT_BUFFER_SIZE - output_fill_;
        size_t piece = length < room ? length : room;
        std::memcpy(buffer_.get() + output_fill_, bytes, piece);
        output_fill_ = static_cast<BufferIndex>(output_fill_ + piece);
        bytes += piece;
        length -= piece;
        if (output_fill_ == OUTPUT_BUFFER_SIZE) flush();
    }
}

void BitWriter::append_bytes(const uint8_t* bytes, size_t count) {
    if (pending_bit_count_ == 0) {
        copy_bytes(bytes, count);
        return;
    }
    for (; count >= 2; bytes += 2, count -= 2) put_bits(bytes[0] | unsigned(bytes[1]) << 8, 16);
    if (count != 0) put_bits(bytes[0], 8);
}

}  // namespace ploda
