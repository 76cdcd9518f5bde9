// Fuzz target: the LZW decoder on the payload (the bytes that follow the two
// signature bytes) in the pieces the input chooses, keeping the output or
// not; on pieces it must deliver what it delivers on whole reads.
#include "fuzz_support.h"
#include "unlzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto run = [](ploda::InputCursor& input, OutcomeSink& sink, Outcome& outcome) {
        ploda::LzwDecoder decoder;
        ploda::Notes notes;
        uint64_t written = 0;
        fuzz_run(outcome, [&] { decoder.run(input, sink, written, notes); });
        if (written != sink.written) __builtin_trap();
    };
    check_pieces_against_whole(fuzz_input(data, size), run);
    return 0;
}
