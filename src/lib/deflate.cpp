// Match finder and lazy parser: the hash chains, the search, the window slide
// and the parse loop. The parse runs until it needs input, so the same loop
// serves a pulling reader and a caller that pushes bytes in pieces.
#include "deflate.h"

#include <cstring>

namespace ploda {

namespace {

struct LevelTuning {
    uint16_t ample_length;
    uint16_t lazy_limit;
    uint16_t enough_length;
    uint16_t chain_limit;
};

constexpr LevelTuning LEVEL_TUNING[10] = {
    {0, 0, 0, 0},        {4, 4, 16, 16},     {6, 8, 16, 16},      {8, 16, 32, 32},     {8, 16, 64, 64},
    {8, 16, 128, 128},   {8, 32, 128, 256},  {8, 64, 128, 512},   {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

}  // namespace

template <class Recorder>
MatcherT<Recorder>::MatcherT(Recorder& coder, int level) : coder_(coder) {
    check_level(level);
    const LevelTuning& tuning = LEVEL_TUNING[level];
    ample_length_ = tuning.ample_length;
    lazy_limit_ = tuning.lazy_limit;
    enough_length_ = tuning.enough_length;
    chain_limit_ = tuning.chain_limit;
    extra_flags_ = extra_flags_for(level);
    request_ = {window_.get(), FIRST_READ};
}

// The hash step and the searches may look past the valid data, and near the
// end of a nearly full window past its 65536 bytes. The full build has a zeroed
// tail margin there; the segmented build's window has none, so its reads past
// the end go through bounded_byte and see the same zeros.
template <class Recorder>
[[gnu::always_inline]] inline auto MatcherT<Recorder>::enter_position(ParseRegisters& r, const StepContext& c,
                                                                      unsigned p) -> Chains::Group {
#if defined(MAXSEG_64K)
    (void)c;
    r.rolling_hash = ((r.rolling_hash << HASH_SHIFT) ^ bounded_byte(p + 2)) & HASH_MASK;
#else
    r.rolling_hash = ((r.rolling_hash << HASH_SHIFT) ^ c.window[p + 2]) & HASH_MASK;
#endif
    return c.chains.enter(p, r.rolling_hash);
}

// The same count as common_length through bounded_byte, for scans that reach
// the window's end.
template <class Recorder>
unsigned MatcherT<Recorder>::common_length_bounded(unsigned scan, unsigned match) const {
    unsigned len = 2;
    while (len < MAX_MATCH && bounded_byte(scan + len) == bounded_byte(match + len)) len++;
    return len;
}

// The longest match for the scan position; previous is the length found one
// position before, which the result must exceed.
template <class Recorder>
template <bool BOUNDED>
[[gnu::always_inline]] inline unsigned MatcherT<Recorder>::search_chain_in_window(ParseRegisters& r,
                                                                                 const StepContext& c,
                                                                                 Chains::Group candidates,
                                                                                 unsigned previous) {
    const uint8_t* const window = c.window;
    const unsigned scan_pos = r.scan_pos;
    unsigned best = previous;
    unsigned budget = previous >= c.ample_length ? c.chain_limit >> 2 : c.chain_limit;
    const unsigned enough = c.enough_length;
    const unsigned floor = scan_pos > FARTHEST_DISTANCE ? scan_pos - FARTHEST_DISTANCE : 0;
    unsigned found = r.match_pos;
    if constexpr (!BOUNDED) {
        best = match_search::longest_in_chain({window, scan_pos, floor, enough}, c.chains, candidates, best, budget,
                                              found);
        r.match_pos = found;
        return best;
    }
    const uint8_t* scan = window + scan_pos;
    unsigned candidate = Chains::lane(candidates, 0);
    for (;;) {
        if (bounded_byte(candidate + best - 1) == bounded_byte(scan_pos + best - 1) &&
            bounded_byte(candidate + best) == bounded_byte(scan_pos + best) && window[candidate] == scan[0] &&
            window[candidate + 1] == bounded_byte(scan_pos + 1)) {
            unsigned len = common_length_bounded(scan_pos, candidate);
            if (len > best) {
                found = candidate;
                best = len;
                if (len >= enough) break;
            }
        }
        candidate = Chains::lane(c.chains.group_of(candidate), 0);
        if (candidate <= floor) break;
        if (--budget == 0) break;
    }
    r.match_pos = found;
    return best;
}

template <class Recorder>
[[gnu::always_inline]] inline unsigned MatcherT<Recorder>::search_chain(ParseRegisters& r, const StepContext& c,
                                                                       Chains::Group candidates, unsigned previous) {
#if defined(MAXSEG_64K)
    if (r.scan_pos + MAX_MATCH >= WINDOW_BYTES)
        return this->template search_chain_in_window<true>(r, c, candidates, previous);
#endif
    return this->template search_chain_in_window<false>(r, c, candidates, previous);
}

template <class Recorder>
void MatcherT<Recorder>::slide_window() {
    uint8_t* const window = window_.get();
    std::memcpy(window, window + HALF_WINDOW, HALF_WINDOW);
    r_.match_pos -= HALF_WINDOW;  // modular: distances taken from it stay right
    r_.scan_pos -= HALF_WINDOW;
    r_.block_origin -= static_cast<int32_t>(HALF_WINDOW);
    base_ += HALF_WINDOW;
    match_search::slide_positions(hash_heads_.get(), HALF_WINDOW, HALF_WINDOW);
    match_search::slide_positions(chain_groups_.get(), CHAIN_LANES * HALF_WINDOW, HALF_WINDOW);
}

// refill_window up to its read: the free room, and the slide when the scan has
// passed the slide point. The read itself is the request.
template <class Recorder>
void MatcherT<Recorder>::begin_refill() {
#if defined(MAXSEG_64K)
    // Free room in 16 bits: a full window gives 0 (the slide adds the half);
    // 65535 arises only with one byte in the window and is read as 65534.
    unsigned space = static_cast<uint16_t>(0u - r_.bytes_ahead - r_.scan_pos);
    bool may_slide = true;
    if (space == 0xFFFF) {
        space = 0xFFFE;
        may_slide = false;
    }
#else
    unsigned space = WINDOW_BYTES - r_.bytes_ahead - r_.scan_pos;
    constexpr bool may_slide = true;
#endif
    if (may_slide && r_.scan_pos >= SLIDE_POINT) {
        slide_window();
        space += HALF_WINDOW;
    }
    request_ = {window_.get() + r_.scan_pos + r_.bytes_ahead, space};
    waiting_ = true;
}

template <class Recorder>
void MatcherT<Recorder>::supply(unsigned got) {
    waiting_ = false;
    if (got == 0) {
        input_exhausted_ = true;
        if constexpr (PARSE_ONLY) place_stale_bytes();
    } else {
        r_.bytes_ahead += got;
    }
}

template <class Recorder>
void MatcherT<Recorder>::end_block_here() {
    coder_.finish_block(block_bytes(), r_.scan_pos - static_cast<uint32_t>(r_.block_origin), false);
    r_.block_origin = static_cast<int32_t>(r_.scan_pos);
}

// The parse step, the search and the hash step are kept inline in the one
// loop that calls them, over the parse state in locals (the coder's byte
// stores could otherwise alias every member).
template <class Recorder>
[[gnu::always_inline]] inline void MatcherT<Recorder>::parse_step(ParseRegisters& r, const StepContext& c) {
    const Chains::Group candidates = enter_position(r, c, r.scan_pos);
    const unsigned chain_start = Chains::lane(candidates, 0);
#if !defined(MAXSEG_64K)
    // The next position's first group, asked for while this step searches.
    c.chains.prefetch_chain(((r.rolling_hash << HASH_SHIFT) ^ c.window[r.scan_pos + 3]) & HASH_MASK);
#endif
    const unsigned previous_length = r.current_length;
    const unsigned previous_match_pos = r.match_pos;
    unsigned length = MIN_MATCH - 1;

    if (chain_start != 0 && previous_length < c.lazy_limit && r.scan_pos - chain_start <= FARTHEST_DISTANCE) {
        length = search_chain(r, c, candidates, previous_length);
        if (length > r.bytes_ahead) length = r.bytes_ahead;
        if (length == MIN_MATCH && r.scan_pos - r.match_pos > SHORT_MATCH_REACH) length = MIN_MATCH - 1;
    }

    if (previous_length >= MIN_MATCH && length <= previous_length) {
        bool end_block = c.coder.record_symbol(r.scan_pos - 1 - previous_match_pos, previous_length - MIN_MATCH,
                                               r.scan_pos - static_cast<uint32_t>(r.block_origin));
        r.bytes_ahead -= previous_length - 1;
        // The match's positions after scan_pos, hashed one by one in a tight loop
        // (the segmented window has no margin for the last ones' look-ahead).
        unsigned last = r.scan_pos + previous_length - 2;
#if !defined(MAXSEG_64K)
        // The first group of the position after the match, asked for while its positions are entered.
        c.chains.prefetch_chain(match_search::hash_of(c.window[last + 1], c.window[last + 2], c.window[last + 3]));
#endif
#if defined(MAXSEG_64K)
        if (last + 2 >= WINDOW_BYTES)
            for (unsigned n = previous_length - 2; n != 0; n--) enter_position(r, c, ++r.scan_pos);
        else
#endif
        {
            r.rolling_hash = match_search::enter_run(c.window, c.chains, r.scan_pos + 1, previous_length - 2);
            r.scan_pos = last;
        }
        r.literal_pending = false;
        r.current_length = MIN_MATCH - 1;
        r.scan_pos++;
        if (end_block) {
            r_ = r;
            end_block_here();
            r = r_;
        }
    } else if (r.literal_pending) {
        r.current_length = length;
        if (c.coder.record_symbol(0, c.window[r.scan_pos - 1], r.scan_pos - static_cast<uint32_t>(r.block_origin))) {
            r_ = r;
            end_block_here();
            r = r_;
        }
        r.scan_pos++;
        r.bytes_ahead--;
    } else {
        r.current_length = length;
        r.literal_pending = true;
        r.scan_pos++;
        r.bytes_ahead--;
    }
}

template <class Recorder>
bool MatcherT<Recorder>::encode_input() {
    if (done_) return true;
    if (waiting_) return false;
    const StepContext c{window_.get(), chains(), coder_, lazy_limit_, ample_length_, enough_length_, chain_limit_};
    const bool input_exhausted = input_exhausted_;
    ParseRegisters r = r_;
    for (;;) {
        if constexpr (PARSE_ONLY) {
            if (hashed_) {
                note_state(r);
                if (base_ + r.scan_pos >= stop_) {
                    r_ = r;
                    return false;
                }
            }
        }
        // After the first read and after every step: refill while the look-ahead is short.
        if (r.bytes_ahead < REFILL_THRESHOLD && !input_exhausted) {
            r_ = r;
            begin_refill();
            return false;
        }
        if (!hashed_) {
            r.rolling_hash = ((0u << HASH_SHIFT) ^ c.window[0]) & HASH_MASK;
            r.rolling_hash = ((r.rolling_hash << HASH_SHIFT) ^ c.window[1]) & HASH_MASK;
            hashed_ = true;
            if constexpr (PARSE_ONLY) {
                r_ = r;
                prime();
                r = r_;
                continue;
            }
        }
        if (r.bytes_ahead == 0) break;
        parse_step(r, c);
    }
    r_ = r;
    if (r_.literal_pending)
        coder_.record_symbol(0, window_[r_.scan_pos - 1], r_.scan_pos - static_cast<uint32_t>(r_.block_origin));
    compressed_size_ = coder_.finish_block(block_bytes(), r_.scan_pos - static_cast<uint32_t>(r_.block_origin), true);
    done_ = true;
    return true;
}

// Enters the primed positions without searching; the parse starts fresh after them.
template <class Recorder>
void MatcherT<Recorder>::prime() {
    const StepContext c{window_.get(), chains(), coder_, lazy_limit_, ample_length_, enough_length_, chain_limit_};
    for (unsigned p = 0; p < primed_; p++) enter_position(r_, c, p);
    r_.scan_pos = primed_;
    r_.bytes_ahead -= primed_;
}

template <class Recorder>
[[gnu::always_inline]] inline void MatcherT<Recorder>::note_state(const ParseRegisters& r) {
    const uint64_t at = base_ + r.scan_pos - trace_from_;
    if (at < trace_count_) trace_[at] = pack_state(r.literal_pending, r.current_length, base_ + r.match_pos);
}

// The one-thread window past the end of the input, for the searches that
// compare beyond it. With K slides while input remained, and one more at the
// refill that found the end when the scan had passed the slide point there, a
// byte past the end holds the byte 32768 before it; zeros before any slide,
// in the margin, and in the lower half when the only slide was that last one.
template <class Recorder>
void MatcherT<Recorder>::place_stale_bytes() {
    if (total_ == UINT64_MAX) return;
    const uint64_t n = total_;
    const uint64_t slides = n > WINDOW_BYTES ? (n - WINDOW_BYTES + HALF_WINDOW - 1) / HALF_WINDOW : 0;
    const bool last_slide = base_ + r_.scan_pos >= SLIDE_POINT + HALF_WINDOW * slides;
    const uint64_t all_slides = slides + (last_slide ? 1 : 0);
    for (uint64_t x = n; x < n + STALE_REACH && x - base_ < WINDOW_BYTES + WINDOW_MARGIN; x++) {
        uint8_t value = 0;
        const uint64_t w = x - HALF_WINDOW * all_slides;
        if (all_slides > 0 && w < WINDOW_BYTES && !(last_slide && slides == 0 && w < HALF_WINDOW))
            value = stale_source_[x - n];
        window_[x - base_] = value;
    }
}

template class MatcherT<BlockCoder>;
template class MatcherT<SymbolRecorder>;

}  // namespace ploda
