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
    if (level < 1 || level > 9) throw Error(ErrorKind::bad_data, "bad pack level");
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
[[gnu::always_inline]] inline auto MatcherT<Recorder>::enter_position(unsigned p) -> Chains::Group {
#if defined(MAXSEG_64K)
    rolling_hash_ = ((rolling_hash_ << HASH_SHIFT) ^ bounded_byte(p + 2)) & HASH_MASK;
#else
    rolling_hash_ = ((rolling_hash_ << HASH_SHIFT) ^ window_[p + 2]) & HASH_MASK;
#endif
    return chains().enter(p, rolling_hash_);
}

// The same count as common_length through bounded_byte, for scans that reach
// the window's end.
template <class Recorder>
unsigned MatcherT<Recorder>::common_length_bounded(unsigned scan, unsigned match) const {
    unsigned len = 2;
    while (len < MAX_MATCH && bounded_byte(scan + len) == bounded_byte(match + len)) len++;
    return len;
}

template <class Recorder>
template <bool BOUNDED>
[[gnu::always_inline]] inline unsigned MatcherT<Recorder>::search_chain_in_window(Chains::Group candidates) {
    const uint8_t* const window = window_.get();
    const Chains chains = this->chains();
    const unsigned scan_pos = scan_pos_;
    unsigned best = previous_length_;
    unsigned budget = previous_length_ >= ample_length_ ? chain_limit_ >> 2 : chain_limit_;
    const unsigned enough = enough_length_;
    const unsigned floor = scan_pos > FARTHEST_DISTANCE ? scan_pos - FARTHEST_DISTANCE : 0;
    unsigned found = match_pos_;
    if constexpr (!BOUNDED) {
        best = match_search::longest_in_chain({window, scan_pos, floor, enough}, chains, candidates, best, budget, found);
        match_pos_ = found;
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
        candidate = Chains::lane(chains.group_of(candidate), 0);
        if (candidate <= floor) break;
        if (--budget == 0) break;
    }
    match_pos_ = found;
    return best;
}

template <class Recorder>
[[gnu::always_inline]] inline unsigned MatcherT<Recorder>::search_chain(Chains::Group candidates) {
#if defined(MAXSEG_64K)
    if (scan_pos_ + MAX_MATCH >= WINDOW_BYTES) return this->template search_chain_in_window<true>(candidates);
#endif
    return this->template search_chain_in_window<false>(candidates);
}

template <class Recorder>
void MatcherT<Recorder>::slide_window() {
    uint8_t* const window = window_.get();
    std::memcpy(window, window + HALF_WINDOW, HALF_WINDOW);
    match_pos_ -= HALF_WINDOW;  // modular: distances taken from it stay right
    scan_pos_ -= HALF_WINDOW;
    block_origin_ -= static_cast<int32_t>(HALF_WINDOW);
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
    unsigned space = static_cast<uint16_t>(0u - bytes_ahead_ - scan_pos_);
    bool may_slide = true;
    if (space == 0xFFFF) {
        space = 0xFFFE;
        may_slide = false;
    }
#else
    unsigned space = WINDOW_BYTES - bytes_ahead_ - scan_pos_;
    constexpr bool may_slide = true;
#endif
    if (may_slide && scan_pos_ >= SLIDE_POINT) {
        slide_window();
        space += HALF_WINDOW;
    }
    request_ = {window_.get() + scan_pos_ + bytes_ahead_, space};
    waiting_ = true;
}

template <class Recorder>
void MatcherT<Recorder>::supply(unsigned got) {
    waiting_ = false;
    if (got == 0) {
        input_exhausted_ = true;
        if constexpr (PARSE_ONLY) place_stale_bytes();
    } else {
        bytes_ahead_ += got;
    }
}

template <class Recorder>
void MatcherT<Recorder>::end_block_here() {
    coder_.finish_block(block_bytes(), scan_pos_ - static_cast<uint32_t>(block_origin_), false);
    block_origin_ = static_cast<int32_t>(scan_pos_);
}

