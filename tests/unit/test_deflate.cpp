// Match finder and parser: the exact literals and matches the Parts fix (window
// position 0, the first match of a run, the 4096-byte reach of 3-byte matches),
// block shapes and ends, and round trips through the decoder at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compress_driver.h"
#include "deflate_symbols.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

constexpr int ALL_LEVELS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

std::vector<DeflateSymbol> all_symbols(const DeflateReading& reading) {
    std::vector<DeflateSymbol> symbols;
    for (const auto& block : reading.blocks) symbols.insert(symbols.end(), block.symbols.begin(), block.symbols.end());
    return symbols;
}

DeflateSymbol literal(unsigned byte) { return {0, 0, byte}; }
DeflateSymbol match(unsigned length, unsigned distance) { return {length, distance, 0}; }

TEST(Matcher, EmptyInputAndExtraFlags) {
    for (int level : ALL_LEVELS) {
        RawDeflate raw = deflate_raw({}, level);
        EXPECT_EQ(raw.data, (Bytes{0x03, 0x00})) << "level " << level;
        EXPECT_EQ(raw.reported_size, 2u);
        EXPECT_EQ(raw.extra_flags, level == 1 ? 4 : level == 9 ? 2 : 0) << "level " << level;
    }
}

TEST(Matcher, LevelOutsideTheRangeIsAnError) {
    for (int level : {0, 10}) {
        std::vector<uint8_t> out;
        ploda::VectorSink sink(out);
        ploda::BitWriter bits(sink);
        ploda::BlockCoder coder(bits, level);
        try {
            ploda::Matcher matcher(coder, level);
            ADD_FAILURE() << "level " << level << " accepted";
        } catch (const ploda::Error& error) {
            EXPECT_STREQ(error.what(), "bad pack level");
        }
        EXPECT_THROW(ploda::compress({}, {level}), ploda::Error);
    }
}

TEST(Matcher, ExactSymbols) {
    Bytes run(1000, 'z');
    struct Case {
        std::string name;
        Bytes input;
        std::vector<DeflateSymbol> expect;
    };
    const Case cases[] = {
        // the string at window position 0 is never a candidate
        {"abcabc", bytes_of("abcabc"), {literal('a'), literal('b'), literal('c'), literal('a'), literal('b'), literal('c')}},
        {"run", run,
         {literal('z'), literal('z'), match(258, 1), match(258, 1), match(258, 1), match(224, 1)}},
        {"two", bytes_of("xyzxyzxyzxyz!"), {literal('x'), literal('y'), literal('z'), literal('x'), match(8, 3), literal('!')}},
        // the match is clipped to the bytes that remain
        {"tail", bytes_of("qqqqq"), {literal('q'), literal('q'), match(3, 1)}},
    };
    for (const Case& c : cases)
        for (int level : ALL_LEVELS) {
            RawDeflate raw = deflate_raw(c.input, level);
            DeflateReading reading = read_deflate(raw.data);
            EXPECT_EQ(reading.plain, c.input) << c.name;
            EXPECT_EQ(all_symbols(reading), c.expect) << c.name << " at level " << level;
        }
}

TEST(Matcher, LongEnoughMatchSuppressesTheNextSearch) {
    // At 16 "abcd" matches 4 bytes back at 1; at 17 "bcdefghij" matches 9 at
    // 6. Level 1 takes the 4-byte match without searching at 17 (lazy limit
    // 4); from level 2 on the search at 17 finds the longer match.
    const Bytes input = bytes_of("0abcd1bcdefghij2abcdefghij3");
    std::vector<DeflateSymbol> head;
    for (char c : std::string("0abcd1")) head.push_back(literal(static_cast<uint8_t>(c)));
    head.push_back(match(3, 4));
    for (char c : std::string("efghij2")) head.push_back(literal(static_cast<uint8_t>(c)));
    struct Case {
        int level;
        std::vector<DeflateSymbol> tail;
    };
    const Case cases[] = {
        {1, {match(4, 15), match(6, 11), literal('3')}},
        {2, {literal('a'), match(9, 11), literal('3')}},
        {9, {literal('a'), match(9, 11), literal('3')}},
    };
    for (const Case& c : cases) {
        std::vector<DeflateSymbol> expect = head;
        expect.insert(expect.end(), c.tail.begin(), c.tail.end());
        DeflateReading reading = read_deflate(deflate_raw(input, c.level).data);
        EXPECT_EQ(reading.plain, input);
        EXPECT_EQ(all_symbols(reading), expect) << "level " << c.level;
    }
}

