// The input cursor and output window, the chained CRC, the bit writer's flush
// points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bits.h"
#include "crc32.h"
#include "test_support.h"
#include "util.h"

// The value passed in and returned is the finished CRC, so a chain starts at 0 and the caller has
// no last step to apply. 0x352441C2 is the CRC-32 of "abc", used again by the output window test.
TEST(Crc, KnownValuesAndChaining) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(ploda::crc32_update(0, abc, 0), 0u);
    EXPECT_EQ(ploda::crc32_update(0, abc, 3), 0x352441C2u);
    EXPECT_EQ(ploda::crc32_update(0x352441C2u, abc, 0), 0x352441C2u);  // count 0 keeps the value
}

TEST(Crc, AnySplitGivesTheSameValue) {
    Bytes data = filled(1000, 12345);
    // Split 0 makes the first call empty and 999 leaves one byte for the second; 7, 8 and 9 cut
    // just before, at and after an eight-byte boundary.
    for (size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
        const uint32_t first = ploda::crc32_update(0, data.data(), split);
        EXPECT_EQ(ploda::crc32_update(first, data.data() + split, data.size() - split), reference_crc(data)) << split;
    }
}

TEST(Buffers, PutWordFlushPoints) {
    struct Case {
        unsigned fill;
        size_t written;      // bytes flushed to the sink
        unsigned fill_after;
    };
    // The buffer goes to the sink as soon as it holds 16384 bytes, even between the two bytes of a
    // word. From 16381 a word gives 16383 and no flush; from 16382 it fills the buffer exactly;
    // from 16383 the first byte completes it and the second starts the next one.
    const Case cases[] = {{16381, 0, 16383}, {16382, 16384, 0}, {16383, 16384, 1}};
    for (const Case& c : cases) {
        Bytes out;
        ploda::VectorSink sink(out);
        ploda::BitWriter writer(sink);
        for (unsigned i = 0; i < c.fill; i++) writer.put_byte(0x11);
        // The low byte goes out first, so 0xAA precedes 0xBB. The two different values show which
        // half landed on each side of a flush.
        writer.put_word(0xBBAA);
        EXPECT_EQ(out.size(), c.written) << c.fill;
        EXPECT_EQ(writer.buffered_count(), c.fill_after) << c.fill;
        // bytes_written() includes bytes still buffered, so subtracting those leaves what the sink
        // received: for a fill of 16383, 16385 - 1 = 16384.
        EXPECT_EQ(writer.bytes_written() - writer.buffered_count(), c.written) << c.fill;
        if (c.fill == 16383) {
            EXPECT_EQ(out.back(), 0xAA);
            EXPECT_EQ(writer.buffered()[0], 0xBB);
        }
        if (c.fill == 16382) {
            EXPECT_EQ(out[16383], 0xBB);
        }
    }
}

TEST(InputCursor, RefillFromPipeInSmallPiecesSeesTheFileBytes) {
    // Long enough for two full buffers and a shorter third, so next_byte() has to cross refills.
    Bytes data = filled(70000, 12345);
    for (bool from_pipe : {false, true}) {
        const int fd = from_pipe ? pipe_with(data, 1000) : descriptor_with(data);
        ReadingSource source(fd);
        ploda::InputCursor cursor(source);
        Bytes seen;
        for (size_t i = 0; i < data.size(); i++) seen.push_back(static_cast<uint8_t>(cursor.next_byte()));
        EXPECT_EQ(seen, data);
        EXPECT_EQ(cursor.count, data.size());
        // Full buffers are gathered however the pieces arrive.
        EXPECT_EQ(cursor.length, data.size() - 2 * INPUT_BUFFER_SIZE);
        close(fd);
    }
}

TEST(InputCursor, EmptyInputIsAnUnexpectedEnd) {
    PieceSource source({});
    ploda::InputCursor cursor(source);
    try {
        cursor.next_byte();
        // FAIL() leaves the test at once, so a next_byte() that returns normally cannot pass
        // unnoticed.
        FAIL() << "returned";
    } catch (const ploda::Error& error) {
        EXPECT_EQ(error.kind(), ploda::ErrorKind::unexpected_end);
        EXPECT_STREQ(error.what(), "unexpected end of file");
    }
}

namespace {
// Gives its bytes, then fails every read.
class FailingSource final : public ploda::Source {
public:
    explicit FailingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    size_t read(std::uint8_t* place, size_t count) override {
        // EIO is passed twice: as message text and as the number that system_error() must hand
        // back.
        if (given_) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(EIO), EIO);
        // Set on the first read whatever its size, so the second read throws even if the first did
        // not deliver all the bytes. Bytes beyond the first count are never given.
        given_ = true;
        const size_t n = std::min(count, bytes_.size());
        std::memcpy(place, bytes_.data(), n);
        return n;
    }

private:
    Bytes bytes_;
    bool given_ = false;
};
}  // namespace

// Bytes read before a failure are used first; the next refill meets the failure.
TEST(InputCursor, FailedReadAfterSomeBytes) {
    FailingSource source(bytes_of("ab"));
    ploda::InputCursor cursor(source);
    EXPECT_EQ(cursor.next_byte(), 'a');
    EXPECT_EQ(cursor.next_byte(), 'b');
    try {
        cursor.next_byte();
        FAIL() << "returned";
    } catch (const ploda::Error& error) {
        EXPECT_EQ(error.kind(), ploda::ErrorKind::read_failed);
        EXPECT_EQ(error.system_error(), EIO);
    }
    // Looking ahead keeps the unread bytes and fails the same way.
    FailingSource again(bytes_of("xyz"));
    ploda::InputCursor ahead(again);
    EXPECT_EQ(ahead.next_byte(), 'x');
    // Two unread bytes, 'y' and 'z', already satisfy this. Asking for a third needs the source,
    // and its failure is thrown rather than returned as false, which is the answer for a plain end
    // of input.
    EXPECT_TRUE(ahead.ahead(2));
    EXPECT_THROW(ahead.ahead(3), ploda::Error);
    EXPECT_EQ(ahead.length - ahead.position, 2u);
    EXPECT_EQ(ahead.next_byte(), 'y');
}

