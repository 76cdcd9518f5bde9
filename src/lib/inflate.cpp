// The deflate decoder: builds Huffman lookup tables from code lengths and decodes
// a deflate stream from an input cursor into an output window. An Inflater owns
// the bit buffer, its count and the table memory used for the per-block tables.
#include "inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "notes.h"

namespace ploda {

// ---------------------------------------------------------------------------
// Decoding tables

namespace {

constexpr unsigned MAX_CODE_BITS = 16;
constexpr unsigned MAX_CODE_SYMBOLS = 288;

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

    // What the Kraft test leaves over becomes filler codes of the longest
    // length, so the tables cover every bit pattern.
    const int32_t free_patterns = unused_patterns(count, shortest, longest);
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

// Flattening: each table's slots, then its sub-tables after it, depth first.
namespace {

bool is_link(const DecodeEntry& slot) { return slot.tag > TAG_LITERAL && slot.tag != TAG_INVALID; }

size_t table_entries(const DecodeEntry* table, unsigned width) {
    size_t entries = size_t(1) << width;
    for (size_t i = 0; i < (size_t(1) << width); i++)
        if (is_link(table[i])) entries += table_entries(table[i].subtable, table[i].tag - TAG_LINK_BASE);
    return entries;
}

void place_table(const DecodeEntry* table, unsigned width, FlatEntry* flat, size_t at, size_t& used) {
    const size_t size = size_t(1) << width;
    for (size_t i = 0; i < size; i++) {
        const DecodeEntry& slot = table[i];
        if (is_link(slot)) {
            const unsigned sub_width = slot.tag - TAG_LINK_BASE;
            const size_t sub_at = used;
            used += size_t(1) << sub_width;
            flat[at + i] = flat_entry(slot.tag, slot.used_bits, unsigned(sub_at));
            place_table(slot.subtable, sub_width, flat, sub_at, used);
        } else {
            flat[at + i] = flat_entry(slot.tag, slot.used_bits, slot.tag == TAG_INVALID ? 0 : slot.value);
        }
    }
}

}  // namespace

void flatten_decode_table(const DecodeEntry* root, unsigned root_width, std::vector<FlatEntry>& table) {
    const size_t entries = table_entries(root, root_width);
    // A link's value holds the offset, and in the segmented build the table
    // is one allocation of at most 64 KB: complete codes never come near either.
    constexpr size_t LIMIT = std::min<size_t>(0x10000, SEGMENT_LIMIT / sizeof(FlatEntry));
    if (entries > LIMIT) throw_out_of_memory();
    table.resize(entries);
    size_t used = size_t(1) << root_width;
    place_table(root, root_width, table.data(), 0, used);
}

// ---------------------------------------------------------------------------
// Block decoder

namespace {

constexpr unsigned CODE_LENGTH_SYMBOLS = 19;
constexpr unsigned MAX_LITERAL_CODES = 286;
constexpr unsigned MAX_DISTANCE_CODES = 30;
constexpr unsigned WORD = 8;
// The block decoder's window: 64 KB, twice the history a distance reaches, in
// a circle. It is delivered a half at a time, as each half fills, so the 32 KB
// after the position are never history: copies may write up to four words
// past a match's end. The fast loop runs while a turn's literals, a whole
// match and those words fit before the window's end, and while a turn's word
// loads stay within the input.
constexpr unsigned CIRCLE = WINDOW_BYTES;
constexpr unsigned HALF = CIRCLE / 2;
constexpr unsigned MATCH_OVERRUN = 4 * WORD;
constexpr unsigned FAST_WINDOW_LIMIT = CIRCLE - 4 - MAX_MATCH - MATCH_OVERRUN;
// The input the fast loop wants at the start of a turn: three word loads.
constexpr unsigned FAST_INPUT = 3 * WORD;
static_assert(HALF == WINDOW_SIZE, "a half holds every distance");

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

inline uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

constexpr struct LowMasks {
    uint64_t mask[64];
    constexpr LowMasks() : mask() {
        for (unsigned n = 0; n < 64; n++) mask[n] = (uint64_t(1) << n) - 1;
    }
} LOW_MASKS;
inline uint64_t low_bits(unsigned n) { return LOW_MASKS.mask[n]; }

inline uint64_t read_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, WORD);
    return word;
}
inline void write_word(uint8_t* p, uint64_t word) { std::memcpy(p, &word, WORD); }

// A match whose source lies before its destination (distance <= position),
// copied a word or two at a time; up to MATCH_OVERRUN bytes past the match's
// end may be written.
inline void copy_match(uint8_t* to, unsigned length, unsigned distance) {
    const uint8_t* from = to - distance;
    if (distance >= 2 * WORD) {
        // Each piece of two words read lies wholly before the piece written.
        // Most matches are short: two pieces without a test.
        std::memcpy(to, from, 2 * WORD);
        std::memcpy(to + 2 * WORD, from + 2 * WORD, 2 * WORD);
        for (unsigned at = 4 * WORD; at < length; at += 2 * WORD) std::memcpy(to + at, from + at, 2 * WORD);
    } else if (distance >= WORD) {
        // Each word read lies wholly before the word written.
        for (unsigned at = 0; at < length; at += WORD) write_word(to + at, read_word(from + at));
    } else if (distance == 1) {
        const uint64_t fill = uint64_t(from[0]) * 0x0101010101010101u;
        uint8_t piece[2 * WORD];
        std::memcpy(piece, &fill, WORD);
        std::memcpy(piece + WORD, &fill, WORD);
        for (unsigned at = 0; at < length; at += 2 * WORD) std::memcpy(to + at, piece, 2 * WORD);
    } else {
        // The first word byte by byte repeats the pattern; then that word is
        // written at steps of the largest multiple of the distance it holds.
        for (unsigned i = 0; i < WORD; i++) to[i] = from[i];
        const uint64_t word = read_word(to);
        const unsigned step = WORD / distance * distance;
        for (unsigned at = step; at < length; at += step) write_word(to + at, word);
    }
}

}  // namespace

