// The public restore: decompress() over every format the probe finds, its
// warnings and errors, the Decompressor pulled from a source and pushed in
// pieces, and objects restoring on eight threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <thread>

#include "compress_driver.h"
#include "failing_threads.h"
#include "member_bytes.h"
#include "pack_encoder.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

Bytes fixture(const std::string& name) { return read_file(std::string(PLODA_FIXTURES) + "/" + name); }

// A member of real deflate data at the level, as the library's compressor writes it.
Bytes deflated_member(const Bytes& data, int level) {
    return member_around(deflate_raw(data, level).data, data);
}

const Bytes HELLO = bytes_of("hello, members\n");

}  // namespace

TEST(Decompress, EveryFormatTheProbeFinds) {
    const Bytes text = sample_text(100000, 3);
    const Bytes lzw_plain = fixture("lzw/small.txt");
    const Bytes fox = bytes_of(
        "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.\n");
    struct Case {
        const char* what;
        Bytes file;
        Bytes data;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"one member", deflated_member(text, 6), text, {}},
        {"members of every kind", member_of(HELLO) + deflated_member(text, 1) + pack_file(HELLO), HELLO + text + HELLO,
         {}},
        {"LZW data", fixture("lzw/small-b12.Z"), lzw_plain, {}},
        {"a zip's first entry", fixture("zip/descriptor64.zip"), fox, {}},
        {"trailing garbage", member_of(HELLO) + Bytes{0, 0, 0}, HELLO,
         {"decompression OK, trailing garbage ignored"}},
        {"a zip's further entries", fixture("zip/two_entries.zip"), bytes_of("one one one one one\n"),
         {"has more than one entry--rest ignored"}},
        {"unknown LZW flags", {0x1F, 0x9D, 0xF0, 'a', 0}, bytes_of("a"), {"warning, unknown flags 0x60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decompressed r = decompressed(c.file);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.data == c.data);
        EXPECT_EQ(r.warnings, c.warnings);
    }
    // Without a warnings vector the data comes all the same.
    EXPECT_EQ(ploda::decompress(member_of(HELLO) + Bytes{0, 0}), HELLO);
}

TEST(Decompress, ErrorsCarryTheBareText) {
    Bytes bad_crc = member_of(HELLO);
    bad_crc[bad_crc.size() - 8] ^= 1;
    Bytes lzw_wide = {0x1F, 0x9D, 0x91, 'a', 0};
    struct Case {
        const char* what;
        Bytes file;
        ploda::ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"crc", bad_crc, ploda::ErrorKind::bad_data, "invalid compressed data--crc error"},
        {"empty", {}, ploda::ErrorKind::unexpected_end, "unexpected end of file"},
        {"truncated", Bytes(bad_crc.begin(), bad_crc.end() - 3), ploda::ErrorKind::unexpected_end,
         "unexpected end of file"},
        {"not a member", bytes_of("plain text"), ploda::ErrorKind::bad_data, "not in ploda format"},
        {"method 7", member_of(HELLO, {.method = 7, .fields = {}}), ploda::ErrorKind::bad_data,
         "unknown method 7 -- get newer version of ploda"},
        {"a later member refused", member_of(HELLO) + member_of(HELLO, {.flags = 0x20, .fields = {}}),
         ploda::ErrorKind::bad_data, "encrypted -- get newer version of ploda"},
        {"LZW of 17 bits", lzw_wide, ploda::ErrorKind::bad_data, "compressed with 17 bits, can only handle 16 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decompressed r = decompressed(c.file);
        EXPECT_EQ(r.error, c.text);
        EXPECT_EQ(r.kind, c.kind);
    }
}

TEST(Decompressor, PulledFromASourceInPieces) {
    const Bytes text = sample_text(300000, 4);
    const Bytes file = deflated_member(text, 9) + member_of(HELLO) + Bytes{0, 0};
    for (size_t piece : {size_t(0), size_t(1), size_t(1000)}) {
        SCOPED_TRACE(piece);
        PieceSource source(file, piece);
        BytesSink sink;
        ploda::Decompressor decompressor;
        std::vector<std::string> warnings;
        decompressor.run(source, sink, &warnings);
        EXPECT_TRUE(sink.data == text + HELLO);
        EXPECT_EQ(warnings, std::vector<std::string>{"decompression OK, trailing garbage ignored"});
        EXPECT_EQ(decompressor.bytes_read(), file.size());
        EXPECT_EQ(decompressor.bytes_written(), text.size() + HELLO.size());
    }
}

TEST(Decompressor, PushedInPiecesOfAnySize) {
    const Bytes text = sample_text(200000, 5);
    const Bytes file = deflated_member(text, 5) + fixture("lzw/small-b16.Z");
    const Bytes expected = text + fixture("lzw/small.txt");
    BytesSink sink;
    ploda::Decompressor decompressor(&sink);
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(65536), file.size()}) {
        SCOPED_TRACE(piece);
        sink.data.clear();
        for (size_t at = 0; at < file.size(); at += piece) {
            // Each piece is a copy that goes away once write() returns.
            const Bytes copy(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + piece)));
            decompressor.write(copy);
        }
        std::vector<std::string> warnings;
        decompressor.finish(&warnings);
        EXPECT_TRUE(sink.data == expected);
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(decompressor.bytes_written(), expected.size());
    }
}

