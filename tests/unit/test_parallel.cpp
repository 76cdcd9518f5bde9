// Compression on several threads: every member equal to the one-thread member,
// for every level and thread count, on inputs that stress each hazard of the
// parallel path: parses that never fall in step (runs of one byte and of a
// short period across chunk bounds), stored blocks and the slides that decide
// them, sizes at chunk bounds and at 65536 * k +- 1, an input ending inside a
// run, and the stale window bytes the searches compare past the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member_bytes.h"
#include "ploda/ploda.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

constexpr size_t PIECE = 256 * 1024;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes periodic(size_t size, const std::string& period) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(period[i % period.size()]);
    return out;
}

struct Input {
    std::string name;
    Bytes data;
};

std::vector<Input> hazard_inputs() {
    return {
        {"mixed", concat({sample_text(400000, 41), sample_binary(300000, 42), filled(150000, 43),
                          sample_text(250000, 44)})},
        {"run across bounds", concat({sample_text(PIECE - 3000, 45), Bytes(2 * PIECE + 70000, 'a'),
                                      sample_text(200000, 46)})},
        {"period 3", concat({sample_text(100000, 47), periodic(3 * PIECE, "abc"), sample_binary(100000, 48)})},
        {"random", filled(5 * PIECE / 2, 49)},
        {"2 pieces", sample_text(2 * PIECE, 50)},
        {"2 pieces + 1", sample_text(2 * PIECE + 1, 51)},
        {"short tail", sample_text(3 * PIECE + 16384 + 599, 52)},
        {"65536*9-1", sample_binary(65536 * 9 - 1, 53)},
        {"65536*9+1", sample_text(65536 * 9 + 1, 54)},
        {"65536*12", concat({sample_text(65536 * 6, 55), filled(65536 * 6, 56)})},
        {"ends in a run", concat({sample_text(700000, 57), Bytes(5000, 'z')})},
        {"ends in random", concat({sample_text(600000, 58), filled(65274 - 600000 % 32768 + 32768, 59)})},
    };
}

Bytes compress_with(const Bytes& data, int level, unsigned threads) {
    ploda::CompressOptions options;
    options.level = level;
    options.mtime = 0x11223344;
    options.threads = threads;
    return ploda::compress(data, options);
}

TEST(Parallel, SameMemberAsOneThread) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    for (const Input& input : hazard_inputs())
        for (int level = 1; level <= 9; level++) {
            const Bytes one = compress_with(input.data, level, 1);
            for (unsigned threads : {2u, 3u, 8u})
                EXPECT_TRUE(compress_with(input.data, level, threads) == one)
                    << input.name << " at level " << level << " on " << threads << " threads";
        }
}

}  // namespace