// Delivers the half the position has just filled; at the window's end the
// position goes back to 0. Returns the position.
inline unsigned Inflater::deliver_half(unsigned position) {
    if (position >= HALF && pending_from_ < HALF) {
        window_.deliver(window_.bytes + pending_from_, HALF - pending_from_);
        pending_from_ = HALF;
    }
    if (position == CIRCLE) {
        window_.deliver(window_.bytes + pending_from_, CIRCLE - pending_from_);
        pending_from_ = 0;
        window_wrapped_ = true;
        position = 0;
    }
    return position;
}

// Bit input on local copies of the bit buffer and its count, a byte at a time.
// When the cursor's buffer is used up, the whole bytes still in the bit buffer
// are kept at the front of the refilled buffer, so the end of the stream can
// give them back. input_bytes is the cursor's buffer in a local: stores into
// the window could otherwise make the compiler fetch the pointer again.
#define ENSURE_BITS(n)                                                          \
    while (bits < unsigned(n)) {                                                \
        const unsigned byte = in.position < in.length ? input_bytes[in.position++] \
                                                      : unsigned(in.refill_keeping(bits >> 3)); \
        buffer |= uint64_t(byte) << bits;                                       \
        bits += 8;                                                              \
    }
#define DROP_BITS(n)       \
    do {                   \
        buffer >>= (n);    \
        bits -= (n);       \
    } while (0)

// From a root slot through the link slots to the final one, dropping the bits
// of each level; a pattern that is no code is bad data.
#define FOLLOW_LINKS(table, entry)                                          \
    do {                                                                    \
        while (entry_tag(entry) > TAG_LITERAL) {                            \
            if (entry_tag(entry) == TAG_INVALID) return INFLATE_BAD_DATA;   \
            DROP_BITS(entry_used(entry));                                   \
            const unsigned n = entry_tag(entry) - TAG_LINK_BASE;            \
            ENSURE_BITS(n);                                                 \
            (entry) = (table)[entry_value(entry) + (buffer & low_bits(n))]; \
        }                                                                   \
        DROP_BITS(entry_used(entry));                                       \
    } while (0)


