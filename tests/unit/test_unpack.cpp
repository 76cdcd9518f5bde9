// The pack decoder: data from the test encoder with short and long codes,
// window drains, the end code, the length check and refused headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "pack_encoder.h"
#include "test_support.h"
#include "unpack.h"

namespace {

const std::string BAD_TREE = "\nploda: input: too many leaves in Huffman tree\n";
const std::string LENGTH_ERROR = "\nploda: input: invalid compressed data--length error\n";

struct PackRun {
    int result = -1;  // 0 decoded, or -1 when an Error ended the run
    int status = -1;  // 1 when an Error ended the run
    Bytes output;
    std::string messages;  // the error in the program's words
    uint64_t output_count = 0;  // bytes the window drained
    unsigned position = 0;  // the cursor's position after the run (input is read in 32768-byte refills)
};

// Runs the decoder as the member probe leaves it: the signature already taken.
// piece > 0 hands the input out in pieces of that size. In test mode the
// output goes to a NullSink.
PackRun expand(const Bytes& data, size_t piece = 0, bool test = false) {
    Bytes input(data.size() + 2);
    input[0] = 0x1F;
    input[1] = 0x1E;
    std::copy(data.begin(), data.end(), input.begin() + 2);
    PieceSource source(input, piece);
    ploda::InputCursor cursor(source);
    EXPECT_EQ(cursor.next_byte(), 0x1F);
    EXPECT_EQ(cursor.next_byte(), 0x1E);
    BytesSink sink;
    ploda::NullSink no_sink;
    ploda::OutputWindow window;
    window.start(test ? static_cast<ploda::Sink&>(no_sink) : sink);
    ploda::PackDecoder decoder;
    PackRun run;
    try {
        decoder.run(cursor, window);
        run.result = 0;
    } catch (const ploda::Error& error) {
        run.messages = fatal_text(error);
        run.status = 1;
    }
    run.output = sink.data;
    run.output_count = window.count;
    run.position = cursor.position;
    return run;
}

// Byte k occurs fib(k) times: Huffman codes one bit longer per byte.
Bytes fibonacci_data(unsigned symbols) {
    Bytes out;
    uint64_t a = 1, b = 1;
    for (unsigned k = 0; k < symbols; k++) {
        out.insert(out.end(), a, static_cast<uint8_t>('A' + k));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    return out;
}

// Lengths 1, 2, ..., 24 for bytes 'a' onwards, then 25 for one more byte and the end code.
PackLengths staircase_lengths() {
    PackLengths lengths{};
    for (unsigned k = 0; k < 24; k++) lengths['a' + k] = k + 1;
    lengths['a' + 24] = 25;
    lengths[PACK_END] = 25;
    return lengths;
}

unsigned longest_of(const Bytes& packed) { return packed.at(4); }

struct RoundTrip {
    const char* what;
    Bytes data;
    PackLengths lengths;  // all 0: from the frequencies
};

TEST(Unpack, RestoresEncodedData) {
    Bytes all_bytes(256 * 3);
    for (size_t i = 0; i < all_bytes.size(); i++) all_bytes[i] = static_cast<uint8_t>(i * 7);
    Bytes staircase;
    for (unsigned i = 0; i < 3000; i++) staircase.push_back(static_cast<uint8_t>('a' + i % 25));
    // x has length 1 and code value 1, the same value as the end code of length 2.
    PackLengths short_same_value{};
    short_same_value['x'] = 1;
    short_same_value['y'] = 2;
    short_same_value[PACK_END] = 2;

    const std::vector<RoundTrip> cases = {
        {"nothing", {}, {}},
        {"one byte", bytes_of("a"), {}},
        {"text", read_file(std::string(PLODA_FIXTURES) + "/lzw/small.txt"), {}},
        {"every byte value: stored counts sum to 255", all_bytes, {}},
        {"exactly one window", filled(32768, 7, 40), {}},
        {"several windows", filled(100000, 9), {}},
        {"codes of up to 22 bits", fibonacci_data(22), {}},
        {"longest length 25", staircase, staircase_lengths()},
        {"a short code with the end code's value", bytes_of("xyxxyyx"), short_same_value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool chosen = c.lengths[PACK_END] != 0;
        Bytes packed = chosen ? pack_data(c.data, c.lengths, static_cast<uint32_t>(c.data.size())) : pack_data(c.data);
        const size_t size = packed.size();
        // What follows the end code is left unread for the next member.
        for (uint8_t b : {0x1F, 0x8B, 0x08}) packed.push_back(b);
        PackRun run = expand(packed);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.messages, "");
        EXPECT_TRUE(run.output == c.data);
        EXPECT_EQ(run.output_count, c.data.size());
        EXPECT_EQ(run.position, (size + 2) % INPUT_BUFFER_SIZE);
    }
}

TEST(Unpack, EncoderCoversTheCasesAsked) {
    Bytes all_bytes(256);
    std::iota(all_bytes.begin(), all_bytes.end(), 0);
    Bytes packed = pack_data(all_bytes);
    unsigned sum = 0;
    for (unsigned n = 0; n < longest_of(packed); n++) sum += packed[5 + n];
    EXPECT_EQ(sum, 255u);
    EXPECT_GE(longest_of(pack_data(fibonacci_data(22))), 13u);
    EXPECT_LE(longest_of(pack_data(filled(1000, 3))), 12u);
}

TEST(Unpack, PipeInSmallPiecesAndTestMode) {
    const Bytes data = fibonacci_data(20);
    const Bytes packed = pack_data(data);
    PackRun piped = expand(packed, 5);
    EXPECT_EQ(piped.result, 0);
    EXPECT_TRUE(piped.output == data);

    PackRun tested = expand(packed, 0, true);
    EXPECT_EQ(tested.result, 0);
    EXPECT_TRUE(tested.output.empty());
    EXPECT_EQ(tested.output_count, data.size());
}

TEST(Unpack, DeclaredLengthMustMatch) {
    const Bytes data = filled(40000, 5, 20);
    const PackLengths lengths = pack_code_lengths(data);
    for (uint32_t declared : {40001u, 39999u, 0u}) {
        for (bool test : {false, true}) {
            SCOPED_TRACE(testing::Message() << declared << (test ? " test" : ""));
            PackRun run = expand(pack_data(data, lengths, declared), 0, test);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.messages, LENGTH_ERROR);
            // Everything was drained before the check.
            EXPECT_EQ(run.output_count, data.size());
            EXPECT_TRUE(run.output == (test ? Bytes{} : data));
        }
    }
}

// Headers written by hand: declared length 1, then longest length, counts,
// literal bytes and code bytes.
Bytes header(std::initializer_list<uint8_t> rest) {
    Bytes out{0, 0, 0, 1};
    for (uint8_t b : rest) out.push_back(b);
    return out;
}

TEST(Unpack, RefusedHeadersAndCodes) {
    struct Refusal {
        const char* what;
        Bytes data;
        std::string message;
    };
    const std::vector<Refusal> cases = {
        // Nothing after the length byte: any further read would end the input.
        {"longest length 26", header({26}), "\nploda: input: invalid compressed data -- Huffman code > 32 bits\n"},
        {"longest length 255", header({255}), "\nploda: input: invalid compressed data -- Huffman code > 32 bits\n"},
        {"stored counts summing to 256", header({2, 128, 128}), BAD_TREE},
        {"stored counts summing to 510", header({2, 255, 255}), BAD_TREE},
        // Mended: such headers never reach the tables.
        {"longest length 0", header({0, 0, 0, 0, 0}), BAD_TREE},
        {"three leaves of one bit", header({1, 1, 'a', 'b', 0x00}), BAD_TREE},
        {"more leaves than fit the shorter codes", header({2, 2, 0, 'a', 'b', 'c', 0x00}), BAD_TREE},
        {"codes overfilling the peek table",
         header({13, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 0}), BAD_TREE},
        // Half the two-bit codes are used: 'x' is 00 and the end code 01, and
        // the peek table sees 1x as codes with no literal byte.
        {"an unused short code", header({2, 0, 0, 'x', 0x80}), BAD_TREE},
        {"an unused code at the peek width", header({2, 0, 0, 'x', 0x00}), BAD_TREE},
        {"input ending before the end code", header({1, 0, 'a', 0x00}), "\nploda: input: unexpected end of file\n"},
        {"input ending in the header", header({3, 0, 1}), "\nploda: input: unexpected end of file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackRun run = expand(c.data);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.messages, c.message);
    }
}

TEST(Unpack, IncompleteTreesStayWithinTheTables) {
    // Lengths 1 and 14 with one leaf each plus the end code: most of the code
    // space is unused, at the peek and beyond it. Whatever the codes, the run
    // ends in an error and never reads outside the literal bytes.
    for (uint8_t code_byte : {0x00, 0x40, 0x7F, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(code_byte));
        Bytes data = header({14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'});
        data.insert(data.end(), 8, code_byte);
        PackRun run = expand(data);
        EXPECT_EQ(run.status, 1);
    }
}

}  // namespace
