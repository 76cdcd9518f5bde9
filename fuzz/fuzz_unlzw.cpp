// Fuzz target: the LZW decoder on the bytes that follow the two signature bytes.
#include <vector>

#include "fuzz_support.h"
#include "unlzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ploda::MemorySource source(fuzz_bytes(data, size));
    ploda::InputCursor input(source);
    std::vector<uint8_t> output;
    ploda::VectorSink kept(output);
    ploda::NullSink dropped;
    ploda::LzwDecoder decoder;
    ploda::Notes notes;
    uint64_t written = 0;
    // With and without keeping the output.
    fuzz_run([&] { decoder.run(input, size & 1 ? static_cast<ploda::Sink&>(dropped) : kept, written, notes); });
    if (!(size & 1) && written != output.size()) __builtin_trap();
    return 0;
}
