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
MemberDecoder::MemberDecoder(Source& source, [[maybe_unused]] unsigned threads)
    : read_ahead_(source), input_(read_ahead_), inflater_(input_, window_) {
#if !defined(MAXSEG_64K)
    threads = threads_meant(threads);
    if (threads > 1) threads_ = std::max(1u, std::min(threads, available_processors()));
    parallel_options_.threads = threads_;
#endif
}

#if !defined(MAXSEG_64K)
void MemberDecoder::set_parallel_options(const ParallelInflateOptions& options) {
    parallel_options_ = options;
    parallel_options_.threads = threads_;
    parallel_.reset();
}
#endif

MemberInfo MemberDecoder::probe(const ProbeOptions& options, Notes& notes) {
    probe_start_ = consumed();
    last_member_ = MemberRecord{};
    MemberInfo info = read_header(options, notes);
    read_header_fields(info);
    end_probe(info);
    return info;
}

void MemberDecoder::end_probe(const MemberInfo& info) {
    last_member_.method = info.method;
    last_member_.has_time = info.has_time;
    last_member_.time = info.time;
    // The header is counted now; the data and trailer when restored.
    last_member_.compressed_size = consumed() - probe_start_;
    if (info.has_time) last_member_.overhead = static_cast<unsigned>(last_member_.compressed_size) + 8;
}

void MemberDecoder::read_header_fields(MemberInfo& info) {
    HeaderFields& f = fields_;
    if (!f.pending) return;
    for (; f.extra_left > 0; f.extra_left--) input_.next_byte();
    if (f.name) {
        for (int c; (c = input_.next_byte()) != 0;) {
            if (!f.read_name) continue;
            if (f.name_read.size() >= f.name_room)
                damaged(ErrorCode::name_too_long, "corrupted input -- file name too large", consumed() - 1);
            f.name_read.push_back(static_cast<char>(c));
        }
        f.name = false;
        if (f.read_name) {
            // Only the final component is kept, so the name cannot lead elsewhere.
            info.name = f.name_read.substr(final_component_offset(f.name_read));
            info.has_name = true;
        }
    }
    if (f.comment) {
        while (input_.next_byte() != 0) {
        }
        f.comment = false;
    }
    f.pending = false;
    info.header_end = input_.position;
    info.method = method_ = METHOD_DEFLATED;
}

MemberInfo MemberDecoder::read_header(const ProbeOptions& options, Notes& notes) {
    const int first = input_.next_byte();
    const int second = input_.next_byte();

    member_number_++;
    method_ = PROBE_FAILED;
    fields_ = HeaderFields{};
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
        info.flags = flags;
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
        if (flags & FLAG_MULTI_PART) notes.push_back({NoteKind::part_number, next_word16()});
        if (flags & FLAG_EXTRA) {
            const unsigned length = next_word16();
            notes.push_back({NoteKind::extra_field, length});
            fields_.extra_left = length;
        }
        // The fields of any length follow, read by read_header_fields().
        fields_.pending = true;
        fields_.name = (flags & FLAG_NAME) != 0;
        fields_.read_name = options.read_name;
        fields_.name_room = options.name_room;
        fields_.comment = (flags & FLAG_COMMENT) != 0;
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
        info.format = Format::zip_entry;
        info.flags = h[6] | static_cast<unsigned>(h[7]) << 8;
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
        info.format = Format::pack;
        info.method = method_ = METHOD_PACKED;
        return info;
    }
    if (first == SIGNATURE_LZW[0] && second == SIGNATURE_LZW[1]) {
        info.format = Format::lzw;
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
void MemberDecoder::check_stored_entry(Notes& notes) {
    if (entry_length_ != entry_stored_size_) {
        notes.push_back({NoteKind::length_mismatch, static_cast<uint32_t>(entry_length_),
                         static_cast<uint32_t>(entry_stored_size_)});
        // At the local header's compressed size.
        damaged(ErrorCode::length_mismatch, "invalid compressed data--length mismatch", 18);
    }
    stored_left_ = entry_length_;
}

// False where an open cursor's fed bytes end.
bool MemberDecoder::copy_stored_entry() {
    constexpr uint32_t PIECE = 0x40000000u;
    while (stored_left_ > 0) {
        uint64_t piece = std::min<uint64_t>(stored_left_, PIECE);
        if (input_.open) {
            const unsigned fed = input_.length - input_.position;
            if (fed == 0) return false;
            piece = std::min<uint64_t>(piece, fed);
        }
        window_.copy_input(input_, static_cast<uint32_t>(piece));
        stored_left_ -= piece;
    }
    window_.drain();
    return true;
}

Restored MemberDecoder::restore(Sink& sink, Notes& notes) {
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

Restored MemberDecoder::restore_data(Sink& sink, Notes& notes) {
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
        break;
    case METHOD_STORED:
        if (entry_from_zip_) break;
        [[fallthrough]];
    default:
        throw Error(ErrorCode::invalid_argument, "internal error, invalid method");
    }

    window_.start(sink);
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
    } else {
        check_stored_entry(notes);
        copy_stored_entry();
    }
    return end_data(notes);
}

