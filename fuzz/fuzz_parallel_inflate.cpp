// Fuzz target: arbitrary bytes as a file of members restored with one thread
// and with several on tiny chunks, both reading the pieces the input chooses
// (reads may fail from a piece on): the same bytes written, the same verdict
// and the same stop (input taken at a good end).
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "unzip.h"

namespace {

struct Restored {
    std::vector<uint8_t> output;
    bool ended = false;
    ploda::ErrorKind kind{};
    std::string error;
    std::vector<ploda::NoteKind> notes;
    uint64_t read = 0;
};

Restored restore(const FuzzInput& fuzz, unsigned threads, size_t chunk) {
    FuzzSource source(fuzz, true);
    ploda::MemberDecoder reader(source, threads);
#if !defined(PLODA_SEGMENTED)
    ploda::ParallelInflateOptions options;
    options.chunk_bytes = chunk;
    options.lookahead_bytes = 4 * chunk;
    options.span_bytes = 2 * chunk;
    options.chunk_budget = 8 * chunk;
    options.parallel_from = 0;
    options.sink_on_helper_thread = true;
    // As for a file (read ahead on a thread) or a pipe (on the caller's), by turns.
    options.source_on_helper_thread = chunk % 2 == 0;
    reader.set_parallel_options(options);
#else
    (void)chunk;
#endif
    Restored r;
    ploda::VectorSink sink(r.output);
    ploda::Notes notes;
    try {
        for (;;) {
            const ploda::MemberInfo info = reader.probe({}, notes);
            if (info.method < 0) break;
            reader.restore(sink, notes);
            if (info.final || !reader.more_input_follows()) break;
        }
        r.read = reader.input_count();
    } catch (const ploda::Error& error) {
        r.ended = true;
        r.kind = error.kind();
        r.error = error.what();
    }
    for (const ploda::Note& note : notes) r.notes.push_back(note.kind);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput fuzz = fuzz_input(data, size);
    const Restored one = restore(fuzz, 1, 0);
    // The chunk size from the input's length: many chunks, some tiny.
    for (size_t chunk : {size_t(1) + size % 7, size_t(16) + size % 61, size_t(300)}) {
        const Restored many = restore(fuzz, 3, chunk);
        if (many.output != one.output || many.ended != one.ended || many.kind != one.kind ||
            many.error != one.error || many.notes != one.notes || many.read != one.read)
            __builtin_trap();
    }
    return 0;
}
