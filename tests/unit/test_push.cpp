// The block decoder on a fed cursor, as the push form drives it: fed in pieces
// of any size and asked to go on after each, with the fast loop on and off, it
// stops where the bytes fed run short and gives what it gives on the whole
// stream: the same bytes, result and end of the stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "compress_driver.h"
#include "inflate.h"
#include "member_bytes.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

struct Decoded {
    Bytes data;
    int result = ploda::INFLATE_OK;  // -1: an Error ended it
    uint64_t end = 0;                // stream bytes taken
    Bytes after;                     // what the cursor reads next, from where the stream ends
    int stops = 0;                   // INFLATE_WANTS_INPUT returned
};

// With piece 0 the stream is read whole from a source; otherwise fed in
// pieces of that size, the decoder going on after each.
Decoded decode(const Bytes& stream, bool fast, size_t piece) {
    const Bytes none;
    ploda::MemorySource source(piece == 0 ? stream : none);
    ploda::InputCursor input(source);
    ploda::OutputWindow window;
    BytesSink sink;
    window.start(sink);
    ploda::Inflater inflater(input, window);
    inflater.fast_loop = fast;
    Decoded d;
    try {
        if (piece == 0) {
            d.result = inflater.decode_stream();
        } else {
            input.open = true;
            inflater.start_stream();
            for (size_t at = 0;;) {
                input.mark = input.position;
                at += input.feed(stream.data() + at, std::min(piece, stream.size() - at));
                if (at == stream.size()) input.open = false;
                d.result = inflater.decode_blocks(nullptr);
                if (d.result != ploda::INFLATE_WANTS_INPUT) break;
                d.stops++;
            }
            // The rest, for what follows the stream.
            for (size_t at = size_t(input.count); at < stream.size();)
                at += input.feed(stream.data() + at, stream.size() - at);
            input.open = false;
        }
    } catch (const ploda::Error&) {
        d.result = -1;
    }
    d.data = sink.data;
    d.end = input.count - (input.length - input.position);
    try {
        while (d.result == ploda::INFLATE_OK) d.after.push_back(uint8_t(input.next_byte()));
    } catch (const ploda::Error&) {
    }
    return d;
}

}  // namespace

TEST(PushedInflate, StopsAnywhereAndGivesWhatTheWholeStreamGives) {
    const Bytes text = sample_text(150000, 31);
    std::vector<std::pair<std::string, Bytes>> streams = {
        {"level 1", deflate_raw(text, 1).data},
        {"level 9", deflate_raw(text, 9).data},
        {"binary", deflate_raw(sample_binary(100000, 32), 6).data},
        {"fixed codes", deflate_raw(bytes_of("a short text, a short text"), 6).data},
        {"stored", stored_deflate(filled(100000, 4))},
    };
    for (size_t i = 0, n = streams.size(); i < n; i++) {
        Bytes damaged = streams[i].second;
        damaged[damaged.size() / 2] ^= 0x08;
        streams.emplace_back(streams[i].first + ", damaged", damaged);
        streams.emplace_back(streams[i].first + ", cut", Bytes(damaged.begin(), damaged.begin() + long(damaged.size() / 3)));
    }
    for (auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        // Bytes after the stream, into which the decoder reads ahead and which it gives back.
        stream.insert(stream.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
        for (bool fast : {true, false}) {
            const Decoded whole = decode(stream, fast, 0);
            for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(600), size_t(4096), size_t(32768)}) {
                SCOPED_TRACE(testing::Message() << "fast " << fast << ", pieces of " << piece);
                const Decoded fed = decode(stream, fast, piece);
                EXPECT_TRUE(fed.data == whole.data) << fed.data.size() << " bytes, not " << whole.data.size();
                EXPECT_EQ(fed.result, whole.result);
                EXPECT_EQ(fed.end, whole.end);
                EXPECT_EQ(fed.after, whole.after);
                if (piece < stream.size()) {
                    EXPECT_GT(fed.stops, 0);
                }
            }
        }
    }
}
