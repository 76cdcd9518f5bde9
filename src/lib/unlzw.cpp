// LZW decoder for data of the Unix compress program (".Z"): variable-width codes
// of 9 to 16 bits in groups of eight. Each decoder owns its dictionary, string
// stack and output buffer; the input is the cursor's buffer.
#include "unlzw.h"

#include <cstring>

namespace ploda {

namespace {

constexpr int INITIAL_WIDTH = 9;
constexpr int WIDTH_LIMIT = 16;
constexpr unsigned RESET_CODE = 256;
constexpr unsigned FIRST_BLOCK_ENTRY = 257;
constexpr uint8_t BLOCK_MODE_FLAG = 0x80;
constexpr uint8_t RESERVED_FLAGS = 0x60;
constexpr uint8_t WIDTH_MASK = 0x1F;
// Unread bytes kept at the front when fewer than this remain; a read is due then.
constexpr unsigned KEEP_LIMIT = INPUT_BUFFER_SLACK;
// Dictionary entries and the string stack: 64 KB each.
constexpr unsigned ENTRIES = 1u << WIDTH_LIMIT;
constexpr unsigned STACK_BYTES = 65536;
// The stack fills downwards from a word below its end, so a string is copied
// out a word at a time without reading past the stack. Valid data never
// builds a string longer than its entries, 65281 bytes.
constexpr unsigned WORD = 8;
constexpr unsigned STACK_TOP = STACK_BYTES - WORD;
static_assert(STACK_TOP >= 65536 - 256 + 1, "room for the longest string of valid data");
// Output written a word at a time may run that far into the buffer's slack.
static_assert(OUTPUT_BUFFER_SLACK >= WORD);
#if defined(MAXSEG_64K)
static_assert(ENTRIES / 2 * sizeof(uint16_t) <= SEGMENT_LIMIT && STACK_BYTES <= SEGMENT_LIMIT);
static_assert(ENTRIES <= SEGMENT_LIMIT, "the suffix bytes in one segment");
static_assert(OUTPUT_BUFFER_SIZE + OUTPUT_BUFFER_SLACK <= SEGMENT_LIMIT);
#endif

}  // namespace

LzwDecoder::LzwDecoder()
#if defined(MAXSEG_64K)
    : even_prefixes_(allocate_zeroed<uint16_t>(ENTRIES / 2)),
      odd_prefixes_(allocate_zeroed<uint16_t>(ENTRIES / 2)),
#else
    : prefixes_(allocate_zeroed<uint16_t>(ENTRIES)),
#endif
      suffixes_(allocate_zeroed<uint8_t>(ENTRIES)),
      stack_(allocate_zeroed<uint8_t>(STACK_BYTES)),
      output_(allocate_zeroed<uint8_t>(OUTPUT_BUFFER_SIZE + OUTPUT_BUFFER_SLACK)) {
}

bool LzwDecoder::run(InputCursor& input, Sink& sink, uint64_t& written, Notes& notes) {
    uint8_t* const input_buffer = input.buffer;
    uint8_t* const output_buffer = output_.get();
    // Everything decoded before damage is delivered first; the damage is
    // placed at the byte of the bad code's first bit.
    auto corrupt_input = [&](unsigned output_position, long code_bit) {
        if (output_position > 0) {
            sink.write(output_buffer, output_position);
            written += output_position;
        }
        throw Error::at(ErrorCode::format_violated, "corrupt input. Use zcat to recover some data.",
                        input.count - input.length + static_cast<uint64_t>(code_bit >> 3));
    };

    const unsigned flags = static_cast<unsigned>(input.next_byte());
    const bool block_mode = (flags & BLOCK_MODE_FLAG) != 0;
    if ((flags & RESERVED_FLAGS) != 0) notes.push_back({NoteKind::lzw_unknown_flags, flags & RESERVED_FLAGS});
    const int width_limit = static_cast<int>(flags & WIDTH_MASK);
    if (width_limit > WIDTH_LIMIT) {
        notes.push_back({NoteKind::lzw_too_wide, static_cast<uint32_t>(width_limit)});
        return false;
    }
    const unsigned entry_limit = 1u << width_limit;

    uint8_t* const suffix = suffixes_.get();
    uint8_t* const stack = stack_.get();
    for (unsigned b = 0; b < 256; b++) suffix[b] = static_cast<uint8_t>(b);

    int width = INITIAL_WIDTH;
    unsigned highest_code = (1u << INITIAL_WIDTH) - 1;
    unsigned mask = highest_code;
    unsigned next_free = block_mode ? FIRST_BLOCK_ENTRY : RESET_CODE;
    bool have_previous = false;
    unsigned previous_code = 0;
    unsigned last_first_byte = 0;
    unsigned output_position = 0;
    unsigned length = input.length;
    long last_read = length;
    long bit_position = static_cast<long>(input.position) * 8;

    for (;;) {
        // Move the unread bytes to the front; read more when few remain.
        {
            unsigned start = static_cast<unsigned>(bit_position >> 3);
            unsigned remaining = start < length ? length - start : 0;
            if (remaining > 0) std::memmove(input_buffer, input_buffer + start, remaining);
            length = remaining;
            bit_position = 0;
            if (remaining < KEEP_LIMIT) {
                const size_t got = input.read_some(input_buffer + length, INPUT_BUFFER_SIZE);
                length += static_cast<unsigned>(got);
                last_read = static_cast<long>(got);
            }
            input.length = static_cast<BufferIndex>(length);
            input.position = 0;
        }
        // Whole groups only while more input may follow; at the end every complete code.
        const long bit_limit = last_read != 0 ? static_cast<long>(length - length % static_cast<unsigned>(width)) * 8
                                              : static_cast<long>(length) * 8 - (width - 1);

        bool regroup = false;
        while (bit_position < bit_limit) {
            if (next_free > highest_code) {
                // The width grows: skip the rest of this group.
                const long group_bits = static_cast<long>(width) * 8;
                bit_position = (bit_position + group_bits - 1) / group_bits * group_bits;
                width++;
                highest_code = width == width_limit ? entry_limit : (1u << width) - 1;
                mask = (1u << width) - 1;
                regroup = true;
                break;
            }
            const uint8_t* p = input_buffer + (bit_position >> 3);
            unsigned code = ((unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16) >> (bit_position & 7)) & mask;
            bit_position += width;

            if (!have_previous) {
                have_previous = true;
                previous_code = code;
                last_first_byte = code & 0xFF;
                output_buffer[output_position++] = static_cast<uint8_t>(code);
                if (output_position == OUTPUT_BUFFER_SIZE) {
                    sink.write(output_buffer, output_position);
                    written += output_position;
                    output_position = 0;
                }
                continue;
            }
            if (code == RESET_CODE && block_mode) {
                next_free = RESET_CODE;
                const long group_bits = static_cast<long>(width) * 8;
                bit_position = (bit_position + group_bits - 1) / group_bits * group_bits;
                width = INITIAL_WIDTH;
                highest_code = (1u << INITIAL_WIDTH) - 1;
                mask = highest_code;
                regroup = true;
                break;
            }

            const unsigned incoming_code = code;
            unsigned sp = STACK_TOP;
            if (code > next_free) corrupt_input(output_position, bit_position - width);
            if (code == next_free) {
                // The string this very code defines: the previous one plus its first byte.
                stack[--sp] = static_cast<uint8_t>(last_first_byte);
                code = previous_code;
            }
            while (code >= 256) {
                // Valid data never builds a chain longer than the stack.
                if (sp == 0) corrupt_input(output_position, bit_position - width);
                stack[--sp] = suffix[code];
                code = prefix_of(code);
            }
            if (sp == 0) corrupt_input(output_position, bit_position - width);
            last_first_byte = code;
            stack[--sp] = static_cast<uint8_t>(code);

            unsigned string_length = STACK_TOP - sp;
            if (output_position + string_length < OUTPUT_BUFFER_SIZE) {
                for (unsigned at = 0; at < string_length; at += WORD) {
                    uint64_t word;
                    std::memcpy(&word, stack + sp + at, WORD);
                    std::memcpy(output_buffer + output_position + at, &word, WORD);
                }
                output_position += string_length;
            } else {
                while (string_length > 0) {
                    unsigned piece = OUTPUT_BUFFER_SIZE - output_position;
                    if (piece > string_length) piece = string_length;
                    std::memcpy(output_buffer + output_position, stack + sp, piece);
                    output_position += piece;
                    sp += piece;
                    string_length -= piece;
                    if (output_position == OUTPUT_BUFFER_SIZE) {
                        sink.write(output_buffer, output_position);
                        written += output_position;
                        output_position = 0;
                    }
                }
            }

            if (next_free < entry_limit) {
                prefix_of(next_free) = static_cast<uint16_t>(previous_code);
                suffix[next_free] = static_cast<uint8_t>(last_first_byte);
                next_free++;
            }
            previous_code = incoming_code;
        }
        if (!regroup && last_read == 0) break;
    }

    if (output_position > 0) {
        sink.write(output_buffer, output_position);
        written += output_position;
    }
    return true;
}

}  // namespace ploda
