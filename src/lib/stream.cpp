// The sources and sinks over memory that the library offers its callers.
#include <algorithm>
#include <cstring>

#include "ploda/ploda.h"

namespace ploda {

size_t MemorySource::read(std::uint8_t* place, size_t count) {
    const size_t piece = std::min(count, bytes_.size() - position_);
    if (piece > 0) std::memcpy(place, bytes_.data() + position_, piece);
    position_ += piece;
    return piece;
}

void VectorSink::write(const std::uint8_t* bytes, size_t count) { bytes_.insert(bytes_.end(), bytes, bytes + count); }

}  // namespace ploda
