// Bit writer: bit order, the 16-bit accumulator, byte alignment, stored blocks
// and code reversal, checked as the bytes they leave in the output buffer.
#include <gtest/gtest.h>

#include <memory>

#include "bits.h"
#include "test_support.h"

namespace {

// A bit writer over memory: flushed holds what reached the sink, written()
// that and the bytes still buffered.
struct BitWriterTest : ::testing::Test {
    // The declaration order matters: sink is built on flushed and writer on sink, and members are
    // initialized in the order they are declared.
    Bytes flushed;
    ploda::VectorSink sink{flushed};
    std::unique_ptr<ploda::BitWriter> writer = std::make_unique<ploda::BitWriter>(sink);
    // Starts a new case within one test. A new writer begins with no pending bits and an empty
    // buffer, while the sink stays, as it still appends to flushed.
    void restart() {
        flushed.clear();
        writer = std::make_unique<ploda::BitWriter>(sink);
    }
    // Bits still waiting in the accumulator are not included, so a test that wants to see them has
    // to call align_to_byte() first.
    Bytes written() const {
        Bytes all = flushed;
        all.insert(all.end(), writer->buffered(), writer->buffered() + writer->buffered_count());
        return all;
    }
    unsigned output_fill() const { return writer->buffered_count(); }
    void put_bits(unsigned value, int n) { writer->put_bits(value, n); }
    void align_to_byte() { writer->align_to_byte(); }
    void write_stored_block(const uint8_t* bytes, unsigned length, bool last) {
        writer->write_stored_block(bytes, length, last);
    }
};

TEST_F(BitWriterTest, FixedEmptyBlockBytes) {
    // In deflate the value 3 in three bits is the last-block bit 1 followed by block type 1 (fixed
    // codes). The seven zero bits are the end-of-block code, so 10 bits are padded to two bytes.
    put_bits(3, 3);
    put_bits(0, 7);
    align_to_byte();
    EXPECT_EQ(written(), (Bytes{0x03, 0x00}));
}

TEST_F(BitWriterTest, LeastSignificantBitFirstAcrossWords) {
    put_bits(0x5, 3);     // 101
    // 0x5 | 0x1FFF << 3 is 0xFFFD, which leaves low byte first as FD FF once the next put_bits
    // call makes room.
    put_bits(0x1FFF, 13); // fills the 16 bits exactly
    EXPECT_EQ(output_fill(), 0u) << "a full accumulator waits for the next call";
    put_bits(0x2, 2);
    EXPECT_EQ(written(), (Bytes{0xFD, 0xFF}));
    put_bits(0xABC, 12);
    put_bits(0x3, 2);
    EXPECT_EQ(output_fill(), 2u);
    // The last three values make 0x2 | 0xABC << 2 | 0x3 << 14 = 0xEAF2. That fills the accumulator
    // again, so the word comes out only with the alignment.
    align_to_byte();
    // 2 bits (10), then 0xABC, then 11
    EXPECT_EQ(written(), (Bytes{0xFD, 0xFF, 0xF2, 0xEA}));
}

TEST_F(BitWriterTest, AlignWritesWhatIsPending) {
    struct Case {
        int bits;
        size_t bytes;
    };
    // The counts lie on both sides of the byte boundary, plus none and a full accumulator. Zero
    // bits must add no byte, and 16 pending bits must give two.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{16, 2}}) {
        restart();
        int left = c.bits;
        while (left > 0) {
            int n = left > 7 ? 7 : left;
            put_bits((1u << n) - 1, n);
            left -= n;
        }
        align_to_byte();
        EXPECT_EQ(output_fill(), c.bytes) << c.bits << " bits";
        for (size_t i = 0; i < c.bytes; i++) {
            // With 9 bits, byte 0 is full (0xFF) and byte 1 holds the one bit left, (1 << 1) - 1 =
            // 1. The cast to int keeps the comparison signed.
            unsigned expect = c.bits - int(8 * i) >= 8 ? 0xFF : (1u << (c.bits - 8 * i)) - 1;
            EXPECT_EQ(written()[i], expect) << c.bits << " bits, byte " << i;
        }
        // A bit left over from before the alignment would shift this one, and the next byte would
        // no longer be 1.
        put_bits(1, 1);
        align_to_byte();
        EXPECT_EQ(written()[c.bytes], 1) << "the accumulator is empty after alignment";
    }
}

