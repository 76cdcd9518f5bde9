// The LZW decoder: data of the compress program, the flag cases, width growth
// and resets, damaged codes, output boundaries and test mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bit_stream.h"
#include "program_state.h"
#include "test_support.h"
#include "unlzw.h"

namespace {

const std::string LZW_FIXTURES = std::string(PLODA_FIXTURES) + "/lzw/";
const std::string CORRUPT = "\nploda: input: corrupt input. Use zcat to recover some data.\n";

// Codes of a hand-made stream, least significant bit first, with the skips to
// the end of a group that the decoder makes when the width changes or on a reset.
class LzwCodes {
public:
    explicit LzwCodes(uint8_t flags) : flags_(flags) {}
    LzwCodes& code(unsigned value, unsigned width = 9) {
        bits_.bits(value, width);
        return *this;
    }
    LzwCodes& codes(const std::vector<unsigned>& values, unsigned width = 9) {
        for (unsigned v : values) code(v, width);
        return *this;
    }
    // Fills the rest of the group with one bits, which a decoder that did not
    // skip them would take for codes.
    LzwCodes& skip_group(unsigned width = 9) {
        while (bits_.bit_length() % (width * 8) != 0) bits_.bits(1, 1);
        return *this;
    }
    LzwCodes& loose_bits(unsigned value, unsigned n) {
        bits_.bits(value, n);
        return *this;
    }
    // The data after the signature: the flags byte and the codes.
    Bytes data() const {
        Bytes out{flags_};
        out.insert(out.end(), bits_.bytes().begin(), bits_.bytes().end());
        return out;
    }

private:
    uint8_t flags_;
    BitStream bits_;
};

struct LzwRun {
    int result = -1;     // 0 decoded, 1 refused, or -1 when an Error ended the run
    int status = -1;     // 1 when an Error ended the run
    int exit_status = -1;
    Bytes output;
    std::string messages;  // the notes and the error in the program's words
    uint64_t output_count = 0;  // bytes given to the sink
    uint64_t input_count = 0;
};

// Runs the decoder the way the member probe leaves it: the two signature bytes
// already taken through the cursor. piece > 0 hands the input out in pieces of
// that size. In test mode the output goes to a NullSink.
LzwRun expand(const Bytes& data, size_t piece = 0, bool test = false, bool quiet = false) {
    ProcessState state;
    settings.test = test;
    settings.quiet = quiet;
    Bytes input{0x1F, 0x9D};
    input.insert(input.end(), data.begin(), data.end());
    PieceSource source(input, piece);
    ploda::InputCursor cursor(source);
    EXPECT_EQ(cursor.next_byte(), 0x1F);
    EXPECT_EQ(cursor.next_byte(), 0x9D);
    BytesSink sink;
    ploda::NullSink no_sink;
    ploda::LzwDecoder decoder;
    ploda::Notes notes;
    LzwRun run;
    try {
        run.result = decoder.run(cursor, test ? static_cast<ploda::Sink&>(no_sink) : sink, run.output_count, notes)
                         ? 0
                         : 1;
        print_notes(notes);
    } catch (const ploda::Error& error) {
        print_notes(notes);
        std::fputs(fatal_text(error).c_str(), stderr);
        run.status = EXIT_ERROR;
    }
    run.exit_status = exit_status;
    run.output = sink.data;
    run.messages = state.take_stderr();
    run.input_count = cursor.count;
    return run;
}

// The plain data of large-b16.Z (tests/fixtures/lzw/make.sh makes the same):
// four letters until the 16-bit dictionary is full, random bytes that make the
// compressor reset, and a short tail after the reset.
Bytes large_plain() {
    uint32_t x = 12345;
    auto step = [&x] {
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
        return static_cast<uint8_t>(x >> 16);
    };
    Bytes out;
    out.reserve(466000);
    for (int i = 0; i < 460000; i++) out.push_back(static_cast<uint8_t>('a' + (step() & 3)));
    for (int i = 0; i < 4000; i++) out.push_back(step());
    for (int i = 0; i < 2000; i++) out.push_back(static_cast<uint8_t>('a' + (step() & 3)));
    return out;
}

Bytes without_signature(const Bytes& file) { return Bytes(file.begin() + 2, file.end()); }

TEST(LzwFixtures, RestoresDataOfEveryWidthLimit) {
    const Bytes plain = read_file(LZW_FIXTURES + "small.txt");
    for (const char* name : {"small-b10.Z", "small-b11.Z", "small-b12.Z", "small-b16.Z"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_file(LZW_FIXTURES + name);
        LzwRun run = expand(without_signature(file));
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.output, plain);
        EXPECT_EQ(run.output_count, plain.size());
        EXPECT_EQ(run.input_count, file.size());
        EXPECT_EQ(run.messages, "");
        EXPECT_EQ(run.exit_status, EXIT_OK);
    }
}

TEST(LzwFixtures, GrowsToSixteenBitsAndResetsFromFileAndPipe) {
    const Bytes plain = large_plain();
    const Bytes data = without_signature(read_file(LZW_FIXTURES + "large-b16.Z"));
    for (size_t piece : {size_t{0}, size_t{1000}, size_t{40000}}) {
        SCOPED_TRACE(piece);
        LzwRun run = expand(data, piece);
        EXPECT_EQ(run.result, 0);
        ASSERT_EQ(run.output.size(), plain.size());
        EXPECT_TRUE(run.output == plain);
        EXPECT_EQ(run.output_count, plain.size());
    }
}

TEST(LzwFixtures, TestModeWritesNothing) {
    LzwRun run = expand(without_signature(read_file(LZW_FIXTURES + "large-b16.Z")), 0, true);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.output.empty());
    EXPECT_EQ(run.output_count, large_plain().size());
}

