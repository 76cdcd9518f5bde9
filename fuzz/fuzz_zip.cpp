// Fuzz target: the zip local header checks and the entry's copy or decoding,
// with its CRC, length and further-entries tests. Bytes that do not begin with
// a local header's signature get one in front.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input;
    if (size < 4 || std::memcmp(data, SIGNATURE_ZIP_LOCAL, 4) != 0)
        input.insert(input.end(), SIGNATURE_ZIP_LOCAL, SIGNATURE_ZIP_LOCAL + 4);
    input.insert(input.end(), data, data + size);
    ploda::MemorySource source(input);
    ploda::MemberReader reader(source);
    ploda::NullSink sink;
    ploda::Notes notes;
    fuzz_run([&] {
        const ploda::MemberInfo info = reader.probe({}, notes);
        if (info.method >= 0) reader.restore(sink, notes);
    });
    return 0;
}
