// Pack decoder for data of the Unix pack program (".z"): a static Huffman code
// over bytes described in a header. Each decoder owns the code tables built
// from that header; output goes through an output window.
#include "unpack.h"

namespace ploda {

namespace {

constexpr unsigned MAX_STORED_LEAVES = 255;
constexpr const char* BAD_TREE = "too many leaves in Huffman tree";

[[noreturn]] void refuse(const char* text) { throw Error(ErrorCode::format_violated, text); }

}  // namespace

void PackDecoder::read_header(InputCursor& input) {
    declared_length_ = 0;
    length_at_ = input.offset();
    for (int i = 0; i < 4; i++) declared_length_ = declared_length_ << 8 | static_cast<uint32_t>(input.next_byte());

    longest_length_ = input.next_byte();
    if (longest_length_ > MAX_CODE_LENGTH) refuse("invalid compressed data -- Huffman code > 32 bits");
    // No length means no end code: nothing could ever be decoded.
    if (longest_length_ == 0) refuse(BAD_TREE);

    unsigned leaves = 0;
    for (int length = 1; length <= longest_length_; length++) {
        leaf_counts_[length] = static_cast<unsigned>(input.next_byte());
        leaves += leaf_counts_[length];
    }
    if (leaves > MAX_STORED_LEAVES) refuse(BAD_TREE);

    leaf_counts_[longest_length_]++;  // the real count minus the end code
    literal_total_ = 0;
    for (int length = 1; length <= longest_length_; length++) {
        literal_start_[length] = static_cast<int>(literal_total_);
        for (unsigned i = 0; i < leaf_counts_[length]; i++)
            literal_table_[literal_total_++] = static_cast<uint8_t>(input.next_byte());
    }
    leaf_counts_[longest_length_]++;  // the end code
}

void PackDecoder::build_tables() {
    // Leaves that would not fit a binary tree of these lengths are refused,
    // so the peek table below is never filled past its end.
    uint64_t room = 0;
    for (int length = 1; length <= longest_length_; length++)
        room += static_cast<uint64_t>(leaf_counts_[length]) << (longest_length_ - length);
    if (room > (uint64_t{1} << longest_length_)) refuse(BAD_TREE);

    unsigned nodes = 0;
    for (int length = longest_length_; length >= 1; length--) {
        nodes /= 2;
        inner_counts_[length] = nodes;
        literal_start_[length] -= static_cast<int>(nodes);
        nodes += leaf_counts_[length];
    }

    peek_width_ = longest_length_ < MAX_PEEK_WIDTH ? longest_length_ : MAX_PEEK_WIDTH;
    unsigned entry = 1u << peek_width_;
    for (int length = 1; length <= peek_width_; length++) {
        unsigned count = leaf_counts_[length] << (peek_width_ - length);
        for (; count > 0; count--) peek_lengths_[--entry] = static_cast<uint8_t>(length);
    }
    while (entry > 0) peek_lengths_[--entry] = 0;
}

void PackDecoder::run(InputCursor& input, OutputWindow& output) {
    read_header(input);
    build_tables();
    uint8_t* const window = output.bytes;

    uint32_t bits = 0;
    int bit_count = 0;
    const int width = peek_width_;
    const unsigned end_code = leaf_counts_[longest_length_] - 1;
    unsigned fill = output.fill;

    for (;;) {
        while (bit_count < width) {
            bits = bits << 8 | static_cast<uint32_t>(input.next_byte());
            bit_count += 8;
        }
        const unsigned peeked = (bits >> (bit_count - width)) & ((1u << width) - 1);
        int length = peek_lengths_[peeked];
        unsigned code;
        if (length > 0) {
            code = peeked >> (width - length);
        } else if (width == longest_length_) {
            // An unused code of a tree that is not full.
            output.fill = static_cast<BufferIndex>(fill);
            refuse(BAD_TREE);
        } else {
            // Longer than the peek: one more bit until the value is no inner node.
            // There are no inner nodes at the longest length, so this ends there.
            length = width;
            unsigned mask = (1u << width) - 1;
            do {
                length++;
                mask = 2 * mask + 1;
                while (bit_count < length) {
                    bits = bits << 8 | static_cast<uint32_t>(input.next_byte());
                    bit_count += 8;
                }
                code = (bits >> (bit_count - length)) & mask;
            } while (code < inner_counts_[length]);
        }
        if (code == end_code && length == longest_length_) break;

        // A tree with unused codes can name a leaf that has no literal byte.
        const unsigned index = code + static_cast<unsigned>(literal_start_[length]);
        if (index >= literal_total_) {
            output.fill = static_cast<BufferIndex>(fill);
            refuse(BAD_TREE);
        }
        window[fill++] = literal_table_[index];
        if (fill == WINDOW_SIZE) {
            output.fill = static_cast<BufferIndex>(fill);
            output.drain();
            fill = 0;
        }
        bit_count -= length;
    }
    output.fill = static_cast<BufferIndex>(fill);
    output.drain();
    if (static_cast<uint32_t>(output.count) != declared_length_) 
        throw Error::at(ErrorCode::length_mismatch, "invalid compressed data--length error", length_at_);
}

}  // namespace ploda
