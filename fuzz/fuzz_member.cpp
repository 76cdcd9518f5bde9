// Fuzz target: the member probe and the restore it chooses, member after
// member, as the program drives them when decompressing (forgiving the flags
// -f -f forgives, reading the stored name); and the public Decompressor. Both
// read the payload in the pieces the input chooses; the public path also on
// whole reads, which must give the same bytes and the same end, and pushed in
// those pieces, which must give what the pull on whole reads gives.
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

// The public Decompressor pushed the payload in the pieces the input chooses
// (read from a source that never fails, each piece a write()).
Outcome push_public(const FuzzInput& fuzz) {
    FuzzSource source(fuzz, false);
    Outcome outcome;
    OutcomeSink sink(outcome, true);
    fuzz_run(outcome, [&] {
        ploda::Decompressor decompressor(&sink);
        std::vector<uint8_t> piece(70000);
        while (const size_t got = source.read(piece.data(), piece.size())) decompressor.write({piece.data(), got});
        std::vector<std::string> warnings;
        decompressor.finish(&warnings);
        for (const std::string& warning : warnings) outcome.text += warning + "\n";
    });
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput fuzz = fuzz_input(data, size);
    FuzzSource source(fuzz, true);
    ploda::MemberDecoder reader(source);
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
    const Outcome whole = fuzz.in_pieces() ? restore_public(fuzz, false) : pieces;
    if (fuzz.in_pieces() && !same_as_whole(pieces, whole)) __builtin_trap();
    // Pushed, whatever the pieces, it restores what pulling restores.
    if (!(push_public(fuzz) == whole)) __builtin_trap();
    return 0;
}