TEST(Matcher, MatchOfEnoughLengthEndsTheSearch) {
    // At 39 the chain holds a 16-byte match at 22 and, behind it, a 20-byte
    // match at 1. Levels 1 and 2 stop at the 16 bytes (enough length 16);
    // from level 3 on the search goes on to the longer match.
    const std::string x = "ABCDEFGHIJKLMNOPQRST";
    const Bytes input = bytes_of("0" + x + "!" + x.substr(0, 16) + "?" + x + "3");
    std::vector<DeflateSymbol> head;
    for (char c : "0" + x + "!") head.push_back(literal(static_cast<uint8_t>(c)));
    head.push_back(match(16, 21));
    head.push_back(literal('?'));
    struct Case {
        int level;
        std::vector<DeflateSymbol> tail;
    };
    const Case cases[] = {
        {1, {match(16, 17), match(4, 38), literal('3')}},
        {2, {match(16, 17), match(4, 38), literal('3')}},
        {3, {match(20, 38), literal('3')}},
        {9, {match(20, 38), literal('3')}},
    };
    for (const Case& c : cases) {
        std::vector<DeflateSymbol> expect = head;
        expect.insert(expect.end(), c.tail.begin(), c.tail.end());
        DeflateReading reading = read_deflate(deflate_raw(input, c.level).data);
        EXPECT_EQ(reading.plain, input);
        EXPECT_EQ(all_symbols(reading), expect) << "level " << c.level;
    }
}

TEST(Matcher, ChainHeadReachesAtMost32506Back) {
    // Eight bytes at 1 come again `distance` bytes later, with text between and
    // bytes around both copies that occur nowhere else.
    const Bytes copy = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    for (unsigned distance : {32506u, 32507u}) {
        Bytes input = {0xF0};
        input.insert(input.end(), copy.begin(), copy.end());
        input.push_back(0xF1);
        Bytes text = sample_text(distance - 10, 41);
        input.insert(input.end(), text.begin(), text.end());
        input.push_back(0xF2);
        const size_t at = input.size();
        ASSERT_EQ(at, 1 + distance);
        input.insert(input.end(), copy.begin(), copy.end());
        input.push_back(0xF3);
        std::vector<DeflateSymbol> expect;
        if (distance <= 32506)
            expect.push_back(match(8, distance));
        else
            for (uint8_t b : copy) expect.push_back(literal(b));
        for (int level : {1, 5, 9}) {
            DeflateReading reading = read_deflate(deflate_raw(input, level).data);
            ASSERT_EQ(reading.plain, input);
            // The symbols from the second copy on, found by the bytes each covers.
            std::vector<DeflateSymbol> found;
            size_t position = 0;
            for (const DeflateBlock& block : reading.blocks) {
                if (block.type == 0) position += block.stored_length;
                for (const DeflateSymbol& s : block.symbols) {
                    if (position >= at && found.size() < expect.size()) found.push_back(s);
                    position += s.length == 0 ? 1 : s.length;
                }
            }
            EXPECT_EQ(found, expect) << "distance " << distance << ", level " << level;
        }
    }
}

