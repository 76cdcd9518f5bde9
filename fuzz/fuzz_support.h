// Running a decoder of the library on fuzz input. The first CONTROL_BYTES of
// an input choose how the rest (the payload) is handed over: in pieces of
// sizes drawn from a small generator, and optionally with every read failing
// from some piece on, so that the cursor's refills, gathers and look-aheads
// meet short and failing reads at every place. The outcome of a run (bytes
// delivered, how it ended) is kept for comparing runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ploda/ploda.h"
#include "util.h"

// Input layout: byte 0, low 3 bits: the largest piece (PIECE_LIMITS; 0 is
// whole reads, as from memory); byte 0 high bits and byte 1: the generator's
// seed; byte 2: reads fail from that piece on (0: never). Missing bytes are 0.
inline constexpr size_t CONTROL_BYTES = 3;
// Around one byte, the fast loop's word reads, a few symbols, half and whole
// input buffers.
inline constexpr uint32_t PIECE_LIMITS[8] = {0, 1, 7, 25, 300, 5000, 32768, 70000};

struct FuzzInput {
    std::span<const uint8_t> payload;
    uint32_t piece_limit = 0;  // 0: reads as large as asked
    uint32_t seed = 0;
    unsigned failing_piece = 0;  // 0: no read fails
    bool in_pieces() const { return piece_limit != 0; }
};

inline FuzzInput fuzz_input(const uint8_t* data, size_t size) {
    uint8_t control[CONTROL_BYTES] = {};
    const size_t taken = std::min(size, CONTROL_BYTES);
    if (taken > 0) std::memcpy(control, data, taken);
    FuzzInput input;
    input.payload = {data + taken, size - taken};
    input.piece_limit = PIECE_LIMITS[control[0] & 7];
    input.seed = uint32_t(control[0] >> 3) | uint32_t(control[1]) << 5;
    input.failing_piece = control[2];
    return input;
}

// The payload in pieces: no read crosses the end of a piece, so the pieces
// depend on the input alone, not on how much a decoder asks for; runs that
// read the same bytes meet the same short reads and the same failure.
class FuzzSource final : public ploda::Source {
public:
    // With may_fail false the input's failing piece is ignored.
    FuzzSource(const FuzzInput& input, bool may_fail)
        : bytes_(input.payload),
          limit_(input.piece_limit),
          state_(input.seed * 0x9E3779B9u + 0x6D2B79F5u),
          failing_piece_(may_fail ? input.failing_piece : 0) {
        next_cut_ = limit_ == 0 ? SIZE_MAX : draw();
    }

    size_t read(uint8_t* place, size_t count) override {
        if (failing_piece_ != 0 && pieces_ >= failing_piece_ && position_ < bytes_.size()) {
            failed_ = true;
            throw ploda::Error(ploda::ErrorCode::read_failed, "Input/output error", 5);
        }
        const size_t piece = std::min({count, bytes_.size() - position_, next_cut_ - position_});
        if (piece > 0) std::memcpy(place, bytes_.data() + position_, piece);
        position_ += piece;
        if (position_ == next_cut_) {
            pieces_++;
            next_cut_ += draw();
        }
        return piece;
    }
    // Whether a read has failed.
    bool failed() const { return failed_; }

private:
    size_t draw() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % limit_;
    }

    std::span<const uint8_t> bytes_;
    uint32_t limit_;
    uint32_t state_;
    unsigned failing_piece_;
    size_t position_ = 0;
    size_t next_cut_ = 0;
    unsigned pieces_ = 0;
    bool failed_ = false;
};

// How one run ended and what it delivered.
struct Outcome {
    bool failed = false;  // an Error ended it
    ploda::ErrorKind kind{};
    std::string text;
    std::vector<uint8_t> output;
    bool source_failed = false;  // a read of the source failed on the way

    bool operator==(const Outcome&) const = default;
};

// A sink that keeps what it is given in an Outcome, or only counts it.
class OutcomeSink final : public ploda::Sink {
public:
    OutcomeSink(Outcome& outcome, bool keep) : outcome_(outcome), keep_(keep) {}
    void write(const uint8_t* bytes, size_t count) override {
        if (keep_) outcome_.output.insert(outcome_.output.end(), bytes, bytes + count);
        written += count;
    }
    uint64_t written = 0;

private:
    Outcome& outcome_;
    bool keep_;
};

// Runs body(); an Error thrown inside it is noted in the outcome.
template <typename Body>
void fuzz_run(Outcome& outcome, Body body) {
    try {
        body();
    } catch (const ploda::Error& error) {
        outcome.failed = true;
        outcome.kind = error.kind();
        outcome.text = error.what();
    }
}

// The same, for runs whose outcome is not compared.
template <typename Body>
void fuzz_run(Body body) {
    Outcome ignored;
    fuzz_run(ignored, body);
}

inline bool is_prefix(const std::vector<uint8_t>& shorter, const std::vector<uint8_t>& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// A run on pieces against the same run on whole reads: the pieces change
// nothing. After a failed read the run may end in any way, but what it
// delivered is the data as far as it went.
inline bool same_as_whole(const Outcome& pieces, const Outcome& whole) {
    if (pieces.source_failed) return is_prefix(pieces.output, whole.output);
    return pieces == whole;
}

// One run of run(source, sink, outcome) over the payload, in the pieces the
// input chooses or on whole reads, the output kept or only counted.
template <typename Run>
Outcome run_on(const FuzzInput& fuzz, bool in_pieces, bool keep, Run run) {
    FuzzInput reads = fuzz;
    if (!in_pieces) reads.piece_limit = 0;
    FuzzSource source(reads, in_pieces);
    Outcome outcome;
    OutcomeSink sink(outcome, keep);
    run(source, sink, outcome);
    outcome.source_failed = source.failed();
    return outcome;
}

// A decoder of a payload on its own (run(input, sink, outcome) decodes from
// the cursor into the sink), in the pieces the input chooses and keeping the
// output or not (as the payload's size is even or odd); kept on pieces, it
// must deliver what it delivers on whole reads.
template <typename Run>
void check_pieces_against_whole(const FuzzInput& fuzz, Run run) {
    auto decode = [&](bool in_pieces, bool keep) {
        return run_on(fuzz, in_pieces, keep, [&](FuzzSource& source, OutcomeSink& sink, Outcome& outcome) {
            ploda::InputCursor input(source);
            run(input, sink, outcome);
        });
    };
    const bool keep = !(fuzz.payload.size() & 1);
    const Outcome pieces = decode(true, keep);
    if (keep && fuzz.in_pieces() && !same_as_whole(pieces, decode(false, true))) __builtin_trap();
}
