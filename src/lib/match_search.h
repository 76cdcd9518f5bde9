// The match finder's inner loops: the string comparison, the hash of a
// position, the entry of the positions inside a match, the chain walk and the
// table slide. Plain functions over the window and the tables, so the caller
// keeps its state in registers while they run.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ploda::match_search {

constexpr unsigned HASH_BITS_MASK = 0x7FFF;
constexpr unsigned COMPARE_LIMIT = 258;

inline uint16_t load_pair(const uint8_t* at) {
    uint16_t pair;
    std::memcpy(&pair, at, 2);
    return pair;
}

// Equal leading bytes of the strings at scan and match, known equal at offsets
// 0 and 1, counted up to COMPARE_LIMIT eight bytes at a time (offsets 2 to 257
// are exactly 32 steps).
inline unsigned common_length(const uint8_t* scan, const uint8_t* match) {
    for (unsigned len = 2; len < COMPARE_LIMIT; len += 8) {
        uint64_t a, b;
        std::memcpy(&a, scan + len, 8);
        std::memcpy(&b, match + len, 8);
        if (uint64_t difference = a ^ b; difference != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return len + (static_cast<unsigned>(std::countr_zero(difference)) >> 3);
            else
                return len + (static_cast<unsigned>(std::countl_zero(difference)) >> 3);
        }
    }
    return COMPARE_LIMIT;
}

// The rolling hash after the three bytes b0 b1 b2: with a shift of 5 and 15
// bits kept, the byte three places back has left it, so each position's hash
// comes from its own bytes and positions can be hashed independently.
inline unsigned hash_of(unsigned b0, unsigned b1, unsigned b2) {
    return ((b0 << 10) ^ (b1 << 5) ^ b2) & HASH_BITS_MASK;
}

// Enters positions first .. first + count - 1 (count >= 1) at the heads of
// their chains, as one step each would; returns the last one's hash. The
// window must hold bytes up to first + count + 1.
inline unsigned enter_run(const uint8_t* window, uint16_t* heads, uint16_t* links, unsigned first, unsigned count) {
    unsigned hash = 0;
    for (unsigned p = first, end = first + count; p != end; p++) {
        hash = hash_of(window[p], window[p + 1], window[p + 2]);
        links[p & HASH_BITS_MASK] = heads[hash];
        heads[hash] = static_cast<uint16_t>(p);
    }
    return hash;
}

// The chain walk over a window with room for COMPARE_LIMIT bytes past every
// scan: the first candidate strictly longer than best among at most budget
// candidates above floor, stopping at enough. A candidate is compared only when
// the pair ending the best length so far and its first pair agree, which every
// longer candidate passes. Returns the best length; found is its position.
struct ChainSearch {
    const uint8_t* window;
    const uint16_t* links;
    unsigned scan_pos;
    unsigned floor;
    unsigned enough;
};

inline unsigned longest_in_chain(const ChainSearch& s, unsigned candidate, unsigned best, unsigned budget,
                                 unsigned& found) {
    const uint8_t* const window = s.window;
    const uint16_t* const links = s.links;
    const uint8_t* const scan = window + s.scan_pos;
    const unsigned floor = s.floor;
    const uint16_t scan_start = load_pair(scan);
    uint16_t scan_end = load_pair(scan + best - 1);
    const uint8_t* end_at = window + best - 1;  // where a candidate's end pair sits, less the candidate
    unsigned at = found;
    for (;;) {
        if (load_pair(end_at + candidate) == scan_end && load_pair(window + candidate) == scan_start) {
            unsigned len = common_length(scan, window + candidate);
            if (len > best) {
                at = candidate;
                best = len;
                if (len >= s.enough) break;
                scan_end = load_pair(scan + best - 1);
                end_at = window + best - 1;
            }
        }
        candidate = links[candidate & HASH_BITS_MASK];
        if (candidate <= floor || --budget == 0) break;
    }
    found = at;
    return best;
}

// Rebases count positions of a table by half_window after the window slid,
// positions that fall out of it becoming 0: a saturating subtraction, which
// the compiler turns into vector code.
inline void slide_positions(uint16_t* table, unsigned count, unsigned half_window) {
    for (unsigned i = 0; i < count; i++) {
        unsigned v = table[i];
        table[i] = static_cast<uint16_t>(v >= half_window ? v - half_window : 0);
    }
}

}  // namespace ploda::match_search