TEST(Decompressor, PushedErrorsAndANewInputAfterThem) {
    Bytes bad_crc = member_of(HELLO);
    bad_crc[bad_crc.size() - 8] ^= 1;
    BytesSink sink;
    ploda::Decompressor decompressor(&sink);
    decompressor.write(bad_crc);
    try {
        decompressor.finish();
        FAIL() << "finished";
    } catch (const ploda::Error& error) {
        EXPECT_STREQ(error.what(), "invalid compressed data--crc error");
    }
    // What came before the damage was delivered.
    EXPECT_EQ(sink.data, HELLO);
    // The decoder takes its input a buffer of 32768 bytes at a time: damage it
    // meets while a write() hands over a buffer's worth is thrown from that write().
    EXPECT_THROW(decompressor.write(filled(100000)), ploda::Error);
    decompressor.write(bytes_of("plain text"));
    EXPECT_THROW(decompressor.finish(), ploda::Error);
    // Then the object takes a new input.
    sink.data.clear();
    decompressor.write(member_of(HELLO));
    decompressor.finish();
    EXPECT_EQ(sink.data, HELLO);
    // An input that ends too soon.
    decompressor.write(Bytes(bad_crc.begin(), bad_crc.begin() + 12));
    EXPECT_THROW(decompressor.finish(), ploda::Error);
    EXPECT_THROW(decompressor.finish(), ploda::Error);  // no input at all
    // An object destroyed in the middle of an input lets its helper go.
    {
        ploda::Decompressor unfinished(&sink);
        unfinished.write(Bytes(bad_crc.begin(), bad_crc.begin() + 12));
    }
}

// A sink or source that fails at any one of its calls leaves the
// Decompressor failed, pulled or pushed: every later call throws that error
// again and touches no sink or source. The source, once failing, fails every
// later read; the sink fails once and would take the calls after it.
TEST(Decompressor, FailedObjectStaysFailed) {
    const Bytes text = sample_text(300000, 6);
    const Bytes file = deflated_member(text, 5) + member_of(HELLO);
    constexpr size_t PIECE = 20000;
    enum class Form { pulled_sink, pulled_source, pushed_sink };
    size_t clean_calls[3];
    {
        CallFailingSink sink;
        CallFailingSource source(file, PIECE);
        ploda::Decompressor decompressor;
        decompressor.run(source, sink);
        ASSERT_TRUE(sink.data == text + HELLO);
        clean_calls[0] = sink.calls();
        clean_calls[1] = source.calls();
        CallFailingSink pushed;
        decompressor.set_sink(pushed);
        for (size_t at = 0; at < file.size(); at += PIECE)
            decompressor.write({file.data() + at, std::min(PIECE, file.size() - at)});
        decompressor.finish();
        clean_calls[2] = pushed.calls();
    }
    for (Form form : {Form::pulled_sink, Form::pulled_source, Form::pushed_sink})
        for (size_t failing = 0; failing < clean_calls[static_cast<int>(form)]; failing++) {
            SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << ", call " << failing << " fails");
            const bool source_fails = form == Form::pulled_source;
            CallFailingSink sink(source_fails ? SIZE_MAX : failing);
            CallFailingSource source(file, PIECE, source_fails ? failing : SIZE_MAX);
            ploda::Decompressor decompressor(&sink);
            std::string first;
            try {
                if (form == Form::pushed_sink) {
                    for (size_t at = 0; at < file.size(); at += PIECE)
                        decompressor.write({file.data() + at, std::min(PIECE, file.size() - at)});
                    decompressor.finish();
                } else {
                    decompressor.run(source, sink);
                }
            } catch (const ploda::Error& error) {
                first = error.what();
                EXPECT_EQ(error.kind(), source_fails ? ploda::ErrorKind::read_failed : ploda::ErrorKind::write_failed);
            }
            ASSERT_EQ(first, source_fails ? "Input/output error" : "No space left on device");
            const size_t sink_calls = sink.calls();
            const size_t source_calls = source.calls();
            CallFailingSink other_sink;
            CallFailingSource other_source(file, PIECE);
            const std::function<void()> later[] = {
                [&] { decompressor.write({file.data(), PIECE}); },
                [&] { decompressor.finish(); },
                [&] { decompressor.run(other_source, other_sink); },
                [&] { decompressor.set_sink(other_sink); },
                [&] { decompressor.write(file); },
                [&] { decompressor.finish(); },
            };
            for (const std::function<void()>& call : later) {
                try {
                    call();
                    ADD_FAILURE() << "a later call returned";
                } catch (const ploda::Error& error) {
                    EXPECT_EQ(error.what(), first);
                }
            }
            EXPECT_EQ(sink.calls(), sink_calls);
            EXPECT_EQ(source.calls(), source_calls);
            EXPECT_EQ(other_sink.calls(), 0u);
            EXPECT_EQ(other_source.calls(), 0u);
        }
}

