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
    int out = memfd_create("bench-deflate", 0);
    // The member's raw deflate data; its trailer stays behind it, where the
    // decoder may look ahead.
    const Bytes member = ploda::compress(input, {level});
    if (write(out, member.data() + 10, member.size() - 10) != static_cast<ssize_t>(member.size() - 10)) return -1;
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
