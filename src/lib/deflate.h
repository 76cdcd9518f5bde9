// Match finder and lazy parser: keeps the input in a 64 KB sliding window, finds
// earlier occurrences through hash chains over 3-byte strings and hands literals,
// matches and block ends to the block coder. Owns the window, the hash heads and
// chain links, the parse state and the level's tuning.
#pragma once

#include <cstdint>
#include <vector>

#include "arrays.h"
#include "match_search.h"
#include "coders.h"
#include "trees.h"

namespace ploda {

constexpr unsigned HALF_WINDOW = 32768;
constexpr unsigned HASH_MASK = 0x7FFF;
constexpr unsigned HASH_SHIFT = 5;
constexpr unsigned REFILL_THRESHOLD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned FARTHEST_DISTANCE = HALF_WINDOW - REFILL_THRESHOLD;
constexpr unsigned SLIDE_POINT = HALF_WINDOW + FARTHEST_DISTANCE;
constexpr unsigned SHORT_MATCH_REACH = 4096;
// Candidates per chain group (see match_search.h): the segmented build keeps
// its chain table at 64 KB.
#if defined(MAXSEG_64K)
constexpr unsigned CHAIN_LANES = 1;
#else
constexpr unsigned CHAIN_LANES = 4;
#endif
#if defined(MAXSEG_64K)
constexpr unsigned FIRST_READ = HALF_WINDOW;
#else
constexpr unsigned FIRST_READ = WINDOW_BYTES;
#endif

// The member header's extra flags for a level: 4 fastest, 2 best.
constexpr uint16_t extra_flags_for(int level) { return level == 1 ? 4 : level == 9 ? 2 : 0; }

// How far past the end of the input the searches and the hash step may read.
constexpr unsigned STALE_REACH = 300;

// Where the parser wants its next input: up to count bytes at place. A source
// that delivers fewer than count bytes has reached its end.
struct InputRequest {
    uint8_t* place;
    unsigned count;
};

// What a parse that only records its symbols keeps of them (the parallel
// path decides block ends afterwards): a literal as its byte, a match as
// distance << 8 | (length - 3).
struct SymbolRecorder {
    static constexpr bool PARSE_ONLY = true;
    std::vector<uint32_t> symbols;
    bool record_symbol(unsigned distance, unsigned value, uint32_t) {
        symbols.push_back(distance << 8 | value);
        return false;
    }
    uint32_t finish_block(const uint8_t*, uint32_t, bool) { return 0; }
};

// The parse state at the top of the loop, packed: literal pending, current
// length and, from 3 on, the match position in input offsets; 0 for none. Two
// parses with the same state at the same position go on identically.
using ParseState = uint64_t;

template <class Recorder>
class MatcherT {
public:
    static constexpr bool PARSE_ONLY = Recorder::PARSE_ONLY;

    // prepare_matcher: a level outside 1..9 throws Error(invalid_argument, "bad pack level").
    MatcherT(Recorder& recorder, int level);
    MatcherT(const MatcherT&) = delete;
    MatcherT& operator=(const MatcherT&) = delete;

    // The header's extra flags for the level (4 fastest, 2 best).
    uint16_t extra_flags() const { return extra_flags_; }

    // Runs the parse as far as the window holds what full reads would have
    // given. Returns true when the deflate data is complete (the last block
    // written), false while it waits for input (see request and supply) or,
    // parsing only, when it has reached the stop position.
    bool encode_input();
    bool waiting() const { return waiting_; }
    InputRequest request() const { return request_; }
    // got bytes were placed at the request's place; 0 means the input ended.
    void supply(unsigned got);
    // The compressed size in whole bytes once encode_input returned true.
    uint32_t compressed_size() const { return compressed_size_; }

