// What the member probe and the decoders observe without ending the run: each
// note is a kind and its values; the caller words them (the program its own
// messages, decompress() its warnings) and decides what they mean for it.
#pragma once

#include <cstdint>
#include <vector>

namespace ploda {

enum class NoteKind {
    // The probe refuses the member (value: the method; the flags).
    unknown_method,
    encrypted,
    // Refusals the program forgives at -f -f.
    multi_part,
    reserved_flags,
    // Header fields skipped (value: the part number; the field's length).
    part_number,
    extra_field,
    // Zip entries refused by the probe.
    zip_not_valid,
    zip_method,
    zip_encrypted,
    // The start of the input is no known format; input after a member is none.
    not_recognized,
    trailing_garbage,
    // The block decoder: a code that leaves patterns unused.
    incomplete_literal_code,
    incomplete_distance_code,
    // A stored zip entry whose sizes differ (value: uncompressed; other: compressed).
    length_mismatch,
    // LZW data: flags not known (value); a width limit above 16 bits (value).
    lzw_unknown_flags,
    lzw_too_wide,
    // A zip archive with a further entry after the one restored.
    further_entry,
};

struct Note {
    NoteKind kind;
    uint32_t value = 0;
    uint32_t other = 0;
};

using Notes = std::vector<Note>;

}  // namespace ploda
