// Buffers, CRC-32, the write loop and the diagnostics.
#include <gtest/gtest.h>

#include "test_support.h"

TEST(Crc, KnownValues) {
    ProcessState state;
    accumulate_crc(nullptr, 0);
    EXPECT_EQ(accumulate_crc(window, 0), 0u);
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(accumulate_crc(abc, 3), 0x352441C2u);
}
