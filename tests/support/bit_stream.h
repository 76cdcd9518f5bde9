// A small LSB-first bit packer for building deflate streams by hand in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BitStream {
public:
    // A field of n bits, least significant bit first (header fields, extra bits).
    BitStream& bits(uint32_t value, unsigned n);
    // A Huffman code of n bits, sent most significant bit first.
    BitStream& code(uint32_t value, unsigned n);
    // Zero bits up to the next byte boundary.
    BitStream& align();
    BitStream& byte(uint8_t value) { return bits(value, 8); }
    // Whole bytes; the stream must be on a byte boundary.
    BitStream& append(const std::vector<uint8_t>& bytes);
    size_t bit_length() const { return bit_length_; }
    // The bytes, the last one padded with zero bits.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bit_length_ = 0;
};

// Canonical codes for the given lengths (0 = unused symbol), as the code values
// to be sent with BitStream::code.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths);
