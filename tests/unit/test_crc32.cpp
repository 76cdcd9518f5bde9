// The CRC-32 kernels against the table method at every length and alignment,
// known values, the joining of two CRCs, and the choice of kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crc32.h"
#include "test_support.h"

namespace {

using ploda::Crc32Kernel;

std::vector<Crc32Kernel> supported_kernels() {
    std::vector<Crc32Kernel> kernels;
    for (Crc32Kernel kernel : ploda::CRC32_KERNELS)
        if (ploda::crc32_kernel_supported(kernel)) kernels.push_back(kernel);
    return kernels;
}

TEST(Crc32, KnownValuesByEveryKernel) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {{"", 0}, {"a", 0xE8B7BE43u}, {"abc", 0x352441C2u}, {"123456789", 0xCBF43926u}};
    for (Crc32Kernel kernel : supported_kernels()) {
        SCOPED_TRACE(ploda::crc32_kernel_name(kernel));
        for (const auto& c : cases) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
            EXPECT_EQ(ploda::crc32_update_by(kernel, 0, bytes, c.text.size()), c.crc) << c.text;
        }
    }
    // A long input, where the kernels fold, against the bitwise method.
    const auto data = noise(100000, 7);
    const uint32_t expected = bitwise_crc(data.data(), data.size());
    for (Crc32Kernel kernel : supported_kernels())
        EXPECT_EQ(ploda::crc32_update_by(kernel, 0, data.data(), data.size()), expected)
            << ploda::crc32_kernel_name(kernel);
    EXPECT_EQ(ploda::crc32_update(0, data.data(), data.size()), expected);
}

// Every length up to 4096 at every alignment, starting from a running value,
// so that each kernel's block, lane and tail edges are all crossed.
TEST(Crc32, EveryLengthAndAlignmentEqualsTheTableMethod) {
    constexpr size_t MAX_LENGTH = 4096;
    const auto data = noise(MAX_LENGTH + 16, 11);
    for (Crc32Kernel kernel : supported_kernels()) {
        if (kernel == Crc32Kernel::table) continue;
        SCOPED_TRACE(ploda::crc32_kernel_name(kernel));
        int failures = 0;
        for (size_t offset = 0; offset < 16; offset++)
            for (size_t length = 0; length <= MAX_LENGTH && failures < 10; length++) {
                const uint32_t start = static_cast<uint32_t>(length * 0x9E3779B9u);
                const uint32_t expected = ploda::crc32_update_table(start, data.data() + offset, length);
                const uint32_t got = ploda::crc32_update_by(kernel, start, data.data() + offset, length);
                if (got != expected) {
                    ADD_FAILURE() << "offset " << offset << " length " << length;
                    failures++;
                }
            }
    }
}

// The table method against the bitwise one, so that the reference itself holds.
TEST(Crc32, TableMethodEqualsTheBitwiseMethod) {
    const auto data = noise(300, 3);
    for (size_t length = 0; length <= data.size(); length++)
        ASSERT_EQ(ploda::crc32_update_table(0, data.data(), length), bitwise_crc(data.data(), length)) << length;
}

// Joining equals the CRC of the whole, at splits on and around the lane and
// block sizes and beyond a megabyte.
TEST(Crc32, CombineEqualsTheWhole) {
    constexpr size_t MB = size_t(1) << 20;
    const auto data = noise(MB + 4096, 5);
    const uint32_t whole = ploda::crc32_update(0, data.data(), data.size());
    const size_t splits[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 4095, 4096, MB - 1, MB, MB + 1,
                             data.size() - 1, data.size()};
    for (size_t split : splits) {
        const uint32_t a = ploda::crc32_update(0, data.data(), split);
        const uint32_t b = ploda::crc32_update(0, data.data() + split, data.size() - split);
        EXPECT_EQ(ploda::crc32_combine(a, b, data.size() - split), whole) << split;
    }
    // Three parts joined left to right and right to left.
    const uint32_t p = ploda::crc32_update(0, data.data(), 1000);
    const uint32_t q = ploda::crc32_update(0, data.data() + 1000, 70000);
    const uint32_t r = ploda::crc32_update(0, data.data() + 71000, data.size() - 71000);
    EXPECT_EQ(ploda::crc32_combine(ploda::crc32_combine(p, q, 70000), r, data.size() - 71000), whole);
    EXPECT_EQ(ploda::crc32_combine(p, ploda::crc32_combine(q, r, data.size() - 71000), data.size() - 1000), whole);
}

// Lengths far beyond any buffer: joining n zero bytes twice equals joining 2n.
TEST(Crc32, CombineOfHugeLengthsComposes) {
    const uint8_t zero[1] = {0};
    const uint32_t z = ploda::crc32_update(0, zero, 1);
    for (uint64_t n : {uint64_t(1) << 32, (uint64_t(1) << 40) + 12345, uint64_t(1) << 62}) {
        const uint32_t once = ploda::crc32_combine(ploda::crc32_combine(z, 0, n), 0, n);
        EXPECT_EQ(once, ploda::crc32_combine(z, 0, 2 * n)) << n;
    }
}

TEST(Crc32, KernelChoice) {
    const Crc32Kernel chosen = ploda::crc32_kernel();
    EXPECT_TRUE(ploda::crc32_kernel_supported(chosen));
    EXPECT_TRUE(ploda::crc32_kernel_supported(Crc32Kernel::table));
#if defined(PLODA_SEGMENTED) || !defined(__x86_64__)
    EXPECT_EQ(chosen, Crc32Kernel::table);
    EXPECT_FALSE(ploda::crc32_kernel_supported(Crc32Kernel::folded));
    EXPECT_FALSE(ploda::crc32_kernel_supported(Crc32Kernel::folded_wide));
#else
    // The fastest supported kernel, unless the environment asks for another.
    if (std::getenv("PLODA_CRC") == nullptr) {
        for (Crc32Kernel kernel : supported_kernels()) EXPECT_GE(chosen, kernel);
    }
    if (ploda::crc32_kernel_supported(Crc32Kernel::folded_wide)) {
        EXPECT_TRUE(ploda::crc32_kernel_supported(Crc32Kernel::folded));
    }
#endif
}

}  // namespace
