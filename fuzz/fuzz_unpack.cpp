// Fuzz target: the pack decoder on the bytes that follow the two signature bytes.
#include <vector>

#include "fuzz_support.h"
#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ploda::MemorySource source(fuzz_bytes(data, size));
    ploda::InputCursor input(source);
    std::vector<uint8_t> output;
    ploda::VectorSink kept(output);
    ploda::NullSink dropped;
    ploda::OutputWindow window;
    // With and without keeping the output.
    window.start(size & 1 ? static_cast<ploda::Sink&>(dropped) : kept);
    ploda::PackDecoder decoder;
    fuzz_run([&] { decoder.run(input, window); });
    return 0;
}