TEST(Matcher, ChainBudgetCountsEveryCandidate) {
    // The scan "XYZ01234567?" comes after earlier copies of "XYZ" that share
    // only those three bytes with it, except the one `back` places down the
    // chain (newest first), which shares eight. The search finds that one only
    // within the level's budget (levels 1, 3, 4: 16, 32, 64 candidates);
    // otherwise it takes 3 bytes of the newest copy and, one place on, "YZ01234"
    // of the long copy. The cases sit at the edges of the budget and of the
    // chain's groups of four candidates.
    struct Case {
        int level;
        unsigned back;
        bool found;
    };
    const Case cases[] = {{1, 3, true},  {1, 4, true},   {1, 15, true}, {1, 16, false},
                          {3, 31, true}, {3, 32, false}, {4, 63, true}, {4, 64, false}};
    auto hash = [](const Bytes& b, size_t at) { return ((b[at] << 10) ^ (b[at + 1] << 5) ^ b[at + 2]) & 0x7FFF; };
    for (const Case& c : cases) {
        const unsigned copies = c.back + 8;
        Bytes input = {0xF0};
        size_t long_at = 0;
        std::vector<size_t> starts;
        for (unsigned j = 0; j < copies; j++) {
            starts.push_back(input.size());
            const bool is_long = j == copies - 1 - c.back;
            if (is_long) long_at = input.size();
            for (char ch : std::string(is_long ? "XYZ01234!" : "XYZ#")) input.push_back(static_cast<uint8_t>(ch));
            // Two bytes of no other copy: no match reaches back over them.
            input.push_back(static_cast<uint8_t>(0x80 + j));
            input.push_back(static_cast<uint8_t>(0x80 + (j + 36) % 72));
        }
        const size_t at = input.size();
        starts.push_back(at);
        for (char ch : std::string("XYZ01234567?")) input.push_back(static_cast<uint8_t>(ch));
        // The fixture's premise: no other three bytes share the chain of "XYZ".
        for (size_t i = 0; i + 2 < input.size(); i++)
            ASSERT_TRUE(hash(input, i) != hash(input, at) ||
                        std::find(starts.begin(), starts.end(), i) != starts.end())
                << "position " << i;
        const unsigned to_long = static_cast<unsigned>(at - long_at);
        std::vector<DeflateSymbol> expect;
        if (c.found) {
            expect.push_back(match(8, to_long));
        } else {
            expect.push_back(literal('X'));
            expect.push_back(match(7, to_long));
        }
        for (char ch : std::string("567?")) expect.push_back(literal(static_cast<uint8_t>(ch)));
        DeflateReading reading = read_deflate(deflate_raw(input, c.level).data);
        ASSERT_EQ(reading.plain, input);
        std::vector<DeflateSymbol> found;
        size_t position = 0;
        for (const DeflateBlock& block : reading.blocks) {
            if (block.type == 0) position += block.stored_length;
            for (const DeflateSymbol& s : block.symbols) {
                if (position >= at) found.push_back(s);
                position += s.length == 0 ? 1 : s.length;
            }
        }
        EXPECT_EQ(found, expect) << "level " << c.level << ", " << c.back << " back";
    }
}

TEST(Matcher, ThreeByteMatchesReachAtMost4096Back) {
    constexpr size_t AT = 5000;
    for (size_t distance : {4096u, 4097u, 3000u, 4500u}) {
        std::vector<int> forced(AT + 3, -1);
        // 64 byte values: the block is worth coding, so its symbols show.
        Bytes base = unrepeated(AT, 11, 64);
        for (size_t i = 0; i < 3; i++) forced[AT + i] = base[AT - distance + i];
        Bytes input = unrepeated(6000, 11, 64, forced, AT + 2);
        ASSERT_EQ(Bytes(input.begin(), input.begin() + AT), base);
        bool kept = distance <= 4096;
        for (int level : ALL_LEVELS) {
            DeflateReading reading = read_deflate(deflate_raw(input, level).data);
            EXPECT_EQ(reading.plain, input);
            std::vector<DeflateSymbol> symbols = all_symbols(reading);
            ASSERT_EQ(symbols.size(), kept ? input.size() - 2 : input.size()) << distance << " level " << level;
            if (kept) {
                EXPECT_EQ(symbols[AT], match(3, static_cast<unsigned>(distance))) << "level " << level;
            }
        }
    }
}

