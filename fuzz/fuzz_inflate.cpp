// Fuzz target: arbitrary bytes as a deflate stream for the block decoder, once
// with its fast loop and once with the careful loop alone: both must deliver
// the same bytes, end the same way and, at a good end, leave the input at the
// same place.
#include <vector>

#include "fuzz_support.h"
#include "inflate.h"

namespace {

struct Decoded {
    int result = -1;  // -1: an Error ended the stream
    ploda::ErrorKind kind{};
    std::vector<uint8_t> output;
    uint32_t crc = 0;
    uint64_t consumed = 0;  // stream bytes taken from the input at a good end
};

Decoded decode(const uint8_t* data, size_t size, bool fast) {
    ploda::MemorySource source(fuzz_bytes(data, size));
    ploda::InputCursor input(source);
    ploda::OutputWindow window;
    Decoded d;
    ploda::VectorSink sink(d.output);
    window.start(sink);
    ploda::Inflater inflater(input, window);
    inflater.fast_loop = fast;
    try {
        d.result = inflater.decode_stream();
        // The give-back leaves the position inside the buffered input.
        if (d.result == ploda::INFLATE_OK && input.position > input.length) __builtin_trap();
        if (d.result == ploda::INFLATE_OK) d.consumed = input.count - (input.length - input.position);
    } catch (const ploda::Error& error) {
        d.kind = error.kind();
    }
    d.crc = window.crc;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Decoded fast = decode(data, size, true);
    const Decoded careful = decode(data, size, false);
    // Bad data and malformed data may be told apart differently only in name:
    // both end the member alike.
    const bool same_end = fast.result == careful.result ||
                          (fast.result > ploda::INFLATE_OK && careful.result > ploda::INFLATE_OK &&
                           fast.result != ploda::INFLATE_NO_MEMORY && careful.result != ploda::INFLATE_NO_MEMORY);
    if (!same_end || fast.kind != careful.kind || fast.output != careful.output || fast.crc != careful.crc ||
        fast.consumed != careful.consumed)
        __builtin_trap();
    return 0;
}