// The fast loop's refill: one word load gives at least 56 bits. Its bytes
// past those counted are the input's own, so a later byte-wise refill puts the
// same bits in the same places.
#define REFILL_WORD()                                   \
    do {                                                \
        buffer |= load_word(input_bytes + at) << bits;  \
        at += (63 - bits) >> 3;                         \
        bits |= 56;                                     \
    } while (0)

// The literal of a fast slot into the window.
#define PUT_LITERAL(entry)                                  \
    do {                                                    \
        window[position++] = uint8_t(fast_value(entry));    \
        DROP_BITS(fast_taken(entry));                       \
    } while (0)

// A length or a distance from its fast slot: the base and the extra bits.
#define FAST_AMOUNT(entry) \
    (fast_value(entry) + unsigned((buffer & low_bits(fast_taken(entry))) >> fast_count(entry)))

int Inflater::decode_symbols(BlockCodes& codes) {
    if (codes.fast_literal == nullptr) return INFLATE_BAD_DATA;
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint8_t* const window = window_.bytes;
    uint64_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    unsigned position = position_;
    const FastEntry* const fast_literal = codes.fast_literal;
    const FastEntry* const fast_distance = codes.fast_distance;
    constexpr uint64_t fast_literal_mask = (1u << FAST_LITERAL_BITS) - 1;
    constexpr uint64_t fast_distance_mask = (1u << FAST_DISTANCE_BITS) - 1;
    // Without the fast loop every symbol goes through the careful one.
    const unsigned fast_limit = fast_loop ? FAST_WINDOW_LIMIT : 0;

    for (;;) {
        // The fast loop. Each turn refills, so 56 bits are there. A literal from
        // the root takes at most the root's bits, so up to four such and the
        // next lookup fit in one refill; a symbol with its distance takes at
        // most 15 + 5 + 15 + 13 = 48 bits, after a refill of its own when
        // literals came first, and a refill after it gives the bits for the
        // next slot. So a turn loads three words of input at most, and writes
        // four literals and a match. The slot for the next symbol is looked up
        // as soon as its bits are there; a refill leaves them in place.
        unsigned at = in.position;
        const unsigned input_end = in.length;
        const bool wrapped = window_wrapped_;
        // The loop stops where the first half is to be delivered, and where a
        // turn could meet the window's end or the input's.
        const unsigned stop = pending_from_ < HALF ? std::min(HALF, fast_limit) : fast_limit;
        const unsigned input_stop = input_end >= FAST_INPUT ? input_end - FAST_INPUT + 1 : 0;
        if (position < stop && at < input_stop) {
            REFILL_WORD();
            FastEntry entry = fast_literal[buffer & fast_literal_mask];
            do {
                REFILL_WORD();
                if (entry & FAST_LITERAL) {
                    PUT_LITERAL(entry);
                    entry = fast_literal[buffer & fast_literal_mask];
                    if (!(entry & FAST_LITERAL)) goto after_literals;
                    PUT_LITERAL(entry);
                    entry = fast_literal[buffer & fast_literal_mask];
                    if (!(entry & FAST_LITERAL)) goto after_literals;
                    PUT_LITERAL(entry);
                    entry = fast_literal[buffer & fast_literal_mask];
                    if (!(entry & FAST_LITERAL)) goto after_literals;
                    PUT_LITERAL(entry);
                    entry = fast_literal[buffer & fast_literal_mask];
                    if (entry & FAST_LITERAL) continue;
                after_literals:
                    // The symbol after the literals in the same turn, with the
                    // turn's second refill; but past the first half's end that
                    // half is delivered first, as the careful loop would.
                    if (position >= stop) continue;
                    REFILL_WORD();
                }
                if (entry & FAST_SPECIAL) {
                    if (entry & FAST_LINK) {
                        DROP_BITS(fast_taken(entry));
                        entry = fast_literal[fast_value(entry) + (buffer & low_bits(fast_count(entry)))];
                    }
                    if (entry & FAST_LITERAL) {
                        PUT_LITERAL(entry);
                        entry = fast_literal[buffer & fast_literal_mask];
                        continue;
                    }
                    if (entry & FAST_END_OF_BLOCK) {
                        DROP_BITS(fast_taken(entry));
                        in.position = BufferIndex(at);
                        goto block_end;
                    }
                    if (entry & FAST_INVALID) return INFLATE_BAD_DATA;
                }
                const unsigned length = FAST_AMOUNT(entry);
                DROP_BITS(fast_taken(entry));
                if (fast_distance == nullptr) return INFLATE_BAD_DATA;
                entry = fast_distance[buffer & fast_distance_mask];
                if (entry & FAST_SPECIAL) {
                    if (entry & FAST_LINK) {
                        DROP_BITS(fast_taken(entry));
                        entry = fast_distance[fast_value(entry) + (buffer & low_bits(fast_count(entry)))];
                    }
                    if (entry & FAST_INVALID) return INFLATE_BAD_DATA;
                }
                const unsigned distance = FAST_AMOUNT(entry);
                DROP_BITS(fast_taken(entry));
                REFILL_WORD();
                entry = fast_literal[buffer & fast_literal_mask];
                if (distance <= position) {
                    copy_match(window + position, length, distance);
                } else {
                    // Nothing of this stream lies that far back.
                    if (!wrapped) return INFLATE_BAD_DATA;
                    // From the previous turn, at least a half away: no overlap.
                    const unsigned source = position + CIRCLE - distance;
                    if (source + length + 2 * WORD <= CIRCLE) {
                        for (unsigned i = 0; i < length; i += 2 * WORD)
                            std::memcpy(window + position + i, window + source + i, 2 * WORD);
                    } else {
                        // The source runs up to or over the end of the window; what
                        // comes from its start lies distance behind, as ever.
                        const unsigned first = std::min(length, CIRCLE - source);
                        std::memcpy(window + position, window + source, first);
                        if (first < length) copy_match(window + position + first, length - first, distance);
                    }
                }
                position += length;
            } while (position < stop && at < input_stop);
        }
        in.position = BufferIndex(at);
        if (position >= HALF && pending_from_ < HALF) {
            position = deliver_half(position);
            if (position < fast_limit && at < input_stop) continue;
        }
        // Short of input: more is read, the bytes the bit buffer holds kept.
        if (position < fast_limit && in.gather(bits >> 3, FAST_INPUT)) continue;

        // The careful loop: one symbol. With a word of input at hand no table
        // can ask for more than there is, so the fast tables serve; near the
        // input's end the careful tables ask for input byte by byte exactly as
        // far as ever.
        unsigned length, distance;
        if (unsigned(in.length - in.position) >= WORD && fast_loop) {
            ENSURE_BITS(56);
            FastEntry entry = fast_literal[buffer & fast_literal_mask];
            if (entry & FAST_LINK) {
                DROP_BITS(fast_taken(entry));
                entry = fast_literal[fast_value(entry) + (buffer & low_bits(fast_count(entry)))];
            }
            if (entry & FAST_LITERAL) {
                PUT_LITERAL(entry);
                if (position == HALF || position == CIRCLE) position = deliver_half(position);
                continue;
            }
            if (entry & FAST_END_OF_BLOCK) {
                DROP_BITS(fast_taken(entry));
                break;
            }
            if (entry & FAST_INVALID) return INFLATE_BAD_DATA;
            length = FAST_AMOUNT(entry);
            DROP_BITS(fast_taken(entry));
            if (fast_distance == nullptr) return INFLATE_BAD_DATA;
            entry = fast_distance[buffer & fast_distance_mask];
            if (entry & FAST_LINK) {
                DROP_BITS(fast_taken(entry));
                entry = fast_distance[fast_value(entry) + (buffer & low_bits(fast_count(entry)))];
            }
            if (entry & FAST_INVALID) return INFLATE_BAD_DATA;
            distance = FAST_AMOUNT(entry);
            DROP_BITS(fast_taken(entry));
        } else {
            // Fed input that more may follow: a symbol is begun only with a
            // word at hand, so the careful tables never read; otherwise the
            // decode stops here.
            if (in.open && unsigned(in.length - in.position) < WORD) {
                paused_ = Paused::in_symbols;
                goto block_end;
            }
            if (!careful_made_) {
                const int made = make_careful_tables(codes);
                if (made != INFLATE_OK) return made;
            }
            const FlatEntry* const literal = codes.literal;
            const FlatEntry* const distance_table = codes.distance;
            ENSURE_BITS(codes.literal_bits);
            FlatEntry entry = literal[buffer & low_bits(codes.literal_bits)];
            FOLLOW_LINKS(literal, entry);

            if (entry_tag(entry) == TAG_LITERAL) {
                window[position++] = uint8_t(entry_value(entry));
                if (position == HALF || position == CIRCLE) position = deliver_half(position);
                continue;
            }
            if (entry_tag(entry) == TAG_END_OF_BLOCK) break;

            unsigned extra = entry_tag(entry);
            ENSURE_BITS(extra);
            length = entry_value(entry) + unsigned(buffer & low_bits(extra));
            DROP_BITS(extra);

            if (distance_table == nullptr) return INFLATE_BAD_DATA;
            ENSURE_BITS(codes.distance_bits);
            entry = distance_table[buffer & low_bits(codes.distance_bits)];
            FOLLOW_LINKS(distance_table, entry);
            extra = entry_tag(entry);
            ENSURE_BITS(extra);
            distance = entry_value(entry) + unsigned(buffer & low_bits(extra));
            DROP_BITS(extra);
        }
        // Nothing of this stream lies that far back.
        if (!window_wrapped_ && distance > position) return INFLATE_BAD_DATA;

        // Exact copies in pieces that end at a half's end, at the window's end
        // or where the source wraps.
        unsigned source = position - distance;
        while (length > 0) {
            source &= CIRCLE - 1;
            unsigned chunk = (position < HALF ? HALF : CIRCLE) - position;
            if (source > position && CIRCLE - source < chunk) chunk = CIRCLE - source;
            if (chunk > length) chunk = length;
            if (source > position || position - source >= chunk) {
                // The source lies a whole chunk behind, or a half and more ahead.
                std::memcpy(window + position, window + source, chunk);
                position += chunk;
                source += chunk;
            } else {
                // Overlapping: the bytes from the source on repeat with the
                // distance as period, so each piece copied from the source
                // doubles the next piece that reads nothing it writes.
                for (unsigned left = chunk; left > 0;) {
                    const unsigned piece = std::min(left, position - source);
                    std::memcpy(window + position, window + source, piece);
                    position += piece;
                    left -= piece;
                }
                source += chunk;
            }
            length -= chunk;
            if (position == HALF || position == CIRCLE) position = deliver_half(position);
        }
    }
block_end:
    bit_buffer_ = buffer;
    bit_count_ = bits;
    position_ = position;
    return paused_ == Paused::in_symbols ? INFLATE_WANTS_INPUT : INFLATE_OK;
}

