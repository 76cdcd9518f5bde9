// The deflate decoder: decoding tables built from code lengths, and the block
// decoder, an Inflater reading from an input cursor into an output window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "coders.h"
#include "util.h"

namespace ploda {

struct Note;  // notes.h

enum InflateResult {
    INFLATE_OK = 0,
    INFLATE_BAD_DATA = 1,
    INFLATE_MALFORMED = 2,
    INFLATE_NO_MEMORY = 3,
    INFLATE_STOPPED = 4,  // decode_blocks: at a block boundary its caller chose
    INFLATE_WANTS_INPUT = 5,  // decode_blocks on an open cursor: call again once more is fed
};

// One slot of a decoding table. tag 0..13: a length or distance symbol with
// that many extra bits and its base in value; TAG_END_OF_BLOCK; TAG_LITERAL: value
// is the symbol itself; 17..31: a link to a sub-table indexed by tag - 16 bits;
// TAG_INVALID: no code (value unset) or a symbol that never occurs.
struct DecodeEntry {
    uint8_t tag;
    uint8_t used_bits;  // code bits this slot accounts for at its own level
    union {
        uint16_t value;
        DecodeEntry* subtable;
    };
};
inline constexpr uint8_t TAG_END_OF_BLOCK = 15;
inline constexpr uint8_t TAG_LITERAL = 16;
inline constexpr uint8_t TAG_INVALID = 99;

enum TableResult { TABLE_COMPLETE = 0, TABLE_INCOMPLETE = 1, TABLE_OVERSUBSCRIBED = 2, TABLE_NO_MEMORY = 3 };

// Root widths proposed for the codes of dynamic blocks.
inline constexpr unsigned LITERAL_ROOT_BITS = 9;
inline constexpr unsigned DISTANCE_ROOT_BITS = 6;

// Where the tables' memory comes from and goes back to (the heap). Tests
// replace the pair to make an allocation fail and count what is released.
struct TableMemory {
    void* (*allocate)(size_t) = std::malloc;
    void (*release)(void*) = std::free;
};

// Builds the lookup tables of a canonical code from its lengths (0 = unused).
// Symbols below simple_count stand for themselves; the others take their tag
// from extra[] and their value from base[] (indexed by symbol - simple_count).
// root_width is the proposed width on entry and the width used on return; root
// is null for an empty code. Returns a TableResult; on TABLE_COMPLETE and
// TABLE_INCOMPLETE the caller releases the tables.
int build_decode_table(const unsigned* lengths, unsigned symbol_count, unsigned simple_count, const uint16_t* base,
                       const uint16_t* extra, DecodeEntry*& root, unsigned& root_width,
                       const TableMemory& memory = {});
// Frees every table of the code whose root is given (null frees nothing); returns 0.
int release_decode_table(DecodeEntry* root, const TableMemory& memory = {});

// ---------------------------------------------------------------------------
// The tables the block decoder runs on: the slots of the tables above packed
// into 32 bits each (used bits, tag, value from the low byte up), every
// sub-table in the same array and a link's value the offset of its sub-table.

using FlatEntry = uint32_t;
constexpr FlatEntry flat_entry(unsigned tag, unsigned used_bits, unsigned value) {
    return FlatEntry(used_bits | tag << 8 | value << 16);
}
constexpr unsigned entry_used(FlatEntry entry) { return entry & 0xFF; }
constexpr unsigned entry_tag(FlatEntry entry) { return (entry >> 8) & 0xFF; }
constexpr unsigned entry_value(FlatEntry entry) { return entry >> 16; }
inline constexpr unsigned TAG_LINK_BASE = 16;

// Lays out the tables whose root is given (of root_width bits) in table,
// resized to hold them.
void flatten_decode_table(const DecodeEntry* root, unsigned root_width, std::vector<FlatEntry>& table);

// ---------------------------------------------------------------------------
// The fast loop's tables: a root indexed by root_bits bits of input and
// sub-tables of one further level behind it. A slot holds, from the low byte
// up: the bits it takes (8), a small count (4), its kind (4) and a value (16).
// A length or distance slot (no kind bit) takes its code's bits and the extra
// bits together: the count is the code's bits, the value the base, and the
// extra bits are those of the taken bits above the code's.
using FastEntry = uint32_t;
// A literal, the value.
inline constexpr FastEntry FAST_LITERAL = 0x8000;
// A sub-table at the value's offset, count bits wide; the slot takes the root's bits.
inline constexpr FastEntry FAST_LINK = 0x4000;
inline constexpr FastEntry FAST_END_OF_BLOCK = 0x2000;
// No code, or a symbol that never occurs.
inline constexpr FastEntry FAST_INVALID = 0x1000;
inline constexpr FastEntry FAST_SPECIAL = FAST_LINK | FAST_END_OF_BLOCK | FAST_INVALID;
constexpr FastEntry fast_entry(FastEntry kind, unsigned taken, unsigned count, unsigned value) {
    return FastEntry(taken | count << 8 | kind | value << 16);
}
constexpr unsigned fast_taken(FastEntry entry) { return entry & 0xFF; }
constexpr unsigned fast_count(FastEntry entry) { return (entry >> 8) & 0xF; }
constexpr unsigned fast_value(FastEntry entry) { return entry >> 16; }

// The fast loop's roots, for every block: wider than the careful loop's, so
// fewer codes need a second step.
inline constexpr unsigned FAST_LITERAL_BITS = 10;
inline constexpr unsigned FAST_DISTANCE_BITS = 8;

// The room the fast tables of a complete code can need with these roots: a
// sub-table per symbol longer than the root at most, none wider than the
// longest code (15 bits) leaves.
constexpr unsigned fast_table_capacity(unsigned root_bits, unsigned symbols) {
    return (1u << root_bits) + symbols * (1u << (15 - root_bits));
}

// The Kraft test on whole patterns of a code with lengths from shortest to
// longest (count[len] codes of each): the patterns of the longest length that
// no code takes, or -1 when the code asks for more than there are.
constexpr int32_t unused_patterns(const unsigned* count, unsigned shortest, unsigned longest) {
    int32_t free_patterns = int32_t(1) << shortest;
    for (unsigned len = shortest; len < longest; len++) {
        free_patterns -= int32_t(count[len]);
        if (free_patterns < 0) return -1;
        free_patterns *= 2;
    }
    free_patterns -= int32_t(count[longest]);
    return free_patterns < 0 ? -1 : free_patterns;
}

// Lays out the fast tables of a code from its lengths (0 = unused) in table,
// which holds fast_table_capacity(root_bits, symbol_count) slots. Symbols
// below simple_count stand for themselves (below 256 literals, the others the
// end of a block); the others take their extra bits and base from extra[] and
// base[] (indexed by symbol - simple_count), extra TAG_INVALID naming a symbol
// that never occurs. Returns the TableResult build_decode_table gives for the
// same lengths, and the tables only when it is TABLE_COMPLETE; empty tells a
// code without symbols.
constexpr int build_fast_table(const unsigned* lengths, unsigned symbol_count, unsigned simple_count,
                               const uint16_t* base, const uint16_t* extra, unsigned root_bits, FastEntry* table,
                               bool& empty) {
    constexpr unsigned LONGEST = 16;
    empty = false;
    if (symbol_count > 288) return TABLE_OVERSUBSCRIBED;
    unsigned count[LONGEST + 1] = {};
    for (unsigned s = 0; s < symbol_count; s++) {
        if (lengths[s] > LONGEST) return TABLE_OVERSUBSCRIBED;
        count[lengths[s]]++;
    }
    if (count[0] == symbol_count) {
        empty = true;
        return TABLE_COMPLETE;
    }
    unsigned shortest = 1;
    while (count[shortest] == 0) shortest++;
    unsigned longest = LONGEST;
    while (count[longest] == 0) longest--;
    const int32_t free_patterns = unused_patterns(count, shortest, longest);
    if (free_patterns < 0) return TABLE_OVERSUBSCRIBED;
    if (free_patterns != 0 && longest != 1) return TABLE_INCOMPLETE;

    const unsigned root_size = 1u << root_bits;
    // A one-code code of one bit: the other pattern is no code.
    if (free_patterns != 0)
        for (unsigned i = 0; i < root_size; i++) table[i] = fast_entry(FAST_INVALID, 1, 0, 0);

    // Symbols in canonical order: by length, then by symbol number.
    unsigned place[LONGEST + 1] = {};
    for (unsigned len = 1; len < LONGEST; len++) place[len + 1] = place[len] + count[len];
    uint16_t sorted[288] = {};
    for (unsigned s = 0; s < symbol_count; s++)
        if (lengths[s] != 0) sorted[place[lengths[s]]++] = uint16_t(s);

    unsigned code = 0;  // bit-reversed: the code's first bit is bit 0
    unsigned next_symbol = 0;
    unsigned next_sub = root_size;
    unsigned sub_prefix = root_size;  // none open
    unsigned sub_at = 0, sub_bits = 0;
    for (unsigned len = shortest; len <= longest; len++) {
        for (; count[len] > 0; count[len]--) {
            const unsigned s = sorted[next_symbol++];
            const unsigned own = len <= root_bits ? len : len - root_bits;
            FastEntry slot;
            if (s < simple_count)
                slot = s < 256 ? fast_entry(FAST_LITERAL, own, 0, s) : fast_entry(FAST_END_OF_BLOCK, own, 0, 0);
            else if (extra[s - simple_count] == TAG_INVALID)
                slot = fast_entry(FAST_INVALID, own, 0, 0);
            else
                slot = fast_entry(0, own + extra[s - simple_count], own, base[s - simple_count]);
            if (len <= root_bits) {
                for (unsigned at = code; at < root_size; at += 1u << len) table[at] = slot;
            } else {
                const unsigned prefix = code & (root_size - 1);
                if (prefix != sub_prefix) {
                    // Wide enough for every code under this prefix: the codes
                    // that follow fill it, longest last (the code is complete).
                    unsigned bits = len - root_bits;
                    unsigned room = 1u << bits;
                    for (unsigned l = len; room > count[l] && l < longest; l++) {
                        room = (room - count[l]) << 1;
                        bits++;
                    }
                    sub_prefix = prefix;
                    sub_at = next_sub;
                    sub_bits = bits;
                    next_sub += 1u << bits;
                    table[prefix] = fast_entry(FAST_LINK, root_bits, bits, sub_at);
                }
                for (unsigned at = code >> root_bits; at < (1u << sub_bits); at += 1u << own)
                    table[sub_at + at] = slot;
            }
            // Next code of this length, counted in bit-reversed form.
            unsigned bit = 1u << (len - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;
        }
    }

    return TABLE_COMPLETE;
}

// The tables of the fixed codes, made when the program is compiled. The careful
// loop reads the literal/length code through a 7-bit root with sub-tables of 1
// and 2 bits, as build_decode_table lays it out, so it asks for input exactly
// as far as ever; the fast loop, which never runs short of input, reads them
// through fast tables with the roots of the dynamic blocks' (no code is longer).
struct FixedTables {
    static constexpr unsigned CAREFUL_ROOT_BITS = 7;
    static constexpr unsigned DISTANCE_BITS = 5;
    FlatEntry careful_literal[128 + 76 * 2 + 28 * 4];
    FlatEntry distance[32];
    FastEntry fast_literal[1u << FAST_LITERAL_BITS];
    FastEntry fast_distance[1u << FAST_DISTANCE_BITS];
};

constexpr FixedTables make_fixed_tables() {
    FixedTables tables{};
    unsigned lengths[288] = {};
    for (unsigned s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    // Canonical codes: by length, then by symbol.
    unsigned next_code[10] = {};
    unsigned counts[10] = {};
    for (unsigned s = 0; s < 288; s++) counts[lengths[s]]++;
    for (unsigned len = 1, code = 0; len < 10; len++) {
        code = (code + counts[len - 1]) << 1;
        next_code[len] = code;
    }
    auto reversed = [](unsigned code, unsigned n) {
        unsigned r = 0;
        for (unsigned i = 0; i < n; i++) r |= ((code >> (n - 1 - i)) & 1) << i;
        return r;
    };
    unsigned sub_offset[128] = {};
    unsigned next_offset = 128;
    for (unsigned s = 0; s < 288; s++) {
        const unsigned len = lengths[s];
        const unsigned r = reversed(next_code[len]++, len);
        unsigned tag = TAG_LITERAL, value = s;
        if (s == 256) {
            tag = TAG_END_OF_BLOCK;
        } else if (s > 256) {
            tag = LENGTH_EXTRA[s - 257];
            value = LENGTH_BASE[s - 257];
        }
        const unsigned prefix = r & 127;
        if (len == 7) {
            tables.careful_literal[prefix] = flat_entry(tag, 7, value);
            continue;
        }
        const unsigned width = len - 7;
        if (sub_offset[prefix] == 0) {
            sub_offset[prefix] = next_offset;
            next_offset += 1u << width;
            tables.careful_literal[prefix] = flat_entry(TAG_LINK_BASE + width, 7, sub_offset[prefix]);
        }
        tables.careful_literal[sub_offset[prefix] + (r >> 7)] = flat_entry(tag, width, value);
    }
    bool empty = false;
    build_fast_table(lengths, 288, 257, LENGTH_BASE, LENGTH_EXTRA, FAST_LITERAL_BITS, tables.fast_literal, empty);
    // 30 codes of 5 bits; the two patterns left over name no distance.
    for (unsigned s = 0; s < 32; s++) {
        const unsigned at = reversed(s, 5);
        tables.distance[at] =
            s < 30 ? flat_entry(DISTANCE_EXTRA[s], 5, DISTANCE_BASE[s]) : flat_entry(TAG_INVALID, 5, 0);
        const FastEntry slot = s < 30 ? fast_entry(0, 5 + DISTANCE_EXTRA[s], 5, DISTANCE_BASE[s])
                                      : fast_entry(FAST_INVALID, 5, 0, 0);
        for (unsigned i = at; i < (1u << FAST_DISTANCE_BITS); i += 32) tables.fast_distance[i] = slot;
    }
    return tables;
}
inline constexpr FixedTables FIXED_TABLES = make_fixed_tables();

// Decodes one deflate stream from the cursor into the window's 64 KB, used as
// a circle. Each 32 KB is delivered (CRC, count, sink) as it fills, the rest
// at the end; on damage what was delivered stays delivered. Notes of incomplete codes go to *notes when given.
class Inflater {
public:
    Inflater(InputCursor& input, OutputWindow& window) : input_(input), window_(window) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // An InflateResult; the end of the input throws Error(unexpected_end).
    // Afterwards the cursor stands on the first byte after the stream.
    int decode_stream(std::vector<Note>* notes = nullptr);

    // Asked after each block but the last whether decoding stops there.
    class BlockBoundary {
    public:
        virtual bool stop_here() = 0;

    protected:
        ~BlockBoundary() = default;
    };
    // Goes on from where the decoder stands (after resume() or a stop) to
    // the end of the stream, or to INFLATE_STOPPED at a boundary that asks.
    // On an open cursor (the push form) it stops with INFLATE_WANTS_INPUT
    // before a block header when fewer than BLOCK_HEADER_INPUT bytes are
    // fed, before a symbol with less than a word fed (the fast loop, wanting
    // three, stops before), and in a stored block where the fed bytes end;
    // the next call goes on there.
    int decode_blocks(BlockBoundary* boundary, std::vector<Note>* notes = nullptr);
    // Starts a stream as decode_stream() does, decoding nothing yet.
    void start_stream();
    // More than the longest block header takes: 3 + 14 + 19 * 3 bits, and
    // 316 code lengths of at most 7 + 7 bits each.
    static constexpr unsigned BLOCK_HEADER_INPUT = 600;
    // Stands the decoder at a block's start in the middle of a stream, as if it
    // had decoded total bytes up to there: the cursor is on the byte holding
    // the block's first bit, skip_bits bits of it before that bit; history
    // holds the last history_length bytes of output (all of them, or 32 KB),
    // of which the last pending are not yet delivered (within the 32 KB half
    // the position is in).
    void resume(unsigned skip_bits, uint64_t total, const uint8_t* history, unsigned history_length,
                unsigned pending);
    // Delivers every byte decoded so far.
    void flush_output();
    // The last 32 KB of output (fewer when the stream has made fewer) into to;
    // returns their number.
    unsigned copy_history(uint8_t* to) const;
    // Bits fetched from the cursor and not yet used.
    unsigned buffered_bits() const { return bit_count_; }
    // Bytes decoded and not yet delivered.
    unsigned undelivered() const { return position_ - pending_from_; }

    TableMemory memory;
    // Off, every symbol is decoded by the careful loop alone; tests and the fuzz
    // target compare the two.
    bool fast_loop = true;

private:
    // The tables of one block's codes for the symbol loops. The careful tables
    // of a dynamic block are made when the input is about to end within it.
    struct BlockCodes {
        const FlatEntry* literal;  // null: an empty code, or not made yet
        unsigned literal_bits;
        const FastEntry* fast_literal;  // through FAST_LITERAL_BITS
        const FlatEntry* distance;  // null: an empty code
        unsigned distance_bits;
        const FastEntry* fast_distance;  // through FAST_DISTANCE_BITS
    };

    int decode_block(bool& last);
    int copy_stored_block();
    int copy_stored(unsigned left);
    int symbols_result(int decoded) const;
    int decode_dynamic_block();
    int decode_symbols(BlockCodes& codes);
    int make_careful_tables(BlockCodes& codes);
    unsigned deliver_half(unsigned position);

    InputCursor& input_;
    OutputWindow& window_;
    std::vector<Note>* notes_ = nullptr;
    // Bits enter at bit_count_ and up; above them the buffer may hold the
    // bits of the bytes that follow (fetched by a word load, not yet counted).
    uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    // The tables of the current dynamic block (each well below 64 KB).
    std::vector<FlatEntry> literal_table_;
    std::vector<FastEntry> fast_literal_table_;
    std::vector<FlatEntry> distance_table_;
    std::vector<FastEntry> fast_distance_table_;
    // The current dynamic block's code lengths, for its careful tables.
    unsigned lengths_[286 + 30] = {};
    unsigned literal_count_ = 0;
    unsigned distance_count_ = 0;
    bool careful_made_ = false;
    // The codes of the block being decoded, and where a decode that wanted
    // input goes on: in its symbols, or in a stored block with stored_left_
    // bytes to copy (otherwise at a block's start).
    BlockCodes codes_{};
    enum class Paused : uint8_t { no, in_symbols, in_stored };
    Paused paused_ = Paused::no;
    unsigned stored_left_ = 0;
    bool last_block_ = false;
    // The position in the window, and where its undelivered bytes begin (in
    // the half the position is in: its start, unless flush_output() delivered
    // more).
    unsigned position_ = 0;
    unsigned pending_from_ = 0;
    // Set once the window has wrapped in this stream; before that, the window
    // position is the number of bytes the stream has produced.
    bool window_wrapped_ = false;
};

}  // namespace ploda
