// Compression throughput per level, on 4 MB of generated text-like and binary
// data read from memory: the member writer and its coders, the output written
// to /dev/null; the compressed size is reported as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "ploda/ploda.h"
#include "sample_data.h"

namespace {

constexpr size_t SAMPLE_SIZE = 4 << 20;

// What the program's descriptor sink does, without the platform layer.
class DescriptorWriter final : public ploda::Sink {
public:
    explicit DescriptorWriter(int descriptor) : descriptor_(descriptor) {}
    void write(const std::uint8_t* bytes, size_t count) override {
        if (::write(descriptor_, bytes, count) != static_cast<ssize_t>(count)) throw std::runtime_error("write");
    }

private:
    int descriptor_;
};

void run(benchmark::State& state, const Bytes& input) {
    int level = static_cast<int>(state.range(0));
    int null_fd = open("/dev/null", O_WRONLY);
    uint64_t size = 0;
    DescriptorWriter sink(null_fd);
    for (auto _ : state) {
        ploda::MemorySource source(input);
        size = ploda::compress(source, sink, {level}).bytes_out;
    }
    close(null_fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    state.counters["ratio_%"] = 100.0 * size / static_cast<double>(input.size());
}

void text(benchmark::State& state) {
    static const Bytes sample = sample_text(SAMPLE_SIZE, 101);
    run(state, sample);
}

void binary(benchmark::State& state) {
    static const Bytes sample = sample_binary(SAMPLE_SIZE, 102);
    run(state, sample);
}

BENCHMARK(text)->DenseRange(1, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(binary)->DenseRange(1, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
