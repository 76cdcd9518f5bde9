// Block coder: code building under the length limits, the code descriptions of
// dynamic blocks, the symbols of a block and the choice between stored, fixed
// and dynamic blocks. The fixed codes are built at compile time.
#include "trees.h"

namespace ploda {

namespace {

// Two more than LITERAL_SYMBOLS: the fixed code also gives lengths to 286 and 287, which are never
// sent but take up code space.
constexpr int FIXED_LITERAL_SYMBOLS = 288;
constexpr int END_OF_BLOCK = 256;

// Extra bits of the code-length symbols 16, 17 and 18.
constexpr uint16_t CODE_LENGTH_EXTRA[LENGTH_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Canonical codes from code lengths (at most 15 bits), bit-reversed for sending.
constexpr void assign_codes(CodeNode* nodes, int highest, const uint16_t* length_counts) {
    uint16_t next_code[16] = {};
    uint16_t code = 0;
    for (int bits = 1; bits <= 15; bits++) {
        // The first code of a length follows the last code of the length before, with one bit
        // added. Lengths 2, 1, 3, 3 have counts 1, 1, 2, so the first codes are 0, 10 and 110, and
        // the symbols get 10, 0, 110 and 111. length_counts[0] must be 0, or every code shifts.
        code = static_cast<uint16_t>((code + length_counts[bits - 1]) << 1);
        next_code[bits] = code;
    }
    for (int n = 0; n <= highest; n++) {
        int len = nodes[n].parent_or_length;
        // An unused symbol gets no code and must not advance next_code.
        if (len == 0) continue;
        nodes[n].freq_or_code = static_cast<uint16_t>(reverse_bits(next_code[len]++, len));
    }
}

struct FixedLiteralTree {
    CodeNode nodes[FIXED_LITERAL_SYMBOLS];
};
struct FixedDistanceTree {
    CodeNode nodes[DISTANCE_SYMBOLS];
};

constexpr FixedLiteralTree make_fixed_literal_tree() {
    FixedLiteralTree tree{};
    for (int n = 0; n < FIXED_LITERAL_SYMBOLS; n++) {
        int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        tree.nodes[n].parent_or_length = static_cast<uint16_t>(len);
    }
    uint16_t counts[16] = {};
    // These must agree with the lengths set above: 256 to 279 are 24 symbols of 7 bits, 0 to 143
    // and 280 to 287 are 152 of 8, and 144 to 255 are 112 of 9.
    counts[7] = 24;
    counts[8] = 152;
    counts[9] = 112;
    assign_codes(tree.nodes, FIXED_LITERAL_SYMBOLS - 1, counts);
    return tree;
}

constexpr FixedDistanceTree make_fixed_distance_tree() {
    FixedDistanceTree tree{};
    for (unsigned s = 0; s < DISTANCE_SYMBOLS; s++) {
        tree.nodes[s].parent_or_length = 5;
        tree.nodes[s].freq_or_code = static_cast<uint16_t>(reverse_bits(s, 5));
    }
    return tree;
}

constexpr FixedLiteralTree FIXED_LITERAL_TREE = make_fixed_literal_tree();
constexpr FixedDistanceTree FIXED_DISTANCE_TREE = make_fixed_distance_tree();

}  // namespace

// The specs point into this object's own trees, so a copied coder would work on the trees of the
// first; that is why copying is deleted.
BlockCoder::BlockCoder(BitWriter& bits, int level)
    : literal_tree{},
      distance_tree{},
      length_tree{},
      bits_(bits),
      level_(level),
      literal_spec_{literal_tree, FIXED_LITERAL_TREE.nodes, LENGTH_EXTRA, FIRST_LENGTH_SYMBOL, LITERAL_SYMBOLS,
                    MAX_CODE_BITS, 0},
      distance_spec_{distance_tree, FIXED_DISTANCE_TREE.nodes, DISTANCE_EXTRA, 0, DISTANCE_SYMBOLS, MAX_CODE_BITS, 0},
      length_spec_{length_tree, nullptr, CODE_LENGTH_EXTRA, 0, LENGTH_SYMBOLS, 7, 0},
      match_flags_{},
      node_heap_{},
      node_depth_{},
      length_counts_{} {
    reset_block();
}

// The early end on the block's counts, the distance part from its frequencies.
bool BlockCoder::worth_ending_early(uint32_t covered) const {
    uint32_t distance_bits = 0;
    for (int s = 0; s < DISTANCE_SYMBOLS; s++)
        distance_bits += static_cast<uint32_t>(distance_tree[s].freq_or_code) * distance_code_estimate(s);
    return ploda::worth_ending_early(symbols_recorded_, distances_recorded_, distance_bits, covered);
}

// output_bits_ is left alone, as it runs on over all blocks.
void BlockCoder::reset_block() {
    for (int n = 0; n < LITERAL_SYMBOLS; n++) literal_tree[n].freq_or_code = 0;
    for (int n = 0; n < DISTANCE_SYMBOLS; n++) distance_tree[n].freq_or_code = 0;
    for (int n = 0; n < LENGTH_SYMBOLS; n++) length_tree[n].freq_or_code = 0;
    // The end mark is sent once in each coded block but never recorded as a symbol, so its
    // frequency is set here.
    literal_tree[END_OF_BLOCK].freq_or_code = 1;
    dynamic_bits_ = fixed_bits_ = 0;
    symbols_recorded_ = distances_recorded_ = flag_bytes_done_ = 0;
    flag_byte_ = 0;
    flag_mask_ = 1;
}

// The heap starts at index 1, so the children of k are 2k and 2k + 1. The moving node is held in v
// while smaller children rise, and is stored once at its final place. Equal frequencies are
// settled by depth, which keeps the tree shallow.
void BlockCoder::sift_down(const CodeNode* nodes, int k) {
    int v = node_heap_[k];
    int j = k << 1;
    while (j <= heap_count_) {
        if (j < heap_count_ && is_smaller(nodes, node_heap_[j + 1], node_heap_[j])) j++;
        if (is_smaller(nodes, v, node_heap_[j])) break;
        node_heap_[k] = node_heap_[j];
        k = j;
        j <<= 1;
    }
    node_heap_[k] = v;
}

void BlockCoder::assign_lengths(const CodeSpec& spec) {
    CodeNode* nodes = spec.nodes;
    const int limit = spec.length_limit;
    for (auto& count : length_counts_) count = 0;
    // The root sits at heap_floor_ and has length 0; every other node takes its parent's length
    // plus one, so the walk must go upward from here.
    nodes[node_heap_[heap_floor_]].parent_or_length = 0;

    // Parents left the heap after their children, so they sit below them here.
    int overflow = 0;
    for (int h = heap_floor_ + 1; h < HEAP_SIZE; h++) {
        int n = node_heap_[h];
        int bits = nodes[nodes[n].parent_or_length].parent_or_length + 1;
        // A node cut to the limit also limits its children, which are then counted in overflow in
        // turn.
        if (bits > limit) {
            bits = limit;
            overflow++;
        }
        nodes[n].parent_or_length = static_cast<uint16_t>(bits);
        // Inner nodes have indices from symbol_total on, above any used leaf. They need a length
        // for their children but have no cost of their own.
        if (n > spec.highest_used) continue;
        length_counts_[bits]++;
        unsigned xbits = n >= spec.first_extra_symbol ? spec.extra_table[n - spec.first_extra_symbol] : 0;
        uint32_t freq = nodes[n].freq_or_code;
        // The cost of a symbol is its frequency times its code and extra bits. The fixed code's
        // cost is summed in the same pass so that choose_block can compare the two.
        dynamic_bits_ += freq * (static_cast<uint32_t>(bits) + xbits);
        if (spec.fixed_nodes != nullptr) fixed_bits_ += freq * (spec.fixed_nodes[n].parent_or_length + xbits);
    }
    if (overflow == 0) return;

    // Move leaves down from the limit until the lengths form a complete code.
    do {
        int bits = limit - 1;
        while (length_counts_[bits] == 0) bits--;
        length_counts_[bits]--;
        // A leaf at bits becomes two places one level down, the second taken by a leaf from the
        // limit. The number of leaves stays the same (-1 + 2 - 1). With limit 7 and a leaf found
        // at 5, length 5 loses one, 6 gains two and 7 loses one.
        length_counts_[bits + 1] = static_cast<uint16_t>(length_counts_[bits + 1] + 2);
        length_counts_[limit]--;
        overflow -= 2;
    } while (overflow > 0);

    // Deal the lengths out again, longest to the least frequent leaves.
    int h = HEAP_SIZE;
    for (int bits = limit; bits != 0; bits--) {
        int n = length_counts_[bits];
        while (n != 0) {
            // The heap's tail holds nodes in falling frequency, so reading back from its end meets
            // the rarest first. Inner nodes are skipped without using up a length.
            int m = node_heap_[--h];
            if (m > spec.highest_used) continue;
            int old_length = nodes[m].parent_or_length;
            if (old_length != bits) {
                // The estimate already includes the old length, so only the difference is added; a
                // negative one works through unsigned wrap-around.
                dynamic_bits_ += static_cast<uint32_t>((bits - old_length) * static_cast<int32_t>(nodes[m].freq_or_code));
                nodes[m].parent_or_length = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Builds a Huffman tree in the heap, then turns it into lengths and codes. The front of node_heap_
// holds the nodes still to be joined, while the joined ones gather from the back down to
// heap_floor_.
void BlockCoder::build_code(CodeSpec& spec) {
    CodeNode* nodes = spec.nodes;
    heap_count_ = 0;
    heap_floor_ = HEAP_SIZE;
    int highest = -1;

    for (int n = 0; n < spec.symbol_total; n++) {
        if (nodes[n].freq_or_code != 0) {
            node_heap_[++heap_count_] = highest = n;
            node_depth_[n] = 0;
        } else {
            nodes[n].parent_or_length = 0;
        }
    }
    // A code needs two symbols: add leaves of frequency 1 and take their cost back.
    while (heap_count_ < 2) {
        // With no symbol used this adds 0 and then 1; with only symbol 0 used it adds 1; with only
        // symbol 5 used it adds 0.
        int added = highest < 2 ? ++highest : 0;
        node_heap_[++heap_count_] = added;
        nodes[added].freq_or_code = 1;
        node_depth_[added] = 0;
        // assign_lengths will charge the added leaf 1 bit, since two leaves get 1 bit each, so the
        // sum comes out even. The estimate may wrap below 0 until then.
        dynamic_bits_--;
        if (spec.fixed_nodes != nullptr) fixed_bits_ -= spec.fixed_nodes[added].parent_or_length;
    }
    spec.highest_used = highest;

    // Entries past the middle have no children and are heaps already.
    for (int i = heap_count_ / 2; i >= 1; i--) sift_down(nodes, i);

    int node = spec.symbol_total;
    while (heap_count_ >= 2) {
        int n = node_heap_[1];
        // The smallest node is taken out, but the second smallest stays at the root until the
        // joined node replaces it, which saves a removal.
        node_heap_[1] = node_heap_[heap_count_--];
        sift_down(nodes, 1);
        int m = node_heap_[1];
        // Filling downward puts each parent below its children, the order assign_lengths relies
        // on.
        node_heap_[--heap_floor_] = n;
        node_heap_[--heap_floor_] = m;
        // Fits 16 bits: a block has at most 32767 symbols and the end mark, provided it ends when
        // record_symbol says so.
        nodes[node].freq_or_code = static_cast<uint16_t>(nodes[n].freq_or_code + nodes[m].freq_or_code);
        node_depth_[node] = static_cast<uint8_t>((node_depth_[n] >= node_depth_[m] ? node_depth_[n] : node_depth_[m]) + 1);
        nodes[n].parent_or_length = nodes[m].parent_or_length = static_cast<uint16_t>(node);
        node_heap_[1] = node++;
        sift_down(nodes, 1);
    }
    node_heap_[--heap_floor_] = node_heap_[1];

    // Lengths come first: they need the frequencies for the estimates, and assign_codes then
    // overwrites those.
    assign_lengths(spec);
    assign_codes(nodes, spec.highest_used, length_counts_);
}

// The run-length coding of one tree's code lengths, shared by counting and sending.
template <bool SEND>
void BlockCoder::walk_length_runs(CodeNode* nodes, int highest) {
    int prev = -1;
    int next = nodes[0].parent_or_length;
    int count = 0;
    // Longest and shortest run worth a repeat symbol. A new nonzero length is sent once and then
    // repeated 3 to 6 times, hence 4 to 7; zeros need no such first item.
    int max_count = 7, min_count = 4;
    if (next == 0) max_count = 138, min_count = 3;
    // A length no symbol can have ends the last run. The sending pass relies on it still being
    // there, so the counting pass must come first.
    if constexpr (!SEND) nodes[highest + 1].parent_or_length = 0xFFFF;

    auto item = [this](int symbol, unsigned extra, int extra_bits) {
        if constexpr (SEND) {
            bits_.put_bits(length_tree[symbol].freq_or_code, length_tree[symbol].parent_or_length);
            if (extra_bits != 0) bits_.put_bits(extra, extra_bits);
        } else {
            length_tree[symbol].freq_or_code++;
        }
    };

    for (int n = 0; n <= highest; n++) {
        int cur = next;
        next = nodes[n + 1].parent_or_length;
        // Ten lengths of 8 in a row stop at count 7 and send 8, then 16 for six more; the
        // remaining three go as another 16.
        if (++count < max_count && cur == next) continue;
        if (count < min_count) {
            do item(cur, 0, 0);
            while (--count != 0);
        } else if (cur != 0) {
            // Symbol 16 repeats the previous length, so a new length has to go out itself first.
            if (cur != prev) {
                item(cur, 0, 0);
                count--;
            }
            item(16, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            item(17, static_cast<unsigned>(count - 3), 3);
        } else {
            // Seven bits reach 127, so one item covers 11 to 138 zeros.
            item(18, static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        prev = cur;
        if (next == 0)
            max_count = 138, min_count = 3;
        else if (cur == next)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

int BlockCoder::build_length_code() {
    // Needs highest_used of both trees, so their codes must be built before. Both walks add to the
    // same length_tree counts.
    walk_length_runs<false>(literal_tree, literal_spec_.highest_used);
    walk_length_runs<false>(distance_tree, distance_spec_.highest_used);
    build_code(length_spec_);
    // Trailing unused lengths in the sending order are dropped, but four are always kept because
    // the count is sent less 4.
    int last_index = LENGTH_SYMBOLS - 1;
    while (last_index >= 3 && length_tree[CODE_LENGTH_ORDER[last_index]].parent_or_length == 0) last_index--;
    // Three bits for each length sent and 14 for the three counts: a last_index of 14 adds 45 + 14
    // = 59.
    dynamic_bits_ += 3 * (static_cast<uint32_t>(last_index) + 1) + 5 + 5 + 4;
    return last_index;
}

void BlockCoder::emit_code_descriptions(int literal_count, int distance_count, int length_count) {
    // Never negative: the end mark, symbol 256, is always used, so there are at least 257 lengths.
    bits_.put_bits(static_cast<unsigned>(literal_count - 257), 5);
    bits_.put_bits(static_cast<unsigned>(distance_count - 1), 5);
    bits_.put_bits(static_cast<unsigned>(length_count - 4), 4);
    for (int i = 0; i < length_count; i++) bits_.put_bits(length_tree[CODE_LENGTH_ORDER[i]].parent_or_length, 3);
    walk_length_runs<true>(literal_tree, literal_count - 1);
    walk_length_runs<true>(distance_tree, distance_count - 1);
}

void BlockCoder::emit_symbols(const CodeNode* literals, const CodeNode* distances) {
    // The accumulator lives in 64 bits of locals for the loop: a symbol adds
    // at most 48 bits to at most 16 pending, and then the whole words go out
    // that put_bits would have written, so the bytes are the same.
    uint64_t bits = bits_.pending_bits();
    unsigned count = static_cast<unsigned>(bits_.pending_bit_count());
    auto send = [&bits, &count](unsigned value, unsigned n) {
        bits |= static_cast<uint64_t>(value) << count;
        count += n;
    };
    // Locals: the output stores may alias anything the members hold.
    const uint8_t* const values = symbol_values_.get();
    const uint16_t* const match_distances = distances_.get();
    const uint8_t* const match_flags = match_flags_;
    const unsigned total = symbols_recorded_;
    unsigned flags = 0;
    unsigned next_distance = 0;
    for (unsigned i = 0; i < total; i++) {
        // One flag byte serves eight symbols, lowest bit first, as record_symbol packed them.
        if ((i & 7) == 0) flags = match_flags[i >> 3];
        unsigned value = values[i];
        if ((flags & 1) == 0) {
            send(literals[value].freq_or_code, literals[value].parent_or_length);
        } else {
            unsigned k = CODE_MAPS.length_symbol_of[value];
            send(literals[FIRST_LENGTH_SYMBOL + k].freq_or_code, literals[FIRST_LENGTH_SYMBOL + k].parent_or_length);
            // Symbols without extra bits send 0 in 0 bits.
            send(value - CODE_MAPS.length_offset[k], LENGTH_EXTRA[k]);
            unsigned d = match_distances[next_distance++];
            unsigned s = distance_symbol_of(d);
            send(distances[s].freq_or_code, distances[s].parent_or_length);
            // Distance 10 has d = 9 and symbol 6, which starts at 8, so a 1 goes out in 2 bits.
            send(d - CODE_MAPS.distance_offset[s], DISTANCE_EXTRA[s]);
        }
        bits_.put_words(bits, count);
        flags >>= 1;
    }
    send(literals[END_OF_BLOCK].freq_or_code, literals[END_OF_BLOCK].parent_or_length);
    bits_.put_words(bits, count);
    // Hands the unwritten bits back, so that the next block or the alignment continues from them.
    bits_.set_pending(static_cast<uint16_t>(bits), static_cast<int>(count));
}

BlockType BlockCoder::choose_block(uint32_t stored_length, bool storable) {
    // Stores the flags of the last, incomplete group of eight. At 32767 symbols this is index
    // 4095, the last of the array.
    match_flags_[flag_bytes_done_] = static_cast<uint8_t>(flag_byte_);

    build_code(literal_spec_);
    build_code(distance_spec_);
    last_index_ = build_length_code();

    // Adds the 3 header bits and rounds up to bytes: 1001 bits make 1011 >> 3 = 126.
    uint32_t dynamic_size = (dynamic_bits_ + 3 + 7) >> 3;
    uint32_t fixed_size = (fixed_bits_ + 3 + 7) >> 3;
    uint32_t best = fixed_size <= dynamic_size ? fixed_size : dynamic_size;
    // The 4 bytes are the stored length and its complement. Stored wins a tie, and fixed wins one
    // against dynamic.
    if (stored_length + 4 <= best && storable) return chosen_ = BlockType::stored;
    return chosen_ = fixed_size == best ? BlockType::fixed : BlockType::dynamic;
}

void BlockCoder::write_block(const uint8_t* bytes, uint32_t stored_length, bool last) {
    unsigned final_bit = last ? 1 : 0;
    if (chosen_ == BlockType::stored) {
        // The header is padded to a byte before the length fields: from 13 bits, a block of 100
        // bytes gives 16 + 104 * 8 = 848.
        output_bits_ = ((output_bits_ + 3 + 7) & ~7u) + (stored_length + 4) * 8;
        bits_.write_stored_block(bytes, stored_length, last);
    } else if (chosen_ == BlockType::fixed) {
        // The lowest bit marks the last block and the two above it hold the type, so fixed is 2
        // and dynamic 4 before final_bit.
        bits_.put_bits(2 + final_bit, 3);
        emit_symbols(FIXED_LITERAL_TREE.nodes, FIXED_DISTANCE_TREE.nodes);
        output_bits_ += 3 + fixed_bits_;
    } else {
        bits_.put_bits(4 + final_bit, 3);
        emit_code_descriptions(literal_spec_.highest_used + 1, distance_spec_.highest_used + 1, last_index_ + 1);
        emit_symbols(literal_tree, distance_tree);
        output_bits_ += 3 + dynamic_bits_;
    }
    reset_block();
}

uint32_t BlockCoder::finish_block(const uint8_t* bytes, uint32_t stored_length, bool last) {
    choose_block(stored_length, bytes != nullptr);
    write_block(bytes, stored_length, last);
    if (last) {
        bits_.align_to_byte();
        // Makes the shift below round up, to count the padded last byte: 13 bits become 20 >> 3 =
        // 2 bytes.
        output_bits_ += 7;
    }
    return output_bits_ >> 3;
}

}  // namespace ploda
