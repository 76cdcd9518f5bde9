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
    // Copy in runs up to the flush point instead of a call per byte; the
    // buffer is flushed at exactly the points put_byte would choose.
    while (length > 0) {
        unsigned room = OUTPUT_BUFFER_SIZE - output_fill_;
        unsigned piece = length < room ? length : room;
        std::memcpy(buffer_.get() + output_fill_, bytes, piece);
        output_fill_ = static_cast<BufferIndex>(output_fill_ + piece);
        bytes += piece;
        length -= piece;
        if (output_fill_ == OUTPUT_BUFFER_SIZE) flush();
    }
}

}  // namespace ploda
