// Fuzz target: the zip local header check and the entry's copy or decoding,
// with its CRC, length and further-entries tests.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = fuzz_begin(data, size);
    settings.decompress = true;
    settings.write_to_stdout = size & 1;  // both outcomes of a further entry
    fuzz_run([&] {
        refill_input();
        input_position = 0;
        if (check_zip_entry(fd) == 0) expand_member(fd, current_file.output_fd);
    });
    entry_from_zip = entry_has_descriptor = false;
    fuzz_end(fd);
    return 0;
}
