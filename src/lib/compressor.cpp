// The public compression entry points over the member writer: one call over
// memory or a source, and the streaming Compressor fed by write().
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ploda/ploda.h"
#include "zip.h"

namespace ploda {

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, const CompressOptions& options) {
    std::vector<std::uint8_t> member;
    member.reserve(data.size() / 2 + 64);
    MemorySource source(data);
    VectorSink sink(member);
    compress_member(source, sink, options);
    return member;
}

CompressTotals compress(Source& source, Sink& sink, const CompressOptions& options) {
    return compress_member(source, sink, options);
}

// The writer waits on one request at a time; written bytes fill it, and the
// parse goes on only when the request is full (as a full read would leave
// it) or at finish().
struct Compressor::State {
    State(Sink& sink, const CompressOptions& options) : writer(sink, options) {}
    MemberWriter writer;
    unsigned filled = 0;
    bool finished = false;
};

Compressor::Compressor(Sink& sink, const CompressOptions& options)
    : state_(std::make_unique<State>(sink, options)) {}

Compressor::~Compressor() = default;

void Compressor::write(std::span<const std::uint8_t> data) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("Compressor::write after finish");
    while (!data.empty()) {
        const InputRequest wanted = s.writer.request();
        const size_t piece = std::min<size_t>(wanted.count - s.filled, data.size());
        std::memcpy(wanted.place + s.filled, data.data(), piece);
        s.filled += static_cast<unsigned>(piece);
        data = data.subspan(piece);
        if (s.filled == wanted.count) {
            s.writer.supply(s.filled);
            s.filled = 0;
            s.writer.encode_input();
        }
    }
}

void Compressor::finish() {
    State& s = *state_;
    if (s.finished) return;
    while (!s.writer.encode_input()) {
        s.writer.supply(s.filled);
        s.filled = 0;
    }
    s.finished = true;
}

CompressTotals Compressor::totals() const { return state_->writer.totals(); }

}  // namespace ploda