#undef REFILL_WORD
#undef PUT_LITERAL
#undef FAST_AMOUNT

int Inflater::copy_stored_block() {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint8_t* const window = window_.bytes;
    uint64_t buffer = bit_buffer_;
    unsigned bits = bit_count_;
    DROP_BITS(bits & 7);
    ENSURE_BITS(16);
    const unsigned length = buffer & 0xFFFF;
    DROP_BITS(16);
    ENSURE_BITS(16);
    if ((~buffer & 0xFFFF) != length) return INFLATE_BAD_DATA;
    DROP_BITS(16);

    unsigned position = position_;
    unsigned left = length;
    // Whole bytes already in the bit buffer come first, then the input itself.
    while (left > 0 && bits >= 8) {
        window[position++] = uint8_t(buffer);
        DROP_BITS(8);
        left--;
        if (position == HALF || position == CIRCLE) position = deliver_half(position);
    }
    // The bits above the count were those of the bytes copied now.
    if (left > 0) buffer = 0;
    position_ = position;
    bit_buffer_ = buffer;
    bit_count_ = bits;
    return copy_stored(left);
}

// The rest of a stored block, from the input itself.
int Inflater::copy_stored(unsigned left) {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint8_t* const window = window_.bytes;
    unsigned position = position_;
    while (left > 0) {
        if (in.position == in.length) {
            if (in.open) {
                position_ = position;
                stored_left_ = left;
                paused_ = Paused::in_stored;
                return INFLATE_WANTS_INPUT;
            }
            window[position++] = uint8_t(in.refill());
            left--;
        } else {
            unsigned piece = std::min(left, unsigned(in.length - in.position));
            piece = std::min(piece, (position < HALF ? HALF : CIRCLE) - position);
            std::memcpy(window + position, input_bytes + in.position, piece);
            position += piece;
            in.position = BufferIndex(in.position + piece);
            left -= piece;
        }
        if (position == HALF || position == CIRCLE) position = deliver_half(position);
    }
    position_ = position;
    return INFLATE_OK;
}

