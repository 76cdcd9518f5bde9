// Match finder and lazy parser: keeps the input in a 64 KB sliding window, finds
// earlier occurrences through hash chains over 3-byte strings and hands literals,
// matches and block ends to the block coder. Owns the window, the hash heads and
// chain links, the parse state and the level's tuning.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "coders.h"
#include "trees.h"

namespace ploda {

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

// Where the parser wants its next input: up to count bytes at place. A source
// that delivers fewer than count bytes has reached its end.
struct InputRequest {
    uint8_t* place;
    unsigned count;
};

class Matcher {
public:
    // prepare_matcher: a level outside 1..9 throws Error("bad pack level").
    Matcher(BlockCoder& coder, int level);
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // The header's extra flags for the level (4 fastest, 2 best).
    uint16_t extra_flags() const { return extra_flags_; }

    // Runs the parse as far as the window holds what full reads would have
    // given. Returns true when the deflate data is complete (the last block
    // written), false while it waits for input (see request and supply).
    bool encode_input();
    bool waiting() const { return waiting_; }
    InputRequest request() const { return request_; }
    // got bytes were placed at the request's place; 0 means the input ended.
    void supply(unsigned got);
    // The compressed size in whole bytes once encode_input returned true.
    uint32_t compressed_size() const { return compressed_size_; }

private:
    unsigned enter_position(unsigned p);
    unsigned search_chain(unsigned candidate);
    template <bool BOUNDED>
    unsigned search_chain_in_window(unsigned candidate);
    unsigned bounded_byte(unsigned position) const { return position < WINDOW_BYTES ? window_[position] : 0; }
    unsigned common_length_bounded(unsigned scan, unsigned match) const;
    void slide_window();
    void begin_refill();
    void parse_step();
    const uint8_t* block_bytes() const { return block_origin_ >= 0 ? window_.get() + block_origin_ : nullptr; }
    void end_block_here();

    BlockCoder& coder_;
    LargeArray<uint8_t, WINDOW_BYTES + WINDOW_MARGIN> window_;
    LargeArray<uint16_t, HALF_WINDOW> chain_links_;
    LargeArray<uint16_t, HALF_WINDOW> hash_heads_;

    unsigned ample_length_;   // a previous match this long quarters the chain budget
    unsigned lazy_limit_;     // a previous match this long suppresses the search
    unsigned enough_length_;  // a match this long ends the search at once
    unsigned chain_limit_;    // candidates compared at most
    uint16_t extra_flags_ = 0;

    unsigned scan_pos_ = 0;
    int32_t block_origin_ = 0;
    unsigned bytes_ahead_ = 0;
    bool input_exhausted_ = false;
    unsigned rolling_hash_ = 0;
    unsigned match_pos_ = 0;
    unsigned previous_length_ = 0;
    unsigned previous_match_pos_ = 0;
    unsigned current_length_ = MIN_MATCH - 1;
    bool literal_pending_ = false;

    bool first_read_ = true;
    bool hashed_ = false;
    bool waiting_ = true;
    bool done_ = false;
    InputRequest request_;
    uint32_t compressed_size_ = 0;
};

}  // namespace ploda
