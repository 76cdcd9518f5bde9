// The pack decoder (data of the Unix pack program, ".z"): a static Huffman code
// over bytes described in a header. A PackDecoder owns the tables built from
// that header; the output goes through an output window.
#pragma once

#include <cstdint>

#include "util.h"

namespace ploda {

class PackDecoder {
public:
    // Decodes the data after the two signature bytes from the cursor into the
    // window (started by the caller) and drains it; a refused header or code,
    // or a length other than the declared one, throws Error (format_violated,
    // length_mismatch).
    void run(InputCursor& input, OutputWindow& window);

private:
    static constexpr int MAX_CODE_LENGTH = 25;  // a code and 7 more bits fit in 32 bits
    static constexpr int MAX_PEEK_WIDTH = 12;
    static constexpr unsigned LITERAL_ENTRIES = 256;

    void read_header(InputCursor& input);
    void build_tables();

    uint32_t declared_length_ = 0;
    uint64_t length_at_ = 0;  // the input offset of the declared length
    int longest_length_ = 0;
    // Indexed by code length 1 to MAX_CODE_LENGTH.
    unsigned leaf_counts_[MAX_CODE_LENGTH + 1] = {};
    unsigned inner_counts_[MAX_CODE_LENGTH + 1] = {};
    int literal_start_[MAX_CODE_LENGTH + 1] = {};
    uint8_t literal_table_[LITERAL_ENTRIES] = {};
    unsigned literal_total_ = 0;
    int peek_width_ = 0;
    uint8_t peek_lengths_[1u << MAX_PEEK_WIDTH] = {};
};

}  // namespace ploda
