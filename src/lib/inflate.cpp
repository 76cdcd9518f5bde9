// The deflate decoder: builds Huffman lookup tables from code lengths and decodes
// a deflate stream from an input cursor into an output window. An Inflater owns
// the bit buffer, its count and the table memory used for the per-block tables.
#include "inflate.h"

#include <cstring>

#include "notes.h"

namespace ploda {

// ---------------------------------------------------------------------------
// Decoding tables

namespace {

constexpr unsigned MAX_CODE_BITS = 16;
constexpr unsigned MAX_CODE_SYMBOLS = 288;
constexpr uint8_t TAG_LINK_BASE = 16;

DecodeEntry make_entry(uint8_t tag, uint8_t used_bits, uint16_t value) {
    DecodeEntry entry;
    entry.tag = tag;
    entry.used_bits = used_bits;
    entry.value = value;
    return entry;
}

}  // namespace

int build_decode_table(const unsigned* lengths, unsigned symbol_count, unsigned simple_count,
                       const uint16_t* base, const uint16_t* extra, DecodeEntry*& root, unsigned& root_width,
                       const TableMemory& memory) {
    root = nullptr;
    if (symbol_count > MAX_CODE_SYMBOLS) return TABLE_OVERSUBSCRIBED;

    unsigned count[MAX_CODE_BITS + 1] = {};
    for (unsigned s = 0; s < symbol_count; s++) {
        if (lengths[s] > MAX_CODE_BITS) return TABLE_OVERSUBSCRIBED;
        count[lengths[s]]++;
    }
    if (count[0] == symbol_count) {
        root_width = 0;
        return TABLE_COMPLETE;
    }

    unsigned shortest = 1;
    while (count[shortest] == 0) shortest++;
    unsigned longest = MAX_CODE_BITS;
    while (count[longest] == 0) longest--;
    unsigned width = root_width;
    if (width < shortest) width = shortest;
    if (width > longest) width = longest;
    root_width = width;

    // Kraft test on whole patterns; what is left over becomes filler codes of
    // the longest length, so the tables cover every bit pattern.
    int32_t free_patterns = int32_t(1) << shortest;
    for (unsigned len = shortest; len < longest; len++) {
        free_patterns -= int32_t(count[len]);
        if (free_patterns < 0) return TABLE_OVERSUBSCRIBED;
        free_patterns *= 2;
    }
    free_patterns -= int32_t(count[longest]);
    if (free_patterns < 0) return TABLE_OVERSUBSCRIBED;

    // Symbols in canonical order: by length, then by symbol number.
    unsigned place[MAX_CODE_BITS + 1];
    place[1] = 0;
    for (unsigned len = 1; len < MAX_CODE_BITS; len++) place[len + 1] = place[len] + count[len];
    uint16_t sorted[MAX_CODE_SYMBOLS];
    for (unsigned s = 0; s < symbol_count; s++)
        if (lengths[s] != 0) sorted[place[lengths[s]]++] = uint16_t(s);
    const unsigned real_codes = symbol_count - count[0];
    const unsigned fillers = unsigned(free_patterns);
    count[longest] += fillers;

    DecodeEntry* level_table[MAX_CODE_BITS + 1];
    unsigned level_size[MAX_CODE_BITS + 1];
    unsigned level_prefix[MAX_CODE_BITS + 1];
    DecodeEntry* last_table = nullptr;
    int level = -1;
    int covered = -int(width);
    unsigned code = 0;  // bit-reversed: the code's first bit is bit 0
    unsigned next_symbol = 0;

    for (unsigned len = shortest; len <= longest; len++) {
        for (unsigned remaining = count[len]; remaining > 0; remaining--) {
            // Open the tables this code reaches into.
            while (int(len) > covered + int(width)) {
                level++;
                covered += int(width);
                const unsigned resolved = unsigned(covered);
                unsigned cap = longest - resolved;
                if (cap > width) cap = width;
                // No table is wider than the root: a longer rest of the code
                // continues in a further level.
                unsigned w = len - resolved;
                if (w > cap) w = cap;
                if (level == 0) {
                    w = width;
                } else if (w < cap && (1u << w) > remaining) {
                    // Widen while the codes under this prefix do not yet fill it.
                    unsigned room = (1u << w) - remaining;
                    for (;;) {
                        w++;
                        if (w >= cap) break;
                        room <<= 1;
                        if (room <= count[resolved + w]) break;
                        room -= count[resolved + w];
                    }
                }
                const unsigned size = 1u << w;
                auto* block = static_cast<DecodeEntry*>(memory.allocate((size + 1) * sizeof(DecodeEntry)));
                if (block == nullptr) {
                    release_decode_table(root, memory);
                    root = nullptr;
                    return TABLE_NO_MEMORY;
                }
                block[0].tag = 0;
                block[0].used_bits = 0;
                block[0].subtable = nullptr;
                DecodeEntry* table = block + 1;
                if (last_table == nullptr)
                    root = table;
                else
                    last_table[-1].subtable = table;
                last_table = table;
                level_table[level] = table;
                level_size[level] = size;
                level_prefix[level] = code & ((1u << resolved) - 1);
                if (level > 0) {
                    DecodeEntry link;
                    link.tag = uint8_t(TAG_LINK_BASE + w);
                    link.used_bits = uint8_t(width);
                    link.subtable = table;
                    const unsigned parent_index = (code >> (resolved - width)) & (level_size[level - 1] - 1);
                    level_table[level - 1][parent_index] = link;
                }
            }

            // The slot for this code, repeated over the index bits it leaves free.
            const unsigned resolved = unsigned(covered);
            const unsigned own_bits = len - resolved;
            DecodeEntry slot;
            if (next_symbol == real_codes) {
                slot = make_entry(TAG_INVALID, uint8_t(own_bits), 0);
            } else {
                const unsigned s = sorted[next_symbol++];
                if (s < simple_count)
                    slot = make_entry(s < 256 ? TAG_LITERAL : TAG_END_OF_BLOCK, uint8_t(own_bits), uint16_t(s));
                else if (base != nullptr && extra != nullptr)
                    slot = make_entry(uint8_t(extra[s - simple_count]), uint8_t(own_bits), base[s - simple_count]);
                else
                    slot = make_entry(TAG_INVALID, uint8_t(own_bits), 0);
            }
            DecodeEntry* table = level_table[level];
            const unsigned size = level_size[level];
            for (unsigned at = code >> resolved; at < size; at += 1u << own_bits) table[at] = slot;

            // Next code of this length, counted in bit-reversed form.
            unsigned bit = 1u << (len - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;

            // Step back out of the tables this code has left.
            while ((code & ((1u << unsigned(covered)) - 1)) != level_prefix[level]) {
                level--;
                covered -= int(width);
            }
        }
    }
    return (fillers != 0 && longest != 1) ? TABLE_INCOMPLETE : TABLE_COMPLETE;
}

int release_decode_table(DecodeEntry* root, const TableMemory& memory) {
    while (root != nullptr) {
        DecodeEntry* block = root - 1;
        root = block->subtable;
        memory.release(block);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Block decoder

namespace {

constexpr unsigned CODE_LENGTH_SYMBOLS = 19;
constexpr unsigned MAX_LITERAL_CODES = 286;
constexpr unsigned MAX_DISTANCE_CODES = 30;
constexpr unsigned FIXED_LITERAL_CODES = 288;

struct FixedLengths {
    unsigned literal[FIXED_LITERAL_CODES];
    unsigned distance[MAX_DISTANCE_CODES];
    constexpr FixedLengths() : literal(), distance() {
        for (unsigned s = 0; s < FIXED_LITERAL_CODES; s++) literal[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        for (unsigned s = 0; s < MAX_DISTANCE_CODES; s++) distance[s] = 5;
    }
};
constexpr FixedLengths FIXED_LENGTHS;

// The tables of one block; released however the block ends.
struct TableChain {
    explicit TableChain(const TableMemory& table_memory) : memory(table_memory) {}
    DecodeEntry* root = nullptr;
    unsigned width = 0;
    const TableMemory& memory;
    TableChain(const TableChain&) = delete;
    TableChain& operator=(const TableChain&) = delete;
    ~TableChain() { release(); }
    void release() {
        release_decode_table(root, memory);
        root = nullptr;
    }
};

}  // namespace

// The window is full: write it out and start again at position 0.
inline unsigned Inflater::wrap_window() {
    window_.fill = BufferIndex(WINDOW_SIZE);
    window_.drain();
    window_wrapped_ = true;
    return 0;
}

// Bit input on local copies of the bit buffer and its count.
// input_bytes is the cursor's buffer, held in a local: stores into the window
// could otherwise make the compiler fetch the pointer again for every byte.
#define ENSURE_BITS(n)                                                                              \
    while (bits < unsigned(n)) {                                                                    \
        buffer |= uint32_t(in.position < in.length ? input_bytes[in.position++] : in.refill()) << bits; \
        bits += 8;                                                                                  \
    }
#define DROP_BITS(n)       \
    do {                   \
        buffer >>= (n);    \
        bits -= (n);       \
    } while (0)

// From a root slot through the link slots to the final one, dropping the bits
// of each level; a pattern that is no code is bad data.
#define FOLLOW_LINKS(entry)                                          \
    do {                                                             \
        while ((entry)->tag > TAG_LITERAL) {                         \
            if ((entry)->tag == TAG_INVALID) return INFLATE_BAD_DATA; \
            DROP_BITS((entry)->used_bits);                           \
            const unsigned n = (entry)->tag - TAG_LINK_BASE;         \
            ENSURE_BITS(n);                                          \
            (entry) = (entry)->subtable + (buffer & LOW_BIT_MASK[n]); \
        }                                                            \
        DROP_BITS((entry)->used_bits);                               \
    } while (0)

int Inflater::decode_symbols(const DecodeEntry* literal_root, unsigned literal_bits,
                             const DecodeEntry* distance_root, unsigned distance_bits) {
    if (literal_root == nullptr) return INFLATE_BAD_DATA;
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint8_t* const window = window_.bytes;
    uint32_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    unsigned position = window_.fill;
    const uint32_t literal_mask = LOW_BIT_MASK[literal_bits];
    const uint32_t distance_mask = LOW_BIT_MASK[distance_bits];

    for (;;) {
        ENSURE_BITS(literal_bits);
        const DecodeEntry* entry = literal_root + (buffer & literal_mask);
        FOLLOW_LINKS(entry);

        if (entry->tag == TAG_LITERAL) {
            window[position++] = uint8_t(entry->value);
            if (position == WINDOW_SIZE) position = wrap_window();
            continue;
        }
        if (entry->tag == TAG_END_OF_BLOCK) break;

        unsigned extra = entry->tag;
        ENSURE_BITS(extra);
        unsigned length = entry->value + (buffer & LOW_BIT_MASK[extra]);
        DROP_BITS(extra);

        if (distance_root == nullptr) return INFLATE_BAD_DATA;
        ENSURE_BITS(distance_bits);
        entry = distance_root + (buffer & distance_mask);
        FOLLOW_LINKS(entry);
        extra = entry->tag;
        ENSURE_BITS(extra);
        const unsigned distance = entry->value + (buffer & LOW_BIT_MASK[extra]);
        DROP_BITS(extra);
        // Nothing of this stream lies that far back.
        if (!window_wrapped_ && distance > position) return INFLATE_BAD_DATA;

        unsigned source = position - distance;
        while (length > 0) {
            source &= WINDOW_SIZE - 1;
            unsigned chunk = WINDOW_SIZE - (source > position ? source : position);
            if (chunk > length) chunk = length;
            if (position - source >= chunk) {
                // The source lies a whole chunk behind (or ahead, from the previous
                // turn of the window): one block move.
                std::memmove(window + position, window + source, chunk);
                position += chunk;
                source += chunk;
            } else {
                // Overlapping: byte by byte, so recent bytes repeat.
                const unsigned end = position + chunk;
                while (position < end) window[position++] = window[source++];
            }
            length -= chunk;
            if (position == WINDOW_SIZE) position = wrap_window();
        }
    }

    bit_buffer_ = buffer;
    bit_count_ = bits;
    window_.fill = BufferIndex(position);
    return INFLATE_OK;
}

int Inflater::copy_stored_block() {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint8_t* const window = window_.bytes;
    uint32_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    DROP_BITS(bits & 7);
    ENSURE_BITS(16);
    const unsigned length = buffer & 0xFFFF;
    DROP_BITS(16);
    ENSURE_BITS(16);
    if ((~buffer & 0xFFFF) != length) return INFLATE_BAD_DATA;
    DROP_BITS(16);

    unsigned position = window_.fill;
    unsigned left = length;
    // Whole bytes already in the bit buffer come first, then the input itself.
    while (left > 0 && bits >= 8) {
        window[position++] = uint8_t(buffer);
        DROP_BITS(8);
        left--;
        if (position == WINDOW_SIZE) position = wrap_window();
    }
    if (position + left >= WINDOW_SIZE) window_wrapped_ = true;
    window_.fill = BufferIndex(position);
    window_.copy_input(in, left);

    bit_buffer_ = buffer;
    bit_count_ = bits;
    return INFLATE_OK;
}

int Inflater::decode_fixed_block() {
    TableChain literal(memory), distance(memory);
    literal.width = 7;
    int result = build_decode_table(FIXED_LENGTHS.literal, FIXED_LITERAL_CODES, 257, LENGTH_BASE, LENGTH_EXTRA,
                                    literal.root, literal.width, memory);
    if (result != TABLE_COMPLETE) return result;
    distance.width = 5;
    result = build_decode_table(FIXED_LENGTHS.distance, MAX_DISTANCE_CODES, 0, DISTANCE_BASE, DISTANCE_EXTRA,
                                distance.root, distance.width, memory);
    if (result > TABLE_INCOMPLETE) return result;
    if (decode_symbols(literal.root, literal.width, distance.root, distance.width) != INFLATE_OK)
        return INFLATE_BAD_DATA;
    return INFLATE_OK;
}

int Inflater::decode_dynamic_block() {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint32_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    ENSURE_BITS(5);
    const unsigned literal_count = (buffer & 0x1F) + 257;
    DROP_BITS(5);
    ENSURE_BITS(5);
    const unsigned distance_count = (buffer & 0x1F) + 1;
    DROP_BITS(5);
    ENSURE_BITS(4);
    const unsigned length_code_count = (buffer & 0xF) + 4;
    DROP_BITS(4);
    if (literal_count > MAX_LITERAL_CODES || distance_count > MAX_DISTANCE_CODES) return INFLATE_BAD_DATA;

    unsigned lengths[MAX_LITERAL_CODES + MAX_DISTANCE_CODES] = {};
    for (unsigned i = 0; i < length_code_count; i++) {
        ENSURE_BITS(3);
        lengths[CODE_LENGTH_ORDER[i]] = buffer & 7;
        DROP_BITS(3);
    }

    TableChain length_code(memory);
    length_code.width = 7;
    int result = build_decode_table(lengths, CODE_LENGTH_SYMBOLS, CODE_LENGTH_SYMBOLS, nullptr, nullptr,
                                    length_code.root, length_code.width, memory);
    if (result != TABLE_COMPLETE) return result;
    // An empty code-length code cannot give the lengths that must follow.
    if (length_code.root == nullptr) return INFLATE_BAD_DATA;

    const unsigned total = literal_count + distance_count;
    const uint32_t length_mask = LOW_BIT_MASK[length_code.width];
    unsigned previous = 0;
    for (unsigned read = 0; read < total;) {
        ENSURE_BITS(length_code.width);
        const DecodeEntry entry = length_code.root[buffer & length_mask];
        // A bit pattern of an incomplete one-code code is no symbol.
        if (entry.tag == TAG_INVALID) return INFLATE_BAD_DATA;
        DROP_BITS(entry.used_bits);
        const unsigned symbol = entry.value;
        if (symbol < 16) {
            lengths[read++] = symbol;
            previous = symbol;
            continue;
        }
        unsigned repeat;
        unsigned repeated = 0;
        if (symbol == 16) {
            ENSURE_BITS(2);
            repeat = 3 + (buffer & 3);
            DROP_BITS(2);
            repeated = previous;
        } else if (symbol == 17) {
            ENSURE_BITS(3);
            repeat = 3 + (buffer & 7);
            DROP_BITS(3);
        } else {
            ENSURE_BITS(7);
            repeat = 11 + (buffer & 0x7F);
            DROP_BITS(7);
        }
        if (read + repeat > total) return INFLATE_BAD_DATA;
        while (repeat-- > 0) lengths[read++] = repeated;
        previous = repeated;
    }
    length_code.release();
    bit_buffer_ = buffer;
    bit_count_ = bits;

    TableChain literal(memory), distance(memory);
    literal.width = LITERAL_ROOT_BITS;
    result = build_decode_table(lengths, literal_count, 257, LENGTH_BASE, LENGTH_EXTRA, literal.root, literal.width,
                                memory);
    if (result == TABLE_INCOMPLETE && notes_ != nullptr) notes_->push_back({NoteKind::incomplete_literal_code});
    if (result != TABLE_COMPLETE) return result;
    distance.width = DISTANCE_ROOT_BITS;
    result = build_decode_table(lengths + literal_count, distance_count, 0, DISTANCE_BASE, DISTANCE_EXTRA,
                                distance.root, distance.width, memory);
    if (result == TABLE_INCOMPLETE && notes_ != nullptr) notes_->push_back({NoteKind::incomplete_distance_code});
    if (result != TABLE_COMPLETE) return result;

    if (decode_symbols(literal.root, literal.width, distance.root, distance.width) != INFLATE_OK)
        return INFLATE_BAD_DATA;
    return INFLATE_OK;
}

int Inflater::decode_block(bool& last) {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint32_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    ENSURE_BITS(1);
    last = (buffer & 1) != 0;
    DROP_BITS(1);
    ENSURE_BITS(2);
    const unsigned type = buffer & 3;
    DROP_BITS(2);
    bit_buffer_ = buffer;
    bit_count_ = bits;
    switch (type) {
        case 0: return copy_stored_block();
        case 1: return decode_fixed_block();
        case 2: return decode_dynamic_block();
        default: return INFLATE_MALFORMED;
    }
}

#undef ENSURE_BITS
#undef DROP_BITS

int Inflater::decode_stream(std::vector<Note>* notes) {
    notes_ = notes;
    window_.fill = 0;
    bit_buffer_ = 0;
    bit_count_ = 0;
    window_wrapped_ = false;

    bool last = false;
    do {
        const int result = decode_block(last);
        if (result != INFLATE_OK) return result;
    } while (!last);

    // Whole bytes fetched ahead belong to what follows the stream. No lookup
    // asks for more than 9 bits and every other field is dropped as soon as it
    // is fetched, so the bit buffer holds fewer than 16 bits here: at most the
    // last byte fetched goes back, and it is still in input_buffer (at index 0
    // when it came with a refill).
    while (bit_count_ >= 8) {
        bit_count_ -= 8;
        input_.position--;
    }
    bit_buffer_ = 0;
    bit_count_ = 0;
    window_.drain();
    return INFLATE_OK;
}

}  // namespace ploda
