// The member writer: header, the coders run from a source or fed by a caller,
// and the trailer.
#include "zip.h"

#include "crc32.h"

namespace ploda {

MemberWriter::MemberWriter(Sink& sink, const CompressOptions& options)
    : bits_(sink), coder_(bits_, options.level), matcher_(coder_, options.level) {
    bits_.put_byte(SIGNATURE_MEMBER[0]);
    bits_.put_byte(SIGNATURE_MEMBER[1]);
    bits_.put_byte(METHOD_DEFLATED);
    bits_.put_byte(options.name.empty() ? 0 : FLAG_NAME);
    bits_.put_word(options.mtime & 0xFFFF);
    bits_.put_word(options.mtime >> 16);
    bits_.put_byte(matcher_.extra_flags() & 0xFF);
    bits_.put_byte(SYSTEM_CODE);
    if (!options.name.empty()) {
        for (char c : options.name) bits_.put_byte(static_cast<uint8_t>(c));
        bits_.put_byte(0);
    }
    overhead_ = static_cast<uint32_t>(bits_.bytes_written()) + 8;
}

void MemberWriter::supply(unsigned got) {
    if (got > 0) {
        crc_ = crc32_update(crc_, request().place, got);
        bytes_in_ += got;
    }
    matcher_.supply(got);
}

bool MemberWriter::encode_input() {
    if (complete_) return true;
    if (!matcher_.encode_input()) return false;
    const uint32_t length = static_cast<uint32_t>(bytes_in_);
    bits_.put_word(crc_ & 0xFFFF);
    bits_.put_word(crc_ >> 16);
    bits_.put_word(length & 0xFFFF);
    bits_.put_word(length >> 16);
    bits_.flush();
    complete_ = true;
    return true;
}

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
