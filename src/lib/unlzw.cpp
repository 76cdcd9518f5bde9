// LZW decoder for data of the Unix compress program (".Z"): variable-width codes
// of 9 to 16 bits in groups of eight. Owns no state of its own; it borrows
// input_buffer, output_buffer, window (suffixes), the prefix halves and distance_buffer (stack).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ploda.h"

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
// The stack fills downwards from the start of the last 16-bit entry.
constexpr unsigned STACK_TOP = DISTANCE_BUFFER_ENTRIES * 2 - 2;

// Prefix codes of the dictionary. The segmented build keeps them in two
// separate halves: even codes in one, odd codes in the other.
#if defined(MAXSEG_64K)
inline uint16_t& prefix_of(unsigned code) { return (code & 1) ? hash_heads[code >> 1] : chain_links[code >> 1]; }
#else
inline uint16_t& prefix_of(unsigned code) { return prefix_table[code]; }
#endif

[[noreturn]] void corrupt_input(int output_fd, unsigned output_position) {
    // Deliver everything decoded before the damage.
    if (!settings.test && output_position > 0) {
        write_all(output_fd, output_buffer, output_position);
        output_count += output_position;
    }
    fatal_error("corrupt input. Use zcat to recover some data.");
}

}  // namespace

int expand_lzw(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;

    const unsigned flags = static_cast<unsigned>(next_input_byte());
    const bool block_mode = (flags & BLOCK_MODE_FLAG) != 0;
    if ((flags & RESERVED_FLAGS) != 0) {
        if (!settings.quiet)
            std::fprintf(stderr, "\n%s: %s: warning, unknown flags 0x%x\n", settings.program_name,
                         current_file.input_name, flags & RESERVED_FLAGS);
        note_warning();
    }
    const int width_limit = static_cast<int>(flags & WIDTH_MASK);
    if (width_limit > WIDTH_LIMIT) {
        std::fprintf(stderr, "\n%s: %s: compressed with %d bits, can only handle %d bits\n", settings.program_name,
                     current_file.input_name, width_limit, WIDTH_LIMIT);
        note_error();
        return 1;
    }
    const unsigned entry_limit = 1u << width_limit;

    uint8_t* const suffix = window;
    uint8_t* const stack = reinterpret_cast<uint8_t*>(distance_buffer);
    for (unsigned b = 0; b < 256; b++) suffix[b] = static_cast<uint8_t>(b);

    int width = INITIAL_WIDTH;
    unsigned highest_code = (1u << INITIAL_WIDTH) - 1;
    unsigned mask = highest_code;
    unsigned next_free = block_mode ? FIRST_BLOCK_ENTRY : RESET_CODE;
    bool have_previous = false;
    unsigned previous_code = 0;
    unsigned last_first_byte = 0;
    unsigned output_position = 0;
    unsigned length = input_length;
    long last_read = length;
    long bit_position = static_cast<long>(input_position) * 8;

    for (;;) {
        // Move the unread bytes to the front; read more when few remain.
        {
            unsigned start = static_cast<unsigned>(bit_position >> 3);
            unsigned remaining = start < length ? length - start : 0;
            if (remaining > 0) std::memmove(input_buffer, input_buffer + start, remaining);
            length = remaining;
            bit_position = 0;
            if (remaining < KEEP_LIMIT) {
                errno = 0;
                long got = platform_read(input_fd, input_buffer + length, INPUT_BUFFER_SIZE);
                if (got < 0) report_read_failure();
                length += static_cast<unsigned>(got);
                input_count += static_cast<uint32_t>(got);
                last_read = got;
            }
            input_length = static_cast<BufferIndex>(length);
            input_position = 0;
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
                    if (!settings.test) {
                        write_all(output_fd, output_buffer, output_position);
                        output_count += output_position;
                    }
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
            if (code > next_free) corrupt_input(output_fd, output_position);
            if (code == next_free) {
                // The string this very code defines: the previous one plus its first byte.
                stack[--sp] = static_cast<uint8_t>(last_first_byte);
                code = previous_code;
            }
            while (code >= 256) {
                // Valid data never builds a chain longer than the stack.
                if (sp == 0) corrupt_input(output_fd, output_position);
                stack[--sp] = suffix[code];
                code = prefix_of(code);
            }
            if (sp == 0) corrupt_input(output_fd, output_position);
            last_first_byte = code;
            stack[--sp] = static_cast<uint8_t>(code);

            unsigned string_length = STACK_TOP - sp;
            if (output_position + string_length < OUTPUT_BUFFER_SIZE) {
                std::memcpy(output_buffer + output_position, stack + sp, string_length);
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
                        if (!settings.test) {
                            write_all(output_fd, output_buffer, output_position);
                            output_count += output_position;
                        }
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

    if (!settings.test && output_position > 0) {
        write_all(output_fd, output_buffer, output_position);
        output_count += output_position;
    }
    return 0;
}
