// The public restore: decompress() over every format the probe finds, its
// warnings and errors, the Decompressor pulled from a source and pushed in
// pieces (on the caller's thread, as pulled), and objects restoring on eight
// threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "compress_driver.h"
#include "failing_threads.h"
#include "member_bytes.h"
#include "pack_encoder.h"
#include "sample_data.h"
#include "shaped_deflate.h"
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
    // An object destroyed in the middle of an input.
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

namespace {

// What a restore of a whole file gave: the sink's bytes (also those given
// before an error), the warnings and the error.
struct Outcome {
    Bytes data;
    std::vector<std::string> warnings;
    std::string error;
    ploda::ErrorCode code{};
    std::optional<uint64_t> offset;
    uint64_t written = 0;
};

// What a restore gives: the error it ends with, the sink's bytes, the count written.
template <class Restore>
Outcome outcome_of(const BytesSink& sink, const ploda::Decompressor& decompressor, Restore&& restore) {
    Outcome o;
    try {
        restore(o.warnings);
    } catch (const ploda::Error& error) {
        o.error = error.what();
        o.code = error.code();
        o.offset = error.offset();
    }
    o.data = sink.data;
    o.written = decompressor.bytes_written();
    return o;
}

Outcome pulled(const Bytes& file) {
    ploda::MemorySource source(file);
    BytesSink sink;
    ploda::Decompressor decompressor;
    return outcome_of(sink, decompressor,
                      [&](std::vector<std::string>& warnings) { decompressor.run(source, sink, &warnings); });
}

// Pushed in pieces of the sizes next_piece() draws, each a copy gone once write() returns.
Outcome pushed(const Bytes& file, const std::function<size_t()>& next_piece) {
    BytesSink sink;
    ploda::Decompressor decompressor(&sink);
    return outcome_of(sink, decompressor, [&](std::vector<std::string>& warnings) {
        for (size_t at = 0; at < file.size();) {
            const size_t piece = std::min(next_piece(), file.size() - at);
            const Bytes copy(file.begin() + long(at), file.begin() + long(at + piece));
            decompressor.write(copy);
            at += piece;
        }
        decompressor.finish(&warnings);
    });
}

Bytes cut(const Bytes& file, size_t size) { return Bytes(file.begin(), file.begin() + long(std::min(size, file.size()))); }
Bytes flipped(Bytes file, size_t at, uint8_t bits = 0x10) {
    file[at] ^= bits;
    return file;
}

}  // namespace

