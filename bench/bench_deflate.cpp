// Compression throughput per level, on 4 MB of generated text-like and binary
// data and on 4 MB of this machine's own files (C headers, Python sources and a
// shared library), read from memory: the member writer and its coders, the
// output written to /dev/null; the compressed size is reported as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

// Up to limit bytes of the regular files under root whose names end in
// suffix, in name order, appended to out.
void append_files(Bytes& out, const std::filesystem::path& root, const std::string& suffix, size_t limit) {
    std::error_code error;
    std::vector<std::filesystem::path> names;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().string();
        if (it->is_regular_file(error) && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());
    const size_t stop = out.size() + limit;
    for (const auto& name : names) {
        std::ifstream file(name, std::ios::binary);
        Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), stop - out.size())));
        if (out.size() == stop) break;
    }
}

// Half headers, a quarter Python sources, a quarter shared library; what the
// machine lacks is made up with generated text.
Bytes machine_sample() {
    Bytes out;
    append_files(out, "/usr/include", ".h", SAMPLE_SIZE / 2);
    std::error_code error;
    std::vector<std::filesystem::path> pythons;
    for (std::filesystem::directory_iterator it("/usr/lib", error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("python3")) pythons.push_back(it->path());
    std::sort(pythons.begin(), pythons.end());
    const size_t python_stop = out.size() + SAMPLE_SIZE / 4;
    for (const auto& root : pythons) append_files(out, root, ".py", python_stop - out.size());
    append_files(out, "/usr/lib/x86_64-linux-gnu", "libstdc++.so.6", SAMPLE_SIZE / 4);
    if (out.size() < SAMPLE_SIZE) {
        Bytes rest = sample_text(SAMPLE_SIZE - out.size(), 103);
        out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(SAMPLE_SIZE - out.size()));
    }
    return out;
}

void machine_files(benchmark::State& state) {
    static const Bytes sample = machine_sample();
    run(state, sample);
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
BENCHMARK(machine_files)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
