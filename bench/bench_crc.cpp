// CRC-32 throughput in GB/s of each kernel this machine supports, side by side
// with the table method, on buffers of 4 KB, 64 KB and 1 MB, plus crc32_update
// (the kernel chosen at run time) and crc32_combine.
//
// Reading the figures: the packaged benchmark library prints "Library was built
// as DEBUG" about its own build, not about ploda; ploda's targets here are built
// Release (configure with -DCMAKE_BUILD_TYPE=Release -DPLODA_BENCH=ON).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crc32.h"
#include "sample_data.h"

namespace {

using ploda::Crc32Kernel;

const Bytes& buffer() {
    static const Bytes data = sample_binary(size_t(1) << 20, 7);
    return data;
}

void by_kernel(benchmark::State& state, Crc32Kernel kernel) {
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* bytes = buffer().data();
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = ploda::crc32_update_by(kernel, crc, bytes, size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void dispatched(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* bytes = buffer().data();
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = ploda::crc32_update(crc, bytes, size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel(ploda::crc32_kernel_name(ploda::crc32_kernel()));
}

void combine(benchmark::State& state) {
    uint64_t length = 1;
    uint32_t crc = 0x12345678u;
    for (auto _ : state) {
        crc = ploda::crc32_combine(crc, 0x9ABCDEF0u, length);
        length = length * 6364136223846793005ull + 1442695040888963407ull;  // all 64 bits vary
        benchmark::DoNotOptimize(crc);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int64_t size : {int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20}) {
        for (Crc32Kernel kernel : ploda::CRC32_KERNELS) {
            if (!ploda::crc32_kernel_supported(kernel)) continue;
            const std::string name = std::string("crc/") + ploda::crc32_kernel_name(kernel);
            benchmark::RegisterBenchmark(name.c_str(), by_kernel, kernel)->Arg(size);
        }
        benchmark::RegisterBenchmark("crc/crc32_update", dispatched)->Arg(size);
    }
    benchmark::RegisterBenchmark("crc/combine", combine);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
