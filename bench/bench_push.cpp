// The Decompressor's two forms side by side on one member of about 20 MB of
// generated text at level 5: run() pulling from memory, and write() pushing
// the same member in pieces of 4 KiB and 64 KiB, each into a NullSink.
// Figures are MB/s of restored data; push over pull is the figure to watch.
#include <benchmark/benchmark.h>

#include "ploda/ploda.h"
#include "sample_data.h"

namespace {

constexpr size_t SAMPLE_SIZE = 20 << 20;

const Bytes& sample() {
    static const Bytes text = sample_text(SAMPLE_SIZE, 7);
    return text;
}

const Bytes& member() {
    static const Bytes bytes = ploda::compress(sample(), {5});
    return bytes;
}

void BM_Pull(benchmark::State& state) {
    const Bytes& file = member();
    ploda::NullSink sink;
    ploda::Decompressor decompressor;
    for (auto _ : state) {
        ploda::MemorySource source(file);
        decompressor.run(source, sink);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sample().size()));
}
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Push(benchmark::State& state) {
    const Bytes& file = member();
    const size_t piece = static_cast<size_t>(state.range(0));
    ploda::NullSink sink;
    ploda::Decompressor decompressor(&sink);
    for (auto _ : state) {
        for (size_t at = 0; at < file.size(); at += piece)
            decompressor.write({file.data() + at, std::min(piece, file.size() - at)});
        decompressor.finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sample().size()));
}
BENCHMARK(BM_Push)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
