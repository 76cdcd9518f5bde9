// The member reader: decodes a member or the first entry of a zip archive and
// checks it against its trailer, local header or data descriptor. Owns the zip
// entry flags, set when the local header is accepted and cleared per member.
#include <cstdio>
#include <cstring>

#include "ploda.h"

bool entry_from_zip;
bool entry_has_descriptor;

namespace {

constexpr uint32_t ZIP_LOCAL_SIGNATURE = 0x04034B50u;
constexpr unsigned ZIP_FLAG_ENCRYPTED = 0x01;
constexpr unsigned ZIP_FLAG_DESCRIPTOR = 0x08;
constexpr unsigned ZIP64_EXTRA_ID = 0x0001;
// A descriptor behind an entry with 64-bit sizes: signature, CRC, two 8-byte sizes.
constexpr unsigned ZIP64_DESCRIPTOR_SIZE = 24;

// The entry's local header carries 64-bit sizes, so its descriptor does too.
bool descriptor_is_wide;

unsigned word16_at(const uint8_t* p) { return p[0] | unsigned(p[1]) << 8; }
uint32_t word32_at(const uint8_t* p) { return word16_at(p) | uint32_t(word16_at(p + 2)) << 16; }

uint32_t next_input_word32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= uint32_t(next_input_byte()) << shift;
    return value;
}

void zip_refusal(const char* text) {
    std::fprintf(stderr, "\n%s: %s: %s\n", settings.program_name, current_file.input_name, text);
    note_error();
}

// Whether the extra field (wholly buffered) holds a record of 64-bit sizes.
bool has_zip64_record(const uint8_t* extra, unsigned length) {
    unsigned at = 0;
    while (at + 4 <= length) {
        const unsigned id = word16_at(extra + at);
        const unsigned size = word16_at(extra + at + 2);
        if (id == ZIP64_EXTRA_ID) return true;
        at += 4 + size;
    }
    return false;
}

// A stored entry: its bytes go through window like decoded data.
void copy_stored_entry() {
    const uint32_t length = word32_at(input_buffer + 22);
    const uint32_t stored = word32_at(input_buffer + 18);
    if (length != stored) {
        std::fprintf(stderr, "len %ld, siz %ld\n", static_cast<long>(length), static_cast<long>(stored));
        fatal_error("invalid compressed data--length mismatch");
    }
    copy_input_to_window(length);
    drain_window();
}

void clear_zip_flags() {
    entry_from_zip = false;
    entry_has_descriptor = false;
    descriptor_is_wide = false;
}

}  // namespace

int check_zip_entry(int input_fd) {
    current_file.input_fd = input_fd;
    const uint8_t* h = input_buffer;
    const unsigned name_length = word16_at(h + 26);
    const unsigned extra_length = word16_at(h + 28);
    const uint32_t data_start = ZIP_LOCAL_HEADER_SIZE + name_length + extra_length;
    if (data_start > input_length || word32_at(h) != ZIP_LOCAL_SIGNATURE) {
        zip_refusal("not a valid zip file");
        return 1;
    }
    input_position = static_cast<BufferIndex>(data_start);

    current_file.current_method = h[8];
    if (current_file.current_method != METHOD_STORED && current_file.current_method != METHOD_DEFLATED) {
        zip_refusal("first entry not deflated or stored -- use unzip");
        return 1;
    }
    if (h[6] & ZIP_FLAG_ENCRYPTED) {
        zip_refusal("encrypted file -- use unzip");
        return 1;
    }
    entry_has_descriptor = (h[6] & ZIP_FLAG_DESCRIPTOR) != 0;
    descriptor_is_wide = has_zip64_record(h + ZIP_LOCAL_HEADER_SIZE + name_length, extra_length);
    entry_from_zip = true;
    return 0;
}

int expand_member(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;
    accumulate_crc(nullptr, 0);

    uint32_t expected_crc = 0;
    uint32_t expected_length = 0;
    if (entry_from_zip && !entry_has_descriptor) {
        // The local header is still at the front of input_buffer.
        expected_crc = word32_at(input_buffer + 14);
        expected_length = word32_at(input_buffer + 22);
    }

    if (current_file.current_method == METHOD_DEFLATED) {
        const int result = decode_deflate_stream();
        if (result == INFLATE_NO_MEMORY) fatal_error("out of memory");
        if (result != INFLATE_OK) fatal_error("invalid compressed data--format violated");
    } else if (entry_from_zip && current_file.current_method == METHOD_STORED) {
        copy_stored_entry();
    } else {
        fatal_error("internal error, invalid method");
    }

    if (!entry_from_zip) {
        expected_crc = next_input_word32();
        expected_length = next_input_word32();
    } else if (entry_has_descriptor) {
        uint8_t descriptor[ZIP64_DESCRIPTOR_SIZE];
        const unsigned size = descriptor_is_wide ? ZIP64_DESCRIPTOR_SIZE : ZIP_DESCRIPTOR_SIZE;
        for (unsigned i = 0; i < size; i++) descriptor[i] = static_cast<uint8_t>(next_input_byte());
        expected_crc = word32_at(descriptor + 4);
        // With 8-byte sizes the length is the low half of the last one.
        expected_length = word32_at(descriptor + (descriptor_is_wide ? 16 : 12));
    }

    if (expected_crc != accumulate_crc(window, 0)) fatal_error("invalid compressed data--crc error");
    if (expected_length != static_cast<uint32_t>(output_count)) fatal_error("invalid compressed data--length error");

    if (entry_from_zip && input_ahead(5) && word32_at(input_buffer + input_position) == ZIP_LOCAL_SIGNATURE) {
        if (settings.write_to_stdout) {
            if (!settings.quiet)
                std::fprintf(stderr, "%s: %s has more than one entry--rest ignored\n", settings.program_name,
                             current_file.input_name);
            note_warning();
        } else {
            std::fprintf(stderr, "%s: %s has more than one entry -- unchanged\n", settings.program_name,
                         current_file.input_name);
            note_error();
            clear_zip_flags();
            return 1;
        }
    }
    clear_zip_flags();
    return 0;
}