// Hand-made streams, each small enough to stay at 9 bits.
struct FlagCase {
    const char* what;
    Bytes data;
    std::string output;
};

TEST(LzwStreams, BlockModeAndDictionaryCodes) {
    const std::vector<FlagCase> cases = {
        // 257 = "ab", then 259 is the entry this very code defines: "ab" + 'a'.
        {"block mode", LzwCodes(0x90).codes({'a', 'b', 257, 259}).data(), "abababa"},
        {"code equal to the next free entry", LzwCodes(0x90).codes({'a', 257, 258}).data(), "aaaaaa"},
        // Without block mode 256 is the first entry.
        {"no block mode", LzwCodes(0x10).codes({'a', 'b', 256}).data(), "abab"},
        {"no block mode, own entry", LzwCodes(0x10).codes({'a', 'b', 257}).data(), "abbb"},
        // In block mode the same codes end in a reset.
        {"reset at the end", LzwCodes(0x90).codes({'a', 'b', 256}).data(), "ab"},
        // After a reset the next code makes entry 256 from the code before the
        // reset, so the first entry the data can name is 257 again.
        {"reset in mid-group",
         LzwCodes(0x90).codes({'a', 'b', 256}).skip_group().codes({'c', 'd', 257, 256}).skip_group().codes({'e', 257})
             .data(),
         "abcdcdeee"},
        // The five one bits at the end are no complete code.
        {"input ending mid-group",
         LzwCodes(0x90).codes({'a', 'b', 257, 259, 'c', 'd', 'e', 'f', 'g', 'h', 'i'}).loose_bits(0x1F, 5).data(),
         "abababacdefghi"},
        {"only the flags", Bytes{0x90}, ""},
        {"a first code above 255 gives its low byte", LzwCodes(0x90).codes({0x141, 'a'}).data(), "Aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LzwRun run = expand(c.data);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(text_of(run.output), c.output);
        EXPECT_EQ(run.output_count, c.output.size());
        EXPECT_EQ(run.exit_status, EXIT_OK);
    }
}

TEST(LzwStreams, GrowsTheWidthAfterTheGroup) {
    // Without block mode 'a' and then codes naming each new entry: entry 256 + k
    // is k + 2 letters. The 257th code makes entry 511; the next code is 10 bits
    // wide and comes behind the rest of the 9-bit group.
    LzwCodes stream(0x10);
    std::string expected = "a";
    stream.code('a');
    for (unsigned k = 256; k <= 511; k++) {
        stream.code(k);
        expected += std::string(k - 254, 'a');
    }
    stream.skip_group(9).codes({'b', 511}, 10);
    expected += "b" + std::string(257, 'a');
    LzwRun run = expand(stream.data());
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(text_of(run.output), expected);
}

TEST(LzwStreams, OutputAroundTheBufferSize) {
    // Codes 97, 257, 258, ... give strings of 1, 2, 3, ... letters: 180 of them
    // make 16290 bytes; one more string of 93 to 95 letters ends near 16384.
    for (unsigned last : {93u, 94u, 95u}) {
        LzwCodes stream(0x90);
        stream.code('a');
        for (unsigned k = 257; k <= 435; k++) stream.code(k);
        stream.code(255 + last);
        const size_t size = 16290 + last;
        for (bool test : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (test ? " test" : ""));
            LzwRun run = expand(stream.data(), 0, test);
            EXPECT_EQ(run.result, 0);
            if (test) {
                EXPECT_TRUE(run.output.empty());
                EXPECT_EQ(run.output_count, size);
            } else {
                EXPECT_EQ(run.output, Bytes(size, 'a'));
                EXPECT_EQ(run.output_count, size);
            }
        }
    }
}

