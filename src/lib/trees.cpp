// Block coder: records the literals and matches of the current block with their
// frequencies, decides early block ends, builds length-limited codes and writes
// each block stored, with the fixed codes or with its own codes. Owns the trees,
// the symbol flags, the size estimates and the code maps.
#include "ploda.h"

CodeNode literal_tree[LITERAL_NODES];
CodeNode distance_tree[DISTANCE_NODES];
CodeNode length_tree[LENGTH_NODES];

namespace {

constexpr int LITERAL_SYMBOLS = 286;
constexpr int DISTANCE_SYMBOLS = 30;
constexpr int LENGTH_SYMBOLS = 19;
constexpr int FIXED_LITERAL_SYMBOLS = 288;
constexpr int END_OF_BLOCK = 256;
constexpr int FIRST_LENGTH_SYMBOL = 257;
constexpr int HEAP_SIZE = LITERAL_NODES;  // 573
constexpr int MAX_CODE_BITS = 15;
constexpr unsigned BLOCK_SYMBOL_LIMIT = 32767;
constexpr unsigned MATCH_FLAG_BYTES = 4096;

// Extra bits of the code-length symbols 16, 17 and 18.
constexpr uint16_t CODE_LENGTH_EXTRA[LENGTH_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

CodeNode fixed_literal_tree[FIXED_LITERAL_SYMBOLS];
CodeNode fixed_distance_tree[DISTANCE_SYMBOLS];

struct CodeSpec {
    CodeNode* nodes;
    const CodeNode* fixed_nodes;
    const uint16_t* extra_table;
    int first_extra_symbol;
    int symbol_total;
    int length_limit;
    int highest_used;
};

CodeSpec literal_spec = {literal_tree, fixed_literal_tree, LENGTH_EXTRA, FIRST_LENGTH_SYMBOL, LITERAL_SYMBOLS,
                         MAX_CODE_BITS, 0};
CodeSpec distance_spec = {distance_tree, fixed_distance_tree, DISTANCE_EXTRA, 0, DISTANCE_SYMBOLS, MAX_CODE_BITS, 0};
CodeSpec length_spec = {length_tree, nullptr, CODE_LENGTH_EXTRA, 0, LENGTH_SYMBOLS, 7, 0};

// Code maps, built on the first set-up of the process.
uint8_t LENGTH_SYMBOL_OF[256];
uint8_t DISTANCE_SYMBOL_OF[512];
uint16_t length_offset[29];
uint16_t distance_offset[DISTANCE_SYMBOLS];

// The current block's symbols: bytes in input_buffer, distances in distance_buffer.
uint8_t match_flags[MATCH_FLAG_BYTES];
unsigned flag_byte;
unsigned flag_mask;
unsigned symbols_recorded;
unsigned distances_recorded;
unsigned flag_bytes_done;

// Size estimates in bits, 32-bit wrap-around arithmetic.
uint32_t dynamic_bits;
uint32_t fixed_bits;
uint32_t output_bits;

// Code building workspace.
int node_heap[HEAP_SIZE];
int heap_count;
int heap_floor;
uint8_t node_depth[HEAP_SIZE];
uint16_t length_counts[MAX_CODE_BITS + 1];

inline unsigned distance_symbol_of(unsigned d) {
    return d < 256 ? DISTANCE_SYMBOL_OF[d] : DISTANCE_SYMBOL_OF[256 + (d >> 7)];
}

void reset_block() {
    for (int n = 0; n < LITERAL_SYMBOLS; n++) literal_tree[n].freq_or_code = 0;
    for (int n = 0; n < DISTANCE_SYMBOLS; n++) distance_tree[n].freq_or_code = 0;
    for (int n = 0; n < LENGTH_SYMBOLS; n++) length_tree[n].freq_or_code = 0;
    literal_tree[END_OF_BLOCK].freq_or_code = 1;
    dynamic_bits = fixed_bits = 0;
    symbols_recorded = distances_recorded = flag_bytes_done = 0;
    flag_byte = 0;
    flag_mask = 1;
}

// Heap order: lower frequency first, then the shallower subtree; ties count as smaller.
inline bool is_smaller(const CodeNode* nodes, int a, int b) {
    return nodes[a].freq_or_code < nodes[b].freq_or_code ||
           (nodes[a].freq_or_code == nodes[b].freq_or_code && node_depth[a] <= node_depth[b]);
}

void sift_down(const CodeNode* nodes, int k) {
    int v = node_heap[k];
    int j = k << 1;
    while (j <= heap_count) {
        if (j < heap_count && is_smaller(nodes, node_heap[j + 1], node_heap[j])) j++;
        if (is_smaller(nodes, v, node_heap[j])) break;
        node_heap[k] = node_heap[j];
        k = j;
        j <<= 1;
    }
    node_heap[k] = v;
}

void assign_lengths(const CodeSpec& spec) {
    CodeNode* nodes = spec.nodes;
    const int limit = spec.length_limit;
    for (auto& count : length_counts) count = 0;
    nodes[node_heap[heap_floor]].parent_or_length = 0;

    // Parents left the heap after their children, so they sit below them here.
    int overflow = 0;
    for (int h = heap_floor + 1; h < HEAP_SIZE; h++) {
        int n = node_heap[h];
        int bits = nodes[nodes[n].parent_or_length].parent_or_length + 1;
        if (bits > limit) {
            bits = limit;
            overflow++;
        }
        nodes[n].parent_or_length = static_cast<uint16_t>(bits);
        if (n > spec.highest_used) continue;
        length_counts[bits]++;
        unsigned xbits = n >= spec.first_extra_symbol ? spec.extra_table[n - spec.first_extra_symbol] : 0;
        uint32_t freq = nodes[n].freq_or_code;
        dynamic_bits += freq * (static_cast<uint32_t>(bits) + xbits);
        if (spec.fixed_nodes != nullptr) fixed_bits += freq * (spec.fixed_nodes[n].parent_or_length + xbits);
    }
    if (overflow == 0) return;

    // Move leaves down from the limit until the lengths form a complete code.
    do {
        int bits = limit - 1;
        while (length_counts[bits] == 0) bits--;
        length_counts[bits]--;
        length_counts[bits + 1] = static_cast<uint16_t>(length_counts[bits + 1] + 2);
        length_counts[limit]--;
        overflow -= 2;
    } while (overflow > 0);

    // Deal the lengths out again, longest to the least frequent leaves.
    int h = HEAP_SIZE;
    for (int bits = limit; bits != 0; bits--) {
        int n = length_counts[bits];
        while (n != 0) {
            int m = node_heap[--h];
            if (m > spec.highest_used) continue;
            int old_length = nodes[m].parent_or_length;
            if (old_length != bits) {
                dynamic_bits += static_cast<uint32_t>((bits - old_length) * static_cast<int32_t>(nodes[m].freq_or_code));
                nodes[m].parent_or_length = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

void assign_codes(CodeNode* nodes, int highest) {
    uint16_t next_code[MAX_CODE_BITS + 1];
    uint16_t code = 0;
    for (int bits = 1; bits <= MAX_CODE_BITS; bits++) {
        code = static_cast<uint16_t>((code + length_counts[bits - 1]) << 1);
        next_code[bits] = code;
    }
    for (int n = 0; n <= highest; n++) {
        int len = nodes[n].parent_or_length;
        if (len == 0) continue;
        nodes[n].freq_or_code = static_cast<uint16_t>(reverse_bits(next_code[len]++, len));
    }
}

void build_code(CodeSpec& spec) {
    CodeNode* nodes = spec.nodes;
    heap_count = 0;
    heap_floor = HEAP_SIZE;
    int highest = -1;

    for (int n = 0; n < spec.symbol_total; n++) {
        if (nodes[n].freq_or_code != 0) {
            node_heap[++heap_count] = highest = n;
            node_depth[n] = 0;
        } else {
            nodes[n].parent_or_length = 0;
        }
    }
    // A code needs two symbols: add leaves of frequency 1 and take their cost back.
    while (heap_count < 2) {
        int added = highest < 2 ? ++highest : 0;
        node_heap[++heap_count] = added;
        nodes[added].freq_or_code = 1;
        node_depth[added] = 0;
        dynamic_bits--;
        if (spec.fixed_nodes != nullptr) fixed_bits -= spec.fixed_nodes[added].parent_or_length;
    }
    spec.highest_used = highest;

    for (int i = heap_count / 2; i >= 1; i--) sift_down(nodes, i);

    int node = spec.symbol_total;
    while (heap_count >= 2) {
        int n = node_heap[1];
        node_heap[1] = node_heap[heap_count--];
        sift_down(nodes, 1);
        int m = node_heap[1];
        node_heap[--heap_floor] = n;
        node_heap[--heap_floor] = m;
        nodes[node].freq_or_code = static_cast<uint16_t>(nodes[n].freq_or_code + nodes[m].freq_or_code);
        node_depth[node] = static_cast<uint8_t>((node_depth[n] >= node_depth[m] ? node_depth[n] : node_depth[m]) + 1);
        nodes[n].parent_or_length = nodes[m].parent_or_length = static_cast<uint16_t>(node);
        node_heap[1] = node++;
        sift_down(nodes, 1);
    }
    node_heap[--heap_floor] = node_heap[1];

    assign_lengths(spec);
    assign_codes(nodes, spec.highest_used);
}

// The run-length coding of one tree's code lengths, shared by counting and sending.
template <bool SEND>
void walk_length_runs(CodeNode* nodes, int highest) {
    int prev = -1;
    int next = nodes[0].parent_or_length;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (next == 0) max_count = 138, min_count = 3;
    if constexpr (!SEND) nodes[highest + 1].parent_or_length = 0xFFFF;

    auto item = [](int symbol, unsigned extra, int extra_bits) {
        if constexpr (SEND) {
            put_bits(length_tree[symbol].freq_or_code, length_tree[symbol].parent_or_length);
            if (extra_bits != 0) put_bits(extra, extra_bits);
        } else {
            length_tree[symbol].freq_or_code++;
        }
    };

    for (int n = 0; n <= highest; n++) {
        int cur = next;
        next = nodes[n + 1].parent_or_length;
        if (++count < max_count && cur == next) continue;
        if (count < min_count) {
            do item(cur, 0, 0);
            while (--count != 0);
        } else if (cur != 0) {
            if (cur != prev) {
                item(cur, 0, 0);
                count--;
            }
            item(16, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            item(17, static_cast<unsigned>(count - 3), 3);
        } else {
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

int build_length_code() {
    walk_length_runs<false>(literal_tree, literal_spec.highest_used);
    walk_length_runs<false>(distance_tree, distance_spec.highest_used);
    build_code(length_spec);
    int last_index = LENGTH_SYMBOLS - 1;
    while (last_index >= 3 && length_tree[CODE_LENGTH_ORDER[last_index]].parent_or_length == 0) last_index--;
    dynamic_bits += 3 * (static_cast<uint32_t>(last_index) + 1) + 5 + 5 + 4;
    return last_index;
}

void emit_code_descriptions(int literal_count, int distance_count, int length_count) {
    put_bits(static_cast<unsigned>(literal_count - 257), 5);
    put_bits(static_cast<unsigned>(distance_count - 1), 5);
    put_bits(static_cast<unsigned>(length_count - 4), 4);
    for (int i = 0; i < length_count; i++) put_bits(length_tree[CODE_LENGTH_ORDER[i]].parent_or_length, 3);
    walk_length_runs<true>(literal_tree, literal_count - 1);
    walk_length_runs<true>(distance_tree, distance_count - 1);
}

void emit_symbols(const CodeNode* literals, const CodeNode* distances) {
    // The accumulator lives in locals for the loop; a word goes out exactly
    // when put_bits would write it, so the bytes are the same.
    uint32_t bits = pending_bits;
    int count = pending_bit_count;
    auto send = [&bits, &count](unsigned value, int n) {
        bits |= static_cast<uint32_t>(value) << count;
        count += n;
        if (count > 16) {
            put_output_word(bits & 0xFFFF);
            bits >>= 16;
            count -= 16;
        }
    };
    unsigned flags = 0;
    unsigned next_distance = 0;
    for (unsigned i = 0; i < symbols_recorded; i++) {
        if ((i & 7) == 0) flags = match_flags[i >> 3];
        unsigned value = input_buffer[i];
        if ((flags & 1) == 0) {
            send(literals[value].freq_or_code, literals[value].parent_or_length);
        } else {
            unsigned k = LENGTH_SYMBOL_OF[value];
            send(literals[FIRST_LENGTH_SYMBOL + k].freq_or_code, literals[FIRST_LENGTH_SYMBOL + k].parent_or_length);
            if (LENGTH_EXTRA[k] != 0) send(value - length_offset[k], LENGTH_EXTRA[k]);
            unsigned d = distance_buffer[next_distance++];
            unsigned s = distance_symbol_of(d);
            send(distances[s].freq_or_code, distances[s].parent_or_length);
            if (DISTANCE_EXTRA[s] != 0) send(d - distance_offset[s], DISTANCE_EXTRA[s]);
        }
        flags >>= 1;
    }
    send(literals[END_OF_BLOCK].freq_or_code, literals[END_OF_BLOCK].parent_or_length);
    pending_bits = static_cast<uint16_t>(bits);
    pending_bit_count = count;
}

void build_code_maps() {
    unsigned at = 0;
    for (unsigned k = 0; k < 28; k++) {
        length_offset[k] = static_cast<uint16_t>(at);
        for (unsigned i = 0; i < (1u << LENGTH_EXTRA[k]); i++) LENGTH_SYMBOL_OF[at++] = static_cast<uint8_t>(k);
    }
    // Length 258 has a symbol of its own; 227 to 257 share symbol 27.
    LENGTH_SYMBOL_OF[255] = 28;
    length_offset[28] = 255;

    at = 0;
    unsigned s = 0;
    for (; s < 16; s++) {
        distance_offset[s] = static_cast<uint16_t>(at);
        for (unsigned i = 0; i < (1u << DISTANCE_EXTRA[s]); i++) DISTANCE_SYMBOL_OF[at++] = static_cast<uint8_t>(s);
    }
    at >>= 7;  // 256 / 128: entries from here are indexed by distance / 128
    for (; s < DISTANCE_SYMBOLS; s++) {
        distance_offset[s] = static_cast<uint16_t>(at << 7);
        for (unsigned i = 0; i < (1u << (DISTANCE_EXTRA[s] - 7)); i++)
            DISTANCE_SYMBOL_OF[256 + at++] = static_cast<uint8_t>(s);
    }
}

}  // namespace

void prepare_block_coder() {
    output_bits = 0;
    if (fixed_distance_tree[0].parent_or_length != 0) return;

    build_code_maps();

    for (int n = 0; n < FIXED_LITERAL_SYMBOLS; n++) {
        int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        fixed_literal_tree[n].parent_or_length = static_cast<uint16_t>(len);
    }
    for (auto& count : length_counts) count = 0;
    length_counts[7] = 24;
    length_counts[8] = 152;
    length_counts[9] = 112;
    assign_codes(fixed_literal_tree, FIXED_LITERAL_SYMBOLS - 1);

    for (unsigned s = 0; s < DISTANCE_SYMBOLS; s++) {
        fixed_distance_tree[s].parent_or_length = 5;
        fixed_distance_tree[s].freq_or_code = static_cast<uint16_t>(reverse_bits(s, 5));
    }
    reset_block();
}

bool record_symbol(unsigned distance, unsigned value) {
    input_buffer[symbols_recorded++] = static_cast<uint8_t>(value);
    if (distance == 0) {
        literal_tree[value].freq_or_code++;
    } else {
        unsigned d = distance - 1;
        literal_tree[FIRST_LENGTH_SYMBOL + LENGTH_SYMBOL_OF[value]].freq_or_code++;
        distance_tree[distance_symbol_of(d)].freq_or_code++;
        distance_buffer[distances_recorded++] = static_cast<uint16_t>(d);
        flag_byte |= flag_mask;
    }
    flag_mask <<= 1;
    if ((symbols_recorded & 7) == 0) {
        match_flags[flag_bytes_done++] = static_cast<uint8_t>(flag_byte);
        flag_byte = 0;
        flag_mask = 1;
    }

    if (settings.compression_level > 2 && (symbols_recorded & 0xFFF) == 0) {
        uint32_t estimate = static_cast<uint32_t>(symbols_recorded) * 8;
        for (int s = 0; s < DISTANCE_SYMBOLS; s++)
            estimate += static_cast<uint32_t>(distance_tree[s].freq_or_code) * (5u + DISTANCE_EXTRA[s]);
        estimate >>= 3;
        uint32_t covered = static_cast<uint32_t>(scan_pos) - static_cast<uint32_t>(block_origin);
        if (distances_recorded < symbols_recorded / 2 && estimate < covered / 2) return true;
    }
    return symbols_recorded == BLOCK_SYMBOL_LIMIT || distances_recorded == DISTANCE_BUFFER_ENTRIES;
}

uint32_t finish_block(const uint8_t* bytes, uint32_t stored_length, bool last) {
    match_flags[flag_bytes_done] = static_cast<uint8_t>(flag_byte);

    build_code(literal_spec);
    build_code(distance_spec);
    int last_index = build_length_code();

    uint32_t dynamic_size = (dynamic_bits + 3 + 7) >> 3;
    uint32_t fixed_size = (fixed_bits + 3 + 7) >> 3;
    uint32_t best = fixed_size <= dynamic_size ? fixed_size : dynamic_size;
    unsigned final_bit = last ? 1 : 0;

    if (stored_length + 4 <= best && bytes != nullptr) {
        put_bits(final_bit, 3);
        output_bits = ((output_bits + 3 + 7) & ~7u) + (stored_length + 4) * 8;
        write_stored_block(bytes, stored_length, true);
    } else if (fixed_size == best) {
        put_bits(2 + final_bit, 3);
        emit_symbols(fixed_literal_tree, fixed_distance_tree);
        output_bits += 3 + fixed_bits;
    } else {
        put_bits(4 + final_bit, 3);
        emit_code_descriptions(literal_spec.highest_used + 1, distance_spec.highest_used + 1, last_index + 1);
        emit_symbols(literal_tree, distance_tree);
        output_bits += 3 + dynamic_bits;
    }
    reset_block();
    if (last) {
        align_to_byte();
        output_bits += 7;
    }
    return output_bits >> 3;
}