// The header bits go in after what is pending, then the padding, LEN and NLEN.
TEST_F(BitWriterTest, StoredBlocks) {
    // A null pointer is fine with length 0. The block is still written in full: three header bits
    // padded to a byte, LEN 0 and its complement FFFF.
    write_stored_block(nullptr, 0, false);
    EXPECT_EQ(written(), (Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF}));

    restart();
    const uint8_t five[] = {1, 2, 3, 4, 5};
    write_stored_block(five, 5, true);
    EXPECT_EQ(written(), (Bytes{0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2, 3, 4, 5}));

    restart();
    // Five pending bits and the three header bits fill one byte exactly: 0x1F plus the last-block
    // bit at position 5 gives 0x3F, with no padding before LEN.
    put_bits(0x1F, 5);
    writer->put_stored_header(2, true);
    EXPECT_EQ(written(), (Bytes{0x3F, 0x02, 0x00, 0xFD, 0xFF}));

    restart();
    put_bits(0x3F, 6);  // the header bits cross into a second byte
    writer->put_stored_header(0x1234, false);
    EXPECT_EQ(written(), (Bytes{0x3F, 0x00, 0x34, 0x12, 0xCB, 0xED}));

    restart();
    put_bits(1, 3);
    align_to_byte();
    writer->append_bytes(five, 2);
    EXPECT_EQ(written(), (Bytes{0x01, 1, 2}));
}

TEST_F(BitWriterTest, WordSplitAcrossFlush) {
    // 16383 bytes, then a 16-bit unit whose first byte reaches the flush point.
    Bytes filler(OUTPUT_BUFFER_SIZE - 1, 0x55);
    writer->append_bytes(filler.data(), filler.size());
    EXPECT_EQ(output_fill(), OUTPUT_BUFFER_SIZE - 1);
    // The word waits in the accumulator until the single bit below pushes it out. EF then fills
    // the buffer and is flushed, and BE becomes the first byte of the emptied buffer.
    put_bits(0xBEEF, 16);
    put_bits(1, 1);
    EXPECT_EQ(output_fill(), 1u);
    EXPECT_EQ(writer->buffered()[0], 0xBE);
    EXPECT_EQ(flushed.size(), OUTPUT_BUFFER_SIZE);
    // Only whole buffered bytes go out here. The single pending bit stays in the accumulator, so
    // the total grows by one byte, not two.
    writer->flush();
    ASSERT_EQ(flushed.size(), OUTPUT_BUFFER_SIZE + 1);
    EXPECT_EQ(flushed[OUTPUT_BUFFER_SIZE - 1], 0xEF);
    EXPECT_EQ(flushed[OUTPUT_BUFFER_SIZE], 0xBE);
}

TEST_F(BitWriterTest, StoredCopyFlushesAtTheBufferEnd) {
    Bytes data = Bytes(40000);
    // The i >> 9 term changes the pattern every 512 bytes, so a chunk copied from the wrong place
    // after a flush would not match.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    write_stored_block(data.data(), static_cast<unsigned>(data.size()), true);
    EXPECT_EQ(flushed.size(), 2 * OUTPUT_BUFFER_SIZE) << "flushed at each buffer end";
    writer->flush();
    // 40000 is 0x9C40, stored as 40 9C, and its complement 0x63BF as BF 63.
    Bytes expect = {0x01, 0x40, 0x9C, 0xBF, 0x63};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(flushed, expect);
}

// Bytes of another stream appended at every bit offset give the bits that
// put_bits of each byte gives, also across the flush point.
TEST_F(BitWriterTest, AppendedBytesAtEveryBitOffset) {
    Bytes data(OUTPUT_BUFFER_SIZE + 1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    for (int offset = 0; offset < 16; offset++)
        for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, data.size()}) {
            restart();
            put_bits((1u << offset) - 1, offset);
            for (size_t i = 0; i < count; i++) put_bits(data[i], 8);
            // These bits follow the appended bytes in both runs, so a wrong bit count left behind
            // by append_bytes would show in the last byte.
            put_bits(5, 3);
            align_to_byte();
            writer->flush();
            const Bytes expect = flushed;

            restart();
            put_bits((1u << offset) - 1, offset);
            writer->append_bytes(data.data(), count);
            put_bits(5, 3);
            align_to_byte();
            writer->flush();
            EXPECT_TRUE(flushed == expect) << offset << " bits, " << count << " bytes";
        }
}

TEST(ReverseBits, Table) {
    struct Case {
        unsigned value;
        int n;
        unsigned reversed;
    };
    // For example 6 in three bits is 110 and reverses to 011 = 3. The width counts: 1 stays 1 in
    // one bit but becomes 16 in five.
    for (Case c : {Case{1, 5, 16}, Case{6, 3, 3}, Case{1, 1, 1}, Case{0, 1, 0}, Case{0x7FFE, 15, 0x3FFF},
                   Case{0x1234, 15, 0x1624}, Case{0x30, 8, 0x0C}}) {
        EXPECT_EQ(ploda::reverse_bits(c.value, c.n), c.reversed) << c.value << "/" << c.n;
    }
}

}  // namespace