int Inflater::decode_dynamic_block() {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint64_t buffer = bit_buffer_;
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
    const uint64_t length_mask = low_bits(length_code.width);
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

    // The fast loop's tables, through wide roots; they also tell whether the
    // codes are complete, as build_decode_table would.
    BlockCodes& codes = codes_;
    codes = BlockCodes{};
    try {
        fast_literal_table_.resize(fast_table_capacity(FAST_LITERAL_BITS, MAX_LITERAL_CODES));
        fast_distance_table_.resize(fast_table_capacity(FAST_DISTANCE_BITS, MAX_DISTANCE_CODES));
    } catch (const std::bad_alloc&) {
        return INFLATE_NO_MEMORY;
    }
    bool empty = false;
    result = build_fast_table(lengths, literal_count, 257, LENGTH_BASE, LENGTH_EXTRA, FAST_LITERAL_BITS,
                              fast_literal_table_.data(), empty);
    if (result == TABLE_INCOMPLETE && notes_ != nullptr) notes_->push_back({NoteKind::incomplete_literal_code});
    if (result != TABLE_COMPLETE) return result;
    if (!empty) codes.fast_literal = fast_literal_table_.data();
    result = build_fast_table(lengths + literal_count, distance_count, 0, DISTANCE_BASE, DISTANCE_EXTRA,
                              FAST_DISTANCE_BITS, fast_distance_table_.data(), empty);
    if (result == TABLE_INCOMPLETE && notes_ != nullptr) notes_->push_back({NoteKind::incomplete_distance_code});
    if (result != TABLE_COMPLETE) return result;
    if (!empty) codes.fast_distance = fast_distance_table_.data();
    std::memcpy(lengths_, lengths, sizeof lengths_);
    literal_count_ = literal_count;
    distance_count_ = distance_count;
    careful_made_ = false;
    return symbols_result(decode_symbols(codes));
}

