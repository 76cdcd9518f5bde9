// The input cursor and output window, the chained CRC, the bit writer's flush
// points, the program's descriptor source and sink, its fatal reports, the
// mapping of library errors onto them, and the ratio.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bits.h"
#include "crc32.h"
#include "descriptors.h"
#include "test_support.h"
#include "util.h"

namespace {

Bytes sample_bytes(size_t size) {
    Bytes data(size);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

// A CRC computed bit by bit, independent of the tables.
uint32_t slow_crc(const Bytes& data) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

TEST(Crc, KnownValuesAndChaining) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(ploda::crc32_update(0, abc, 0), 0u);
    EXPECT_EQ(ploda::crc32_update(0, abc, 3), 0x352441C2u);
    EXPECT_EQ(ploda::crc32_update(0x352441C2u, abc, 0), 0x352441C2u);  // count 0 keeps the value
}

TEST(Crc, AnySplitGivesTheSameValue) {
    Bytes data = sample_bytes(1000);
    for (size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
        const uint32_t first = ploda::crc32_update(0, data.data(), split);
        EXPECT_EQ(ploda::crc32_update(first, data.data() + split, data.size() - split), slow_crc(data)) << split;
    }
}

TEST(Buffers, PutWordFlushPoints) {
    struct Case {
        unsigned fill;
        size_t written;      // bytes flushed to the sink
        unsigned fill_after;
    };
    const Case cases[] = {{16381, 0, 16383}, {16382, 16384, 0}, {16383, 16384, 1}};
    for (const Case& c : cases) {
        Bytes out;
        ploda::VectorSink sink(out);
        ploda::BitWriter writer(sink);
        for (unsigned i = 0; i < c.fill; i++) writer.put_byte(0x11);
        writer.put_word(0xBBAA);
        EXPECT_EQ(out.size(), c.written) << c.fill;
        EXPECT_EQ(writer.buffered_count(), c.fill_after) << c.fill;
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
    Bytes data = sample_bytes(70000);
    for (bool from_pipe : {false, true}) {
        const int fd = from_pipe ? pipe_with(data, 1000) : descriptor_with(data);
        DescriptorSource source(fd);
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
        if (given_) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(EIO), EIO);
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
    EXPECT_TRUE(ahead.ahead(2));
    EXPECT_THROW(ahead.ahead(3), ploda::Error);
    EXPECT_EQ(ahead.length - ahead.position, 2u);
    EXPECT_EQ(ahead.next_byte(), 'y');
}

// A read that failed stays failed: the source is not asked again, even one
// that would go on, whichever call meets the failure first.
TEST(InputCursor, FailedReadIsNeverRetried) {
    const Bytes bytes = bytes_of("abcdefgh");
    for (int call = 0; call < 3; call++) {
        SCOPED_TRACE(call);
        CallFailingSource source(bytes, 2, 1, true);
        ploda::InputCursor cursor(source);
        EXPECT_EQ(cursor.next_byte(), 'a');
        EXPECT_EQ(cursor.next_byte(), 'b');
        for (int again = 0; again < 2; again++) {
            if (call == 0) {
                EXPECT_THROW(cursor.next_byte(), ploda::Error);
            } else if (call == 1) {
                EXPECT_THROW(cursor.ahead(1), ploda::Error);
            } else {
                EXPECT_FALSE(cursor.gather(0, 1));
            }
        }
        EXPECT_THROW(cursor.throw_if_failed(), ploda::Error);
        EXPECT_EQ(source.calls(), 2u);
    }
}

TEST(InputCursor, AheadKeepsTheUnreadBytesAndCounts) {
    const Bytes data = sample_bytes(INPUT_BUFFER_SIZE + 10);
    PieceSource source(data, 7000);
    ploda::InputCursor cursor(source);
    for (unsigned i = 0; i < INPUT_BUFFER_SIZE - 3; i++) cursor.next_byte();
    EXPECT_TRUE(cursor.ahead(13));
    EXPECT_EQ(cursor.position, 0u);
    EXPECT_EQ(cursor.buffer[0], data[INPUT_BUFFER_SIZE - 3]);
    EXPECT_FALSE(cursor.ahead(14));
    EXPECT_EQ(cursor.count, data.size());
    EXPECT_TRUE(cursor.more_follows());
}

TEST(Buffers, FailedReadNamesTheInputAndRemovesTheOutput) {
    ProcessState state;
    TempDir dir;
    settings.program_name = "ploda";
    std::strcpy(current_file.input_name, "in");
    std::string output = dir / "out.pd";
    std::strcpy(current_file.output_name, output.c_str());
    current_file.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    current_file.output_incomplete = 1;
    current_file.input_fd = open(dir.path().c_str(), O_RDONLY);  // reading a directory fails
    DescriptorSource source(current_file.input_fd);
    uint8_t place[100];
    EXPECT_THROW(
        {
            try {
                source.read(place, sizeof place);
            } catch (const ploda::Error& error) {
                report_coder_error(error);
            }
        },
        ProgramEnded);
    EXPECT_EQ(state.take_stderr(), "\nploda: in: " + std::string(std::strerror(EISDIR)) + "\n");
    EXPECT_NE(access(output.c_str(), F_OK), 0);
    close(current_file.input_fd);
}

TEST(Buffers, CompressingADescriptorCountsAndFoldsCrc) {
    Bytes data = bytes_of("abc");
    const int fd = descriptor_with(data);
    DescriptorSource source(fd);
    Bytes member;
    ploda::VectorSink sink(member);
    const ploda::CompressTotals totals = ploda::compress(source, sink);
    EXPECT_EQ(totals.bytes_in, 3u);
    EXPECT_EQ(totals.bytes_out, member.size());
    ASSERT_GE(member.size(), 8u);
    EXPECT_EQ(Bytes(member.end() - 8, member.end()), (Bytes{0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0}));
    EXPECT_EQ(source.read(member.data(), 1), 0u);
    close(fd);
}

TEST(OutputWindow, DrainCountsAndTakesTheCrcIntoAnySink) {
    for (bool test_mode : {false, true}) {
        BytesSink sink;
        ploda::NullSink no_sink;
        ploda::OutputWindow window;
        window.start(test_mode ? static_cast<ploda::Sink&>(no_sink) : sink);
        window.drain();  // nothing pending: no write, CRC unchanged
        EXPECT_EQ(window.crc, 0u);
        std::memcpy(window.bytes, "abc", 3);
        window.fill = 3;
        window.drain();
        EXPECT_EQ(window.fill, 0u);
        EXPECT_EQ(window.count, 3u);
        EXPECT_EQ(window.crc, 0x352441C2u);
        EXPECT_EQ(sink.data.size(), test_mode ? 0u : 3u);
        // A new member starts from nothing.
        window.start(sink);
        EXPECT_EQ(window.crc, 0u);
        EXPECT_EQ(window.count, 0u);
    }
}

TEST(OutputWindow, CopyInputDrainsAtTheWindowSize) {
    const Bytes data = sample_bytes(3 * WINDOW_SIZE + 5);
    PieceSource source(data, 5000);
    ploda::InputCursor cursor(source);
    BytesSink sink;
    ploda::OutputWindow window;
    window.start(sink);
    window.copy_input(cursor, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(sink.data.size(), 3 * WINDOW_SIZE);
    EXPECT_EQ(window.fill, 5u);
    window.drain();
    EXPECT_EQ(sink.data, data);
}

namespace {
int write_calls;
ssize_t short_write(int fd, const void* bytes, size_t count) {
    write_calls++;
    return ::write(fd, bytes, count > 3 ? 3 : count);
}
ssize_t empty_write(int, const void*, size_t) { return 0; }
// A write through the program's sink, its failure reported as the program does.
void write_reporting(int fd, const char* text) {
    try {
        DescriptorSink(fd).write(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    } catch (const ploda::Error& error) {
        report_coder_error(error);
    }
}
}  // namespace

TEST(WriteAll, ShortWritesContinue) {
    ProcessState state;
    int fd = output_descriptor();
    write_calls = 0;
    raw_write = short_write;
    DescriptorSink(fd).write(reinterpret_cast<const uint8_t*>("0123456789"), 10);
    raw_write = ::write;
    EXPECT_EQ(write_calls, 4);
    EXPECT_EQ(text_of(contents_of(fd)), "0123456789");
    close(fd);
}

TEST(WriteAll, WriteThatTransfersNothingIsAFullDisk) {
    ProcessState state;
    settings.program_name = "ploda";
    std::strcpy(current_file.output_name, "out.pd");
    raw_write = empty_write;
    EXPECT_THROW(write_reporting(1, "x"), ProgramEnded);
    raw_write = ::write;
    EXPECT_EQ(state.take_stderr(), "\nploda: out.pd: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST(WriteAll, FailingDeviceIsReported) {
    ProcessState state;
    settings.program_name = "ploda";
    std::strcpy(current_file.output_name, "/dev/full");
    int fd = open("/dev/full", O_WRONLY);
    try {
        write_reporting(fd, "x");
        FAIL() << "returned";
    } catch (const ProgramEnded& end) {
        EXPECT_EQ(end.status, EXIT_ERROR);
    }
    EXPECT_EQ(state.take_stderr(), "\nploda: /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n");
    close(fd);
}

TEST(Diagnostics, FatalErrorForm) {
    ProcessState state;
    settings.program_name = "ploda";
    std::strcpy(current_file.input_name, "a.pd");
    exit_status = EXIT_WARNING;
    try {
        fatal_error("invalid compressed data--crc error");
    } catch (const ProgramEnded& end) {
        EXPECT_EQ(end.status, EXIT_ERROR);
    }
    EXPECT_EQ(state.take_stderr(), "\nploda: a.pd: invalid compressed data--crc error\n");
}

// Every kind of library error becomes today's message; each ends the run with
// status 1 and removes the unfinished output.
TEST(Diagnostics, LibraryErrorsMapToTheProgramMessages) {
    struct Case {
        ploda::Error error;
        std::string err;
    };
    const Case cases[] = {
        {ploda::Error(ploda::ErrorCode::crc_mismatch, "invalid compressed data--crc error"),
         "\nploda: in.pd: invalid compressed data--crc error\n"},
        {ploda::Error(ploda::ErrorCode::out_of_memory, "out of memory"), "\nploda: in.pd: out of memory\n"},
        {ploda::Error(ploda::ErrorCode::unexpected_end, "unexpected end of file"),
         "\nploda: in.pd: unexpected end of file\n"},
        {ploda::Error(ploda::ErrorCode::read_failed, "x", EISDIR), "\nploda: in.pd: " + std::string(std::strerror(EISDIR)) + "\n"},
        {ploda::Error(ploda::ErrorCode::write_failed, "x", ENOSPC),
         "\nploda: out: " + std::string(std::strerror(ENOSPC)) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        ProcessState state;
        TempDir dir;
        settings.program_name = "ploda";
        std::strcpy(current_file.input_name, "in.pd");
        const std::string output = dir / "out";
        current_file.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        current_file.output_incomplete = 1;
        std::string shown = state.take_stderr();
        try {
            // The output's name as the message shows it.
            std::strcpy(current_file.output_name, output.c_str());
            report_coder_error(c.error);
        } catch (const ProgramEnded& end) {
            EXPECT_EQ(end.status, EXIT_ERROR);
        }
        std::string err = state.take_stderr();
        const size_t at = err.find(output);
        if (at != std::string::npos) err.replace(at, output.size(), "out");
        EXPECT_EQ(err, c.err);
        EXPECT_NE(access(output.c_str(), F_OK), 0);
    }
}

TEST(Diagnostics, WarningAndErrorRule) {
    ProcessState state;
    note_warning();
    EXPECT_EQ(exit_status, EXIT_WARNING);
    note_error();
    note_warning();
    EXPECT_EQ(exit_status, EXIT_ERROR);
}

TEST(Diagnostics, PrintRatio) {
    struct Case {
        int32_t n, d;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, " 0.0%"},         {1, 3, "33.3%"},           {1, 30, " 3.3%"},
        {-1, 200, "- 0.5%"},     {-1, 3, "-33.3%"},         {1000, 1000, "100.0%"},
        {2147482, 2147482, "100.0%"}, {2147483, 2147483, "100.0%"},
        {2147483, 2147482, "100.0%"},  // product beyond 32 bits: still exact
        {-5000000, 2000000, "-250.0%"},
    };
    for (const Case& c : cases) {
        ProcessState state;
        print_ratio(c.n, c.d);
        EXPECT_EQ(state.take_stderr(), c.text) << c.n << "/" << c.d;
    }
}

// Counts of files of 2 GiB and more: the figures of 32-bit counts would wrap.
TEST(Diagnostics, PrintRatioOfLargeCounts) {
    struct Case {
        int64_t n, d;
        const char* text;
    };
    const Case cases[] = {
        {2200000000 - 2135050, 2200000000, "99.9%"},      // 2.2 GB of zeros compressed
        {4500000000 - 99000000, 4500000000, "97.8%"},
        {-4500000000, 4500000000, "-100.0%"},
        {int64_t(1) << 40, int64_t(1) << 41, "50.0%"},
    };
    for (const Case& c : cases) {
        ProcessState state;
        print_ratio(c.n, c.d);
        EXPECT_EQ(state.take_stderr(), c.text) << c.n << "/" << c.d;
    }
}

TEST(Buffers, CountsGoPastFourGigabytes) {
    ploda::NullSink sink;
    ploda::OutputWindow window;
    window.start(sink);
    window.count = 0xFFFFFF00u;
    window.fill = 0x200;
    window.drain();
    EXPECT_EQ(window.count, 0x100000100u);
    const Bytes data(1000, 'i');
    PieceSource source(data);
    ploda::InputCursor input(source);
    input.count = 0xFFFFFF00u;
    input.refill();
    EXPECT_EQ(input.count, uint64_t(0xFFFFFF00u) + 1000u);
}

TEST(Names, BaseNameFoldsTheLastComponent) {
    struct Case {
        const char* path;
        const char* base;
        const char* whole_after;
    };
    const Case cases[] = {
        {"C:\\BIN\\PLODA.EXE", "ploda.exe", "C:\\BIN\\ploda.exe"},
        {"/usr/Bin/Ploda", "ploda", "/usr/Bin/ploda"},
        {"a:b/c\\D", "d", "a:b/c\\d"},
        {"NAME", "name", "name"},
        {"dir/", "", "dir/"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.path);
        EXPECT_STREQ(base_name_of(buffer), c.base) << c.path;
        EXPECT_STREQ(buffer, c.whole_after) << c.path;
    }
    char mixed[] = "AbZ\xC4@[";
    fold_to_lower(mixed);
    EXPECT_STREQ(mixed, "abz\xC4@[");
}

// Bytes below 0x20 and 0x7F become a backslash and three octal digits; every
// other byte stays, backslash included; a name cut for room never ends in
// part of an escape. Without quoting, or with nothing to quote, the name itself.
TEST(Names, QuotedForATerminal) {
    struct Case {
        const char* name;
        size_t room;
        const char* quoted;
    };
    const Case cases[] = {
        {"\x01\x1f \x7e\x7f\x80\xff\\", 64, "\\001\\037 ~\\177\x80\xff\\"},
        {"a\x1b[2Jb", 64, "a\\033[2Jb"},
        {"ab\x1b", 7, "ab\\033"},
        {"ab\x1b", 6, "ab"},
        {"abc", 3, "ab"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(quote_name(out, c.room, c.name), std::strlen(c.quoted)) << c.name;
        EXPECT_STREQ(out, c.quoted) << c.name;
    }
    const char* raw = "a\tb";
    const char* plain = "a b";
    EXPECT_EQ(ShownName(raw, false).c_str(), raw);
    EXPECT_EQ(ShownName(plain, true).c_str(), plain);
    EXPECT_STREQ(ShownName(raw, true).c_str(), "a\\011b");
}
