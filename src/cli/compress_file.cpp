// The program's compression work routine: options from Settings and
// CurrentFile, the library's member writer between descriptors; a thrown
// ploda::Error goes to the program's central mapping of messages and exits.
#include "compress_file.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "descriptors.h"
#include "ploda.h"

namespace {

// The input's final component, folded to lower case: what a shortened output
// name leaves out, stored so decompression restores it. input_name stays as
// the file system knows it.
std::string stored_name_of(const char* input_name) {
    const char* base = input_name;
    for (char separator : {'/', '\\', ':'}) {
        const char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    std::string name(base, std::min(std::strlen(base), NAME_BUFFER_SIZE - 1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace

// -T's count, 0 meaning one per processor this process may run on; the
// library runs no more workers than that whatever is asked.
unsigned thread_count() { return settings.threads == 0 ? ploda::available_processors() : settings.threads; }

// Restoring on threads pays from four processors on: with fewer, the extra
// work of the threaded path (block-start searches, 16-bit output while the
// window is unknown) costs more than the threads save, so there the default
// and -T 0 restore on one thread. A count given is used as it is.
constexpr unsigned RESTORE_THREADS_FROM = 4;

unsigned restore_thread_count() {
    if (settings.threads > 0) return settings.threads;
    const unsigned available = ploda::available_processors();
    return available >= RESTORE_THREADS_FROM ? available : 1;
}

int compress_file(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;
    current_file.current_method = METHOD_DEFLATED;

    ploda::CompressOptions options;
    options.level = settings.compression_level;
    options.mtime = static_cast<uint32_t>(current_file.modification_time);
    if (current_file.name_shortened) options.name = stored_name_of(current_file.input_name);
    options.threads = thread_count();

    DescriptorSource source(input_fd);
    DescriptorSink sink(output_fd);
    try {
        const ploda::CompressTotals totals = ploda::compress(source, sink, options);
        current_file.input_count = totals.bytes_in;
        current_file.output_count = totals.bytes_out;
        member_overhead = totals.overhead;
    } catch (const ploda::Error& error) {
        report_coder_error(error);
    }
    return 0;
}
