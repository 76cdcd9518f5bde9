// The program's descriptor source and sink, its fatal reports, the mapping of
// library errors onto them, the ratio and the quoting of names for a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptors.h"
#include "program_state.h"
#include "test_support.h"

// The failure takes the program's whole path: the source's read throws the library's error,
// report_coder_error prints it under the input's name, and the run ends with ProgramEnded, which
// the test can catch where a real exit would stop the test program.
TEST(Buffers, FailedReadNamesTheInputAndRemovesTheOutput) {
    ProcessState state;
    TempDir dir;
    settings.program_name = "ploda";
    std::strcpy(current_file.input_name, "in");
    std::string output = dir / "out.pd";
    std::strcpy(current_file.output_name, output.c_str());
    current_file.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Together with the open descriptor and the name this sets up a run stopped midway, the state
    // in which the output file has to be gone afterwards.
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
    // The text comes from strerror, so the expectation follows the platform's wording of EISDIR.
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
    // The trailer is two little-endian 32-bit values: the CRC-32 of "abc", 0x352441C2, stored as
    // C2 41 24 35, and then the input length 3.
    EXPECT_EQ(Bytes(member.end() - 8, member.end()), (Bytes{0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0}));
    // A source read to its end keeps answering 0, which means end of input and not an error.
    EXPECT_EQ(source.read(member.data(), 1), 0u);
    close(fd);
}

namespace {
int write_calls;
// Takes at most 3 bytes a call and returns the true count, as write may do for any request, so the
// caller has to continue from the first byte not taken.
ssize_t short_write(int fd, const void* bytes, size_t count) {
    write_calls++;
    return ::write(fd, bytes, count > 3 ? 3 : count);
}
// Transfers nothing and leaves errno alone, so the ENOSPC text expected below cannot come from
// this call.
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
    // The hook is global: it is put back right after the write, before other code can write
    // through it.
    raw_write = short_write;
    DescriptorSink(fd).write(reinterpret_cast<const uint8_t*>("0123456789"), 10);
    raw_write = ::write;
    // Ten bytes at 3 a call go as 3 + 3 + 3 + 1, hence four calls.
    EXPECT_EQ(write_calls, 4);
    EXPECT_EQ(text_of(contents_of(fd)), "0123456789");
    close(fd);
}

TEST(WriteAll, WriteThatTransfersNothingIsAFullDisk) {
    ProcessState state;
    settings.program_name = "ploda";
    std::strcpy(current_file.output_name, "out.pd");
    raw_write = empty_write;
    // Descriptor 1 receives nothing, since empty_write ignores its arguments.
    EXPECT_THROW(write_reporting(1, "x"), ProgramEnded);
    raw_write = ::write;
    EXPECT_EQ(state.take_stderr(), "\nploda: out.pd: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST(WriteAll, FailingDeviceIsReported) {
    ProcessState state;
    settings.program_name = "ploda";
    std::strcpy(current_file.output_name, "/dev/full");
    // Linux's /dev/full opens normally and fails every write with ENOSPC, so here the error comes
    // from the real system call and not from a replaced one.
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
    // An earlier warning must not survive a fatal error: the status below is EXIT_ERROR although
    // the run already stood at EXIT_WARNING.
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
    // A failed write is reported under the output's name, the other kinds under the input's. For
    // failed reads and writes the system error passed as third argument gives the text, and the
    // library's own "x" does not appear.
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
        // Taking the text here empties what has been captured, so that the later take holds the
        // report alone.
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
        // The temporary directory's path differs from run to run, so it is cut down to the fixed
        // "out" before comparing. Only the write failure's message contains it.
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
    // The status only climbs: a warning noted after an error leaves EXIT_ERROR in place.
    note_warning();
    EXPECT_EQ(exit_status, EXIT_ERROR);
}

// The ratio's figures, also of counts of files of 2 GiB and more, where the
// figures of 32-bit counts would wrap.
TEST(Diagnostics, PrintRatio) {
    struct Case {
        int64_t n, d;
        const char* text;
    };
    // The figure is 100 * n / d with one decimal, padded to four characters before the percent
    // sign. A minus goes in front of the padding: -1/200 is 0.5 percent and gives "- 0.5%". A zero
    // d gives 0.0 instead of a division by zero.
    const Case cases[] = {
        {0, 0, " 0.0%"},         {1, 3, "33.3%"},           {1, 30, " 3.3%"},
        {-1, 200, "- 0.5%"},     {-1, 3, "-33.3%"},         {1000, 1000, "100.0%"},
        {2147482, 2147482, "100.0%"}, {2147483, 2147483, "100.0%"},
        {2147483, 2147482, "100.0%"},  // product beyond 32 bits: still exact
        {-5000000, 2000000, "-250.0%"},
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

// Bytes below 0x20 and 0x7F become a backslash and three octal digits; every
// other byte stays, backslash included; a name cut for room never ends in
// part of an escape. Without quoting, or with nothing to quote, the name itself.
TEST(Names, QuotedForATerminal) {
    struct Case {
        const char* name;
        size_t room;
        const char* quoted;
    };
    // The room includes the ending zero. "ab" and one escape need 2 + 4 + 1 = 7 bytes; with 6 the
    // whole escape is dropped and "ab" is left. The digits are octal, so 0x1B becomes 033.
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
        // The result is the length actually written, without the ending zero, also when the name
        // was cut.
        EXPECT_EQ(quote_name(out, c.room, c.name), std::strlen(c.quoted)) << c.name;
        EXPECT_STREQ(out, c.quoted) << c.name;
    }
    const char* raw = "a\tb";
    const char* plain = "a b";
    // EXPECT_EQ on two char pointers compares addresses, so these two lines demand the caller's
    // own string back, not an equal copy. The caller's string must therefore outlive the
    // ShownName.
    EXPECT_EQ(ShownName(raw, false).c_str(), raw);
    EXPECT_EQ(ShownName(plain, true).c_str(), plain);
    EXPECT_STREQ(ShownName(raw, true).c_str(), "a\\011b");
}
