// The C interface: one-call compression and restoring against the C++
// interface's bytes, every error path's code, and the streams fed and drained
// in pieces of every size. The segmented build has no C interface.
#include <gtest/gtest.h>

#include <functional>

#include "member_bytes.h"
#include "ploda/ploda_c.h"
#include "sample_data.h"
#include "test_support.h"

#if !defined(PLODA_SEGMENTED)

namespace {

using StreamCall = std::function<int(ploda_out_buffer*, ploda_in_buffer*, int, size_t*)>;

// The output is kept up to and including the call that failed, and result is the code of the last
// call made.
struct StreamRun {
    Bytes output;
    int result = PLODA_OK;
};

// Offers the input in pieces of in_piece bytes (again from where the last
// call stopped), into out buffers of out_piece bytes, until the stream is
// complete or fails.
StreamRun run_stream(const StreamCall& call, const Bytes& input, size_t in_piece, size_t out_piece) {
    StreamRun run;
    Bytes room(out_piece);
    size_t at = 0;
    for (;;) {
        const size_t piece = std::min(in_piece, input.size() - at);
        // True as soon as this piece reaches the end of the input, so an empty input is offered as
        // an empty piece with end set on the very first call.
        const bool end = at + piece == input.size();
        ploda_in_buffer in{input.data() + at, piece, 0};
        ploda_out_buffer out{room.data(), room.size(), 0};
        size_t remaining = 0;
        run.result = call(&out, &in, end ? 1 : 0, &remaining);
        run.output.insert(run.output.end(), room.begin(), room.begin() + static_cast<long>(out.pos));
        // Advancing by what the call consumed, not by the piece offered, makes the next round
        // offer the unread rest again.
        at += in.pos;
        // All three conditions are needed. With a small out buffer the input can be used up while
        // output is still held back; remaining is then not 0, and the loop goes on with empty
        // pieces and end set until it is drained.
        if (run.result != PLODA_OK || (end && in.pos == piece && remaining == 0)) return run;
        // A call that could move nothing would never end.
        if (in.pos == 0 && out.pos == 0) {
            ADD_FAILURE() << "a stream call moved nothing";
            return run;
        }
    }
}

StreamRun compress_stream(const Bytes& data, size_t in_piece, size_t out_piece, int level = 5, unsigned threads = 1,
                          uint32_t mtime = 0) {
    // The parameters are set before the first data is fed, and the handle is freed only after
    // run_stream has returned, as the lambda uses it on each call.
    ploda_cstream* s = ploda_cstream_create();
    EXPECT_EQ(ploda_cstream_set_level(s, level), PLODA_OK);
    EXPECT_EQ(ploda_cstream_set_threads(s, threads), PLODA_OK);
    EXPECT_EQ(ploda_cstream_set_time(s, mtime), PLODA_OK);
    const StreamRun run = run_stream(
        [s](ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining) {
            return ploda_cstream_compress(s, out, in, end, remaining);
        },
        data, in_piece, out_piece);
    ploda_cstream_free(s);
    return run;
}

StreamRun decompress_stream(const Bytes& file, size_t in_piece, size_t out_piece) {
    ploda_dstream* s = ploda_dstream_create();
    const StreamRun run = run_stream(
        [s](ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining) {
            return ploda_dstream_decompress(s, out, in, end, remaining);
        },
        file, in_piece, out_piece);
    ploda_dstream_free(s);
    return run;
}

// 15 bytes long; the error table relies on that when it offers a 14-byte destination as one byte
// too small.
const Bytes HELLO = bytes_of("hello, members\n");

}  // namespace

