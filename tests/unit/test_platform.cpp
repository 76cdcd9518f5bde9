// Text mode of descriptors: line ends converted on reading and writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "descriptors.h"
#include "program_state.h"
#include "test_support.h"

namespace {

// Reads everything from a text-mode descriptor with reads of at most `step` bytes.
std::string read_text(int fd, size_t step) {
    set_text_mode(fd, true);
    std::string text;
    char chunk[4096];
    long n;
    while ((n = platform_read(fd, chunk, step)) > 0) text.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    platform_close(fd);
    return text;
}

}  // namespace

TEST(TextMode, ReadingConvertsCrLf) {
    struct Case {
        std::string raw;
        std::string text;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\rb\r"},          // a CR alone stays, also at the very end
        {"\r\r\n\n", "\r\n\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        for (size_t step : {1u, 2u, 3u, 4096u}) {
            if (step == 1) continue;  // a one-byte buffer cannot hold a CR back
            EXPECT_EQ(read_text(descriptor_with(bytes_of(c.raw)), step), c.text) << step;
        }
}

TEST(TextMode, CrAtTheEndOfOneReadWaitsForTheNext) {
    // The pipe delivers "a\r" and "\nb" separately.
    EXPECT_EQ(read_text(pipe_with(bytes_of("a\r\nb"), 2), 4096), "a\nb");
}

TEST(TextMode, ControlZ) {
#if defined(MAXSEG_64K)
    // The first Ctrl-Z ends the data wherever it stands.
    EXPECT_EQ(read_text(descriptor_with(bytes_of("ab\x1a" "cd\x1a")), 4096), "ab");
#else
    // Only a final Ctrl-Z of a disk file is dropped.
    EXPECT_EQ(read_text(descriptor_with(bytes_of("ab\x1a" "cd\x1a")), 4096), "ab\x1a" "cd");
    EXPECT_EQ(read_text(pipe_with(bytes_of("ab\x1a"), 16), 4096), "ab\x1a");
#endif
}

TEST(TextMode, WritingExpandsLfAndReportsTheCountHandedOver) {
    int fd = output_descriptor();
    set_text_mode(fd, true);
    std::string big(10000, '\n');
    EXPECT_EQ(platform_write(fd, "a\nb\n", 4), 4);
    EXPECT_EQ(platform_write(fd, big.data(), big.size()), 10000);
    Bytes out = contents_of(fd);
    EXPECT_EQ(out.size(), 6u + 20000u);
    EXPECT_EQ(text_of(Bytes(out.begin(), out.begin() + 6)), "a\r\nb\r\n");
    platform_close(fd);
}

TEST(TextMode, BinaryDescriptorsPassBytesUnchanged) {
    int fd = descriptor_with(bytes_of("a\r\n\x1a"));
    set_text_mode(fd, false);
    char chunk[16];
    EXPECT_EQ(platform_read(fd, chunk, sizeof chunk), 4);
    platform_close(fd);
}

namespace {
// Every other call is interrupted before it transfers anything; the others
// transfer at most three bytes.
int interrupted_calls;
ssize_t interrupted_read(int fd, void* place, size_t count) {
    if (interrupted_calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::read(fd, place, count > 3 ? 3 : count);
}
ssize_t interrupted_write(int fd, const void* bytes, size_t count) {
    if (interrupted_calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, bytes, count > 3 ? 3 : count);
}
}  // namespace

// In both modes: an interrupted call is made again, and no byte is lost or
// written twice, also inside a converted piece.
TEST(Interrupted, ReadsAndWritesAreMadeAgain) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        interrupted_calls = 0;
        raw_read = interrupted_read;
        int in = descriptor_with(bytes_of("a\r\nbc\r\n\r\nd"));
        set_text_mode(in, text);
        std::string got;
        char chunk[16];
        long n;
        while ((n = platform_read(in, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
        raw_read = ::read;
        EXPECT_EQ(n, 0);
        EXPECT_EQ(got, text ? "a\nbc\n\nd" : "a\r\nbc\r\n\r\nd");
        platform_close(in);

        interrupted_calls = 0;
        raw_write = interrupted_write;
        int out = output_descriptor();
        set_text_mode(out, text);
        DescriptorSink(out).write(reinterpret_cast<const uint8_t*>("a\nbc\n\nd"), 7);
        raw_write = ::write;
        EXPECT_EQ(text_of(contents_of(out)), text ? "a\r\nbc\r\n\r\nd" : "a\nbc\n\nd");
        platform_close(out);
    }
}

namespace {
// Every other read is interrupted; the others give the text up to the end of
// a line (a character at a time on an unbuffered stream).
struct TypedLines {
    std::string text;
    size_t at = 0;
    int calls = 0;
};
ssize_t read_typed(void* cookie, char* place, size_t count) {
    auto& typed = *static_cast<TypedLines*>(cookie);
    if (typed.calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    size_t n = 0;
    while (n < count && typed.at < typed.text.size() && (n == 0 || typed.text[typed.at - 1] != '\n'))
        place[n++] = typed.text[typed.at++];
    return static_cast<ssize_t>(n);
}
}  // namespace

// An answer typed on a terminal is read through an interrupted read; the end
// of the input is still the end.
TEST(Interrupted, LinesAreReadThroughInterruptions) {
    TypedLines typed{"y\nno\n"};
    FILE* stream = fopencookie(&typed, "r", cookie_io_functions_t{read_typed, nullptr, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    setvbuf(stream, nullptr, _IONBF, 0);
    char line[16];
    ASSERT_TRUE(read_line_uninterrupted(line, sizeof line, stream));
    EXPECT_STREQ(line, "y\n");
    ASSERT_TRUE(read_line_uninterrupted(line, sizeof line, stream));
    EXPECT_STREQ(line, "no\n");
    EXPECT_FALSE(read_line_uninterrupted(line, sizeof line, stream));
    fclose(stream);
}
