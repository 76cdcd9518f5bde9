// The member reader: the probe of what begins each member (a member, a zip
// archive's first entry, pack or LZW data) and the restoring of it, checked
// against its trailer, local header or data descriptor. A MemberReader owns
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

struct ProbeOptions {
    // Members refused for the multi-part or reserved flags are read anyway (-f -f).
    bool forgive_flags = false;
    // Read a member's stored name into MemberInfo::name, at most name_room
    // bytes; a longer one throws Error(name_too_long). Otherwise the name is skipped.
    bool read_name = false;
    size_t name_room = 0;
};

// What the probe found.
struct MemberInfo {
    int method = PROBE_FAILED;  // METHOD_*, PROBE_FAILED (refused) or PROBE_TRAILING (after a member)
    bool final = false;         // nothing is read after it (LZW data, a zip entry)
    bool has_time = false;      // a member header's time stamp (0 included)
    uint32_t time = 0;
    bool has_name = false;
    std::string name;
    unsigned header_end = 0;  // the cursor's position right after the header
};

// One member as a listing shows it, complete after its restore().
struct MemberRecord {
    int method = PROBE_FAILED;  // METHOD_*
    bool has_crc = false;       // the CRC of the trailer, local header or descriptor (checked)
    uint32_t crc = 0;
    bool has_time = false;      // a member header's time stamp
    uint32_t time = 0;
    uint64_t compressed_size = 0;  // from the signature to the end of the trailer or data
    uint64_t plain_size = 0;       // bytes restored, in full (not modulo 2^32)
    unsigned overhead = 0;         // a member's header and trailer bytes; 0 for the foreign formats
};

// What restore() did.
enum class Restored {
    done,
    refused,        // nothing was written (LZW data of a width above 16 bits)
    further_entry,  // done, and a further zip entry follows the first
};

class MemberReader {
public:
    // With threads > 1, deflate data restores on that many workers where it
    // is large enough (the bytes, notes and Errors of one thread); ploda16's
    // reader always uses one.
    explicit MemberReader(Source& source, unsigned threads = 1);
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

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
    Restored restore_data(Sink& sink, Notes& notes);
    // Input bytes taken so far: read from the source less those still buffered.
    uint64_t consumed() const { return input_.count - (input_.length - input_.position); }
    void read_stored_name(MemberInfo& info, size_t room);
    void restore_stored_entry(Notes& notes);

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