// A read that failed stays failed: the source is not asked again, even one
// that would go on, whichever call meets the failure first.
TEST(InputCursor, FailedReadIsNeverRetried) {
    const Bytes bytes = bytes_of("abcdefgh");
    // 0 meets the failure in next_byte(), 1 in ahead() and 2 in gather().
    for (int call = 0; call < 3; call++) {
        SCOPED_TRACE(call);
        CallFailingSource source(bytes, 2, 1, true);
        ploda::InputCursor cursor(source);
        EXPECT_EQ(cursor.next_byte(), 'a');
        EXPECT_EQ(cursor.next_byte(), 'b');
        // The second round shows that the failure is remembered: it is reported again while the
        // source's call count stays at 2.
        for (int again = 0; again < 2; again++) {
            if (call == 0) {
                EXPECT_THROW(cursor.next_byte(), ploda::Error);
            } else if (call == 1) {
                EXPECT_THROW(cursor.ahead(1), ploda::Error);
            } else {
                // gather() reports the failure by its result and does not throw; throw_if_failed()
                // below raises it afterwards.
                EXPECT_FALSE(cursor.gather(0, 1));
            }
        }
        EXPECT_THROW(cursor.throw_if_failed(), ploda::Error);
        EXPECT_EQ(source.calls(), 2u);
    }
}

TEST(InputCursor, AheadKeepsTheUnreadBytesAndCounts) {
    const Bytes data = filled(INPUT_BUFFER_SIZE + 10, 12345);
    PieceSource source(data, 7000);
    ploda::InputCursor cursor(source);
    // Leaves three bytes unread at the end of the buffer. With the ten still in the source,
    // exactly 13 remain, so ahead(13) succeeds and ahead(14) does not.
    for (unsigned i = 0; i < INPUT_BUFFER_SIZE - 3; i++) cursor.next_byte();
    EXPECT_TRUE(cursor.ahead(13));
    // The three unread bytes have moved to the front of the buffer to make room, so pointers or
    // positions taken before ahead() no longer hold.
    EXPECT_EQ(cursor.position, 0u);
    EXPECT_EQ(cursor.buffer[0], data[INPUT_BUFFER_SIZE - 3]);
    EXPECT_FALSE(cursor.ahead(14));
    // The count is of bytes taken from the source; bytes moved within the buffer are not counted
    // again.
    EXPECT_EQ(cursor.count, data.size());
    EXPECT_TRUE(cursor.more_follows());
}

TEST(OutputWindow, DrainCountsAndTakesTheCrcIntoAnySink) {
    for (bool test_mode : {false, true}) {
        BytesSink sink;
        ploda::NullSink no_sink;
        ploda::OutputWindow window;
        // The cast gives both branches of the conditional the common type Sink&, since neither
        // sink class converts to the other.
        window.start(test_mode ? static_cast<ploda::Sink&>(no_sink) : sink);
        window.drain();  // nothing pending: no write, CRC unchanged
        EXPECT_EQ(window.crc, 0u);
        std::memcpy(window.bytes, "abc", 3);
        // Code that writes into the window directly must set fill itself, because drain() takes
        // that many bytes from the start.
        window.fill = 3;
        window.drain();
        EXPECT_EQ(window.fill, 0u);
        EXPECT_EQ(window.count, 3u);
        EXPECT_EQ(window.crc, 0x352441C2u);
        // With the null sink nothing is stored, yet the CRC and count above are the same, so test
        // mode still checks the data.
        EXPECT_EQ(sink.data.size(), test_mode ? 0u : 3u);
        // A new member starts from nothing.
        window.start(sink);
        EXPECT_EQ(window.crc, 0u);
        EXPECT_EQ(window.count, 0u);
    }
}

TEST(OutputWindow, CopyInputDrainsAtTheWindowSize) {
    const Bytes data = filled(3 * WINDOW_SIZE + 5, 12345);
    PieceSource source(data, 5000);
    ploda::InputCursor cursor(source);
    BytesSink sink;
    ploda::OutputWindow window;
    window.start(sink);
    window.copy_input(cursor, static_cast<uint32_t>(data.size()));
    // Only whole windows have been drained. The last five bytes wait in the window until the
    // caller drains it, so leaving out that call would lose them.
    EXPECT_EQ(sink.data.size(), 3 * WINDOW_SIZE);
    EXPECT_EQ(window.fill, 5u);
    window.drain();
    EXPECT_EQ(sink.data, data);
}

TEST(Buffers, CountsGoPastFourGigabytes) {
    ploda::NullSink sink;
    ploda::OutputWindow window;
    window.start(sink);
    // Starting the count just below 2^32 avoids moving gigabytes: 0xFFFFFF00 + 0x200 is
    // 0x100000100, where a 32-bit count would wrap to 0x100.
    window.count = 0xFFFFFF00u;
    window.fill = 0x200;
    window.drain();
    EXPECT_EQ(window.count, 0x100000100u);
    const Bytes data(1000, 'i');
    PieceSource source(data);
    ploda::InputCursor input(source);
    input.count = 0xFFFFFF00u;
    input.refill();
    // The cast makes the expected sum 64 bits wide; in 32 bits it would wrap to 0x2E8 instead of
    // 0x1000002E8.
    EXPECT_EQ(input.count, uint64_t(0xFFFFFF00u) + 1000u);
}