TEST(CApi, OneCallRoundTripsGiveTheCxxBytes) {
    for (const Bytes& data : {Bytes{}, HELLO, sample_text(200000, 5), filled(70000, 2)}) {
        for (int level = 1; level <= 9; level++) {
            SCOPED_TRACE(::testing::Message() << "size " << data.size() << " level " << level);
            // The one-call C function takes no time, so the C++ options leave mtime at its default
            // for the bytes to agree.
            const Bytes expected = ploda::compress(data, {.level = level});
            // The bound has to be large enough at each level and for the empty input too, or the
            // call below would fail with PLODA_E_OUTPUT_TOO_SMALL.
            Bytes member(ploda_compress_bound(data.size()));
            size_t written = 1;
            ASSERT_EQ(ploda_compress(member.data(), member.size(), data.data(), data.size(), level, &written),
                      PLODA_OK);
            // Cut to the real size before comparing; the restoring call below then also gets the
            // exact member length rather than the bound.
            member.resize(written);
            EXPECT_TRUE(member == expected);
            // Exactly as large as the data, so a destination without a spare byte has to be
            // enough. For the empty input its size is 0 and its pointer may be null.
            Bytes restored(data.size());
            ASSERT_EQ(ploda_decompress(restored.data(), restored.size(), member.data(), member.size(), &written),
                      PLODA_OK);
            EXPECT_EQ(written, data.size());
            EXPECT_TRUE(restored == data);
        }
    }
}

TEST(CApi, EveryErrorPathReturnsItsCode) {
    const Bytes member = member_of(HELLO);
    Bytes bad_crc = member;
    // The flipped bit must leave the data decodable, since the case expects a CRC mismatch and not
    // a format error.
    bad_crc[30] ^= 1;
    Bytes room(100);
    size_t written = 7;
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        bool counts = true;  // the call sets written (to 0)
    };
    // The lambdas capture by reference, so they share room and written, and the loop can reset
    // written before each call. In "member too large" the gzip header and trailer alone take 18 of
    // the 20 bytes, leaving 2 for the compressed data.
    const Case cases[] = {
        {"crc", [&] { return ploda_decompress(room.data(), room.size(), bad_crc.data(), bad_crc.size(), &written); },
         PLODA_E_CRC_MISMATCH},
        {"not a member", [&] { return ploda_decompress(room.data(), room.size(), "plain", 5, &written); },
         PLODA_E_NOT_RECOGNIZED},
        {"cut short", [&] { return ploda_decompress(room.data(), room.size(), member.data(), 20, &written); },
         PLODA_E_UNEXPECTED_END},
        {"restored data too large", [&] { return ploda_decompress(room.data(), 14, member.data(), member.size(), &written); },
         PLODA_E_OUTPUT_TOO_SMALL},
        {"member too large", [&] { return ploda_compress(room.data(), 20, HELLO.data(), HELLO.size(), 5, &written); },
         PLODA_E_OUTPUT_TOO_SMALL},
        {"level 0", [&] { return ploda_compress(room.data(), room.size(), "a", 1, 0, &written); },
         PLODA_E_INVALID_ARGUMENT},
        {"level 10", [&] { return ploda_compress(room.data(), room.size(), "a", 1, 10, &written); },
         PLODA_E_INVALID_ARGUMENT},
        {"no source", [&] { return ploda_compress(room.data(), room.size(), nullptr, 1, 5, &written); },
         PLODA_E_INVALID_ARGUMENT},
        {"no count", [&] { return ploda_decompress(room.data(), room.size(), member.data(), member.size(), nullptr); },
         PLODA_E_INVALID_ARGUMENT, false},
        {"no stream", [&] { return ploda_cstream_set_level(nullptr, 5); }, PLODA_E_INVALID_ARGUMENT, false},
        {"no buffers", [&] { return ploda_dstream_decompress(nullptr, nullptr, nullptr, 1, nullptr); },
         PLODA_E_INVALID_ARGUMENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Any value but 0 would do: it shows that the failing call itself stored the 0 checked
        // below.
        written = 7;
        // The second c.call() runs only when the comparison fails, because googletest evaluates
        // the streamed message only then.
        EXPECT_EQ(c.call(), c.code) << ploda_error_name(c.call());
        if (c.counts) {
            EXPECT_EQ(written, 0u);
        }
    }
    // Stream parameters out of range change nothing and do not fail the stream.
    ploda_cstream* cs = ploda_cstream_create();
    // The rejected values must leave the defaults in place, which the comparison with
    // ploda::compress(HELLO) below confirms for the compressing stream.
    EXPECT_EQ(ploda_cstream_set_level(cs, 0), PLODA_E_INVALID_ARGUMENT);
    EXPECT_EQ(ploda_cstream_set_threads(cs, ploda::MAX_THREADS + 1), PLODA_E_INVALID_ARGUMENT);
    ploda_dstream* ds = ploda_dstream_create();
    EXPECT_EQ(ploda_dstream_set_threads(ds, ploda::MAX_THREADS + 1), PLODA_E_INVALID_ARGUMENT);
    ploda_in_buffer in{HELLO.data(), HELLO.size(), 0};
    ploda_out_buffer out{room.data(), room.size(), 0};
    size_t remaining = 1;
    // Input and output both fit in this one call with end set, so the member must be complete at
    // once; remaining starts at 1 to show that the call stores the 0.
    EXPECT_EQ(ploda_cstream_compress(cs, &out, &in, 1, &remaining), PLODA_OK);
    EXPECT_EQ(remaining, 0u);
    room.resize(out.pos);
    EXPECT_TRUE(room == ploda::compress(HELLO));
    ploda_cstream_free(cs);
    ploda_dstream_free(ds);
    // Freeing a null handle is allowed and does nothing visible to the caller.
    ploda_cstream_free(nullptr);
    ploda_dstream_free(nullptr);
}

