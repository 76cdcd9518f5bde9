// The member writer: header bytes, the stored name, trailer, and members that
// the reader restores.
#include <gtest/gtest.h>

#include <cstring>

#include "compress_file.h"
#include "member_bytes.h"
#include "program_state.h"
#include "test_support.h"

namespace {

// Copies of the results that compress_file() leaves in global state, so they outlive the next run.
struct Written {
    Bytes member;
    uint32_t overhead = 0;
    int method = -1;
};

Written compress(const Bytes& data, int level, bool shortened = false, const char* input_name = "input",
                 bool from_pipe = false) {
    ProcessState state;
    // compress_file() is given only the descriptors; level, name and time reach it through these
    // globals, which must be set before the call.
    settings.compression_level = level;
    std::strcpy(current_file.input_name, input_name);
    current_file.name_shortened = shortened;
    // A fixed time makes the header predictable: it is stored low byte first, as 40 39 0F 2C.
    current_file.modification_time = 0x2C0F3940;
    const int in = from_pipe ? pipe_with(data, 5000) : descriptor_with(data);
    const int out = output_descriptor();
    EXPECT_EQ(compress_file(in, out), 0);
    EXPECT_EQ(state.take_stderr(), "");
    // Folding the name for the header must leave the input name itself unchanged.
    EXPECT_STREQ(current_file.input_name, input_name);
    Written w{contents_of(out), member_overhead, current_file.current_method};
    close(in);
    close(out);
    return w;
}

// Restores one member through the probe and the reader.
Bytes restore(const Bytes& member, std::string* output_name = nullptr) {
    ProcessState state;
    std::strcpy(current_file.output_name, "dir/input");
    const int in = descriptor_with(member);
    const int out = output_descriptor();
    member_number = 0;
    // The probe comes first and identifies the method; restore_member() then carries on with the
    // same descriptor.
    EXPECT_EQ(probe_format(in), ploda::METHOD_DEFLATED);
    EXPECT_EQ(restore_member(in, out), 0);
    EXPECT_FALSE(more_input_follows());  // nothing after the trailer
    if (output_name) *output_name = current_file.output_name;
    Bytes restored = contents_of(out);
    close(in);
    close(out);
    return restored;
}

uint32_t le32(const Bytes& b, size_t at) {
    // Low byte first: 40 39 0F 2C gives 0x2C0F3940. The casts keep a top byte of 0x80 or more from
    // being shifted into the sign of an int. Four bytes must exist from the given position.
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

TEST(MemberWriter, HeaderAndTrailerByLevel) {
    const Bytes data = bytes_of(std::string(2000, 'a') + "some text, some text, some more text\n") + filled(5000);
    const struct {
        // Only the lowest and highest levels mark the header; 2 and 8 check the levels right
        // beside them.
        int level;
        uint8_t extra_flags;
    } cases[] = {{1, 4}, {2, 0}, {5, 0}, {8, 0}, {9, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Written w = compress(data, c.level);
        // Ten header bytes and eight trailer bytes surround the data. The assertion also stops the
        // test before the positions below could fall outside a short member.
        ASSERT_GT(w.member.size(), 18u);
        const Bytes header(w.member.begin(), w.member.begin() + 10);
        EXPECT_EQ(header, (Bytes{0x1F, 0x8B, 8, 0, 0x40, 0x39, 0x0F, 0x2C, c.extra_flags, 6}));
        EXPECT_EQ(le32(w.member, w.member.size() - 8), reference_crc(data));
        EXPECT_EQ(le32(w.member, w.member.size() - 4), data.size());
        EXPECT_EQ(w.overhead, 18u);
        EXPECT_EQ(w.method, ploda::METHOD_DEFLATED);
        EXPECT_EQ(restore(w.member), data);
    }
}

TEST(MemberWriter, EmptyInput) {
    Written w = compress({}, 5);
    // Empty input still makes a complete member: 10 header bytes, 2 of compressed data, then a
    // zero CRC and zero length, 20 in all.
    EXPECT_EQ(w.member, (Bytes{0x1F, 0x8B, 8, 0, 0x40, 0x39, 0x0F, 0x2C, 0, 6, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(restore(w.member), Bytes{});
}

// A shortened output name stores the input's final component, folded.
TEST(MemberWriter, StoredName) {
    const Bytes data = bytes_of("named member\n");
    // Slash, backslash and colon all end a component here, so only the part after the colon is
    // stored, in lower case.
    Written w = compress(data, 5, true, "Some/Dir\\C:Long.Name.TXT");
    const std::string stored = "long.name.txt";
    ASSERT_GT(w.member.size(), 10 + stored.size() + 1);
    EXPECT_EQ(w.member[3], 0x08);
    // The range takes in one byte past the name to check its terminating zero.
    EXPECT_EQ(std::string(w.member.begin() + 10, w.member.begin() + 10 + static_cast<long>(stored.size()) + 1),
              stored + '\0');
    // The name and its zero count as overhead: 10 + 13 + 1 + 8 = 32.
    EXPECT_EQ(w.overhead, 10 + stored.size() + 1 + 8);
    std::string output_name;
    EXPECT_EQ(restore(w.member, &output_name), data);
    // The stored name replaces only the final component of "dir/input"; the directory stays.
    EXPECT_EQ(output_name, "dir/" + stored);
}

// Input over several reads and windows, from a file and from a pipe: short
// reads from the pipe are retried, so both give the same member.
TEST(MemberWriter, LargeInputRoundTrip) {
    Bytes data = filled(150000, 3);
    for (size_t i = 0; i < data.size(); i += 7) data[i] = 'x';  // something to match
    Bytes from_file;
    // The file run must come first, as it provides the member that the pipe run is compared with.
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe);
        Written w = compress(data, 6, false, "input", from_pipe);
        EXPECT_EQ(le32(w.member, w.member.size() - 4), data.size());
        EXPECT_EQ(restore(w.member), data);
        if (from_pipe)
            EXPECT_TRUE(w.member == from_file);
        else
            from_file = w.member;
    }
}