TEST(LzwFlags, UnknownFlagsWarnAndDecode) {
    const Bytes data = LzwCodes(0xF0).codes({'a', 'b', 257}).data();
    for (bool quiet : {false, true}) {
        LzwRun run = expand(data, 0, false, quiet);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(text_of(run.output), "abab");
        EXPECT_EQ(run.messages, quiet ? "" : "\nploda: input: warning, unknown flags 0x60\n");
        EXPECT_EQ(run.exit_status, EXIT_WARNING);
    }
}

TEST(LzwFlags, WidthLimitAboveSixteenIsRefused) {
    for (bool quiet : {false, true}) {
        LzwRun run = expand(LzwCodes(0x91).codes({'a', 'b'}).data(), 0, false, quiet);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.output.empty());
        EXPECT_EQ(run.messages, "\nploda: input: compressed with 17 bits, can only handle 16 bits\n");
        EXPECT_EQ(run.exit_status, EXIT_ERROR);
    }
}

TEST(LzwDamage, CodeAboveTheNextFreeEntryEndsAfterWritingWhatCameBefore) {
    // The next free entry is 259 when 260 comes.
    const Bytes data = LzwCodes(0x90).codes({'a', 'b', 257, 260}).data();
    for (bool test : {false, true}) {
        LzwRun run = expand(data, 0, test);
        EXPECT_EQ(run.status, EXIT_ERROR);
        EXPECT_EQ(run.messages, CORRUPT);
        EXPECT_EQ(text_of(run.output), test ? "" : "abab");
    }
    // Right after a reset the next free entry is 256: 257 is above it.
    LzwRun run = expand(LzwCodes(0x90).codes({'a', 256}).skip_group().codes({257}).data());
    EXPECT_EQ(run.status, EXIT_ERROR);
    EXPECT_EQ(text_of(run.output), "a");
}

TEST(LzwDamage, EndlessChainIsCorruptInputNotAnOverrun) {
    // A first code of 257 stands as the previous code, so the next code makes
    // entry 257 its own prefix; naming 257 then leads round in a circle.
    LzwRun run = expand(LzwCodes(0x90).codes({257, 'a', 'b', 257}).data());
    EXPECT_EQ(run.status, EXIT_ERROR);
    EXPECT_EQ(run.messages, CORRUPT);
    EXPECT_EQ(text_of(run.output), "\x01" "ab");
}

TEST(LzwDamage, EmptyAfterTheSignatureIsAnUnexpectedEnd) {
    LzwRun run = expand(Bytes{});
    EXPECT_EQ(run.status, EXIT_ERROR);
    EXPECT_EQ(run.messages, "\nploda: input: unexpected end of file\n");
}

}  // namespace
