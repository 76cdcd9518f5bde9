// Fuzz target: arbitrary bytes as a deflate stream for the block decoder.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = fuzz_begin(data, size);
    fuzz_run([] {
        if (decode_deflate_stream() == INFLATE_OK) {
            // The give-back leaves the position inside the buffered input.
            if (input_position > input_length) __builtin_trap();
        }
    });
    fuzz_end(fd);
    return 0;
}