// Every fixture, members of every level, of several members and with every
// header field, the foreign formats, and damaged and cut variants of them:
// pushed in pieces of 1, 2, 3, 7, 4 KiB, 64 KiB and random sizes, each gives
// what pulling the whole file gives, also before and at an error.
TEST(Decompressor, PushedInAnyPiecesAsPulled) {
    const Bytes text = sample_text(60000, 21);
    std::vector<std::pair<std::string, Bytes>> files;
    for (const char* name : {"lzw/small-b10.Z", "lzw/small-b11.Z", "lzw/small-b12.Z", "lzw/small-b16.Z",
                             "lzw/large-b16.Z", "lzw/small.txt", "zip/deflated.zip", "zip/descriptor16.zip",
                             "zip/descriptor64.zip", "zip/stored.zip", "zip/two_entries.zip", "zip/zip64.zip",
                             "zip/zip64_descriptor.zip"})
        files.emplace_back(name, fixture(name));
    for (int level = 1; level <= 9; level++)
        files.emplace_back("level " + std::to_string(level), deflated_member(text, level));
    const Bytes binary = deflated_member(sample_binary(80000, 22), 6);
    files.emplace_back("binary", binary);
    // Stored blocks across buffers, members after members, trailing garbage.
    files.emplace_back("members", member_of(filled(70000, 5)) + deflated_member(text, 2) + member_of(HELLO) +
                                      pack_file(text) + Bytes{0, 0, 7});
    // Fields longer than the input buffer.
    Bytes fields = {0x40, 0x9C};  // an extra field of 40000 bytes
    fields.insert(fields.end(), 40000, 'x');
    fields.insert(fields.end(), 300, 'n');
    fields.push_back(0);
    fields.insert(fields.end(), 70000, 'c');
    fields.push_back(0);
    files.emplace_back("fields", member_of(HELLO, {.flags = 0x1C, .fields = fields}) + member_of(HELLO));
    // Block forms mixed, stored blocks with loose padding, fixed blocks alone, matches 32 KiB back.
    for (DeflateShape shape : ALL_DEFLATE_SHAPES)
        files.emplace_back(shape_name(shape), shaped_file(shape, 60000, 25).file);
    files.emplace_back("pack", pack_file(sample_text(100000, 23)));
    files.emplace_back("stored entry", stored_zip_entry(filled(100000, 6)));
    files.emplace_back("empty", Bytes{});
    files.emplace_back("refused later", member_of(HELLO) + member_of(HELLO, {.flags = 0x20, .fields = {}}));
    const size_t generated = files.size();
    for (size_t i = 0; i < generated; i++) {
        const auto [name, file] = files[i];
        if (file.size() < 40) continue;
        files.emplace_back(name + ", damaged", flipped(file, file.size() / 2));
        files.emplace_back(name + ", trailer damaged", flipped(file, file.size() - 6, 1));
        for (size_t size : {size_t(5), file.size() / 3, file.size() - 3})
            files.emplace_back(name + ", cut at " + std::to_string(size), cut(file, size));
    }

    uint32_t state = 12345;
    auto random_size = [&state] {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 8;
        return size_t(r % 4 == 0 ? 1 + r % 9 : r % 4 == 1 ? 1 + r % 300 : 1 + r % 70000);
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const Outcome whole = pulled(file);
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), size_t(65536), size_t(0)}) {
            SCOPED_TRACE(piece);
            const Outcome o = piece == 0 ? pushed(file, random_size) : pushed(file, [piece] { return piece; });
            EXPECT_TRUE(o.data == whole.data) << o.data.size() << " bytes, not " << whole.data.size();
            EXPECT_EQ(o.warnings, whole.warnings);
            EXPECT_EQ(o.error, whole.error);
            EXPECT_EQ(o.code, whole.code);
            EXPECT_EQ(o.offset, whole.offset);
            EXPECT_EQ(o.written, whole.written);
        }
    }
}

// The push form decodes on the caller's thread: it never asks for a thread,
// and while its sink is called the process runs no other.
TEST(Decompressor, PushFormStartsNoThread) {
    struct ThreadSink final : ploda::Sink {
        void write(const std::uint8_t* bytes, size_t count) override {
            on_caller &= std::this_thread::get_id() == caller;
            size_t tasks = 0;
            std::error_code error;
            for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error))
                tasks++;
            most_tasks = std::max(most_tasks, tasks);
            data.insert(data.end(), bytes, bytes + count);
        }
        std::thread::id caller = std::this_thread::get_id();
        bool on_caller = true;
        size_t most_tasks = 0;
        Bytes data;
    } sink;
    const Bytes text = sample_text(300000, 24);
    const Bytes file = deflated_member(text, 5) + pack_file(HELLO) + fixture("lzw/small-b16.Z");
    ploda::Decompressor decompressor(&sink);
    FailingStarter starter(0);
    decompressor.set_thread_starter(&starter);
    for (size_t at = 0; at < file.size(); at += 4096)
        decompressor.write(std::span<const uint8_t>(file).subspan(at, std::min<size_t>(4096, file.size() - at)));
    decompressor.finish();
    EXPECT_TRUE(sink.data == text + HELLO + fixture("lzw/small.txt"));
    EXPECT_TRUE(sink.on_caller);
    EXPECT_EQ(sink.most_tasks, 1u);
    EXPECT_EQ(starter.asked(), 0u);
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
