// Fuzz target: the member probe and the restore it chooses, member after
// member, as the program drives them when decompressing (forgiving the flags
// -f -f forgives, reading the stored name); and the public Decompressor. Both
// read the payload in the pieces the input chooses; the public path also on
// whole reads, which must give the same bytes and the same end.
#include <vector>

#include "fuzz_support.h"
#include "unzip.h"

namespace {

Outcome restore_public(const FuzzInput& fuzz, bool in_pieces) {
    return run_on(fuzz, in_pieces, true, [](FuzzSource& source, OutcomeSink& sink, Outcome& outcome) {
        fuzz_run(outcome, [&] {
            std::vector<std::string> warnings;
            ploda::Decompressor decompressor;
            decompressor.run(source, sink, &warnings);
            for (const std::string& warning : warnings) outcome.text += warning + "\n";
        });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput fuzz = fuzz_input(data, size);
    FuzzSource source(fuzz, true);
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
    const Outcome pieces = restore_public(fuzz, true);
    if (fuzz.in_pieces()) {
        if (!same_as_whole(pieces, restore_public(fuzz, false))) __builtin_trap();
    }
    return 0;
}