TEST(CApi, NamesAndVersion) {
    EXPECT_STREQ(ploda_error_name(PLODA_OK), "PLODA_OK");
    EXPECT_STREQ(ploda_error_name(PLODA_E_CRC_MISMATCH), "PLODA_E_CRC_MISMATCH");
    EXPECT_STREQ(ploda_error_name(PLODA_E_OUTPUT_TOO_SMALL), "PLODA_E_OUTPUT_TOO_SMALL");
    // Numbers that are no code, whether positive or far below the range, give a null pointer
    // rather than a placeholder text.
    EXPECT_EQ(ploda_error_name(1), nullptr);
    EXPECT_EQ(ploda_error_name(-999), nullptr);
    // Pins the number itself, so renumbering the codes fails here. The next check ties the C codes
    // to the C++ ones: each is the negated ErrorCode value.
    EXPECT_EQ(PLODA_E_LENGTH_MISMATCH, -2);
    EXPECT_EQ(PLODA_E_INVALID_ARGUMENT, -static_cast<int>(ploda::ErrorCode::invalid_argument));
    EXPECT_STREQ(ploda_version(), "1.1.2");
}

TEST(CApi, StreamsInPiecesOfEverySize) {
    const Bytes small = sample_text(20000, 6);
    const Bytes large = sample_text(600000, 7) + filled(100000, 4);
    struct Case {
        const Bytes* data;
        size_t in_piece;
        size_t out_piece;
    };
    // Pieces of 1 << 20 exceed both inputs, so there the input is offered whole. In the last case
    // the 700000 bytes are restored 7 at a time, over 100000 calls, most of them only draining
    // output.
    const Case cases[] = {
        {&small, 1, 1}, {&small, 1, 1 << 20}, {&small, 1 << 20, 1}, {&large, 1 << 20, 1 << 20}, {&large, 4096, 4096},
        {&large, 100000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.data->size() << " in " << c.in_piece << " out "
                                          << c.out_piece);
        // Level and time both differ from the defaults, so a setter whose value did not reach the
        // member would change the bytes.
        const Bytes expected = ploda::compress(*c.data, {.level = 7, .mtime = 1234});
        const StreamRun compressed = compress_stream(*c.data, c.in_piece, c.out_piece, 7, 1, 1234);
        ASSERT_EQ(compressed.result, PLODA_OK);
        EXPECT_TRUE(compressed.output == expected);
        // Two members back to back: the stream must go on past the end of the first one, wherever
        // the pieces happen to split them.
        const StreamRun restored = decompress_stream(expected + member_of(HELLO), c.in_piece, c.out_piece);
        ASSERT_EQ(restored.result, PLODA_OK);
        EXPECT_TRUE(restored.output == *c.data + HELLO);
    }
    // On threads, and with one per processor: the same bytes.
    const Bytes big = sample_text(3 << 20, 8);
    const Bytes expected = ploda::compress(big, {.level = 5});
    // 0 stands for one thread per processor. The thread count may change the speed but not the
    // bytes, so both runs are held to the same single expectation.
    for (const unsigned threads : {4u, 0u}) {
        const StreamRun compressed = compress_stream(big, 1 << 16, 1000, 5, threads);
        ASSERT_EQ(compressed.result, PLODA_OK);
        EXPECT_TRUE(compressed.output == expected);
    }
    // An empty input makes an empty member.
    const StreamRun empty = compress_stream({}, 1, 1);
    ASSERT_EQ(empty.result, PLODA_OK);
    EXPECT_TRUE(empty.output == ploda::compress({}));
}

