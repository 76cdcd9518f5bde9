// Block coder: code lengths under the length limit, the extra leaves of sparse
// codes, the early block end rule and the blocks it writes, read back symbol by
// symbol.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compress_driver.h"
#include "deflate_symbols.h"
#include "test_support.h"

namespace {

// A block coder at a level writing into memory; start() begins afresh.
struct BlockCoderTest : ::testing::Test {
    // Each member is built on the one declared before it, so destruction, which runs in reverse
    // order, takes the coder first and the bytes last.
    Bytes out;
    std::unique_ptr<ploda::VectorSink> sink;
    std::unique_ptr<ploda::BitWriter> bits;
    std::unique_ptr<ploda::BlockCoder> coder;
    void start(int level) {
        // The coder and the bit writer go before the sink under them is replaced.
        coder.reset();
        bits.reset();
        out.clear();
        sink = std::make_unique<ploda::VectorSink>(out);
        bits = std::make_unique<ploda::BitWriter>(*sink);
        coder = std::make_unique<ploda::BlockCoder>(*bits, level);
    }
    void SetUp() override { start(5); }
    // With distance 0 the value is a literal; otherwise it is the match length less 3. A result of
    // true means the block should end here.
    bool record_symbol(unsigned distance, unsigned value, uint32_t covered = 0) {
        return coder->record_symbol(distance, value, covered);
    }
    // Returns the size of the output so far in whole bytes. Null bytes rule out a stored block,
    // whatever the length.
    uint32_t finish_block(const uint8_t* bytes, uint32_t stored_length, bool last) {
        return coder->finish_block(bytes, stored_length, last);
    }
    Bytes finish(bool last = true) {
        finish_block(nullptr, 0, last);
        bits->flush();
        return out;
    }
    Bytes flushed() {
        bits->flush();
        return out;
    }
};

std::vector<unsigned> fibonacci(int count) {
    std::vector<unsigned> f = {1, 2};
    while (static_cast<int>(f.size()) < count) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
    return f;
}

// With the end symbol used once, these frequencies would make a plain Huffman tree 20 levels deep.
// The limited code must still be complete: eight codes of 15 bits and two of 13 fill 1/2048 of the
// code space, and the codes of 11, 10 and so on down to 1 bit each double that, up to the whole.
TEST_F(BlockCoderTest, FibonacciFrequenciesAreLimitedTo15Bits) {
    // Level 1 has no early block end, and 28655 symbols stay below the 32767 that fill a block, so
    // everything lands in one block.
    start(1);
    std::vector<unsigned> freq = fibonacci(20);
    Bytes plain;
    // Interleave the values so the order of recording is not the order of frequency.
    for (unsigned round = 0; plain.size() < 28655; round++)
        for (unsigned v = 0; v < 20; v++)
            if (round < freq[v]) {
                record_symbol(0, 'A' + v);
                plain.push_back(static_cast<uint8_t>('A' + v));
            }
    ASSERT_EQ(plain.size(), 28655u);
    Bytes data = finish();

    std::vector<unsigned> expect = {15, 15, 15, 15, 15, 15, 15, 13, 13, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (unsigned v = 0; v < 20; v++) EXPECT_EQ(coder->literal_tree['A' + v].parent_or_length, expect[v]) << "value " << v;
    EXPECT_EQ(coder->literal_tree[256].parent_or_length, 15u);

    DeflateReading reading = read_deflate(data);
    ASSERT_EQ(reading.blocks.size(), 1u);
    EXPECT_EQ(reading.blocks[0].type, 2);
    EXPECT_EQ(reading.plain, plain);
    EXPECT_EQ(reading.blocks[0].literal_lengths[256], 15u);
    for (unsigned v = 0; v < 20; v++) EXPECT_EQ(reading.blocks[0].literal_lengths['A' + v], expect[v]);
}

// One distance alone would give a code with a single leaf, so a second symbol also gets length 1:
// the next one if the symbol used is 0 or 1, otherwise symbol 0.
TEST_F(BlockCoderTest, SparseDistanceCodesGetASecondLeaf) {
    start(1);
    struct Case {
        unsigned distance;
        unsigned symbol;
        unsigned partner;
    };
    for (Case c : {Case{1, 0, 1}, Case{2, 1, 2}, Case{3, 2, 0}, Case{9, 6, 0}, Case{32000, 29, 0}}) {
        for (int i = 0; i < 4; i++) record_symbol(0, 'x');
        record_symbol(c.distance, 255);  // 258 bytes
        // The same coder goes on to the next case, so its counts must start afresh, or earlier
        // distances would show up in the tree.
        finish_block(nullptr, 0, false);
        for (unsigned s = 0; s <= c.symbol; s++) {
            unsigned expect = s == c.symbol || s == c.partner ? 1 : 0;
            EXPECT_EQ(coder->distance_tree[s].parent_or_length, expect) << "distance " << c.distance << ", symbol " << s;
        }
        if (c.partner > c.symbol) {
            EXPECT_EQ(coder->distance_tree[c.partner].parent_or_length, 1u);
        }
    }
}

// From level 3 on, a block may end at 4096 symbols if fewer than half are matches and half the
// covered bytes exceed the estimated output. For 4096 literals, 8194 halves to 4097 and ends the
// block, while 8193 halves to 4096 and does not. Otherwise it runs until 32767 symbols fill it.
TEST_F(BlockCoderTest, EarlyBlockEndOnlyAtLevels3To9) {
    struct Case {
        int level;
        bool half_matches;
        unsigned covered;
        unsigned first_end;
    };
    const Case cases[] = {
        {1, false, 65535, 32767}, {2, false, 65535, 32767}, {3, false, 65535, 4096}, {5, false, 65535, 4096},
        {9, false, 65535, 4096},  {9, true, 65535, 32767},  {5, false, 8194, 4096},  {5, false, 8193, 32767},
    };
    for (const Case& c : cases) {
        start(c.level);
        unsigned first_end = 0;
        for (unsigned n = 1; n <= 32767 && first_end == 0; n++) {
            bool end = c.half_matches && n % 2 == 0 ? record_symbol(1, 0, c.covered)
                                                    : record_symbol(0, n & 0xFF, c.covered);
            if (end) first_end = n;
        }
        EXPECT_EQ(first_end, c.first_end) << "level " << c.level << ", covered " << c.covered;
        finish_block(nullptr, 0, false);
    }
}

// Three header bits (last block, fixed codes) and the end symbol's seven zero bits make 10 bits,
// padded to two bytes.
TEST_F(BlockCoderTest, EmptyLastBlockIsFixed) {
    EXPECT_EQ(finish(), (Bytes{0x03, 0x00}));
}

TEST_F(BlockCoderTest, StoredWhenTheBytesAreCheaper) {
    start(1);
    Bytes plain = filled(300, 7);
    for (uint8_t b : plain) record_symbol(0, b);
    // The 5 bytes on top are the header bits padded to a byte, two bytes of length and two of its
    // complement.
    EXPECT_EQ(finish_block(plain.data(), 300, true), 305u);
    DeflateReading reading = read_deflate(flushed());
    ASSERT_EQ(reading.blocks.size(), 1u);
    EXPECT_EQ(reading.blocks[0].type, 0);
    EXPECT_EQ(reading.plain, plain);
}

TEST_F(BlockCoderTest, ReportedSizeIsTheBitsWritten) {
    start(1);
    Bytes plain;
    for (int block = 0; block < 3; block++) {
        for (int i = 0; i < 1000; i++) {
            uint8_t b = static_cast<uint8_t>(i % 3 == 0 ? 'a' + block : 'q' + i % 5);
            record_symbol(0, b);
            plain.push_back(b);
        }
        record_symbol(1000, 100);
        for (int i = 0; i < 103; i++) plain.push_back(plain[plain.size() - 1000]);
        uint32_t size = finish_block(nullptr, 0, block == 2);
        // A block other than the last may stop within a byte; those bits are still pending, and
        // the division drops them. The last block is padded, so none remain.
        uint64_t written = bits->bytes_written() * 8 + static_cast<uint64_t>(bits->pending_bit_count());
        EXPECT_EQ(size, written / 8) << "block " << block;
    }
    EXPECT_EQ(bits->pending_bit_count(), 0);
    DeflateReading reading = read_deflate(flushed());
    ASSERT_EQ(reading.blocks.size(), 3u);
    EXPECT_EQ(reading.plain, plain);
}

TEST_F(BlockCoderTest, StoredWinsATieWithTheCodedSize) {
    start(1);
    // Three literals cost 3 + 24 + 7 bits with the fixed codes: 5 bytes, far
    // below any dynamic description. Stored length 1 (5 bytes) ties and wins.
    const uint8_t bytes[] = {'x', 'y'};
    struct Case {
        uint32_t stored_length;
        int type;
    };
    // Four bytes of length fields bring the stored sizes to 5 and 6, against 5 for the fixed
    // codes. The bytes differ from the recorded literals, which shows that only their number
    // decides.
    for (Case c : {Case{1, 0}, Case{2, 1}}) {
        start(1);
        for (uint8_t b : {'a', 'b', 'c'}) record_symbol(0, b);
        finish_block(bytes, c.stored_length, true);
        DeflateReading reading = read_deflate(flushed());
        ASSERT_EQ(reading.blocks.size(), 1u);
        EXPECT_EQ(reading.blocks[0].type, c.type) << "stored length " << c.stored_length;
    }
}

TEST_F(BlockCoderTest, FixedWinsEqualSizesInBytes) {
    start(1);
    // 18 literals '0' to '3': 151 bits with the fixed codes, 150 with the
    // block's own codes and their description; both are 20 bytes with the
    // header bits, so the fixed codes are used.
    Bytes plain = bytes_of("310102313010132131");
    for (uint8_t b : plain) record_symbol(0, b);
    DeflateReading reading = read_deflate(finish());
    ASSERT_EQ(reading.blocks.size(), 1u);
    // With the 3 header bits the sizes are 154 and 153 bits, both 20 bytes; comparing bits instead
    // would give type 2.
    EXPECT_EQ(reading.blocks[0].type, 1);
    EXPECT_EQ(reading.plain, plain);
}

}  // namespace
