// Match finder and lazy parser: keeps the input in a 64 KB sliding window, finds
// earlier occurrences through hash chains over 3-byte strings and hands literals,
// matches and block ends to the block coder. Owns the window positions, the hash
// state and the per-level tuning.
#include <bit>
#include <cstring>

#include "ploda.h"

unsigned scan_pos;
int32_t block_origin;

namespace {

constexpr unsigned HALF_WINDOW = 32768;
constexpr unsigned HASH_MASK = 0x7FFF;
constexpr unsigned HASH_SHIFT = 5;
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;
constexpr unsigned REFILL_THRESHOLD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned FARTHEST_DISTANCE = HALF_WINDOW - REFILL_THRESHOLD;
constexpr unsigned SLIDE_POINT = HALF_WINDOW + FARTHEST_DISTANCE;
constexpr unsigned SHORT_MATCH_REACH = 4096;
#if defined(MAXSEG_64K)
constexpr unsigned FIRST_READ = HALF_WINDOW;
#else
constexpr unsigned FIRST_READ = WINDOW_BYTES;
#endif

struct LevelTuning {
    uint16_t ample_length;   // a previous match this long quarters the chain budget
    uint16_t lazy_limit;     // a previous match this long suppresses the search
    uint16_t enough_length;  // a match this long ends the search at once
    uint16_t chain_limit;    // candidates compared at most
};

constexpr LevelTuning LEVEL_TUNING[10] = {
    {0, 0, 0, 0},        {4, 4, 16, 16},     {6, 8, 16, 16},      {8, 16, 32, 32},     {8, 16, 64, 64},
    {8, 16, 128, 128},   {8, 32, 128, 256},  {8, 64, 128, 512},   {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

unsigned bytes_ahead;
bool input_exhausted;
unsigned rolling_hash;
unsigned match_pos;
unsigned previous_length;
unsigned previous_match_pos;
unsigned current_length;
bool literal_pending;
unsigned ample_length;
unsigned lazy_limit;
unsigned enough_length;
unsigned chain_limit;

// The hash step and the searches may look past the valid data, and near the
// end of a nearly full window past its 65536 bytes. The full build has a zeroed
// tail margin there; the segmented build's window has none, so its reads past
// the end go through this and see the same zeros.
inline unsigned bounded_byte(unsigned position) {
    return position < WINDOW_BYTES ? window[position] : 0;
}

inline unsigned enter_position(unsigned p) {
#if defined(MAXSEG_64K)
    rolling_hash = ((rolling_hash << HASH_SHIFT) ^ bounded_byte(p + 2)) & HASH_MASK;
#else
    rolling_hash = ((rolling_hash << HASH_SHIFT) ^ window[p + 2]) & HASH_MASK;
#endif
    unsigned chain_start = hash_heads[rolling_hash];
    chain_links[p & HASH_MASK] = static_cast<uint16_t>(chain_start);
    hash_heads[rolling_hash] = static_cast<uint16_t>(p);
    return chain_start;
}

// Equal leading bytes of the strings at scan and match, known equal at offsets
// 0 and 1, counted up to MAX_MATCH eight bytes at a time (offsets 2 to 257 are
// exactly 32 steps).
inline unsigned common_length(const uint8_t* scan, const uint8_t* match) {
    for (unsigned len = 2; len < MAX_MATCH; len += 8) {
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
    return MAX_MATCH;
}

// The same count through bounded_byte, for scans that reach the window's end.
unsigned common_length_bounded(unsigned scan, unsigned match) {
    unsigned len = 2;
    while (len < MAX_MATCH && bounded_byte(scan + len) == bounded_byte(match + len)) len++;
    return len;
}

inline uint16_t load_pair(const uint8_t* at) {
    uint16_t pair;
    std::memcpy(&pair, at, 2);
    return pair;
}

template <bool BOUNDED>
unsigned search_chain_in_window(unsigned candidate) {
    unsigned best = previous_length;
    unsigned budget = previous_length >= ample_length ? chain_limit >> 2 : chain_limit;
    const unsigned floor = scan_pos > FARTHEST_DISTANCE ? scan_pos - FARTHEST_DISTANCE : 0;
    const uint8_t* scan = window + scan_pos;
    const uint16_t scan_start = BOUNDED ? 0 : load_pair(scan);
    uint16_t scan_end = BOUNDED ? 0 : load_pair(scan + best - 1);
    for (;;) {
        bool worth_comparing;
        if constexpr (BOUNDED) {
            worth_comparing = bounded_byte(candidate + best - 1) == bounded_byte(scan_pos + best - 1) &&
                              bounded_byte(candidate + best) == bounded_byte(scan_pos + best) &&
                              window[candidate] == scan[0] && window[candidate + 1] == bounded_byte(scan_pos + 1);
        } else {
            // Two-byte loads: the pair ending the best match so far, then the first pair.
            const uint8_t* match = window + candidate;
            worth_comparing = load_pair(match + best - 1) == scan_end && load_pair(match) == scan_start;
        }
        if (worth_comparing) {
            unsigned len = BOUNDED ? common_length_bounded(scan_pos, candidate) : common_length(scan, window + candidate);
            if (len > best) {
                match_pos = candidate;
                best = len;
                if (len >= enough_length) return best;
                if constexpr (!BOUNDED) scan_end = load_pair(scan + best - 1);
            }
        }
        candidate = chain_links[candidate & HASH_MASK];
        if (candidate <= floor) return best;
        if (--budget == 0) return best;
    }
}

unsigned search_chain(unsigned candidate) {
#if defined(MAXSEG_64K)
    if (scan_pos + MAX_MATCH >= WINDOW_BYTES) return search_chain_in_window<true>(candidate);
#endif
    return search_chain_in_window<false>(candidate);
}

void slide_window() {
    std::memcpy(window, window + HALF_WINDOW, HALF_WINDOW);
    match_pos -= HALF_WINDOW;  // modular: distances taken from it stay right
    scan_pos -= HALF_WINDOW;
    block_origin -= static_cast<int32_t>(HALF_WINDOW);
    for (unsigned i = 0; i < HALF_WINDOW; i++) {
        unsigned v = hash_heads[i];
        hash_heads[i] = static_cast<uint16_t>(v >= HALF_WINDOW ? v - HALF_WINDOW : 0);
    }
    for (unsigned i = 0; i < HALF_WINDOW; i++) {
        unsigned v = chain_links[i];
        chain_links[i] = static_cast<uint16_t>(v >= HALF_WINDOW ? v - HALF_WINDOW : 0);
    }
}

void refill_window() {
#if defined(MAXSEG_64K)
    // Free room in 16 bits: a full window gives 0 (the slide adds the half);
    // 65535 arises only with one byte in the window and is read as 65534.
    unsigned space = static_cast<uint16_t>(0u - bytes_ahead - scan_pos);
    bool may_slide = true;
    if (space == 0xFFFF) {
        space = 0xFFFE;
        may_slide = false;
    }
#else
    unsigned space = WINDOW_BYTES - bytes_ahead - scan_pos;
    constexpr bool may_slide = true;
#endif
    if (may_slide && scan_pos >= SLIDE_POINT) {
        slide_window();
        space += HALF_WINDOW;
    }
    if (input_exhausted) return;
    unsigned got = compressor_input(window + scan_pos + bytes_ahead, space);
    if (got == 0)
        input_exhausted = true;
    else
        bytes_ahead += got;
}

inline const uint8_t* block_bytes() { return block_origin >= 0 ? window + block_origin : nullptr; }

inline void end_block_here() {
    finish_block(block_bytes(), scan_pos - static_cast<uint32_t>(block_origin), false);
    block_origin = static_cast<int32_t>(scan_pos);
}

}  // namespace

void prepare_matcher(int level, uint16_t& extra_flags) {
    if (level < 1 || level > 9) fatal_error("bad pack level");
    for (unsigned i = 0; i < HALF_WINDOW; i++) hash_heads[i] = 0;
    const LevelTuning& tuning = LEVEL_TUNING[level];
    ample_length = tuning.ample_length;
    lazy_limit = tuning.lazy_limit;
    enough_length = tuning.enough_length;
    chain_limit = tuning.chain_limit;
    if (level == 1) extra_flags |= 4;
    if (level == 9) extra_flags |= 2;
    scan_pos = 0;
    block_origin = 0;
    if constexpr (WINDOW_MARGIN > 0) std::memset(window + WINDOW_BYTES, 0, WINDOW_MARGIN);

    unsigned got = compressor_input(window, FIRST_READ);
    if (got == 0) {
        input_exhausted = true;
        bytes_ahead = 0;
        return;
    }
    input_exhausted = false;
    bytes_ahead = got;
    while (bytes_ahead < REFILL_THRESHOLD && !input_exhausted) refill_window();
    rolling_hash = 0;
    rolling_hash = ((rolling_hash << HASH_SHIFT) ^ window[0]) & HASH_MASK;
    rolling_hash = ((rolling_hash << HASH_SHIFT) ^ window[1]) & HASH_MASK;
}

uint32_t encode_input() {
    literal_pending = false;
    current_length = MIN_MATCH - 1;
    while (bytes_ahead != 0) {
        unsigned chain_start = enter_position(scan_pos);
        previous_length = current_length;
        previous_match_pos = match_pos;
        current_length = MIN_MATCH - 1;

        if (chain_start != 0 && previous_length < lazy_limit && scan_pos - chain_start <= FARTHEST_DISTANCE) {
            current_length = search_chain(chain_start);
            if (current_length > bytes_ahead) current_length = bytes_ahead;
            if (current_length == MIN_MATCH && scan_pos - match_pos > SHORT_MATCH_REACH) current_length = MIN_MATCH - 1;
        }

        if (previous_length >= MIN_MATCH && current_length <= previous_length) {
            bool end_block = record_symbol(scan_pos - 1 - previous_match_pos, previous_length - MIN_MATCH);
            bytes_ahead -= previous_length - 1;
            for (unsigned n = previous_length - 2; n != 0; n--) enter_position(++scan_pos);
            literal_pending = false;
            current_length = MIN_MATCH - 1;
            scan_pos++;
            if (end_block) end_block_here();
        } else if (literal_pending) {
            if (record_symbol(0, window[scan_pos - 1])) end_block_here();
            scan_pos++;
            bytes_ahead--;
        } else {
            literal_pending = true;
            scan_pos++;
            bytes_ahead--;
        }

        while (bytes_ahead < REFILL_THRESHOLD && !input_exhausted) refill_window();
    }
    if (literal_pending) record_symbol(0, window[scan_pos - 1]);
    return finish_block(block_bytes(), scan_pos - static_cast<uint32_t>(block_origin), true);
}
