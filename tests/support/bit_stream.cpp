// The test bit packer (see bit_stream.h).
#include "bit_stream.h"

#include <stdexcept>

// Packs bits upward from bit 0 of each byte, with bit_length_ as the shared write position. A zero
// byte is pushed whenever that position reaches a multiple of 8, so only 1 bits are stored. code()
// feeds single bits through bits() to reverse the order, and canonical_codes() computes values for
// it.
BitStream& BitStream::bits(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        if (bit_length_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() = uint8_t(bytes_.back() | (1u << (bit_length_ % 8)));
        bit_length_++;
    }
    return *this;
}

BitStream& BitStream::code(uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits((value >> i) & 1, 1);
    return *this;
}

BitStream& BitStream::align() {
    // Only the count moves, 13 to 16 say; the skipped bits are already zero.
    bit_length_ = (bit_length_ + 7) / 8 * 8;
    return *this;
}

BitStream& BitStream::append(const std::vector<uint8_t>& bytes) {
    if (bit_length_ % 8 != 0) throw std::logic_error("append off a byte boundary");
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    bit_length_ += bytes.size() * 8;
    return *this;
}

std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
    unsigned count[33] = {};
    for (unsigned len : lengths) count[len]++;
    count[0] = 0;
    uint32_t next[33] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len < 33; len++) {
        // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, hence codes 2, 0, 6, 7.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}
