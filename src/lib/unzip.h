// The member reader: the probe of what begins each member (a member, a zip
// archive's first entry, pack or LZW data) and the restoring of it, checked
// against its trailer, local header or data descriptor. A MemberDecoder owns
// the input cursor of one input, the output window and the decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inflate.h"
#include "notes.h"
#include "parallel_inflate.h"
#include "unlzw.h"
#include "unpack.h"
#include "util.h"

namespace ploda {

// ProbeOptions, MemberInfo, MemberRecord and Restored are public (ploda.h).

class MemberDecoder {
public:
    // With threads > 1, deflate data restores on that many workers where it
    // is large enough (the bytes, notes and Errors of one thread); ploda16's
    // reader always uses one.
    explicit MemberDecoder(Source& source, unsigned threads = 1);
    MemberDecoder(const MemberDecoder&) = delete;
    MemberDecoder& operator=(const MemberDecoder&) = delete;

    // Reads the signature and header of the next member; notes of refusals and
    // skipped fields are appended in the order they arise, also when the end of
    // the input (Error) interrupts the header.
    MemberInfo probe(const ProbeOptions& options, Notes& notes);
    // Restores what the last probe accepted into the sink. Damage, a failed
    // check and the end of the input throw Error; what was given to the sink
    // before stays given.
    Restored restore(Sink& sink, Notes& notes);
    // Whether input remains after a member (false only at the real end).
    bool more_input_follows() { return input_.more_follows(); }

    // The push form: the cursor is fed (InputCursor::feed) and open while
    // more may come. Each of these goes as far as the bytes fed allow and
    // returns false when it wants more, to be called again after the next
    // feed; on a closed cursor it ends as probe(), restore() and
    // more_input_follows() end, with the same results, notes and Errors.
    bool probe_fed(const ProbeOptions& options, Notes& notes, MemberInfo& info);
    bool restore_fed(Sink& sink, Notes& notes, Restored& restored);
    bool more_input_fed(bool& follows);

    int members_probed() const { return member_number_; }
    uint64_t input_count() const { return input_.count; }
    // Bytes the last restore() gave to the sink.
    uint64_t output_count() const { return output_count_; }
    // The member of the last probe and restore (the probe fills in the method,
    // time and header; a completed restore the sizes and CRC).
    const MemberRecord& last_member() const { return last_member_; }

    InputCursor& input() { return input_; }
    Inflater& inflater() { return inflater_; }
#if !defined(MAXSEG_64K)
    // The engine's settings (tests make chunks small); threads from the constructor.
    void set_parallel_options(const ParallelInflateOptions& options);
    // The engine of the last restore on threads, if any.
    const ParallelInflater* parallel() const { return parallel_.get(); }
#endif

private:
    MemberInfo read_header(const ProbeOptions& options, Notes& notes);
    void read_header_fields(MemberInfo& info);
    void end_probe(const MemberInfo& info);
    Restored restore_data(Sink& sink, Notes& notes);
    void start_data(Sink& sink);
    bool copy_stored_entry();
    Restored end_data(Notes& notes);
    // Input bytes taken so far: read from the source less those still buffered.
    uint64_t consumed() const { return input_.count - (input_.length - input_.position); }
    void check_stored_entry(Notes& notes);

    ReadAhead read_ahead_;
    InputCursor input_;
    OutputWindow window_;
    Inflater inflater_;
#if !defined(MAXSEG_64K)
    unsigned threads_ = 1;
    ParallelInflateOptions parallel_options_;
    std::unique_ptr<ParallelInflater> parallel_;
#endif
    std::unique_ptr<LzwDecoder> lzw_;
    std::unique_ptr<PackDecoder> pack_;

    // The variable fields of the header being read, taken a byte at a time
    // so that a push can stop between any two: extra bytes left, then the
    // name (kept in name_read when it is to be read), then the comment.
    struct HeaderFields {
        bool pending = false;  // a member header's fields are yet to be read
        unsigned extra_left = 0;
        bool name = false;
        bool comment = false;
        bool read_name = false;
        size_t name_room = 0;
        std::string name_read;
    } fields_;
    uint64_t probe_start_ = 0;
    // Where a pushed member stands: its header's fixed part or fields, its
    // data, its end (trailer, descriptor, the look for a further entry).
    enum class Fed : uint8_t { header, fields, data_start, data, data_end };
    Fed fed_ = Fed::header;
    MemberInfo fed_info_;
    uint64_t stored_left_ = 0;  // a stored entry's bytes still to copy
    uint64_t fed_restore_start_ = 0;
    int fed_method_ = PROBE_FAILED;

    int member_number_ = 0;
    int method_ = PROBE_FAILED;
    uint64_t output_count_ = 0;
    MemberRecord last_member_;
    // The zip entry accepted by the probe: its flags and the local header's values.
    bool entry_from_zip_ = false;
    bool entry_has_descriptor_ = false;
    bool entry_is_zip64_ = false;  // a 64-bit sizes record: 8-byte sizes, also in the descriptor
    uint32_t entry_crc_ = 0;
    uint64_t entry_length_ = 0;
    uint64_t entry_stored_size_ = 0;
};

}  // namespace ploda
