// Fuzz target: arbitrary bytes as a deflate stream for the block decoder.
#include "fuzz_support.h"
#include "inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ploda::MemorySource source(fuzz_bytes(data, size));
    ploda::InputCursor input(source);
    ploda::OutputWindow window;
    ploda::NullSink sink;
    window.start(sink);
    ploda::Inflater inflater(input, window);
    fuzz_run([&] {
        if (inflater.decode_stream() == ploda::INFLATE_OK) {
            // The give-back leaves the position inside the buffered input.
            if (input.position > input.length) __builtin_trap();
        }
    });
    return 0;
}