// What a block's symbols gave, for the block: damage of any kind is bad data.
int Inflater::symbols_result(int decoded) const {
    if (decoded == INFLATE_OK || decoded == INFLATE_NO_MEMORY || decoded == INFLATE_WANTS_INPUT) return decoded;
    return INFLATE_BAD_DATA;
}

// The careful tables of the current dynamic block, through the roots the
// codes have always been read with: the same codes, complete as found before.
int Inflater::make_careful_tables(BlockCodes& codes) {
    TableChain literal(memory), distance(memory);
    literal.width = LITERAL_ROOT_BITS;
    distance.width = DISTANCE_ROOT_BITS;
    if (build_decode_table(lengths_, literal_count_, 257, LENGTH_BASE, LENGTH_EXTRA, literal.root, literal.width,
                           memory) == TABLE_NO_MEMORY ||
        build_decode_table(lengths_ + literal_count_, distance_count_, 0, DISTANCE_BASE, DISTANCE_EXTRA,
                           distance.root, distance.width, memory) == TABLE_NO_MEMORY)
        return INFLATE_NO_MEMORY;
    try {
        if (literal.root != nullptr) flatten_decode_table(literal.root, literal.width, literal_table_);
        if (distance.root != nullptr) flatten_decode_table(distance.root, distance.width, distance_table_);
    } catch (const std::bad_alloc&) {
        return INFLATE_NO_MEMORY;
    }
    codes.literal = literal.root != nullptr ? literal_table_.data() : nullptr;
    codes.literal_bits = literal.width;
    codes.distance = distance.root != nullptr ? distance_table_.data() : nullptr;
    codes.distance_bits = distance.width;
    careful_made_ = true;
    return INFLATE_OK;
}

