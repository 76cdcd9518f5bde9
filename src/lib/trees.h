// Block coder: records the literals and matches of the current block with their
// frequencies, decides early block ends, builds length-limited codes and writes
// each block stored, with the fixed codes or with its own codes. Owns the
// symbol buffers, the frequency counts, the trees and the size estimates.
#pragma once

#include <bit>
#include <cstdint>

#include "arrays.h"
#include "bits.h"
#include "coders.h"

namespace ploda {

struct CodeNode {
    uint16_t freq_or_code;      // frequency while building, then the bit-reversed code
    uint16_t parent_or_length;  // parent index while building, then the code length
};

constexpr int LITERAL_SYMBOLS = 286;
constexpr int DISTANCE_SYMBOLS = 30;
constexpr int LENGTH_SYMBOLS = 19;
constexpr int LITERAL_NODES = 2 * LITERAL_SYMBOLS + 1;
constexpr int DISTANCE_NODES = 2 * DISTANCE_SYMBOLS + 1;
constexpr int LENGTH_NODES = 2 * LENGTH_SYMBOLS + 1;
constexpr int FIRST_LENGTH_SYMBOL = 257;
constexpr unsigned BLOCK_SYMBOL_LIMIT = 32767;
constexpr unsigned MATCH_FLAG_BYTES = 4096;

// Length value (length - 3) and distance - 1 to their symbols, and the bases
// the extra bits count from.
struct CodeMaps {
    uint8_t length_symbol_of[256];
    uint8_t distance_symbol_of[512];
    uint16_t length_offset[29];
    uint16_t distance_offset[DISTANCE_SYMBOLS];
};

constexpr CodeMaps make_code_maps() {
    CodeMaps maps{};
    unsigned at = 0;
    for (unsigned k = 0; k < 28; k++) {
        maps.length_offset[k] = static_cast<uint16_t>(at);
        for (unsigned i = 0; i < (1u << LENGTH_EXTRA[k]); i++) maps.length_symbol_of[at++] = static_cast<uint8_t>(k);
    }
    // Length 258 has a symbol of its own; 227 to 257 share symbol 27.
    maps.length_symbol_of[255] = 28;
    maps.length_offset[28] = 255;

    at = 0;
    unsigned s = 0;
    for (; s < 16; s++) {
        maps.distance_offset[s] = static_cast<uint16_t>(at);
        for (unsigned i = 0; i < (1u << DISTANCE_EXTRA[s]); i++)
            maps.distance_symbol_of[at++] = static_cast<uint8_t>(s);
    }
    at >>= 7;  // 256 / 128: entries from here are indexed by distance / 128
    for (; s < static_cast<unsigned>(DISTANCE_SYMBOLS); s++) {
        maps.distance_offset[s] = static_cast<uint16_t>(at << 7);
        for (unsigned i = 0; i < (1u << (DISTANCE_EXTRA[s] - 7)); i++)
            maps.distance_symbol_of[256 + at++] = static_cast<uint8_t>(s);
    }
    return maps;
}

inline constexpr CodeMaps CODE_MAPS = make_code_maps();

constexpr unsigned distance_symbol_of(unsigned d) {
    return d < 256 ? CODE_MAPS.distance_symbol_of[d] : CODE_MAPS.distance_symbol_of[256 + (d >> 7)];
}

// The block-end rule, of the one-thread coder and the threaded block pass
// alike. A block ends after the symbol that fills its symbol or its distance
// buffer; from level 3 on also after every 4096th symbol when it is worth
// ending early (the caller's worth_ending_early on its own counts).
constexpr unsigned EARLY_END_INTERVAL = 4096;
constexpr bool ends_blocks_early(int level) { return level > 2; }
template <class WorthEndingEarly>
[[gnu::always_inline]] inline bool block_ends_after(bool early_ends, unsigned symbols, unsigned distances,
                                                   WorthEndingEarly worth_ending_early) {
    if (early_ends && symbols % EARLY_END_INTERVAL == 0 && worth_ending_early()) return true;
    return symbols == BLOCK_SYMBOL_LIMIT || distances == DISTANCE_BUFFER_ENTRIES;
}
// Worth it when fewer than half of the block's symbols are matches and an
// estimate of its coded size (8 bits a symbol, and distance_bits: for each
// match 5 bits and its distance code's extra bits) is under half the input it
// covers (from its first byte to one past the start of its last symbol).
constexpr bool worth_ending_early(unsigned symbols, unsigned distances, uint32_t distance_bits, uint32_t covered) {
    const uint32_t estimate = (symbols * 8 + distance_bits) >> 3;
    return distances < symbols / 2 && estimate < covered / 2;
}
// A match's part of distance_bits, by its distance code, and by its distance
// (for distance - 1 = x the extra bits are 0 below 4 and bit_width(x) - 2 on).
constexpr unsigned distance_code_estimate(unsigned code) { return 5u + DISTANCE_EXTRA[code]; }
constexpr unsigned distance_estimate(unsigned distance) {
    return 3u + static_cast<unsigned>(std::bit_width((distance - 1) | 3u));
}
constexpr bool distance_estimates_agree() {
    for (unsigned d = 1; d <= WINDOW_SIZE; d++)
        if (distance_estimate(d) != distance_code_estimate(distance_symbol_of(d - 1))) return false;
    return true;
}
static_assert(distance_estimates_agree());

enum class BlockType { stored, fixed, dynamic };

class BlockCoder {
public:
    static constexpr bool PARSE_ONLY = false;

