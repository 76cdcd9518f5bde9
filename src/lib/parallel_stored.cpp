// Runs of stored blocks: their headers walked from a block boundary, LEN to
// LEN, over the input read ahead. A block counts only whole and with LEN and
// NLEN agreeing; the walk ends at any other.
#include "parallel_stored.h"

namespace ploda {

#if !defined(MAXSEG_64K)

uint64_t stored_run_ahead(ReadAhead& read_ahead, uint64_t member_start, uint64_t bit, uint64_t wanted,
                          size_t piece_bytes, uint64_t& end) {
    uint64_t found = 0;
    end = bit;
    for (;;) {
        const uint64_t at = member_start + bit / 8;
        const uint64_t field = member_start + (bit + 3 + 7) / 8;  // LEN, from the next whole byte
        while (read_ahead.end() < field + 4 && found < wanted)
            if (!read_ahead.read_piece(piece_bytes)) break;
        if (read_ahead.end() < field + 4) break;
        // The header's three bits may reach into the next byte.
        unsigned bits = read_ahead.byte_at(at) >> (bit % 8);
        if (bit % 8 > 5) bits |= unsigned(read_ahead.byte_at(at + 1)) << (8 - bit % 8);
        if ((bits & 6) != 0) break;
        const unsigned length = read_ahead.byte_at(field) | unsigned(read_ahead.byte_at(field + 1)) << 8;
        const unsigned inverse = read_ahead.byte_at(field + 2) | unsigned(read_ahead.byte_at(field + 3)) << 8;
        if ((~inverse & 0xFFFF) != length) break;
        while (read_ahead.end() < field + 4 + length && found < wanted)
            if (!read_ahead.read_piece(piece_bytes)) break;
        if (read_ahead.end() < field + 4 + length) break;
        found += length;
        bit = (field + 4 + length - member_start) * 8;
        end = bit;
        if ((bits & 1) != 0) break;  // the last block
    }
    return found;
}

#endif

}  // namespace ploda
