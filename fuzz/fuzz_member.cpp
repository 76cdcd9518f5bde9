// Fuzz target: the member probe and the restore it chooses, member after
// member, as the program drives them when decompressing (forgiving the flags
// -f -f forgives, reading the stored name); and the public decompress().
#include <vector>

#include "fuzz_support.h"
#include "unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ploda::MemorySource source(fuzz_bytes(data, size));
    ploda::MemberReader reader(source);
    std::vector<uint8_t> output;
    ploda::VectorSink sink(output);
    ploda::Notes notes;
    ploda::ProbeOptions options;
    options.forgive_flags = true;  // reach the fields behind the forgivable flags too
    options.read_name = true;
    options.name_room = 255;
    fuzz_run([&] {
        for (;;) {
            const ploda::MemberInfo info = reader.probe(options, notes);
            options.read_name = false;
            if (info.method < 0) break;
            if (reader.restore(sink, notes) != ploda::Restored::done) break;
            if (info.final || !reader.more_input_follows()) break;
        }
    });
    fuzz_run([&] {
        std::vector<std::string> warnings;
        ploda::decompress(fuzz_bytes(data, size), &warnings);
    });
    return 0;
}
