// Bit writer: byte alignment, stored block copies and the flush to the sink;
// the per-symbol steps are inline in bits.h.
#include "bits.h"

#include <algorithm>
#include <bit>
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

void BitWriter::put_stored_header(unsigned length, bool last) {
    put_bits(last ? 1 : 0, 3);
    align_to_byte();
    put_word(length & 0xFFFF);
    put_word(~length & 0xFFFF);
}

void BitWriter::write_stored_block(const uint8_t* bytes, unsigned length, bool last) {
    put_stored_header(length, last);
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
    if (pending_bit_count_ >= 8) {
        put_byte(pending_bits_ & 0xFF);
        pending_bits_ = static_cast<uint16_t>(pending_bits_ >> 8);
        pending_bit_count_ -= 8;
    }
    const int shift = pending_bit_count_;
    if (shift == 0) {
        copy_bytes(bytes, count);
        return;
    }
    // Every byte moves up by the pending bits: eight at a time in a 64-bit
    // word, in runs up to the flush point.
    uint64_t carry = pending_bits_;
    while (count > 0) {
        size_t run = std::min<size_t>(count, OUTPUT_BUFFER_SIZE - output_fill_);
        uint8_t* at = buffer_.get() + output_fill_;
        output_fill_ = static_cast<BufferIndex>(output_fill_ + run);
        count -= run;
        if constexpr (std::endian::native == std::endian::little) {
            for (; run >= 8; run -= 8, bytes += 8, at += 8) {
                uint64_t word;
                std::memcpy(&word, bytes, 8);
                const uint64_t shifted = carry | word << shift;
                carry = word >> (64 - shift);
                std::memcpy(at, &shifted, 8);
            }
        }
        for (; run > 0; run--) {
            const uint64_t shifted = carry | uint64_t(*bytes++) << shift;
            *at++ = static_cast<uint8_t>(shifted);
            carry = shifted >> 8;
        }
        if (output_fill_ == OUTPUT_BUFFER_SIZE) flush();
    }
    pending_bits_ = static_cast<uint16_t>(carry);
}

}  // namespace ploda
