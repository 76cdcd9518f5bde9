// The member reader: the probe of what begins each member, and the restoring
// of a member or the first entry of a zip archive, checked against its trailer,
// local header or data descriptor. Each reader owns its cursor, window,
// decoders and the flags of the zip entry its probe accepted.
#include "unzip.h"

#include <algorithm>
#include <cstring>

namespace ploda {

namespace {

constexpr uint32_t ZIP_LOCAL_SIGNATURE = 0x04034B50u;
constexpr unsigned ZIP_FLAG_ENCRYPTED = 0x01;
constexpr unsigned ZIP_FLAG_DESCRIPTOR = 0x08;
constexpr unsigned ZIP64_EXTRA_ID = 0x0001;
// A local header's size field that says "see the 64-bit sizes record".
constexpr uint32_t ZIP64_SIZE_IN_RECORD = 0xFFFFFFFFu;
// A descriptor behind an entry with 64-bit sizes: signature, CRC, two 8-byte sizes.
constexpr unsigned ZIP64_DESCRIPTOR_SIZE = 24;

unsigned word16_at(const uint8_t* p) { return p[0] | unsigned(p[1]) << 8; }
uint32_t word32_at(const uint8_t* p) { return word16_at(p) | uint32_t(word16_at(p + 2)) << 16; }

[[noreturn]] void damaged(ErrorCode code, const char* text, uint64_t offset) {
    throw Error::at(code, text, offset);
}

uint64_t word64_at(const uint8_t* p) { return word32_at(p) | uint64_t(word32_at(p + 4)) << 32; }

// Looks in the extra field (wholly buffered) for the record of 64-bit sizes.
// Its presence means 8-byte sizes in the data descriptor. It holds the
// uncompressed and then the compressed size, each only where the local header
// has 0xFFFFFFFF; those it holds in full replace the header's values.
bool read_zip64_record(const uint8_t* extra, unsigned length, uint64_t& uncompressed, uint64_t& compressed) {
    unsigned at = 0;
    while (at + 4 <= length) {
        const unsigned id = word16_at(extra + at);
        const unsigned size = word16_at(extra + at + 2);
        if (id == ZIP64_EXTRA_ID) {
            const unsigned end = at + 4 + size <= length ? at + 4 + size : length;
            unsigned field = at + 4;
            for (uint64_t* value : {&uncompressed, &compressed}) {
                if (*value != ZIP64_SIZE_IN_RECORD) continue;
                if (field + 8 > end) break;
                *value = word64_at(extra + field);
                field += 8;
            }
            return true;
        }
        at += 4 + size;
    }
    return false;
}

// Offset of the final component: after the last '/', then '\\', then ':'.
size_t final_component_offset(const std::string& path) {
    size_t base = 0;
    for (char separator : {'/', '\\', ':'}) {
        const size_t last = path.find_last_of(separator);
        if (last != std::string::npos && last >= base) base = last + 1;
    }
    return base;
}

}  // namespace

// At most one worker per processor available: more only add memory, and
// the bytes do not depend on the count.
MemberReader::MemberReader(Source& source, [[maybe_unused]] unsigned threads)
    : read_ahead_(source), input_(read_ahead_), inflater_(input_, window_) {
#if !defined(MAXSEG_64K)
    if (threads > 1) threads_ = std::max(1u, std::min(threads, available_processors()));
    parallel_options_.threads = threads_;
#endif
}

#if !defined(MAXSEG_64K)
void MemberReader::set_parallel_options(const ParallelInflateOptions& options) {
    parallel_options_ = options;
    parallel_options_.threads = threads_;
    parallel_.reset();
}
#endif

void MemberReader::read_stored_name(MemberInfo& info, size_t room) {
    std::string name;
    for (;;) {
        const int c = input_.next_byte();
        if (c == 0) break;
        if (name.size() >= room)
            damaged(ErrorCode::name_too_long, "corrupted input -- file name too large", consumed() - 1);
        name.push_back(static_cast<char>(c));
    }
    // Only the final component is kept, so the name cannot lead elsewhere.
    info.name = name.substr(final_component_offset(name));
    info.has_name = true;
}

MemberInfo MemberReader::probe(const ProbeOptions& options, Notes& notes) {
    const uint64_t start = consumed();
    last_member_ = MemberRecord{};
    MemberInfo info = read_header(options, notes);
    last_member_.method = info.method;
    last_member_.has_time = info.has_time;
    last_member_.time = info.time;
    // The header is counted now; the data and trailer when restored.
    last_member_.compressed_size = consumed() - start;
    if (info.has_time) last_member_.overhead = static_cast<unsigned>(last_member_.compressed_size) + 8;
    return info;
}

MemberInfo MemberReader::read_header(const ProbeOptions& options, Notes& notes) {
    const int first = input_.next_byte();
    const int second = input_.next_byte();

    member_number_++;
    method_ = PROBE_FAILED;
    // An entry accepted for an input that was then not restored is not read on.
    entry_from_zip_ = false;
    entry_has_descriptor_ = false;
    entry_is_zip64_ = false;
    MemberInfo info;

    if (first == SIGNATURE_MEMBER[0] && (second == SIGNATURE_MEMBER[1] || second == SIGNATURE_OLD_MEMBER[1])) {
        const int method = input_.next_byte();
        if (method != METHOD_DEFLATED) {
            notes.push_back({NoteKind::unknown_method, static_cast<uint32_t>(method)});
            return info;
        }
        const unsigned flags = static_cast<unsigned>(input_.next_byte());
        if (flags & FLAG_ENCRYPTED) {
            notes.push_back({NoteKind::encrypted, flags});
            return info;
        }
        if (flags & FLAG_MULTI_PART) {
            notes.push_back({NoteKind::multi_part, flags});
            if (!options.forgive_flags) return info;
        }
        if (flags & FLAG_RESERVED) {
            notes.push_back({NoteKind::reserved_flags, flags});
            if (!options.forgive_flags) return info;
        }

        info.time = input_.next_word32();
        info.has_time = true;
        input_.next_byte();  // extra flags
        input_.next_byte();  // system

        auto next_word16 = [this] {
            const unsigned low = static_cast<unsigned>(input_.next_byte());
            return low | static_cast<unsigned>(input_.next_byte()) << 8;
        };
        auto skip_text = [this] {
            while (input_.next_byte() != 0) {
            }
        };
        if (flags & FLAG_MULTI_PART) notes.push_back({NoteKind::part_number, next_word16()});
        if (flags & FLAG_EXTRA) {
            unsigned length = next_word16();
            notes.push_back({NoteKind::extra_field, length});
            while (length-- > 0) input_.next_byte();
        }
        if (flags & FLAG_NAME) {
            if (options.read_name)
                read_stored_name(info, options.name_room);
            else
                skip_text();
        }
        if (flags & FLAG_COMMENT) skip_text();
        info.header_end = input_.position;
        info.method = method_ = METHOD_DEFLATED;
        return info;
    }

    // A zip archive only at the very start of the input (a later member
    // may also begin a freshly read buffer).
    const uint8_t* h = input_.buffer;
    if (first == SIGNATURE_ZIP_LOCAL[0] && second == SIGNATURE_ZIP_LOCAL[1] && member_number_ == 1 &&
        input_.position == 2 && input_.length >= 4 && h[2] == SIGNATURE_ZIP_LOCAL[2] &&
        h[3] == SIGNATURE_ZIP_LOCAL[3]) {
        input_.position = 0;
        const unsigned name_length = word16_at(h + 26);
        const unsigned extra_length = word16_at(h + 28);
        const uint32_t data_start = ZIP_LOCAL_HEADER_SIZE + name_length + extra_length;
        if (data_start > input_.length || word32_at(h) != ZIP_LOCAL_SIGNATURE) {
            // A header cut short by a failed read is that failure, not a bad archive.
            if (data_start > input_.length) input_.throw_if_failed();
            notes.push_back({NoteKind::zip_not_valid});
            return info;
        }
        input_.position = static_cast<BufferIndex>(data_start);
        const int method = h[8];
        if (method != METHOD_STORED && method != METHOD_DEFLATED) {
            notes.push_back({NoteKind::zip_method, static_cast<uint32_t>(method)});
            return info;
        }
        if (h[6] & ZIP_FLAG_ENCRYPTED) {
            notes.push_back({NoteKind::zip_encrypted});
            return info;
        }
        entry_has_descriptor_ = (h[6] & ZIP_FLAG_DESCRIPTOR) != 0;
        entry_crc_ = word32_at(h + 14);
        entry_stored_size_ = word32_at(h + 18);
        entry_length_ = word32_at(h + 22);
        entry_is_zip64_ = read_zip64_record(h + ZIP_LOCAL_HEADER_SIZE + name_length, extra_length,
                                            entry_length_, entry_stored_size_);
        entry_from_zip_ = true;
        info.final = true;
        info.method = method_ = method;
        return info;
    }

    if (first == SIGNATURE_PACK[0] && second == SIGNATURE_PACK[1]) {
        info.method = method_ = METHOD_PACKED;
        return info;
    }
    if (first == SIGNATURE_LZW[0] && second == SIGNATURE_LZW[1]) {
        info.final = true;
        info.method = method_ = METHOD_LZW;
        return info;
    }

    if (member_number_ == 1) {
        notes.push_back({NoteKind::not_recognized});
        return info;
    }
    notes.push_back({NoteKind::trailing_garbage});
    info.method = PROBE_TRAILING;
    return info;
}

// A stored entry's bytes go through the window like decoded data. Their number
// is the local header's (or its 64-bit record's) uncompressed size, also with
// a data descriptor: a stored entry has no end mark of its own, and the bytes
// after it are taken as the descriptor, whose CRC and length must then match.
void MemberReader::restore_stored_entry(Notes& notes) {
    if (entry_length_ != entry_stored_size_) {
        notes.push_back({NoteKind::length_mismatch, static_cast<uint32_t>(entry_length_),
                         static_cast<uint32_t>(entry_stored_size_)});
        // At the local header's compressed size.
        damaged(ErrorCode::length_mismatch, "invalid compressed data--length mismatch", 18);
    }
    constexpr uint32_t PIECE = 0x40000000u;
    for (uint64_t left = entry_length_; left > 0;) {
        const uint32_t piece = left < PIECE ? static_cast<uint32_t>(left) : PIECE;
        window_.copy_input(input_, piece);
        left -= piece;
    }
    window_.drain();
}

Restored MemberReader::restore(Sink& sink, Notes& notes) {
    const uint64_t start = consumed();
    const int method = method_;
    const Restored restored = restore_data(sink, notes);
    last_member_.compressed_size += consumed() - start;
    last_member_.plain_size = output_count_;
    // Restored without error: the window's CRC is the one the data was checked against.
    last_member_.has_crc = method == METHOD_DEFLATED || method == METHOD_STORED;
    if (last_member_.has_crc) last_member_.crc = window_.crc;
    return restored;
}

Restored MemberReader::restore_data(Sink& sink, Notes& notes) {
    output_count_ = 0;
    const int method = method_;
    method_ = PROBE_FAILED;  // one restore per probe
    switch (method) {
    case METHOD_LZW: {
        if (!lzw_) lzw_ = std::make_unique<LzwDecoder>();
        return lzw_->run(input_, sink, output_count_, notes) ? Restored::done : Restored::refused;
    }
    case METHOD_PACKED:
        if (!pack_) pack_ = std::make_unique<PackDecoder>();
        window_.start(sink);
        pack_->run(input_, window_);
        output_count_ = window_.count;
        return Restored::done;
    case METHOD_DEFLATED:
    case METHOD_STORED:
        break;
    default:
        throw Error(ErrorCode::invalid_argument, "internal error, invalid method");
    }

    window_.start(sink);
    uint32_t expected_crc = 0;
    // 32-bit lengths are compared modulo 2^32, those of 8-byte fields in full.
    uint64_t expected_length = 0;
    bool full_length = false;
    if (entry_from_zip_ && !entry_has_descriptor_) {
        expected_crc = entry_crc_;
        expected_length = entry_length_;
        full_length = entry_is_zip64_;
    }

    if (method == METHOD_DEFLATED) {
#if !defined(MAXSEG_64K)
        if (threads_ > 1 && !parallel_) parallel_ = std::make_unique<ParallelInflater>(parallel_options_);
        const int result = threads_ > 1 ? parallel_->decode_stream(read_ahead_, input_, window_, inflater_, &notes)
                                        : inflater_.decode_stream(&notes);
#else
        const int result = inflater_.decode_stream(&notes);
#endif
        if (result == INFLATE_NO_MEMORY) throw_out_of_memory();
        if (result != INFLATE_OK)
            damaged(ErrorCode::format_violated, "invalid compressed data--format violated",
                    consumed() - (inflater_.buffered_bits() + 7) / 8);
    } else if (entry_from_zip_) {
        restore_stored_entry(notes);
    } else {
        throw Error(ErrorCode::invalid_argument, "internal error, invalid method");
    }

    // Where the stored CRC and length are: a member's trailer, a descriptor,
    // or a zip entry's local header.
    uint64_t crc_at = 14;
    uint64_t length_at = 22;
    if (!entry_from_zip_) {
        crc_at = consumed();
        length_at = crc_at + 4;
        expected_crc = input_.next_word32();
        expected_length = input_.next_word32();
    } else if (entry_has_descriptor_) {
        crc_at = consumed() + 4;
        length_at = consumed() + (entry_is_zip64_ ? 16 : 12);
        uint8_t descriptor[ZIP64_DESCRIPTOR_SIZE];
        const unsigned size = entry_is_zip64_ ? ZIP64_DESCRIPTOR_SIZE : ZIP_DESCRIPTOR_SIZE;
        for (unsigned i = 0; i < size; i++) descriptor[i] = static_cast<uint8_t>(input_.next_byte());
        expected_crc = word32_at(descriptor + 4);
        expected_length = entry_is_zip64_ ? word64_at(descriptor + 16) : word32_at(descriptor + 12);
        full_length = entry_is_zip64_;
    }
    output_count_ = window_.count;

    if (expected_crc != window_.crc) damaged(ErrorCode::crc_mismatch, "invalid compressed data--crc error", crc_at);
    const uint64_t count = full_length ? window_.count : static_cast<uint32_t>(window_.count);
    if (expected_length != count)
        damaged(ErrorCode::length_mismatch, "invalid compressed data--length error", length_at);

    const bool zip = entry_from_zip_;
    entry_from_zip_ = entry_has_descriptor_ = entry_is_zip64_ = false;
    if (zip && input_.ahead(5) && word32_at(input_.buffer + input_.position) == ZIP_LOCAL_SIGNATURE) {
        notes.push_back({NoteKind::further_entry});
        return Restored::further_entry;
    }
    return Restored::done;
}

}  // namespace ploda
