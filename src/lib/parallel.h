// Compression of one member on several threads with the bytes of one thread:
// chunks parsed speculatively with primed chains, stitched where the parses
// fall in step, block ends and slides decided in one pass, blocks coded in
// parallel and joined bit by bit. Owns the thread pool and the chunks in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ploda/ploda.h"

namespace ploda {

class ParallelMember {
public:
    // threads >= 2 workers; the caller's thread reads (the source and the
    // sink are used on it only) and a thread of the member's own stitches.
    ParallelMember(Sink& sink, const CompressOptions& options, unsigned threads);
    ~ParallelMember();
    ParallelMember(const ParallelMember&) = delete;
    ParallelMember& operator=(const ParallelMember&) = delete;

    void write(const std::uint8_t* bytes, size_t count);
    // Everything the source gives (instead of write).
    void read_all(Source& source);
    // Writes the rest of the member and its trailer.
    CompressTotals finish();

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// Pulls everything from the source into one member (reads retried as by one
// thread).
CompressTotals compress_in_parallel(Source& source, Sink& sink, const CompressOptions& options, unsigned threads);

}  // namespace ploda
