// Compression throughput of the deflate engine per level, on 4 MB of generated
// text-like and binary data read from memory; the output goes to /dev/null and
// the compressed size is reported as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "ploda.h"
#include "sample_data.h"

namespace {

constexpr size_t SAMPLE_SIZE = 4 << 20;

const Bytes* source = nullptr;
size_t source_at = 0;

// Stands in for the file reader: one read from memory, folded into the CRC.
unsigned read_from_memory(uint8_t* place, unsigned count) {
    size_t left = source->size() - source_at;
    unsigned n = static_cast<unsigned>(left < count ? left : count);
    std::memcpy(place, source->data() + source_at, n);
    source_at += n;
    if (n > 0) plain_crc = accumulate_crc(place, n);
    input_count += n;
    return n;
}

uint32_t compress_sample(const Bytes& input, int level, int output_fd) {
    source = &input;
    source_at = 0;
    settings.compression_level = level;
    current_file.output_fd = output_fd;
    reset_buffers();
    accumulate_crc(nullptr, 0);
    prepare_bit_writer(-1);  // keeps the memory source bound
    compressor_input = read_from_memory;
    prepare_block_coder();
    uint16_t extra_flags = 0;
    prepare_matcher(level, extra_flags);
    uint32_t size = encode_input();
    flush_output();
    return size;
}

void run(benchmark::State& state, const Bytes& input) {
    int level = static_cast<int>(state.range(0));
    int null_fd = open("/dev/null", O_WRONLY);
    uint32_t size = 0;
    for (auto _ : state) size = compress_sample(input, level, null_fd);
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
