// Bit writer: packs codes and fields into bytes least significant bit first
// through a 16-bit accumulator, pads to byte boundaries and copies stored
// blocks. Owns the accumulator and the output buffer, flushed to a Sink.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arrays.h"
#include "coders.h"

namespace ploda {

constexpr unsigned reverse_bits(unsigned value, int n) {
    unsigned result = 0;
    do {
        result = (result | (value & 1)) << 1;
        value >>= 1;
    } while (--n > 0);
    return result >> 1;
}

class BitWriter {
public:
    explicit BitWriter(Sink& sink) : sink_(&sink) {}
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    void put_byte(unsigned b) {
        buffer_[output_fill_++] = static_cast<uint8_t>(b);
        if (output_fill_ == OUTPUT_BUFFER_SIZE) flush();
    }
    void put_word(unsigned w) {
        if (output_fill_ < OUTPUT_BUFFER_SIZE - 2) {
            uint8_t* at = buffer_.get() + output_fill_;
            at[0] = static_cast<uint8_t>(w);
            at[1] = static_cast<uint8_t>(w >> 8);
            output_fill_ = static_cast<BufferIndex>(output_fill_ + 2);
        } else {
            put_byte(w & 0xFF);
            put_byte((w >> 8) & 0xFF);
        }
    }
    // Bits enter the accumulator at pending_bit_count and up.
    void put_bits(unsigned value, int n) {
        if (pending_bit_count_ > 16 - n) {
            pending_bits_ = static_cast<uint16_t>(pending_bits_ | (value << pending_bit_count_));
            put_word(pending_bits_);
            pending_bits_ = static_cast<uint16_t>(value >> (16 - pending_bit_count_));
            pending_bit_count_ += n - 16;
        } else {
            pending_bits_ = static_cast<uint16_t>(pending_bits_ | (value << pending_bit_count_));
            pending_bit_count_ += n;
        }
    }
    // Sends the whole 16-bit words of a wider accumulator, low first, while
    // more than 16 of its count bits are pending (count at most 64): the words
    // put_bits would have written. Up to 8 bytes go in one store when the
    // buffer has room short of its flush point.
    void put_words(uint64_t& bits, unsigned& count) {
        unsigned words = count > 16 ? (count - 1) >> 4 : 0;
        if (output_fill_ + 8u < OUTPUT_BUFFER_SIZE) {
            uint8_t* at = buffer_.get() + output_fill_;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(at, &bits, 8);
            } else {
                for (unsigned i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(bits >> (8 * i));
            }
            output_fill_ = static_cast<BufferIndex>(output_fill_ + 2 * words);
        } else {
            for (unsigned i = 0; i < words; i++) put_word(static_cast<unsigned>(bits >> (16 * i)) & 0xFFFF);
        }
        bits >>= 16 * words;
        count -= 16 * words;
    }
    void align_to_byte();
    // A stored block's header: its three bits, the padding to a byte, LEN and NLEN.
    void put_stored_header(unsigned length, bool last);
    // The header and the block's bytes.
    void write_stored_block(const uint8_t* bytes, unsigned length, bool last);
    // Whole bytes of another bit stream appended at the current bit position.
    void append_bytes(const uint8_t* bytes, size_t count);
    // Hands the buffered bytes to the sink.
    void flush();

    // The accumulator, for loops that keep it in locals and put it back.
    uint16_t pending_bits() const { return pending_bits_; }
    int pending_bit_count() const { return pending_bit_count_; }
    void set_pending(uint16_t bits, int count) {
        pending_bits_ = bits;
        pending_bit_count_ = count;
    }
    // Whole bytes written so far, flushed or buffered.
    uint64_t bytes_written() const { return bytes_flushed_ + output_fill_; }
    const uint8_t* buffered() const { return buffer_.get(); }
    unsigned buffered_count() const { return output_fill_; }

private:
    void copy_bytes(const uint8_t* bytes, size_t length);

    Sink* sink_;
    LargeArray<uint8_t, OUTPUT_BUFFER_SIZE + OUTPUT_BUFFER_SLACK> buffer_;
    BufferIndex output_fill_ = 0;
    uint16_t pending_bits_ = 0;
    int pending_bit_count_ = 0;
    uint64_t bytes_flushed_ = 0;
};

}  // namespace ploda