    BlockCoder(BitWriter& bits, int level);
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Records a literal (distance 0, value the byte) or a match (value length
    // - 3). covered is the input the block spans so far. Returns true when the
    // block should end here.
    bool record_symbol(unsigned distance, unsigned value, uint32_t covered) {
        symbol_values_[symbols_recorded_++] = static_cast<uint8_t>(value);
        if (distance == 0) {
            literal_tree[value].freq_or_code++;
        } else {
            unsigned d = distance - 1;
            literal_tree[FIRST_LENGTH_SYMBOL + CODE_MAPS.length_symbol_of[value]].freq_or_code++;
            distance_tree[distance_symbol_of(d)].freq_or_code++;
            distances_[distances_recorded_++] = static_cast<uint16_t>(d);
            flag_byte_ |= flag_mask_;
        }
        flag_mask_ <<= 1;
        if ((symbols_recorded_ & 7) == 0) {
            match_flags_[flag_bytes_done_++] = static_cast<uint8_t>(flag_byte_);
            flag_byte_ = 0;
            flag_mask_ = 1;
        }
        return block_ends_after(ends_blocks_early(level_), symbols_recorded_, distances_recorded_,
                                [this, covered] { return worth_ending_early(covered); });
    }

    // Writes the block: stored (when bytes is not null and that is cheapest),
    // fixed or dynamic. Returns the compressed size so far in whole bytes.
    uint32_t finish_block(const uint8_t* bytes, uint32_t stored_length, bool last);
    // finish_block in two steps: build the codes and choose how the block goes
    // (stored only when storable), then write it, without the last alignment.
    BlockType choose_block(uint32_t stored_length, bool storable);
    void write_block(const uint8_t* bytes, uint32_t stored_length, bool last);

    // The code trees, read by tests after a block.
    CodeNode literal_tree[LITERAL_NODES];
    CodeNode distance_tree[DISTANCE_NODES];
    CodeNode length_tree[LENGTH_NODES];

private:
    struct CodeSpec {
        CodeNode* nodes;
        const CodeNode* fixed_nodes;
        const uint16_t* extra_table;
        int first_extra_symbol;
        int symbol_total;
        int length_limit;
        int highest_used;
    };
    static constexpr int HEAP_SIZE = LITERAL_NODES;
    static constexpr int MAX_CODE_BITS = 15;

    bool worth_ending_early(uint32_t covered) const;
    void reset_block();
    bool is_smaller(const CodeNode* nodes, int a, int b) const {
        return nodes[a].freq_or_code < nodes[b].freq_or_code ||
               (nodes[a].freq_or_code == nodes[b].freq_or_code && node_depth_[a] <= node_depth_[b]);
    }
    void sift_down(const CodeNode* nodes, int k);
    void assign_lengths(const CodeSpec& spec);
    void build_code(CodeSpec& spec);
    template <bool SEND>
    void walk_length_runs(CodeNode* nodes, int highest);
    int build_length_code();
    void emit_code_descriptions(int literal_count, int distance_count, int length_count);
    void emit_symbols(const CodeNode* literals, const CodeNode* distances);

    BitWriter& bits_;
    int level_;
    CodeSpec literal_spec_;
    CodeSpec distance_spec_;
    CodeSpec length_spec_;

    // The current block's symbols: values, distances and one flag bit each.
    LargeArray<uint8_t, INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK> symbol_values_;
    LargeArray<uint16_t, DISTANCE_BUFFER_ENTRIES> distances_;
    uint8_t match_flags_[MATCH_FLAG_BYTES];
    unsigned flag_byte_ = 0;
    unsigned flag_mask_ = 1;
    unsigned symbols_recorded_ = 0;
    unsigned distances_recorded_ = 0;
    unsigned flag_bytes_done_ = 0;

    // Size estimates in bits, 32-bit wrap-around arithmetic.
    uint32_t dynamic_bits_ = 0;
    uint32_t fixed_bits_ = 0;
    uint32_t output_bits_ = 0;
    int last_index_ = 0;
    BlockType chosen_ = BlockType::fixed;

    // Code building workspace.
    int node_heap_[HEAP_SIZE];
    int heap_count_ = 0;
    int heap_floor_ = 0;
    uint8_t node_depth_[HEAP_SIZE];
    uint16_t length_counts_[MAX_CODE_BITS + 1];
};

}  // namespace ploda
