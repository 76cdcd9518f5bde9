// The program's compression of one file (see compress_file.h); a thrown
// ploda::Error goes to the program's one mapping of messages and exits.
#include "compress_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "descriptors.h"
#include "diagnostics.h"
#include "naming.h"
#include "options.h"

namespace {

// The input's final component, folded to lower case: what a shortened output
// name leaves out, stored so decompression restores it. input_name stays as
// the file system knows it.
std::string stored_name_of(const char* input_name) {
    const char* base = input_name + final_component_offset(input_name);
    std::string name(base, std::min(std::strlen(base), NAME_BUFFER_SIZE - 1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace

int compress_file(Run& run, FileRecord& file, int input_fd, int output_fd) {
    file.input_fd = input_fd;
    file.output_fd = output_fd;
    file.current_method = ploda::METHOD_DEFLATED;

    ploda::CompressOptions options;
    options.level = run.settings.compression_level;
    // -n: nothing of the file but its bytes goes into the member.
    if (!run.settings.no_name) {
        options.mtime = static_cast<uint32_t>(file.modification_time);
        if (file.name_shortened) options.name = stored_name_of(file.input_name);
    }
    options.threads = thread_count(run.settings);

    DescriptorSource source(input_fd, &run.progress);
    DescriptorSink sink(output_fd, output_fd == STDOUT_FILENO ? &run.standard_output_written : nullptr,
                        &run.progress);
    try {
        const ploda::CompressTotals totals = ploda::compress(source, sink, options);
        file.input_count = totals.bytes_in;
        file.output_count = totals.bytes_out;
        file.member_overhead = totals.overhead;
    } catch (const ploda::Error& error) {
        report_coder_error(run, file, error);
    }
    return 0;
}
