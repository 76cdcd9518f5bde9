// The member writer: one member for the whole input, its header, the deflate
// data from the compressor engine and the trailer of CRC and length.
// Owns no state of its own; it fills output_buffer and member_overhead.
#include <cstring>
#include <initializer_list>

#include "ploda.h"

int compress_member(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;
    output_fill = 0;
    current_file.current_method = METHOD_DEFLATED;

    put_output_byte(SIGNATURE_MEMBER[0]);
    put_output_byte(SIGNATURE_MEMBER[1]);
    put_output_byte(METHOD_DEFLATED);
    put_output_byte(current_file.name_shortened ? FLAG_NAME : 0);
    const uint32_t time_stamp = static_cast<uint32_t>(current_file.modification_time);
    put_output_word(time_stamp & 0xFFFF);
    put_output_word(time_stamp >> 16);

    plain_crc = accumulate_crc(nullptr, 0);

    uint16_t extra_flags = 0;
    prepare_bit_writer(output_fd);
    prepare_block_coder();
    prepare_matcher(settings.compression_level, extra_flags);

    put_output_byte(extra_flags & 0xFF);
    put_output_byte(SYSTEM_CODE);

    if (current_file.name_shortened) {
        // The full name goes into the member, so decompression restores it;
        // the copy is folded, input_name stays as the file system knows it.
        char stored_name[NAME_BUFFER_SIZE];
        const char* base = current_file.input_name;
        for (char separator : {'/', '\\', ':'}) {
            const char* last = std::strrchr(base, separator);
            if (last != nullptr) base = last + 1;
        }
        size_t length = std::strlen(base);
        if (length >= sizeof stored_name) length = sizeof stored_name - 1;
        std::memcpy(stored_name, base, length);
        stored_name[length] = '\0';
        fold_to_lower(stored_name);
        for (const char* p = stored_name;; p++) {
            put_output_byte(static_cast<uint8_t>(*p));
            if (*p == '\0') break;
        }
    }
    member_overhead = output_fill;

    encode_input();

    put_output_word(plain_crc & 0xFFFF);
    put_output_word(plain_crc >> 16);
    put_output_word(input_count & 0xFFFF);
    put_output_word(input_count >> 16);
    member_overhead += 8;
    flush_output();
    return 0;
}
