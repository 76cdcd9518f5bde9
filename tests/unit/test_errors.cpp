// Errors as values: the code, the input offset and the unchanged text of
// every damaged or refused input, the invalid arguments, the names of the one
// list, compress_bound() and the restore into a caller's span.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "bit_stream.h"
#include "member_bytes.h"
#include "pack_encoder.h"
#include "test_support.h"
#include "unzip.h"

namespace {

const Bytes HELLO = bytes_of("hello, members\n");  // 15 bytes: a member of 38, its trailer at 30

struct Thrown {
    ploda::ErrorCode code{};
    // Empty when the error has no place in the input, which differs from offset 0, the place given
    // for an empty file.
    std::optional<uint64_t> offset;
    std::string text;
};

// Runs the body and returns its library error as a value, or nothing if it finished. Exceptions of
// other types pass through and fail the test.
template <class Body>
std::optional<Thrown> thrown_by(Body body) {
    try {
        body();
    } catch (const ploda::Error& error) {
        return Thrown{error.code(), error.offset(), error.what()};
    }
    return std::nullopt;
}

// Works on its own copy, so one good member can serve several cases. Changing a single bit is
// enough to break a CRC or a length.
Bytes flipped(Bytes bytes, size_t at) {
    bytes[at] ^= 1;
    return bytes;
}

// A fixed block of literals and then a match of distance 4097, one too far
// back; code_byte: the member's byte holding the distance's last bit.
Bytes too_far_member(unsigned literals, size_t& code_byte) {
    BitStream s;
    // The final-block bit, then block type 1 in two bits: the fixed codes of deflate.
    s.bits(1, 1).bits(1, 2);
    // Fixed codes give literals 0 to 143 eight bits starting at 0x30, so 'a' is 0x30 + 0x61 =
    // 0x91.
    for (unsigned i = 0; i < literals; i++) s.code(0x30 + 'a', 8);
    // Length symbol 257 (7-bit code 1) is a match of 3 bytes. Distance symbol 24 starts at 4097
    // and has 11 extra bits, all zero here. After 4096 literals that is exactly one byte before
    // the start of the output.
    s.code(1, 7).code(24, 5).bits(0, 11);
    // The header takes 10 bytes. With one literal the bits so far are 3 + 8 + 7 + 5 + 11 = 34, the
    // last of them in byte 33 / 8 = 4 of the deflate data, so the result is 14.
    code_byte = 10 + (s.bit_length() - 1) / 8;
    s.code(0, 7);
    return member_header({}) + s.bytes() + Bytes(8, 0);
}

Bytes pattern_free(size_t size) {
    // Every 3 bytes within 32 KiB differ from every other 3: no match to find.
    Bytes out;
    for (size_t i = 0; out.size() < size; i++) {
        // The factor is odd, so i runs through all 65536 two-byte values before one repeats, 128
        // KiB later and far outside the window. The first values are 0x0000, 0x9E37 and 0x3C6E.
        const unsigned v = (static_cast<unsigned>(i) * 40503u) & 0xFFFF;
        out.push_back(static_cast<uint8_t>(v >> 8));
        // For an odd size the last value contributes only its high byte.
        if (out.size() < size) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace

TEST(Errors, DamagedAndRefusedInputsGiveTheirCodeAndPlace) {
    using ploda::ErrorCode;
    const Bytes member = member_of(HELLO);
    // Filled in by too_far_member while the table below is built. Braced initializers are
    // evaluated from left to right, so the call in a case's second place runs before its fourth
    // place reads the variable. Keep that order if the fields of Case are moved.
    size_t at_short = 0;
    size_t at_long = 0;
    Bytes pack = pack_file(HELLO);
    pack[5] ^= 1;  // the low byte of the declared length (big-endian, from byte 2)
    ZipLayout zip_sizes;
    // The CRC is right and the data is whole, so the sizes 15 and 16 are the only disagreement; a
    // stored entry needs them equal.
    zip_sizes.crc = reference_crc(HELLO);
    zip_sizes.compressed = 15;
    zip_sizes.uncompressed = 16;
    struct Case {
        const char* what;
        Bytes file;
        ErrorCode code;
        std::optional<uint64_t> offset;
        std::string text;
        // Zero demands the exact offset. The two cases with a distance too far allow 8 bytes,
        // because a decoder that loads bits ahead may already stand behind the damaged code.
        unsigned past = 0;  // deflate damage: the decoder may have read this many bytes further
    };
    // Offsets count from the start of the file and name the damaged field, not the changed byte:
    // the second member's CRC is flipped at 31 but reported at 38 + 30. A cut is reported where
    // the input ends, 38 - 3 = 35. The stored block has its length at 11 and 12 and the complement
    // at 13 and 14, and is refused at the last of these. Inputs refused for what their header says
    // carry no offset.
    const Case cases[] = {
        {"crc", flipped(member, 30), ErrorCode::crc_mismatch, 30, "invalid compressed data--crc error"},
        {"length", flipped(member, 34), ErrorCode::length_mismatch, 34, "invalid compressed data--length error"},
        {"second member's crc", member + flipped(member, 31), ErrorCode::crc_mismatch, 38 + 30,
         "invalid compressed data--crc error"},
        {"block type 3", member_header({}) + Bytes{0x07, 0, 0, 0}, ErrorCode::format_violated, 10,
         "invalid compressed data--format violated"},
        {"distance too far", too_far_member(1, at_short), ErrorCode::format_violated, at_short,
         "invalid compressed data--format violated", 8},
        {"distance too far, fast loop", too_far_member(4096, at_long), ErrorCode::format_violated, at_long,
         "invalid compressed data--format violated", 8},
        {"stored length and its complement", member_header({}) + Bytes{0x01, 5, 0, 5, 0, 'a'},
         ErrorCode::format_violated, 14, "invalid compressed data--format violated"},
        {"empty", {}, ErrorCode::unexpected_end, 0, "unexpected end of file"},
        {"cut in the trailer", Bytes(member.begin(), member.end() - 3), ErrorCode::unexpected_end, 35,
         "unexpected end of file"},
        {"not a member", bytes_of("plain text"), ErrorCode::not_recognized, std::nullopt, "not in ploda format"},
        {"method 7", member_of(HELLO, {.method = 7, .fields = {}}), ErrorCode::not_recognized, std::nullopt,
         "unknown method 7 -- get newer version of ploda"},
        {"encrypted", member_of(HELLO, {.flags = 0x20, .fields = {}}), ErrorCode::not_recognized, std::nullopt,
         "encrypted -- get newer version of ploda"},
        {"multi-part", member_of(HELLO, {.flags = 0x02, .fields = {1, 0}}), ErrorCode::needs_force, std::nullopt,
         "multi-part data -- get newer version of ploda"},
        {"reserved flags", member_of(HELLO, {.flags = 0x40, .fields = {}}), ErrorCode::needs_force, std::nullopt,
         "flags 0x40 -- get newer version of ploda"},
        {"LZW code not yet defined", {0x1F, 0x9D, 0x90, 0x61, 0x58, 0x02, 0, 0}, ErrorCode::format_violated, 4,
         "corrupt input. Use zcat to recover some data."},
        {"LZW of 17 bits", {0x1F, 0x9D, 0x91, 'a', 0}, ErrorCode::not_recognized, std::nullopt,
         "compressed with 17 bits, can only handle 16 bits"},
        {"pack length", pack, ErrorCode::length_mismatch, 2, "invalid compressed data--length error"},
        {"zip entry's crc", flipped(stored_zip_entry(HELLO), 14), ErrorCode::crc_mismatch, 14,
         "invalid compressed data--crc error"},
        {"zip stored entry's sizes", zip_local_header(zip_sizes) + HELLO, ErrorCode::length_mismatch, 18,
         "invalid compressed data--length mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Thrown> t = thrown_by([&] { ploda::decompress(c.file); });
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->code, c.code) << ploda::error_name(t->code);
        EXPECT_EQ(t->text, c.text);
        // Stops the test on a mismatch, since the comparisons below read both offsets.
        ASSERT_EQ(t->offset.has_value(), c.offset.has_value());
        if (c.offset) {
            EXPECT_GE(*t->offset, *c.offset);
            EXPECT_LE(*t->offset, *c.offset + c.past);
        }
        // On threads: the same error.
        const std::optional<Thrown> threaded = thrown_by([&] { ploda::decompress(c.file, nullptr, 4); });
        ASSERT_TRUE(threaded.has_value());
        EXPECT_EQ(threaded->code, c.code);
        // No allowance here: four threads must report the very offset that the plain run gave,
        // even where that run had some slack.
        EXPECT_EQ(threaded->offset, t->offset);
    }
}

TEST(Errors, StoredNameTooLongForTheRoom) {
    // Flag 0x08 announces a stored name ended by a zero byte. It starts right after the 10-byte
    // header, so its fifth byte lies at 10 + 4 = 14.
    const Bytes file = member_of(HELLO, {.flags = 0x08, .fields = bytes_of("abcdefgh") + Bytes{0}});
    ploda::MemorySource source(file);
    ploda::MemberDecoder reader(source);
    ploda::Notes notes;
    const std::optional<Thrown> t = thrown_by([&] { reader.probe({.read_name = true, .name_room = 4}, notes); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->code, ploda::ErrorCode::name_too_long);
    EXPECT_EQ(t->offset, 14u);  // the fifth byte of the name
    EXPECT_EQ(t->text, "corrupted input -- file name too large");
}

TEST(Errors, InvalidArgumentsAreRefusedBeforeAnythingIsWritten) {
    const Bytes data = bytes_of("data");
    struct Case {
        const char* what;
        ploda::CompressOptions options;
        std::string text;
    };
    // Levels 0 and 10 are the nearest values outside 1 to 9. The name is built with an explicit
    // length, because a string made from the bare literal would stop at the zero byte and become a
    // valid "a".
    const Case cases[] = {
        {"level 0", {.level = 0}, "bad pack level"},
        {"level 10", {.level = 10}, "bad pack level"},
        {"a name with a zero byte", {.name = std::string("a\0b", 3)}, "name with a zero byte"},
        {"threads above the limit", {.threads = ploda::MAX_THREADS + 1}, "too many threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes written;
        ploda::VectorSink sink(written);
        // Both ways in must refuse with the same code and text: the one-call function and the
        // constructor of Compressor, which must throw before it puts even a header into the sink.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { ploda::compress(data, c.options); },
                 [&] { ploda::Compressor compressor(sink, c.options); },
             }) {
            const std::optional<Thrown> t = thrown_by(call);
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->code, ploda::ErrorCode::invalid_argument);
            EXPECT_EQ(t->text, c.text);
        }
        EXPECT_TRUE(written.empty());
    }
    const std::optional<Thrown> restore =
        thrown_by([&] { ploda::decompress(member_of(data), nullptr, ploda::MAX_THREADS + 1); });
    ASSERT_TRUE(restore.has_value());
    EXPECT_EQ(restore->code, ploda::ErrorCode::invalid_argument);
    // The limit itself is taken.
    EXPECT_EQ(ploda::decompress(ploda::compress(data, {.threads = ploda::MAX_THREADS}), nullptr, ploda::MAX_THREADS),
              data);
}

TEST(Errors, NamesAndDescriptionsComeFromTheList) {
    EXPECT_STREQ(ploda::error_name(ploda::ErrorCode::crc_mismatch), "crc_mismatch");
    EXPECT_STREQ(ploda::error_name(ploda::ErrorCode::output_too_small), "output_too_small");
    EXPECT_STREQ(ploda::error_description(ploda::ErrorCode::unexpected_end), "the input ended inside a member");
    // A value outside the list gets a fixed name, so a caller may print any code without checking
    // it first.
    EXPECT_STREQ(ploda::error_name(static_cast<ploda::ErrorCode>(999)), "unknown");
    // Pins the number itself, so a change to the list that renumbers the codes fails here.
    EXPECT_EQ(static_cast<int>(ploda::ErrorCode::out_of_memory), 11);
    EXPECT_EQ(ploda::Error(ploda::ErrorCode::length_mismatch, "x").kind(), ploda::ErrorKind::bad_data);
    // A span that is too small counts as a failure to write, not as bad data.
    EXPECT_EQ(ploda::Error(ploda::ErrorCode::output_too_small, "x").kind(), ploda::ErrorKind::write_failed);
}

// Random bytes end their blocks in stored form; bytes with nothing to match
// make blocks that span a slide of the window, which only the codes can take.
TEST(CompressBound, HoldsForIncompressibleDataAtEveryLevel) {
    for (const bool matchless : {false, true}) {
        // The sizes lie at and around the 32 KiB window and just above 64 KiB; the last, 5 bytes
        // over 1 MiB, is the only one large enough for the run on threads.
        for (const size_t size : {size_t(0), size_t(1), size_t(100), size_t(32767), size_t(32768), size_t(65537),
                                  size_t(300000), (size_t(1) << 20) + 5}) {
            const Bytes data = matchless ? pattern_free(size) : filled(size, 7);
            for (int level = 1; level <= 9; level++) {
                SCOPED_TRACE(::testing::Message() << "matchless " << matchless << " size " << size << " level "
                                                  << level);
                const size_t made = ploda::compress(data, {.level = level}).size();
                EXPECT_LE(made, ploda::compress_bound(size));
                // On threads the bytes are the same (only inputs of 1 MiB and more go there).
                if (size >= (size_t(1) << 20)) {
                    EXPECT_EQ(ploda::compress(data, {.level = level, .threads = 4}).size(), made);
                }
            }
        }
    }
    // The bound stays at the largest value where adding the overhead would wrap around to a small
    // one.
    EXPECT_EQ(ploda::compress_bound(SIZE_MAX), SIZE_MAX);
}

TEST(DecompressIntoSpan, FillsTheSpanOrSaysItIsTooSmall) {
    const Bytes data = filled(100000, 3);
    // Two members of 100000 and 15 bytes make 100015 in all, so a room one byte short runs out in
    // the second member and a room of 40000 in the first.
    const Bytes file = ploda::compress(data, {.level = 6}) + member_of(HELLO);
    const Bytes whole = data + HELLO;
    for (const size_t room : {whole.size(), whole.size() + 10, whole.size() - 1, size_t(40000), size_t(0)}) {
        SCOPED_TRACE(room);
        // The 16 extra bytes lie behind the span and keep the value 0xEE unless something writes
        // past its end.
        Bytes out(room + 16, 0xEE);
        size_t count = 0;
        const std::optional<Thrown> t = thrown_by(
            [&] { count = ploda::decompress(file, std::span(out).first(room)); });
        if (room >= whole.size()) {
            EXPECT_FALSE(t.has_value());
            EXPECT_EQ(count, whole.size());
            EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out.begin()));
        } else {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->code, ploda::ErrorCode::output_too_small);
            // What fitted before the error is already in the span and is correct up to its last
            // byte; for a room of 0 this compares nothing.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(room), whole.begin()));
        }
        // Nothing past the span.
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(room), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}