TEST(Matcher, UnrepeatedInputMakesFullLiteralBlocks) {
    const size_t size = 3 * 32767 + 1000;
    Bytes input = unrepeated(size, 5);
    for (int level : {1, 3, 6, 9}) {
        RawDeflate raw = deflate_raw(input, level);
        DeflateReading reading = read_deflate(raw.data);
        ASSERT_EQ(reading.plain, input);
        ASSERT_EQ(reading.blocks.size(), 4u) << "level " << level;
        const int types[] = {0, 2, 2, 0};
        for (size_t b = 0; b < 4; b++) {
            EXPECT_EQ(reading.blocks[b].type, types[b]) << "block " << b << " level " << level;
            EXPECT_EQ(reading.blocks[b].final, b == 3);
        }
        EXPECT_EQ(reading.blocks[0].stored_length, 32767u);
        EXPECT_EQ(reading.blocks[1].symbols.size(), 32767u);
        EXPECT_EQ(reading.blocks[2].symbols.size(), 32767u);
        EXPECT_EQ(reading.blocks[3].stored_length, 1000u);
        // A block without matches still describes two distance codes.
        EXPECT_EQ(reading.blocks[1].distance_lengths, (std::vector<unsigned>{1, 1}));
        EXPECT_GE(reading.blocks[1].length_code_count, 4u);
    }
}

// Round trips: every level over a table of inputs, checked through the
// program's decoder and the symbol reader, with the block-end rule and the
// reported size; the outside checker sees a member around each.
struct Sample {
    std::string name;
    Bytes data;
};

std::vector<Sample> round_trip_samples() {
    Bytes runs;
    for (int i = 0; i < 40; i++) runs.insert(runs.end(), 1000 + 997 * i, static_cast<uint8_t>(i % 3 == 0 ? 0 : 'a' + i));
    Bytes mixed = sample_text(400000, 7);
    Bytes binary_tail = sample_binary(300000, 8);
    mixed.insert(mixed.end(), binary_tail.begin(), binary_tail.end());
    Bytes noise = filled(200000, 9);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    Bytes again = sample_text(300000, 7);
    mixed.insert(mixed.end(), again.begin(), again.end());
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"two bytes", {0x00, 0xFF}},
        {"tiny text", bytes_of("to be or not to be, that is the question")},
        {"text", sample_text(100000)},
        {"binary", sample_binary(150000)},
        {"random", filled(70000, 4)},
        {"runs", runs},
        {"zeros", Bytes(300000, 0)},
        // the input ends with the window nearly full, without a slide
        {"65400 text", sample_text(65400, 12)},
        {"65535 run", Bytes(65535, 'r')},
        {"65536 text", sample_text(65536, 13)},
        {"65537 binary", sample_binary(65537, 14)},
        {"mixed MB", mixed},
        {"3 MB text", sample_text(3 << 20, 15)},
    };
}

TEST(RoundTrip, EveryLevel) {
    bool check_members = checker_available();
    for (const Sample& sample : round_trip_samples())
        for (int level : ALL_LEVELS) {
            SCOPED_TRACE(sample.name + " at level " + std::to_string(level));
            RawDeflate raw = deflate_raw(sample.data, level);
            int result = -1;
            Bytes restored = inflate_raw(raw.data, &result);
            EXPECT_EQ(result, ploda::INFLATE_OK);
            EXPECT_TRUE(restored == sample.data);
            EXPECT_EQ(raw.reported_size, raw.data.size());

            DeflateReading reading = read_deflate(raw.data);
            EXPECT_EQ(reading.bytes_used, raw.data.size());
            EXPECT_TRUE(reading.plain == sample.data);
            for (size_t b = 0; b + 1 < reading.blocks.size(); b++) {
                const DeflateBlock& block = reading.blocks[b];
                size_t symbols = block.type == 0 ? 0 : block.symbols.size();
                if (block.type == 0) continue;  // a stored block does not show its symbol count
                bool full = symbols == 32767;
                bool early = level >= 3 && symbols % 4096 == 0 && symbols < 32767;
                EXPECT_TRUE(full || early) << "block " << b << " of " << symbols << " symbols";
            }
            if (check_members && (level == 1 || level == 5 || level == 9 || sample.data.size() < 100000)) {
                CheckerResult check = run_checker("verify -q", member_around(raw.data, sample.data));
                EXPECT_EQ(check.status, 0) << check.text;
            }
        }
}