int Inflater::decode_block(bool& last) {
    InputCursor& in = input_;
    const uint8_t* const input_bytes = in.buffer;
    uint64_t buffer = bit_buffer_;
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
        case 1: {
            careful_made_ = true;
            codes_ = {FIXED_TABLES.careful_literal, FixedTables::CAREFUL_ROOT_BITS, FIXED_TABLES.fast_literal,
                      FIXED_TABLES.distance,        FixedTables::DISTANCE_BITS,     FIXED_TABLES.fast_distance};
            return symbols_result(decode_symbols(codes_));
        }
        case 2: return decode_dynamic_block();
        default: return INFLATE_MALFORMED;
    }
}

#undef ENSURE_BITS
#undef DROP_BITS
#undef FOLLOW_LINKS

int Inflater::decode_stream(std::vector<Note>* notes) {
    start_stream();
    return decode_blocks(nullptr, notes);
}

void Inflater::start_stream() {
    position_ = 0;
    pending_from_ = 0;
    bit_buffer_ = 0;
    bit_count_ = 0;
    window_wrapped_ = false;
    paused_ = Paused::no;
    last_block_ = false;
}

int Inflater::decode_blocks(BlockBoundary* boundary, std::vector<Note>* notes) {
    notes_ = notes;
    for (;;) {
        int result;
        const Paused paused = std::exchange(paused_, Paused::no);
        if (paused == Paused::in_symbols) {
            result = symbols_result(decode_symbols(codes_));
        } else if (paused == Paused::in_stored) {
            result = copy_stored(stored_left_);
        } else {
            if (input_.open && unsigned(input_.length - input_.position) < BLOCK_HEADER_INPUT)
                return INFLATE_WANTS_INPUT;
            result = decode_block(last_block_);
        }
        if (result != INFLATE_OK) return result;
        if (last_block_) break;
        if (boundary != nullptr && boundary->stop_here()) return INFLATE_STOPPED;
    }

    // Whole bytes fetched ahead belong to what follows the stream; they are
    // still in the cursor's buffer right before its position (a refill keeps
    // them at its front).
    input_.position = BufferIndex(input_.position - (bit_count_ >> 3));
    bit_buffer_ = 0;
    bit_count_ = 0;
    flush_output();
    return INFLATE_OK;
}

void Inflater::resume(unsigned skip_bits, uint64_t total, const uint8_t* history, unsigned history_length,
                      unsigned pending) {
    paused_ = Paused::no;
    last_block_ = false;
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (skip_bits > 0) {
        bit_buffer_ = unsigned(input_.next_byte()) >> skip_bits;
        bit_count_ = 8 - skip_bits;
    }
    position_ = unsigned(total % CIRCLE);
    pending_from_ = position_ - pending;
    window_wrapped_ = total >= CIRCLE;
    for (unsigned i = 0; i < history_length; i++)
        window_.bytes[(total - history_length + i) % CIRCLE] = history[i];
}

void Inflater::flush_output() {
    if (position_ > pending_from_) window_.deliver(window_.bytes + pending_from_, position_ - pending_from_);
    pending_from_ = position_;
}

unsigned Inflater::copy_history(uint8_t* to) const {
    const unsigned length = window_wrapped_ || position_ >= HALF ? HALF : position_;
    for (unsigned i = 0; i < length; i++) to[i] = window_.bytes[(position_ + CIRCLE - length + i) % CIRCLE];
    return length;
}

}  // namespace ploda