// The trailer, local header or descriptor against the data restored, and the
// look for a further zip entry.
Restored MemberDecoder::end_data(Notes& notes) {
    // 32-bit lengths are compared modulo 2^32, those of 8-byte fields in full.
    uint32_t expected_crc = entry_crc_;
    uint64_t expected_length = entry_length_;
    bool full_length = entry_is_zip64_;
    // Where the stored CRC and length are: a member's trailer, a descriptor,
    // or a zip entry's local header.
    uint64_t crc_at = 14;
    uint64_t length_at = 22;
    if (!entry_from_zip_) {
        crc_at = consumed();
        length_at = crc_at + 4;
        expected_crc = input_.next_word32();
        expected_length = input_.next_word32();
        full_length = false;
    } else if (entry_has_descriptor_) {
        crc_at = consumed() + 4;
        length_at = consumed() + (entry_is_zip64_ ? 16 : 12);
        uint8_t descriptor[ZIP64_DESCRIPTOR_SIZE];
        const unsigned size = entry_is_zip64_ ? ZIP64_DESCRIPTOR_SIZE : ZIP_DESCRIPTOR_SIZE;
        for (unsigned i = 0; i < size; i++) descriptor[i] = static_cast<uint8_t>(input_.next_byte());
        expected_crc = word32_at(descriptor + 4);
        expected_length = entry_is_zip64_ ? word64_at(descriptor + 16) : word32_at(descriptor + 12);
    }
    output_count_ = window_.count;

    if (expected_crc != window_.crc) damaged(ErrorCode::crc_mismatch, "invalid compressed data--crc error", crc_at);
    const uint64_t count = full_length ? window_.count : static_cast<uint32_t>(window_.count);
    if (expected_length != count)
        damaged(ErrorCode::length_mismatch, "invalid compressed data--length error", length_at);

    const bool further = entry_from_zip_ && input_.ahead(5) &&
                         word32_at(input_.buffer + input_.position) == ZIP_LOCAL_SIGNATURE;
    entry_from_zip_ = entry_has_descriptor_ = entry_is_zip64_ = false;
    if (further) {
        notes.push_back({NoteKind::further_entry});
        return Restored::further_entry;
    }
    return Restored::done;
}

// ---------------------------------------------------------------------------
// The push form: the same steps, each resumed where the fed bytes ended. A
// step that must see its input whole (a header's fixed part, a pack header,
// a trailer) starts again from its first byte, kept by the cursor's mark.

