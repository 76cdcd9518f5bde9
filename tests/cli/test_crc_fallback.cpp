// The programs with the CRC forced to the table method (PLODA_CRC=table) on a
// machine that has a faster kernel: the same members, each restoring the
// other's, and a damaged CRC refused alike.
#include <gtest/gtest.h>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

SpawnOptions with_crc(const std::string& kernel, const std::string& input) {
    SpawnOptions options;
    if (!kernel.empty()) options.env["PLODA_CRC"] = kernel;
    options.stdin_data = input;
    return options;
}

TEST(CrcFallback, TableMethodAndChosenKernelAgree) {
    const std::string plain = text_of(sample_data(300000, 9));
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const RunResult by_table = spawn_and_wait(program, {"-c"}, with_crc("table", plain));
        const RunResult by_default = spawn_and_wait(program, {"-c"}, with_crc("", plain));
        ASSERT_EQ(by_table.status, 0) << by_table.err;
        ASSERT_EQ(by_default.status, 0) << by_default.err;
        EXPECT_TRUE(by_table.out == by_default.out);

        const RunResult restored = spawn_and_wait(program, {"-dc"}, with_crc("table", by_default.out));
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_TRUE(restored.out == plain);

        // The member's CRC (the first four of the last eight bytes) damaged.
        std::string damaged = by_default.out;
        damaged[damaged.size() - 8] ^= 0x01;
        const RunResult refused_by_table = spawn_and_wait(program, {"-t"}, with_crc("table", damaged));
        const RunResult refused_by_default = spawn_and_wait(program, {"-t"}, with_crc("", damaged));
        EXPECT_NE(refused_by_table.status, 0);
        EXPECT_EQ(refused_by_table.status, refused_by_default.status);
        EXPECT_EQ(refused_by_table.err, refused_by_default.err);
    }
}

}  // namespace
