// The deflate decoder: decoding tables built from code lengths, and the block
// decoder, an Inflater reading from an input cursor into an output window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "coders.h"
#include "util.h"

namespace ploda {

struct Note;  // notes.h

enum InflateResult { INFLATE_OK = 0, INFLATE_BAD_DATA = 1, INFLATE_MALFORMED = 2, INFLATE_NO_MEMORY = 3 };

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

// Decodes one deflate stream from the cursor into the window. The window is
// drained whenever it fills and once at the end; on damage what was drained
// stays delivered. Notes of incomplete codes go to *notes when given.
class Inflater {
public:
    Inflater(InputCursor& input, OutputWindow& window) : input_(input), window_(window) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // An InflateResult; the end of the input throws Error(unexpected_end).
    // Afterwards the cursor stands on the first byte after the stream.
    int decode_stream(std::vector<Note>* notes = nullptr);

    TableMemory memory;

private:
    int decode_block(bool& last);
    int copy_stored_block();
    int decode_fixed_block();
    int decode_dynamic_block();
    int decode_symbols(const DecodeEntry* literal_root, unsigned literal_bits, const DecodeEntry* distance_root,
                       unsigned distance_bits);
    unsigned wrap_window();

    InputCursor& input_;
    OutputWindow& window_;
    std::vector<Note>* notes_ = nullptr;
    uint32_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    // Set once the window has wrapped in this stream; before that, the window
    // position is the number of bytes the stream has produced.
    bool window_wrapped_ = false;
};

}  // namespace ploda