TEST(RoundTrip, ManySmallInputs) {
    SampleRandom random(77);
    for (int round = 0; round < 400; round++) {
        size_t size = random.next() % 3000;
        unsigned alphabet = 1 + random.next() % (round % 4 == 0 ? 256 : 8);
        int level = 1 + static_cast<int>(random.next() % 9);
        Bytes input(size);
        for (auto& b : input) b = static_cast<uint8_t>('0' + random.next() % alphabet);
        RawDeflate raw = deflate_raw(input, level);
        DeflateReading reading = read_deflate(raw.data);
        ASSERT_TRUE(reading.plain == input) << "round " << round;
        ASSERT_TRUE(inflate_raw(raw.data) == input) << "round " << round;
    }
}

TEST(RoundTrip, MatchesRunningToTheWindowEnd) {
    // Runs that end within 258 bytes of the window's end without a slide, so
    // comparisons near the end reach past the window (the equal stale bytes of
    // the run continue the match); the prefix moves where the searches fall.
    for (size_t end : {65330u, 65420u, 65500u})
        for (size_t k = 0; k < 258; k += 3) {
            Bytes input(end, 0);
            for (size_t i = 0; i < k; i++) input[i] = static_cast<uint8_t>(i + 1);
            RawDeflate raw = deflate_raw(input, 5);
            ASSERT_TRUE(inflate_raw(raw.data) == input) << "end " << end << ", prefix " << k;
        }
}

TEST(RoundTrip, ShortReadsGiveTheSameData) {
    Bytes input = sample_text(150000, 21);
    Bytes binary = sample_binary(60000, 22);
    input.insert(input.end(), binary.begin(), binary.end());
    for (int level : {1, 4, 9}) {
        Bytes whole = deflate_raw(input, level).data;
        for (size_t piece : {1000u, 4093u}) EXPECT_TRUE(deflate_raw(input, level, piece).data == whole) << level;
    }
}

TEST(RoundTrip, BothBuildsWriteTheSameBytes) {
    // The same output in both configurations: the segmented build's smaller
    // first read and its bounded comparisons at the window's end must not
    // change the result. The first input ends 136 bytes before the end of the
    // window without a slide; the second slides the window four times.
    Bytes near_end = sample_text(65400, 31);
    Bytes sliding = sample_text(70000, 32);
    Bytes binary = sample_binary(65400, 33);
    sliding.insert(sliding.end(), binary.begin(), binary.end());
    struct Case {
        const Bytes* input;
        int level;
        uint32_t crc;
        size_t size;
    };
    const Case cases[] = {
        {&near_end, 1, 1843088890u, 19492}, {&near_end, 5, 1392462446u, 17819}, {&near_end, 9, 1167906813u, 17499},
        {&sliding, 1, 641194864u, 68440},   {&sliding, 5, 1700427025u, 63564},  {&sliding, 9, 2890099282u, 62819},
    };
    for (const Case& c : cases) {
        Bytes data = deflate_raw(*c.input, c.level).data;
        EXPECT_EQ(reference_crc(data), c.crc) << "level " << c.level << ", " << c.input->size() << " bytes";
        EXPECT_EQ(data.size(), c.size) << "level " << c.level << ", " << c.input->size() << " bytes";
    }
}

}  // namespace