// The parse step, the search and the hash step are kept inline in the one
// loop that calls them.
template <class Recorder>
[[gnu::always_inline]] inline void MatcherT<Recorder>::parse_step() {
    const Chains::Group candidates = enter_position(scan_pos_);
    const unsigned chain_start = Chains::lane(candidates, 0);
    previous_length_ = current_length_;
    previous_match_pos_ = match_pos_;
    current_length_ = MIN_MATCH - 1;

    if (chain_start != 0 && previous_length_ < lazy_limit_ && scan_pos_ - chain_start <= FARTHEST_DISTANCE) {
        current_length_ = search_chain(candidates);
        if (current_length_ > bytes_ahead_) current_length_ = bytes_ahead_;
        if (current_length_ == MIN_MATCH && scan_pos_ - match_pos_ > SHORT_MATCH_REACH) current_length_ = MIN_MATCH - 1;
    }

    if (previous_length_ >= MIN_MATCH && current_length_ <= previous_length_) {
        bool end_block = coder_.record_symbol(scan_pos_ - 1 - previous_match_pos_, previous_length_ - MIN_MATCH,
                                              scan_pos_ - static_cast<uint32_t>(block_origin_));
        bytes_ahead_ -= previous_length_ - 1;
        // The match's positions after scan_pos, hashed one by one in a tight loop
        // (the segmented window has no margin for the last ones' look-ahead).
        unsigned last = scan_pos_ + previous_length_ - 2;
#if defined(MAXSEG_64K)
        if (last + 2 >= WINDOW_BYTES)
            for (unsigned n = previous_length_ - 2; n != 0; n--) enter_position(++scan_pos_);
        else
#endif
        {
            rolling_hash_ = match_search::enter_run(window_.get(), chains(), scan_pos_ + 1,
                                                    previous_length_ - 2);
            scan_pos_ = last;
        }
        literal_pending_ = false;
        current_length_ = MIN_MATCH - 1;
        scan_pos_++;
        if (end_block) end_block_here();
    } else if (literal_pending_) {
        if (coder_.record_symbol(0, window_[scan_pos_ - 1], scan_pos_ - static_cast<uint32_t>(block_origin_)))
            end_block_here();
        scan_pos_++;
        bytes_ahead_--;
    } else {
        literal_pending_ = true;
        scan_pos_++;
        bytes_ahead_--;
    }
}

template <class Recorder>
bool MatcherT<Recorder>::encode_input() {
    if (done_) return true;
    if (waiting_) return false;
    for (;;) {
        if constexpr (PARSE_ONLY) {
            if (hashed_) {
                note_state();
                if (base_ + scan_pos_ >= stop_) return false;
            }
        }
        // After the first read and after every step: refill while the look-ahead is short.
        if (bytes_ahead_ < REFILL_THRESHOLD && !input_exhausted_) {
            begin_refill();
            return false;
        }
        if (!hashed_) {
            rolling_hash_ = ((0u << HASH_SHIFT) ^ window_[0]) & HASH_MASK;
            rolling_hash_ = ((rolling_hash_ << HASH_SHIFT) ^ window_[1]) & HASH_MASK;
            hashed_ = true;
            if constexpr (PARSE_ONLY) {
                prime();
                continue;
            }
        }
        if (bytes_ahead_ == 0) break;
        parse_step();
    }
    if (literal_pending_)
        coder_.record_symbol(0, window_[scan_pos_ - 1], scan_pos_ - static_cast<uint32_t>(block_origin_));
    compressed_size_ = coder_.finish_block(block_bytes(), scan_pos_ - static_cast<uint32_t>(block_origin_), true);
    done_ = true;
    return true;
}

// Enters the primed positions without searching; the parse starts fresh after them.
template <class Recorder>
void MatcherT<Recorder>::prime() {
    for (unsigned p = 0; p < primed_; p++) enter_position(p);
    scan_pos_ = primed_;
    bytes_ahead_ -= primed_;
}

template <class Recorder>
void MatcherT<Recorder>::note_state() {
    const uint64_t at = base_ + scan_pos_ - trace_from_;
    if (at < trace_count_) trace_[at] = pack_state(literal_pending_, current_length_, base_ + match_pos_);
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
    const bool last_slide = base_ + scan_pos_ >= SLIDE_POINT + HALF_WINDOW * slides;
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
