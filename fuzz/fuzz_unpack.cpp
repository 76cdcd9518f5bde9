// Fuzz target: the pack decoder on the payload (the bytes that follow the two
// signature bytes) in the pieces the input chooses, keeping the output or
// not; on pieces it must deliver what it delivers on whole reads.
#include <vector>

#include "fuzz_support.h"
#include "unpack.h"

namespace {

Outcome decode(const FuzzInput& fuzz, bool in_pieces, bool keep) {
    FuzzInput reads = fuzz;
    if (!in_pieces) reads.piece_limit = 0;
    FuzzSource source(reads, in_pieces);
    ploda::InputCursor input(source);
    Outcome outcome;
    OutcomeSink sink(outcome, keep);
    ploda::OutputWindow window;
    window.start(sink);
    ploda::PackDecoder decoder;
    fuzz_run(outcome, [&] { decoder.run(input, window); });
    outcome.source_failed = source.failed();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput fuzz = fuzz_input(data, size);
    // With and without keeping the output.
    const bool keep = !(fuzz.payload.size() & 1);
    const Outcome pieces = decode(fuzz, true, keep);
    if (keep && fuzz.in_pieces()) {
        if (!same_as_whole(pieces, decode(fuzz, false, true))) __builtin_trap();
    }
    return 0;
}
