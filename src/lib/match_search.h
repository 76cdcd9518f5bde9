// The match finder's inner loops: the string comparison, the hash of a
// position, the entry of the positions inside a match, the chain walk and the
// table slide. Plain functions over the window and the tables, so the caller
// keeps its state in registers while they run.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ploda::match_search {

constexpr unsigned HASH_BITS_MASK = 0x7FFF;
constexpr unsigned COMPARE_LIMIT = 258;

inline uint16_t load_pair(const uint8_t* at) {
    uint16_t pair;
    std::memcpy(&pair, at, 2);
    return pair;
}

inline uint32_t load_quad(const uint8_t* at) {
    uint32_t quad;
    std::memcpy(&quad, at, 4);
    return quad;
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

// The chains are kept as groups of LANES positions (1, 2 or 4), 16 bits a
// lane, the first in the lowest bits: a position's group holds the LANES
// candidates that follow it in its chain. Entering a position puts the chain's
// head in front of the head's own group, moved up by one lane; a walk then
// waits for one group load per LANES candidates instead of one link load per
// candidate. A lane is the candidate a walk over single links would reach
// while the lanes before it lie within 32768 positions of the walk: their
// groups were still in the table when they were copied, and the slide treats
// every lane alike.
template <unsigned LANES>
struct ChainTables {
    static_assert(LANES == 1 || LANES == 2 || LANES == 4, "a group is 16, 32 or 64 bits");
    using Group = std::conditional_t<LANES == 1, uint16_t, std::conditional_t<LANES == 2, uint32_t, uint64_t>>;

    uint16_t* heads;   // the newest position of each hash, HASH_BITS_MASK + 1 hashes
    uint16_t* groups;  // LANES per position, HASH_BITS_MASK + 1 positions

    static unsigned lane(Group group, unsigned k) { return static_cast<unsigned>(group >> (16 * k)) & 0xFFFF; }

    // Asks for the group behind the head of hash ahead of its use.
    void prefetch_chain(unsigned hash) const {
#if defined(__GNUC__)
        __builtin_prefetch(groups + LANES * (heads[hash] & HASH_BITS_MASK));
#else
        (void)hash;
#endif
    }
    // The candidates that follow position p in its chain.
    Group group_of(unsigned p) const {
        Group group;
        std::memcpy(&group, groups + LANES * (p & HASH_BITS_MASK), sizeof group);
        return group;
    }
    // The group of the last lane's candidate: the byte offset straight from
    // the lane's bits, which spares the walk's chain of loads a step.
    Group group_after(Group group) const {
        constexpr unsigned ENTRY_SHIFT = LANES == 1 ? 1 : LANES == 2 ? 2 : 3;  // log2 of a group's bytes
        size_t offset;
        if constexpr (LANES == 1)
            offset = static_cast<size_t>(group & HASH_BITS_MASK) << 1;
        else
            offset = static_cast<size_t>(group >> (16 * (LANES - 1) - ENTRY_SHIFT)) &
                     (size_t{HASH_BITS_MASK} << ENTRY_SHIFT);
        Group next;
        std::memcpy(&next, reinterpret_cast<const uint8_t*>(groups) + offset, sizeof next);
        return next;
    }
    // Enters position p with hash at the head of its chain; returns the
    // candidates that follow it, lane 0 the chain's old head.
    Group enter(unsigned p, unsigned hash) const {
        const unsigned head = heads[hash];
        Group group = static_cast<Group>(head);
        if constexpr (LANES > 1) group |= static_cast<Group>(group_of(head) << 16);
        std::memcpy(groups + LANES * (p & HASH_BITS_MASK), &group, sizeof group);
        heads[hash] = static_cast<uint16_t>(p);
        return group;
    }
};

// Enters positions first .. first + count - 1 (count >= 1) at the heads of
// their chains, as one step each would; returns the last one's hash. The
// window must hold bytes up to first + count + 1.
template <unsigned LANES>
inline unsigned enter_run(const uint8_t* window, ChainTables<LANES> chains, unsigned first, unsigned count) {
    unsigned hash = 0;
    for (unsigned p = first, end = first + count; p != end; p++) {
        hash = hash_of(window[p], window[p + 1], window[p + 2]);
        chains.enter(p, hash);
    }
    return hash;
}

// The chain walk over a window with room for COMPARE_LIMIT bytes past every
// scan: the first candidate strictly longer than best among at most budget
// candidates, the first (lane 0 of group, at or above floor) and those after
// it above floor, stopping at enough. A candidate is compared only when the
// pair ending the best length so far and its first pair agree, which every
// longer candidate passes. Returns the best length; found is its position.
struct ChainSearch {
    const uint8_t* window;
    unsigned scan_pos;
    unsigned floor;
    unsigned enough;
};

template <unsigned LANES>
inline unsigned longest_in_chain(const ChainSearch& s, ChainTables<LANES> chains,
                                 typename ChainTables<LANES>::Group group, unsigned best, unsigned budget,
                                 unsigned& found) {
    using Tables = ChainTables<LANES>;
    const uint8_t* const window = s.window;
    const uint8_t* const scan = window + s.scan_pos;
    const unsigned floor = s.floor;
    const unsigned enough = s.enough;
    const uint16_t scan_start = load_pair(scan);
    // The four bytes that end at offset best, which a longer candidate must
    // share; from best 2 on the three at offsets 0 to 2.
    const unsigned end_offset = best >= 3 ? best - 3 : 0;
    uint32_t end_mask = best >= 3 ? 0xFFFFFFFF : std::endian::native == std::endian::little ? 0x00FFFFFF : 0xFFFFFF00;
    uint32_t scan_end = load_quad(scan + end_offset) & end_mask;
    const uint8_t* end_at = window + end_offset;  // where a candidate's end bytes sit, less the candidate
    unsigned at = found;
    // Compares one candidate; true when the search is over.
    auto try_candidate = [&](unsigned c) {
        if ((load_quad(end_at + c) & end_mask) != scan_end || load_pair(window + c) != scan_start) return false;
        unsigned len = common_length(scan, window + c);
        if (len <= best) return false;
        at = c;
        best = len;
        if (len >= enough) return true;
        end_mask = 0xFFFFFFFF;
        scan_end = load_quad(scan + best - 3);
        end_at = window + best - 3;
        return false;
    };
    // The candidates of a group from lane first on; true when the walk is over.
    auto try_lanes = [&](typename Tables::Group lanes, unsigned first) {
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
        for (unsigned k = first; k < LANES; k++) {
            const unsigned candidate = Tables::lane(lanes, k);
            if (candidate <= floor || --budget == 0 || try_candidate(candidate)) return true;
        }
        return false;
    };
    if (!try_candidate(Tables::lane(group, 0))) {
        // The next group is asked for before this one's candidates are compared.
        auto next = chains.group_after(group);
        if (!try_lanes(group, 1)) {
            for (;;) {
                group = next;
                next = chains.group_after(group);
                if (try_lanes(group, 0)) break;
            }
        }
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