    // Parsing only. The window's first byte is the input's byte `origin`; the
    // first `primed` positions are entered into the chains without a search,
    // and the parse starts fresh after them. Call before the first supply.
    void start_at(uint64_t origin, unsigned primed) {
        base_ = origin;
        primed_ = primed;
    }
    // Pauses at the first step end at or after the input offset.
    void stop_at(uint64_t position) { stop_ = position; }
    uint64_t position() const { return base_ + r_.scan_pos; }
    // Records the state at each step end in [from, from + count) into trace
    // (the caller's array, cleared to 0 beforehand).
    void trace_states(uint64_t from, ParseState* trace, unsigned count) {
        trace_from_ = from;
        trace_ = trace;
        trace_count_ = count;
    }
    // The input's length and its bytes from length - 32768 on (up to 300 of
    // them): what the one-thread window holds past the end is made from them.
    void set_total(uint64_t total, const uint8_t* last_half_window_bytes) {
        total_ = total;
        stale_source_ = last_half_window_bytes;
    }

private:
    using Chains = match_search::ChainTables<CHAIN_LANES>;
    // The parse state, held in locals while the parse runs.
    struct ParseRegisters {
        unsigned scan_pos = 0;
        int32_t block_origin = 0;
        unsigned bytes_ahead = 0;
        unsigned rolling_hash = 0;
        unsigned match_pos = 0;
        unsigned current_length = MIN_MATCH - 1;
        bool literal_pending = false;
    };
    // What the parse steps read and never change, in locals too.
    struct StepContext {
        uint8_t* window;
        Chains chains;
        Recorder& coder;
        unsigned lazy_limit;
        unsigned ample_length;
        unsigned enough_length;
        unsigned chain_limit;
    };

    Chains chains() const { return {hash_heads_.get(), chain_groups_.get()}; }
    Chains::Group enter_position(ParseRegisters& r, const StepContext& c, unsigned p);
    unsigned search_chain(ParseRegisters& r, const StepContext& c, Chains::Group candidates, unsigned previous);
    template <bool BOUNDED>
    unsigned search_chain_in_window(ParseRegisters& r, const StepContext& c, Chains::Group candidates,
                                    unsigned previous);
    unsigned bounded_byte(unsigned position) const { return position < WINDOW_BYTES ? window_[position] : 0; }
    unsigned common_length_bounded(unsigned scan, unsigned match) const;
    void slide_window();
    void begin_refill();
    void parse_step(ParseRegisters& r, const StepContext& c);
    const uint8_t* block_bytes() const { return r_.block_origin >= 0 ? window_.get() + r_.block_origin : nullptr; }
    void end_block_here();
    void prime();
    void note_state(const ParseRegisters& r);
    void place_stale_bytes();

    Recorder& coder_;
    LargeArray<uint8_t, WINDOW_BYTES + WINDOW_MARGIN> window_;
    LargeArray<uint16_t, CHAIN_LANES * HALF_WINDOW> chain_groups_;
    LargeArray<uint16_t, HALF_WINDOW> hash_heads_;

    unsigned ample_length_;   // a previous match this long quarters the chain budget
    unsigned lazy_limit_;     // a previous match this long suppresses the search
    unsigned enough_length_;  // a match this long ends the search at once
    unsigned chain_limit_;    // candidates compared at most
    uint16_t extra_flags_ = 0;

    ParseRegisters r_;
    bool input_exhausted_ = false;

    bool hashed_ = false;
    bool waiting_ = true;
    bool done_ = false;
    InputRequest request_;
    uint32_t compressed_size_ = 0;

    // Parsing only.
    uint64_t base_ = 0;
    unsigned primed_ = 0;
    uint64_t stop_ = UINT64_MAX;
    uint64_t trace_from_ = 0;
    ParseState* trace_ = nullptr;
    unsigned trace_count_ = 0;
    uint64_t total_ = UINT64_MAX;
    const uint8_t* stale_source_ = nullptr;
};

using Matcher = MatcherT<BlockCoder>;
using ParseMatcher = MatcherT<SymbolRecorder>;

// The state packing of ParseState.
constexpr ParseState pack_state(bool pending, unsigned length, uint64_t match_position) {
    return 1 | (pending ? 2u : 0u) | uint64_t(length) << 2 | (length >= MIN_MATCH ? match_position << 11 : 0);
}

}  // namespace ploda