// The push form cannot run without its helper thread: a start that fails
// throws std::system_error before anything is taken, and the same call
// succeeds once a thread can be had.
TEST(Decompressor, PushFormWithoutAThread) {
    const Bytes file = member_of(HELLO);
    BytesSink sink;
    ploda::Decompressor decompressor(&sink);
    FailingStarter starter(0, true);
    decompressor.set_thread_starter(&starter);
    EXPECT_THROW(decompressor.write(file), std::system_error);
    EXPECT_TRUE(sink.data.empty());
    decompressor.write(file);
    decompressor.finish();
    EXPECT_EQ(sink.data, HELLO);
    EXPECT_EQ(starter.asked(), 2u);
}

// Each thread restores its own input with its own objects, again and again;
// every result equals the one restored alone beforehand.
TEST(Threads, EightRestoresAtOnceGiveTheirOwnResults) {
    std::vector<Bytes> files;
    files.push_back(deflated_member(sample_text(400000, 11), 1));
    files.push_back(deflated_member(sample_binary(300000, 12), 9));
    files.push_back(deflated_member(sample_text(200000, 13), 5) + member_of(HELLO));
    files.push_back(fixture("lzw/large-b16.Z"));
    files.push_back(pack_file(sample_text(100000, 14)));
    files.push_back(fixture("zip/deflated.zip"));
    files.push_back(member_of(filled(70000, 3)) + Bytes{0, 0});
    Bytes damaged = deflated_member(sample_text(150000, 15), 6);
    damaged[damaged.size() / 2] ^= 0x10;
    files.push_back(damaged);
    ASSERT_EQ(files.size(), 8u);

    std::vector<Decompressed> alone;
    for (const Bytes& file : files) alone.push_back(decompressed(file));
    EXPECT_NE(alone[7].error, "");

    std::vector<std::vector<Decompressed>> seen(files.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < files.size(); t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                if (round % 2 == 0) {
                    seen[t].push_back(decompressed(files[t]));
                } else {
                    // The streaming form, pushed in pieces.
                    Decompressed r;
                    BytesSink sink;
                    ploda::Decompressor decompressor(&sink);
                    try {
                        for (size_t at = 0; at < files[t].size(); at += 10000)
                            decompressor.write(std::span<const uint8_t>(files[t]).subspan(
                                at, std::min<size_t>(10000, files[t].size() - at)));
                        decompressor.finish(&r.warnings);
                    } catch (const ploda::Error& error) {
                        r.error = error.what();
                        r.kind = error.kind();
                    }
                    r.data = r.error.empty() ? sink.data : Bytes{};
                    seen[t].push_back(r);
                }
            }
        });
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < files.size(); t++) {
        SCOPED_TRACE(t);
        for (const Decompressed& r : seen[t]) {
            EXPECT_TRUE(r.data == (alone[t].error.empty() ? alone[t].data : Bytes{}));
            EXPECT_EQ(r.warnings, alone[t].warnings);
            EXPECT_EQ(r.error, alone[t].error);
        }
    }
}
