// Fuzz target: the pack decoder on the bytes that follow the two signature bytes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = fuzz_begin(data, size);
    settings.decompress = true;
    settings.test = size & 1;  // with and without writing the output
    fuzz_run([&] { expand_packed(fd, current_file.output_fd); });
    fuzz_end(fd);
    return 0;
}
