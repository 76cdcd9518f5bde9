// Decoding throughput of the block decoder: 4 MB of generated text-like and
// binary data compressed at levels 1, 5 and 9, and 16 MB each of real data made
// from files on the machine (C headers from /usr/include, the largest shared
// library in /usr/lib), random bytes (stored blocks: copy and CRC) and zeros
// (level 9: runs of long matches at distance 1). The stream is read from a
// memory file by an inflater into a window delivered to a NullSink (CRC and
// counts, no write), as the program's -t does. Figures are MB/s of restored data.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "inflate.h"
#include "util.h"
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
        ploda::InputCursor cursor(source);
        ploda::OutputWindow window;
        window.start(no_sink);
        ploda::Inflater inflater(cursor, window);
        if (inflater.decode_stream() != ploda::INFLATE_OK) state.SkipWithError("decoding failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

constexpr size_t REAL_SIZE = 16 << 20;

// The files under a directory whose names end in suffix, in name order,
// joined until size bytes (the machine's own files stand for real data).
Bytes files_under(const std::string& directory, const std::string& suffix, size_t size) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             directory, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(error) && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    Bytes data;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        data.insert(data.end(), std::istreambuf_iterator<char>(file), {});
        if (data.size() >= size) break;
    }
    data.resize(std::min(data.size(), size));
    return data;
}

// The first size bytes of the largest shared library in the directory.
Bytes largest_library(const std::string& directory, size_t size) {
    std::filesystem::path largest;
    uintmax_t largest_size = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".so") == std::string::npos || !entry.is_regular_file(error)) continue;
        const uintmax_t file_size = entry.file_size(error);
        if (!error && file_size > largest_size) {
            largest_size = file_size;
            largest = entry.path();
        }
    }
    std::ifstream file(largest, std::ios::binary);
    Bytes data(std::istreambuf_iterator<char>(file), {});
    data.resize(std::min(data.size(), size));
    return data;
}

Bytes random_data(size_t size) {
    SampleRandom random(77);
    Bytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random.next());
    return data;
}

void real(benchmark::State& state, const Bytes& input, const char* kind) {
    if (input.empty()) {
        state.SkipWithError("no such files on this machine");
        return;
    }
    run(state, input, kind);
}

void headers(benchmark::State& state) {
    static const Bytes sample = files_under("/usr/include", ".h", REAL_SIZE);
    real(state, sample, "headers");
}

void library(benchmark::State& state) {
    static const Bytes sample = largest_library("/usr/lib/x86_64-linux-gnu", REAL_SIZE);
    real(state, sample, "library");
}

void random_bytes(benchmark::State& state) {
    static const Bytes sample = random_data(REAL_SIZE);
    run(state, sample, "random");
}

void zeros(benchmark::State& state) {
    static const Bytes sample(REAL_SIZE, 0);
    run(state, sample, "zeros");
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
BENCHMARK(headers)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(library)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(random_bytes)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(zeros)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
