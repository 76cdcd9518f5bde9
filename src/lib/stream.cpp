// The sources and sinks over memory that the library offers its callers, and
// the restore into a caller's span.
#include <algorithm>
#include <cstring>

#include "ploda/ploda.h"

namespace ploda {

size_t MemorySource::read(std::uint8_t* place, size_t count) {
    // position_ never passes the size, so the subtraction can't wrap. At the end piece is 0, which
    // the caller sees as the end of input.
    const size_t piece = std::min(count, bytes_.size() - position_);
    if (piece > 0) std::memcpy(place, bytes_.data() + position_, piece);
    position_ += piece;
    return piece;
}

void SpanSink::write(const std::uint8_t* bytes, size_t count) {
    const size_t piece = std::min(count, bytes_.size() - filled_);
    if (piece > 0) std::memcpy(bytes_.data() + filled_, bytes, piece);
    filled_ += piece;
    // What fits is kept before the throw: with 8 of 10 bytes filled, a write of 5 copies 2 and
    // then fails.
    if (piece < count) throw Error(ErrorCode::output_too_small, "output buffer too small");
}

std::size_t decompress(std::span<const std::uint8_t> file, std::span<std::uint8_t> out,
                       std::vector<std::string>* warnings, unsigned threads) {
    MemorySource source(file);
    SpanSink sink(out);
    Decompressor decompressor;
    decompressor.run(source, sink, warnings, threads);
    // The length restored, which may be less than out.size(). When run throws, out may already
    // hold part of the data.
    return sink.filled();
}

void VectorSink::write(const std::uint8_t* bytes, size_t count) { bytes_.insert(bytes_.end(), bytes, bytes + count); }

}  // namespace ploda