bool MemberDecoder::probe_fed(const ProbeOptions& options, Notes& notes, MemberInfo& info) {
    if (fed_ == Fed::header) {
        const size_t noted = notes.size();
        const int number = member_number_;
        const uint64_t start = consumed();
        input_.mark = input_.position;
        try {
            last_member_ = MemberRecord{};
            fed_info_ = read_header(options, notes);
        } catch (const InputWanted&) {
            input_.position = input_.mark;
            notes.resize(noted);
            member_number_ = number;
            return false;
        }
        probe_start_ = start;
        fed_ = Fed::fields;
    }
    try {
        read_header_fields(fed_info_);
    } catch (const InputWanted&) {
        input_.mark = input_.position;
        return false;
    }
    end_probe(fed_info_);
    fed_ = Fed::data_start;
    info = fed_info_;
    return true;
}

bool MemberDecoder::restore_fed(Sink& sink, Notes& notes, Restored& restored) {
    try {
        if (fed_ == Fed::data_start) {
            input_.mark = input_.position;
            fed_restore_start_ = consumed();
            output_count_ = 0;
            fed_method_ = method_;
            switch (fed_method_) {
            case METHOD_LZW:
                if (!lzw_) lzw_ = std::make_unique<LzwDecoder>();
                if (!lzw_->start(input_, notes)) {
                    fed_ = Fed::header;
                    restored = Restored::refused;
                }
                break;
            case METHOD_PACKED:
                if (!pack_) pack_ = std::make_unique<PackDecoder>();
                window_.start(sink);
                pack_->start(input_);
                break;
            case METHOD_DEFLATED:
                window_.start(sink);
                inflater_.start_stream();
                break;
            case METHOD_STORED:
                if (entry_from_zip_) {
                    window_.start(sink);
                    check_stored_entry(notes);
                    break;
                }
                [[fallthrough]];
            default:
                method_ = PROBE_FAILED;
                throw Error(ErrorCode::invalid_argument, "internal error, invalid method");
            }
            method_ = PROBE_FAILED;  // one restore per probe
            if (fed_ == Fed::data_start) fed_ = Fed::data;
        }
        if (fed_ == Fed::data) {
            bool ended = true;
            switch (fed_method_) {
            case METHOD_LZW:
                ended = lzw_->decode(input_, sink, output_count_);
                break;
            case METHOD_PACKED:
                ended = pack_->decode(input_, window_);
                output_count_ = window_.count;
                break;
            case METHOD_DEFLATED: {
                const int result = inflater_.decode_blocks(nullptr, &notes);
                if (result == INFLATE_NO_MEMORY) throw_out_of_memory();
                ended = result != INFLATE_WANTS_INPUT;
                if (ended && result != INFLATE_OK)
                    damaged(ErrorCode::format_violated, "invalid compressed data--format violated",
                            consumed() - (inflater_.buffered_bits() + 7) / 8);
                break;
            }
            default:
                ended = copy_stored_entry();
            }
            if (!ended) {
                input_.mark = input_.position;
                return false;
            }
            fed_ = Fed::data_end;
            restored = Restored::done;
            if (fed_method_ == METHOD_LZW || fed_method_ == METHOD_PACKED) fed_ = Fed::header;
        }
        if (fed_ == Fed::data_end) {
            input_.mark = input_.position;
            restored = end_data(notes);
            fed_ = Fed::header;
        }
    } catch (const InputWanted&) {
        // Only the steps that start again from their first byte get here.
        input_.position = input_.mark;
        return false;
    }
    last_member_.compressed_size += consumed() - fed_restore_start_;
    last_member_.plain_size = output_count_;
    last_member_.has_crc = fed_method_ == METHOD_DEFLATED || fed_method_ == METHOD_STORED;
    if (last_member_.has_crc) last_member_.crc = window_.crc;
    return true;
}

bool MemberDecoder::more_input_fed(bool& follows) {
    try {
        follows = input_.more_follows();
    } catch (const InputWanted&) {
        input_.mark = input_.position;
        return false;
    }
    return true;
}

}  // namespace ploda
