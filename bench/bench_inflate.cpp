// Decoding throughput of the block decoder on members of 4 MB of generated
// text-like and binary data, compressed at levels 1, 5 and 9; the stream is
// read from a memory file by an inflater into a window drained to a NullSink
// (CRC and counts, no write), as the program's -t does.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "descriptors.h"
#include "inflate.h"
#include "ploda.h"
#include "sample_data.h"

namespace {

constexpr size_t SAMPLE_SIZE = 4 << 20;

// A memory file holding the raw deflate data of the sample at the level.
int deflate_file(const Bytes& input, int level) {
    int in = memfd_create("bench-plain", 0);
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    lseek(in, 0, SEEK_SET);
    int out = memfd_create("bench-deflate", 0);
    current_file.input_fd = in;
    current_file.output_fd = out;
    settings.compression_level = level;
    reset_buffers();
    accumulate_crc(nullptr, 0);
    prepare_bit_writer(out);
    prepare_block_coder();
    uint16_t extra_flags = 0;
    prepare_matcher(level, extra_flags);
    encode_input();
    // Bytes behind the stream stand in for the trailer the decoder may look ahead into.
    for (int i = 0; i < 8; i++) put_output_byte(0);
    flush_output();
    close(in);
    lseek(out, 0, SEEK_SET);
    return out;
}

void run(benchmark::State& state, const Bytes& input, const char* kind) {
    static std::map<std::pair<const char*, int>, int> files;
    int level = static_cast<int>(state.range(0));
    int& fd = files[{kind, level}];
    if (fd == 0) fd = deflate_file(input, level);
    DescriptorSource source(fd);
    ploda::NullSink no_sink;
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        ploda::InputCursor input(source);
        ploda::OutputWindow window;
        window.start(no_sink);
        ploda::Inflater inflater(input, window);
        if (inflater.decode_stream() != ploda::INFLATE_OK) state.SkipWithError("decoding failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void text(benchmark::State& state) {
    static const Bytes sample = sample_text(SAMPLE_SIZE, 101);
    run(state, sample, "text");
}

void binary(benchmark::State& state) {
    static const Bytes sample = sample_binary(SAMPLE_SIZE, 102);
    run(state, sample, "binary");
}

BENCHMARK(text)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(binary)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
