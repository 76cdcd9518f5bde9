// The member writer: one member for the whole input, its header (with the
// stored name and time), the deflate data of the coders and the trailer of
// CRC and length. Owns the coders of the member and the running CRC and count.
#pragma once

#include <cstdint>

#include "bits.h"
#include "deflate.h"
#include "trees.h"

namespace ploda {

// The header (level checked by the caller's coders); returns the member's
// overhead, header and trailer bytes.
uint32_t write_member_header(BitWriter& bits, const CompressOptions& options);
// Error(invalid_argument) for options no member can be made with.
void check_options(const CompressOptions& options);
// The trailer of CRC and length (modulo 2^32), then everything to the sink.
void write_member_trailer(BitWriter& bits, uint32_t crc, uint64_t length);

class MemberWriter {
public:
    // Writes the header into the output buffer; the level is checked first.
    MemberWriter(Sink& sink, const CompressOptions& options);
    MemberWriter(const MemberWriter&) = delete;
    MemberWriter& operator=(const MemberWriter&) = delete;

    // compress_member's steps: encode_input runs the parse until it needs input
    // (false) or until the member is complete, trailer written and flushed (true).
    bool encode_input();
    InputRequest request() const { return matcher_.request(); }
    // got bytes were placed at the request; 0 for the end of the input.
    void supply(unsigned got);

    CompressTotals totals() const { return {bytes_in_, bits_.bytes_written(), overhead_}; }

private:
    BitWriter bits_;
    BlockCoder coder_;
    Matcher matcher_;
    uint32_t crc_ = 0;
    uint64_t bytes_in_ = 0;
    uint32_t overhead_ = 0;
    bool complete_ = false;
};

// The parser's reads from a source: short reads are retried until count bytes
// are placed or the source ends, and the end is remembered, so a source that
// reports its end once (a terminal) is not read again.
class FullReader {
public:
    explicit FullReader(Source& source) : source_(source) {}
    unsigned read(uint8_t* place, unsigned count);

private:
    Source& source_;
    bool ended_ = false;
};

// Compresses everything the source gives into one member; short reads are
// retried, so the member does not depend on how the source delivers its bytes.
CompressTotals compress_member(Source& source, Sink& sink, const CompressOptions& options);

}  // namespace ploda
