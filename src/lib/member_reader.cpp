// The public member reader over the library's MemberDecoder, and the words of
// the notes that decompress() and library callers see.
#include <cstdio>

#include "unzip.h"

namespace ploda {

// Words for a header's method number. Any value other than the three named ones, even one that
// stands for no method, comes back as "deflate", so the caller has to rule out unknown methods
// first. The results are string literals and stay valid for the whole run.
const char* method_name(int method) noexcept {
    switch (method) {
    case METHOD_STORED: return "stored";
    case METHOD_LZW: return "lzw";
    case METHOD_PACKED: return "pack";
    default: return "deflate";
    }
}

std::string note_text(const Note& note) {
    // Room for the longest formatted text: the lzw_too_wide one takes 56 characters with a
    // ten-digit value. Longer wording would be cut off by snprintf, not overflow.
    char text[96];
    switch (note.kind) {
    case NoteKind::unknown_method:
        std::snprintf(text, sizeof text, "unknown method %u -- get newer version of ploda", note.value);
        return text;
    case NoteKind::encrypted: return "encrypted -- get newer version of ploda";
    case NoteKind::multi_part: return "multi-part data -- get newer version of ploda";
    case NoteKind::reserved_flags:
        std::snprintf(text, sizeof text, "flags 0x%x -- get newer version of ploda", note.value);
        return text;
    case NoteKind::zip_not_valid: return "not a valid zip file";
    case NoteKind::zip_method: return "first entry not deflated or stored -- use unzip";
    case NoteKind::zip_encrypted: return "encrypted file -- use unzip";
    case NoteKind::not_recognized: return "not in ploda format";
    case NoteKind::trailing_garbage: return "decompression OK, trailing garbage ignored";
    case NoteKind::lzw_unknown_flags:
        std::snprintf(text, sizeof text, "warning, unknown flags 0x%x", note.value);
        return text;
    case NoteKind::lzw_too_wide:
        std::snprintf(text, sizeof text, "compressed with %u bits, can only handle 16 bits", note.value);
        return text;
    case NoteKind::further_entry: return "has more than one entry--rest ignored";
    // These kinds have no wording here and give an empty string, which a caller must expect. They
    // are listed instead of caught by a default, so a compiler that checks enum switches can point
    // out a kind added later.
    case NoteKind::part_number:
    case NoteKind::extra_field:
    case NoteKind::incomplete_literal_code:
    case NoteKind::incomplete_distance_code:
    case NoteKind::length_mismatch: break;
    }
    return {};
}

// The error a note amounts to, or nullopt where it refuses nothing, as with trailing_garbage. A
// new kind falls to the default and counts as harmless until it is listed here.
std::optional<ErrorCode> note_refusal(NoteKind kind) {
    switch (kind) {
    case NoteKind::multi_part:
    case NoteKind::reserved_flags: return ErrorCode::needs_force;
    case NoteKind::zip_not_valid: return ErrorCode::format_violated;
    case NoteKind::unknown_method:
    case NoteKind::encrypted:
    case NoteKind::zip_method:
    case NoteKind::zip_encrypted:
    case NoteKind::not_recognized:
    case NoteKind::lzw_too_wide: return ErrorCode::not_recognized;
    default: return std::nullopt;
    }
}

std::uint64_t threaded_restore_from() {
#if defined(MAXSEG_64K)
    return UINT64_MAX;
#else
    // Read from a default-constructed options object, so it agrees with State below, which leaves
    // parallel_from untouched.
    return ParallelInflateOptions().parallel_from;
#endif
}

struct MemberReader::State {
    // The comma expression runs check_threads before the decoder is constructed, then passes the
    // same count on.
    State(Source& source, const RestoreOptions& options) : decoder(source, (check_threads(options.threads), options.threads)) {
#if !defined(MAXSEG_64K)
        ParallelInflateOptions parallel;
        parallel.start_early = options.input_streams_in;
        parallel.sink_on_helper_thread = options.sink_on_helper_thread;
        parallel.source_on_helper_thread = options.source_on_helper_thread;
        decoder.set_parallel_options(parallel);
#endif
    }
    MemberDecoder decoder;
};

MemberReader::MemberReader(Source& source, const RestoreOptions& options)
    : state_(std::make_unique<State>(source, options)) {}
// Defaulted here, not in the class, because unique_ptr can only delete State where its definition
// is complete.
MemberReader::~MemberReader() = default;

// This and the calls below forward to the one decoder, which carries the progress from member to
// member.
MemberInfo MemberReader::probe(const ProbeOptions& options, std::vector<Note>& notes) {
    return state_->decoder.probe(options, notes);
}
Restored MemberReader::restore(Sink& sink, std::vector<Note>& notes) { return state_->decoder.restore(sink, notes); }
bool MemberReader::more_input_follows() { return state_->decoder.more_input_follows(); }
int MemberReader::members_probed() const { return state_->decoder.members_probed(); }
std::uint64_t MemberReader::input_count() const { return state_->decoder.input_count(); }
std::uint64_t MemberReader::output_count() const { return state_->decoder.output_count(); }
const MemberRecord& MemberReader::last_member() const { return state_->decoder.last_member(); }

}  // namespace ploda
