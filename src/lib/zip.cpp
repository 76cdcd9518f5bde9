// The member writer: header, the coders run from a source or fed by a caller,
// and the trailer.
#include "zip.h"

#include "crc32.h"

namespace ploda {

// Writes one compressed member to a sink: the header as the writer is built, then the data, then
// the trailer once the input has ended. While encode_input() returns false, request() names the
// place for more bytes and supply() tells how many were put there. compress_member() runs this
// loop over a Source.
void check_options(const CompressOptions& options) {
    check_level(options.level);
    check_threads(options.threads);
    // The header ends the name at its first zero byte.
    if (options.name.find('\0') != std::string::npos)
        throw Error(ErrorCode::invalid_argument, "name with a zero byte");
}

uint32_t write_member_header(BitWriter& bits, const CompressOptions& options) {
    bits.put_byte(SIGNATURE_MEMBER[0]);
    bits.put_byte(SIGNATURE_MEMBER[1]);
    bits.put_byte(METHOD_DEFLATED);
    bits.put_byte(options.name.empty() ? 0 : FLAG_NAME);
    bits.put_word(options.mtime & 0xFFFF);
    bits.put_word(options.mtime >> 16);
    bits.put_byte(extra_flags_for(options.level) & 0xFF);
    bits.put_byte(SYSTEM_CODE);
    if (!options.name.empty()) {
        for (char c : options.name) bits.put_byte(static_cast<uint8_t>(c));
        bits.put_byte(0);
    }
    // The 8 bytes are the trailer's: on a fresh writer a header without a name gives 10 + 8 = 18,
    // and the name "abc" with its zero byte 22.
    return static_cast<uint32_t>(bits.bytes_written()) + 8;
}

// Only the low 32 bits of length are kept: 2^32 + 5 input bytes are recorded as 5.
void write_member_trailer(BitWriter& bits, uint32_t crc, uint64_t length) {
    bits.put_word(crc & 0xFFFF);
    bits.put_word(crc >> 16);
    bits.put_word(length & 0xFFFF);
    bits.put_word((length >> 16) & 0xFFFF);
    bits.flush();
}

MemberWriter::MemberWriter(Sink& sink, const CompressOptions& options)
    : bits_(sink), coder_(bits_, options.level), matcher_(coder_, options.level) {
    overhead_ = write_member_header(bits_, options);
}

void MemberWriter::supply(unsigned got) {
    if (got > 0) {
        // Taken before matcher_.supply(), after which request() may name another place.
        crc_ = crc32_update(crc_, request().place, got);
        bytes_in_ += got;
    }
    matcher_.supply(got);
}

bool MemberWriter::encode_input() {
    if (complete_) return true;
    if (!matcher_.encode_input()) return false;
    write_member_trailer(bits_, crc_, bytes_in_);
    complete_ = true;
    return true;
}

// Gathers short reads until count is reached, so less comes back only at the end of the source;
// ended_ then keeps later calls from reading it again.
unsigned FullReader::read(uint8_t* place, unsigned count) {
    unsigned got = 0;
    while (got < count && !ended_) {
        const size_t n = source_.read(place + got, count - got);
        if (n == 0) ended_ = true;
        got += static_cast<unsigned>(n);
    }
    return got;
}

CompressTotals compress_member(Source& source, Sink& sink, const CompressOptions& options) {
    MemberWriter writer(sink, options);
    FullReader reader(source);
    while (!writer.encode_input()) {
        const InputRequest wanted = writer.request();
        writer.supply(reader.read(wanted.place, wanted.count));
    }
    return writer.totals();
}

}  // namespace ploda
