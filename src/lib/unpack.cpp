// Pack decoder for data of the Unix pack program (".z"): a static Huffman code
// over bytes described in a header. Owns the code tables built from that header
// and the bit holder; output goes through window and drain_window.
#include "ploda.h"

namespace {

constexpr int MAX_CODE_LENGTH = 25;  // a code and 7 more bits fit in 32 bits
constexpr int MAX_PEEK_WIDTH = 12;
constexpr unsigned MAX_STORED_LEAVES = 255;
constexpr unsigned LITERAL_ENTRIES = 256;
constexpr const char* BAD_TREE = "too many leaves in Huffman tree";

uint32_t declared_length;
int longest_length;
// Indexed by code length 1 to MAX_CODE_LENGTH.
unsigned leaf_counts[MAX_CODE_LENGTH + 1];
unsigned inner_counts[MAX_CODE_LENGTH + 1];
int literal_start[MAX_CODE_LENGTH + 1];
uint8_t literal_table[LITERAL_ENTRIES];
unsigned literal_total;
int peek_width;
uint8_t peek_lengths[1u << MAX_PEEK_WIDTH];

uint32_t pack_bits;
int pack_bit_count;

void read_pack_header() {
    declared_length = 0;
    for (int i = 0; i < 4; i++) declared_length = declared_length << 8 | static_cast<uint32_t>(next_input_byte());

    longest_length = next_input_byte();
    if (longest_length > MAX_CODE_LENGTH) fatal_error("invalid compressed data -- Huffman code > 32 bits");
    // No length means no end code: nothing could ever be decoded.
    if (longest_length == 0) fatal_error(BAD_TREE);

    unsigned leaves = 0;
    for (int length = 1; length <= longest_length; length++) {
        leaf_counts[length] = static_cast<unsigned>(next_input_byte());
        leaves += leaf_counts[length];
    }
    if (leaves > MAX_STORED_LEAVES) fatal_error(BAD_TREE);

    leaf_counts[longest_length]++;  // the real count minus the end code
    literal_total = 0;
    for (int length = 1; length <= longest_length; length++) {
        literal_start[length] = static_cast<int>(literal_total);
        for (unsigned i = 0; i < leaf_counts[length]; i++)
            literal_table[literal_total++] = static_cast<uint8_t>(next_input_byte());
    }
    leaf_counts[longest_length]++;  // the end code
}

void build_pack_tables() {
    // Leaves that would not fit a binary tree of these lengths are refused,
    // so the peek table below is never filled past its end.
    uint64_t room = 0;
    for (int length = 1; length <= longest_length; length++)
        room += static_cast<uint64_t>(leaf_counts[length]) << (longest_length - length);
    if (room > (uint64_t{1} << longest_length)) fatal_error(BAD_TREE);

    unsigned nodes = 0;
    for (int length = longest_length; length >= 1; length--) {
        nodes /= 2;
        inner_counts[length] = nodes;
        literal_start[length] -= static_cast<int>(nodes);
        nodes += leaf_counts[length];
    }

    peek_width = longest_length < MAX_PEEK_WIDTH ? longest_length : MAX_PEEK_WIDTH;
    unsigned entry = 1u << peek_width;
    for (int length = 1; length <= peek_width; length++) {
        unsigned count = leaf_counts[length] << (peek_width - length);
        for (; count > 0; count--) peek_lengths[--entry] = static_cast<uint8_t>(length);
    }
    while (entry > 0) peek_lengths[--entry] = 0;
}

}  // namespace

int expand_packed(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;

    read_pack_header();
    build_pack_tables();

    uint32_t bits = 0;
    int bit_count = 0;
    const int width = peek_width;
    const unsigned end_code = leaf_counts[longest_length] - 1;
    unsigned fill = output_fill;

    for (;;) {
        while (bit_count < width) {
            bits = bits << 8 | static_cast<uint32_t>(next_input_byte());
            bit_count += 8;
        }
        const unsigned peeked = (bits >> (bit_count - width)) & ((1u << width) - 1);
        int length = peek_lengths[peeked];
        unsigned code;
        if (length > 0) {
            code = peeked >> (width - length);
        } else if (width == longest_length) {
            // An unused code of a tree that is not full.
            output_fill = static_cast<BufferIndex>(fill);
            fatal_error(BAD_TREE);
        } else {
            // Longer than the peek: one more bit until the value is no inner node.
            // There are no inner nodes at the longest length, so this ends there.
            length = width;
            unsigned mask = (1u << width) - 1;
            do {
                length++;
                mask = 2 * mask + 1;
                while (bit_count < length) {
                    bits = bits << 8 | static_cast<uint32_t>(next_input_byte());
                    bit_count += 8;
                }
                code = (bits >> (bit_count - length)) & mask;
            } while (code < inner_counts[length]);
        }
        if (code == end_code && length == longest_length) break;

        // A tree with unused codes can name a leaf that has no literal byte.
        const unsigned index = code + static_cast<unsigned>(literal_start[length]);
        if (index >= literal_total) {
            output_fill = static_cast<BufferIndex>(fill);
            fatal_error(BAD_TREE);
        }
        window[fill++] = literal_table[index];
        if (fill == WINDOW_SIZE) {
            output_fill = static_cast<BufferIndex>(fill);
            drain_window();
            fill = 0;
        }
        bit_count -= length;
    }
    pack_bits = bits;
    pack_bit_count = bit_count;

    output_fill = static_cast<BufferIndex>(fill);
    drain_window();
    if (static_cast<uint32_t>(output_count) != declared_length) fatal_error("invalid compressed data--length error");
    return 0;
}
