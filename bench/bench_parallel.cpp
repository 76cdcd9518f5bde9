// Throughput on several threads: compression of 32 MB of generated text-like,
// binary and noisy data at levels 1, 5, 6 and 9 on 1, 2, 4, 8 and 15 threads,
// and restoring 64 MB of text-like and binary data (a member of level 5) on
// 1, 4, 8 and 15 threads side by side; the output goes to a sink that keeps
// nothing. The bytes are those of one thread (checked by the tests), so only
// the time differs.
#include <benchmark/benchmark.h>

#include "ploda/ploda.h"
#include "sample_data.h"

namespace {

const Bytes& sample() {
    static const Bytes data = [] {
        Bytes all;
        for (uint64_t seed = 0; all.size() < (32u << 20); seed++) {
            Bytes text = sample_text(3 << 20, 300 + seed);
            Bytes binary = sample_binary(1 << 20, 400 + seed);
            Bytes noise(256 << 10);
            SampleRandom random(500 + seed);
            for (auto& b : noise) b = static_cast<uint8_t>(random.next());
            all.insert(all.end(), text.begin(), text.end());
            all.insert(all.end(), binary.begin(), binary.end());
            all.insert(all.end(), noise.begin(), noise.end());
        }
        all.resize(32u << 20);
        return all;
    }();
    return data;
}

void compress_on_threads(benchmark::State& state) {
    const Bytes& input = sample();
    ploda::CompressOptions options;
    options.level = static_cast<int>(state.range(0));
    options.threads = static_cast<unsigned>(state.range(1));
    uint64_t size = 0;
    for (auto _ : state) {
        ploda::MemorySource source(input);
        ploda::NullSink sink;
        size = ploda::compress(source, sink, options).bytes_out;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    state.counters["ratio_%"] = 100.0 * static_cast<double>(size) / static_cast<double>(input.size());
}

BENCHMARK(compress_on_threads)
    ->ArgsProduct({{1, 5, 6, 9}, {1, 2, 4, 8, 15}})
    ->ArgNames({"level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// Text and binary alone: noise would be stored blocks, which restore on one thread.
const Bytes& restore_sample() {
    static const Bytes member = [] {
        Bytes all;
        for (uint64_t seed = 0; all.size() < (64u << 20); seed++) {
            Bytes text = sample_text(3 << 20, 700 + seed);
            Bytes binary = sample_binary(1 << 20, 800 + seed);
            all.insert(all.end(), text.begin(), text.end());
            all.insert(all.end(), binary.begin(), binary.end());
        }
        all.resize(64u << 20);
        ploda::CompressOptions options;
        options.level = 5;
        options.threads = 15;
        return ploda::compress(all, options);
    }();
    return member;
}

void restore_on_threads(benchmark::State& state) {
    const Bytes& member = restore_sample();
    const unsigned threads = static_cast<unsigned>(state.range(0));
    uint64_t restored = 0;
    for (auto _ : state) {
        ploda::MemorySource source(member);
        ploda::NullSink sink;
        ploda::Decompressor decompressor;
        decompressor.run(source, sink, nullptr, threads);
        restored = decompressor.bytes_written();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(restored));
    state.counters["ratio_%"] = 100.0 * static_cast<double>(member.size()) / static_cast<double>(restored);
}

BENCHMARK(restore_on_threads)->Arg(1)->Arg(4)->Arg(8)->Arg(15)->ArgName("threads")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
