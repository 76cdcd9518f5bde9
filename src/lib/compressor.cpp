// The public compression entry points over the member writer: one call over
// memory or a source, and the streaming Compressor fed by write().
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "ploda/ploda.h"
#include "parallel.h"
#include "zip.h"

namespace ploda {

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, const CompressOptions& options) {
    std::vector<std::uint8_t> member;
    member.reserve(data.size() / 2 + 64);
    MemorySource source(data);
    VectorSink sink(member);
    compress(source, sink, options);
    return member;
}

// A member: 10 header bytes, the blocks, 8 trailer bytes. A block of L bytes
// takes at most 3 + 9L + 7 bits coded (fixed codes: 9 bits a literal at most,
// and every match under 9 bits a byte), and stored, 3 + 7 (alignment) + 32 +
// 8L bits, chosen only where that is no more than the coded form's whole
// bytes: 9L + 34 bits either way. Every block but the last ends at 4096
// symbols or more (each at least a byte), and the last is aligned (7 bits).
std::size_t compress_bound(std::size_t size) {
    if (size > SIZE_MAX / 2) return SIZE_MAX;
    const std::size_t blocks = size / 4096 + 1;
    return 18 + size + (size + 34 * blocks + 7 + 14) / 8;
}

namespace {

// The workers to use: one thread in the segmented build.
unsigned workers_for(const CompressOptions& options) {
#if defined(MAXSEG_64K)
    (void)options;
    return 1;
#else
    return threads_meant(options.threads);
#endif
}

}  // namespace

CompressTotals compress(Source& source, Sink& sink, const CompressOptions& options) {
    check_options(options);
    if (workers_for(options) <= 1) return compress_member(source, sink, options);
    try {
        return compress_in_parallel(source, sink, options, workers_for(options));
    } catch (const std::bad_alloc&) {
        throw Error(ErrorCode::out_of_memory, "out of memory");
    }
}

// The writer waits on one request at a time; written bytes fill it, and the
// parse goes on only when the request is full (as a full read would leave
// it) or at finish().
// On several threads the parallel member takes the writes instead. What
// either threw ends the object: its coders are left mid-way, so a later call
// rethrows it and never reaches them.
struct Compressor::State {
    State(Sink& sink, const CompressOptions& options) {
        check_options(options);
        if (workers_for(options) > 1)
            parallel = std::make_unique<ParallelMember>(sink, options, workers_for(options));
        else
            one_thread = std::make_unique<MemberWriter>(sink, options);
    }
    std::unique_ptr<MemberWriter> one_thread;
    std::unique_ptr<ParallelMember> parallel;
    unsigned filled = 0;
    bool finished = false;
    std::exception_ptr failure;
    CompressTotals parallel_totals;

    // Runs a step of the member; what it throws is kept for every later call.
    template <class Step>
    void guarded(Step step) {
        try {
            step();
        } catch (...) {
            failure = std::current_exception();
            throw;
        }
    }
};

Compressor::Compressor(Sink& sink, const CompressOptions& options)
    : state_(std::make_unique<State>(sink, options)) {}

Compressor::~Compressor() = default;

void Compressor::write(std::span<const std::uint8_t> data) {
    State& s = *state_;
    if (s.failure) std::rethrow_exception(s.failure);
    if (s.finished) throw std::logic_error("Compressor::write after finish");
    s.guarded([&s, data]() mutable {
        if (s.parallel) {
            s.parallel->write(data.data(), data.size());
            return;
        }
        MemberWriter& writer = *s.one_thread;
        while (!data.empty()) {
            const InputRequest wanted = writer.request();
            const size_t piece = std::min<size_t>(wanted.count - s.filled, data.size());
            std::memcpy(wanted.place + s.filled, data.data(), piece);
            s.filled += static_cast<unsigned>(piece);
            data = data.subspan(piece);
            if (s.filled == wanted.count) {
                writer.supply(s.filled);
                s.filled = 0;
                writer.encode_input();
            }
        }
    });
}

void Compressor::finish() {
    State& s = *state_;
    if (s.failure) std::rethrow_exception(s.failure);
    if (s.finished) return;
    s.guarded([&s] {
        if (s.parallel) {
            s.parallel_totals = s.parallel->finish();
        } else {
            while (!s.one_thread->encode_input()) {
                s.one_thread->supply(s.filled);
                s.filled = 0;
            }
        }
        s.finished = true;
    });
}

CompressTotals Compressor::totals() const {
    return state_->parallel ? state_->parallel_totals : state_->one_thread->totals();
}

}  // namespace ploda
