// Fuzz target: the zip local header checks and the entry's copy or decoding,
// with its CRC, length and further-entries tests, on the pieces the input
// chooses; on pieces it must deliver what it delivers on whole reads. A
// payload that does not begin with a local header's signature gets one in front.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "unzip.h"

namespace {

Outcome restore(const FuzzInput& fuzz, bool in_pieces) {
    return run_on(fuzz, in_pieces, true, [](FuzzSource& source, OutcomeSink& sink, Outcome& outcome) {
        ploda::MemberDecoder reader(source);
        ploda::Notes notes;
        fuzz_run(outcome, [&] {
            const ploda::MemberInfo info = reader.probe({}, notes);
            if (info.method >= 0) reader.restore(sink, notes);
        });
        outcome.text += " notes " + std::to_string(notes.size());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput fuzz = fuzz_input(data, size);
    std::vector<uint8_t> input;
    if (fuzz.payload.size() < 4 || std::memcmp(fuzz.payload.data(), SIGNATURE_ZIP_LOCAL, 4) != 0)
        input.insert(input.end(), SIGNATURE_ZIP_LOCAL, SIGNATURE_ZIP_LOCAL + 4);
    input.insert(input.end(), fuzz.payload.begin(), fuzz.payload.end());
    fuzz.payload = input;
    const Outcome pieces = restore(fuzz, true);
    if (fuzz.in_pieces()) {
        if (!same_as_whole(pieces, restore(fuzz, false))) __builtin_trap();
    }
    return 0;
}
