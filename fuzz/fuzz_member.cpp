// Fuzz target: the member probe and the work routine it chooses, member after
// member, as the per-file treatment drives them when decompressing.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = fuzz_begin(data, size);
    settings.decompress = true;
    settings.force = 2;  // reach the fields behind the forgivable flags too
    member_number = 0;
    fuzz_run([&] {
        int method = probe_format(fd);
        while (method >= 0) {
            current_file.current_method = method;
            if (settings.work_routine(fd, current_file.output_fd) != 0) break;
            if (final_member || !more_input_follows()) break;
            method = probe_format(fd);
            output_count = 0;
        }
    });
    entry_from_zip = entry_has_descriptor = false;
    fuzz_end(fd);
    return 0;
}
