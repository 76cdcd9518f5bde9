// Fuzz target: the payload as a deflate stream for the block decoder, once
// with its fast loop and once with the careful loop alone, both on the pieces
// the input chooses: they must deliver the same bytes, end the same way and,
// at a good end, leave the input at the same place. A third run, on whole
// reads with the fast loop, must match them too: pieces change nothing, and a
// failing read only stops the delivery earlier.
#include <vector>

#include "fuzz_support.h"
#include "inflate.h"

namespace {

struct Decoded {
    int result = -1;  // -1: an Error ended the stream
    Outcome end;
    uint32_t crc = 0;
    uint64_t consumed = 0;  // stream bytes taken from the input at a good end
};

Decoded decode(const FuzzInput& fuzz, bool fast, bool in_pieces) {
    Decoded d;
    d.end = run_on(fuzz, in_pieces, true, [&](FuzzSource& source, OutcomeSink& sink, Outcome& outcome) {
        ploda::InputCursor input(source);
        ploda::OutputWindow window;
        window.start(sink);
        ploda::Inflater inflater(input, window);
        inflater.fast_loop = fast;
        fuzz_run(outcome, [&] {
            d.result = inflater.decode_stream();
            // The give-back leaves the position inside the buffered input.
            if (d.result == ploda::INFLATE_OK && input.position > input.length) __builtin_trap();
            if (d.result == ploda::INFLATE_OK) d.consumed = input.count - (input.length - input.position);
        });
        d.crc = window.crc;
    });
    return d;
}

// Bad data and malformed data may be told apart differently only in name:
// both end the member alike.
bool same_end(const Decoded& a, const Decoded& b) {
    return a.result == b.result || (a.result > ploda::INFLATE_OK && b.result > ploda::INFLATE_OK &&
                                    a.result != ploda::INFLATE_NO_MEMORY && b.result != ploda::INFLATE_NO_MEMORY);
}

bool same(const Decoded& a, const Decoded& b) {
    return same_end(a, b) && a.end == b.end && a.crc == b.crc && a.consumed == b.consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput fuzz = fuzz_input(data, size);
    const Decoded fast = decode(fuzz, true, true);
    const Decoded careful = decode(fuzz, false, true);
    if (fast.end.source_failed || careful.end.source_failed) {
        // The loops read ahead by different amounts, so one may meet the
        // failure where the other has already ended; both deliver the stream's
        // bytes as far as they went.
        if (!is_prefix(fast.end.output, careful.end.output) && !is_prefix(careful.end.output, fast.end.output))
            __builtin_trap();
    } else if (!same(fast, careful)) {
        __builtin_trap();
    }
    if (fuzz.in_pieces()) {
        const Decoded whole = decode(fuzz, true, false);
        if (fast.end.source_failed ? !is_prefix(fast.end.output, whole.end.output) : !same(fast, whole))
            __builtin_trap();
    }
    return 0;
}