TEST(CApi, ACompleteStreamTakesANewInput) {
    ploda_cstream* cs = ploda_cstream_create();
    ploda_dstream* ds = ploda_dstream_create();
    // The same two handles serve both rounds with no reset in between; data left over from the
    // first round would show in the second.
    for (int round = 0; round < 2; round++) {
        const StreamRun compressed = run_stream(
            [cs](ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining) {
                return ploda_cstream_compress(cs, out, in, end, remaining);
            },
            HELLO, 5, 3);
        ASSERT_EQ(compressed.result, PLODA_OK);
        EXPECT_TRUE(compressed.output == ploda::compress(HELLO));
        const StreamRun restored = run_stream(
            [ds](ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining) {
                return ploda_dstream_decompress(ds, out, in, end, remaining);
            },
            compressed.output, 4, 2);
        ASSERT_EQ(restored.result, PLODA_OK);
        EXPECT_TRUE(restored.output == HELLO);
    }
    ploda_cstream_free(cs);
    ploda_dstream_free(ds);
}

TEST(CApi, AFailedStreamStaysFailed) {
    const Bytes text = sample_text(100000, 9);
    Bytes damaged = ploda::compress(text) + member_of(HELLO);
    // A gzip member ends with four CRC bytes and four length bytes, so the eighth byte from the
    // end is the first of the CRC. The first member stays intact and is restored before the
    // failure.
    damaged[damaged.size() - 8] ^= 1;  // the second member's CRC
    struct Case {
        Bytes file;
        int code;
    };
    const Case cases[] = {{damaged, PLODA_E_CRC_MISMATCH}, {bytes_of("not compressed"), PLODA_E_NOT_RECOGNIZED},
                          {Bytes(damaged.begin(), damaged.begin() + 100), PLODA_E_UNEXPECTED_END}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ploda_error_name(c.code));
        ploda_dstream* s = ploda_dstream_create();
        const StreamRun run = run_stream(
            [s](ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining) {
                return ploda_dstream_decompress(s, out, in, end, remaining);
            },
            c.file, 1000, 1 << 20);
        EXPECT_EQ(run.result, c.code);
        // Every later call, with new input or none, returns the same code and moves nothing.
        const Bytes member = member_of(HELLO);
        Bytes room(100);
        // A valid member is offered, so the code returned below can come only from the earlier
        // failure and not from this input.
        ploda_in_buffer in{member.data(), member.size(), 0};
        ploda_out_buffer out{room.data(), room.size(), 0};
        size_t remaining = 5;
        EXPECT_EQ(ploda_dstream_decompress(s, &out, &in, 1, &remaining), c.code);
        EXPECT_EQ(in.pos, 0u);
        EXPECT_EQ(out.pos, 0u);
        ploda_dstream_free(s);
    }
}

#else

// Reports a skipped test in that build instead of leaving the suite silently absent from the
// results.
TEST(CApi, NotInTheSegmentedBuild) { GTEST_SKIP() << "the segmented library has no C interface"; }

#endif
