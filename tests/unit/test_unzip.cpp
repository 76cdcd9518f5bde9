// The member probe, the member reader and the zip entry, driven member by
// member the way the per-file treatment drives them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "member_bytes.h"
#include "pack_encoder.h"
#include "test_support.h"

namespace {

struct Outcome {
    int first_probe = 0;        // result of the first probe
    int last_result = 0;        // of the last probe or work routine that stopped the loop
    bool failed = false;        // a work routine returned non-zero or a later probe failed
    bool ended = false;         // a fatal end
    int status = 0;             // exit_status, or the status of the fatal end
    int members = 0;            // work routine calls that returned 0
    Bytes output;
    std::string err;
};

// Probe, work routine, next probe... over the bytes, as the driver does.
Outcome decompress(const Bytes& input, const std::function<void()>& setup = {}, bool from_pipe = false) {
    ProcessState state;
    settings.decompress = true;
    std::strcpy(current_file.output_name, "dir/input");
    current_file.input_status.st_mtime = 777;
    if (setup) setup();
    const int in = from_pipe ? pipe_with(input, 1000) : descriptor_with(input);
    const int out = output_descriptor();
    current_file.input_fd = in;
    current_file.output_fd = out;
    member_number = 0;
    Outcome o;
    try {
        int method = o.first_probe = o.last_result = probe_format(in);
        while (method >= 0) {
            current_file.current_method = method;
            o.last_result = settings.work_routine(in, out);
            if (o.last_result != 0) {
                o.failed = true;
                break;
            }
            o.members++;
            if (final_member || !more_input_follows()) break;
            method = o.last_result = probe_format(in);
            if (method == PROBE_FAILED) o.failed = true;
            output_count = 0;
        }
        o.status = exit_status;
    } catch (const ProgramEnded& end) {
        o.ended = true;
        o.status = end.status;
    }
    o.output = contents_of(out);
    o.err = state.take_stderr();
    close(in);
    close(out);
    return o;
}

const Bytes HELLO = bytes_of("hello, members\n");

Bytes fields(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

}  // namespace

// Header flags, methods and signatures of a single member.
TEST(Probe, HeaderCases) {
    struct Case {
        const char* what;
        MemberLayout layout;
        int force;
        int verbose;
        int probe;      // expected first probe result
        std::string err;
        int status;
    };
    const std::string multi = "ploda: input is a a multi-part ploda file -- get newer version of ploda\n";
    const Case cases[] = {
        {"plain", {}, 0, 0, 8, "", 0},
        {"old signature", {.second = 0x9E, .fields = {}}, 0, 0, 8, "", 0},
        {"flag 0x01", {.flags = 0x01, .fields = {}}, 0, 0, 8, "", 0},
        {"method 0", {.method = 0, .fields = {}}, 0, 0, PROBE_FAILED,
         "ploda: input: unknown method 0 -- get newer version of ploda\n", 1},
        {"encrypted", {.flags = 0x20, .fields = {}}, 0, 0, PROBE_FAILED,
         "ploda: input is encrypted -- get newer version of ploda\n", 1},
        {"encrypted multi-part", {.flags = 0x22, .fields = {}}, 2, 0, PROBE_FAILED,
         "ploda: input is encrypted -- get newer version of ploda\n", 1},
        {"multi-part", {.flags = 0x02, .fields = fields({5, 0})}, 0, 0, PROBE_FAILED, multi, 1},
        {"multi-part forced", {.flags = 0x02, .fields = fields({5, 0})}, 2, 1, 8,
         multi + "ploda: input: part number 5\n", 1},
        {"multi-part reserved", {.flags = 0x42, .fields = fields({5, 0})}, 1, 0, PROBE_FAILED, multi, 1},
        {"multi-part reserved forced", {.flags = 0x42, .fields = fields({5, 0})}, 2, 0, 8,
         multi + "ploda: input has flags 0x42 -- get newer version of ploda\n", 1},
        {"reserved", {.flags = 0xC0, .fields = {}}, 0, 0, PROBE_FAILED,
         "ploda: input has flags 0xc0 -- get newer version of ploda\n", 1},
        {"extra field", {.flags = 0x04, .fields = fields({3, 0, 'a', 'b', 'c'})}, 0, 1, 8,
         "ploda: input: extra field of 3 bytes ignored\n", 0},
        {"comment", {.flags = 0x10, .fields = fields({'n', 'o', 't', 'e', 0})}, 0, 0, 8, "", 0},
        {"every field", {.flags = 0x1E, .fields = fields({1, 0, 1, 0, 'x', 'n', 0, 'c', 0})}, 2, 0, 8, multi,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress(member_of(HELLO, c.layout), [&] {
            settings.force = c.force;
            settings.verbose = c.verbose;
        });
        EXPECT_FALSE(o.ended) << o.err;
        EXPECT_EQ(o.first_probe, c.probe);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.output, c.probe == 8 ? HELLO : Bytes{});
    }
}

TEST(Probe, ForeignSignatures) {
    struct Case {
        Bytes input;
        int method;
        bool final;
        std::string err;
    };
    const Case cases[] = {
        {{0x1F, 0x9D, 0x90}, METHOD_LZW, true, ""},
        {{0x1F, 0x1E, 0, 0}, METHOD_PACKED, false, ""},
        {{'x', 'y', 'z'}, PROBE_FAILED, false, "\nploda: input: not in ploda format\n"},
        // Too short to be a local header: the signature test itself fails.
        {{'P', 'K', 3}, PROBE_FAILED, false, "\nploda: input: not in ploda format\n"},
    };
    for (const Case& c : cases) {
        ProcessState state;
        const int in = descriptor_with(c.input);
        member_number = 0;
        EXPECT_EQ(probe_format(in), c.method);
        EXPECT_EQ(current_file.current_method, c.method < 0 ? -1 : c.method);
        EXPECT_EQ(final_member, c.final);
        EXPECT_EQ(member_number, 1);
        EXPECT_EQ(state.take_stderr(), c.err);
        close(in);
    }
}

TEST(Probe, EmptyInputEndsTheRun) {
    Outcome o = decompress({});
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "\nploda: input: unexpected end of file\n");
}

TEST(Probe, HeaderTimeAndOverhead) {
    for (uint32_t time : {0x11223344u, 0u}) {
        ProcessState state;
        current_file.input_status.st_mtime = 777;
        const int in = descriptor_with(member_of(HELLO, {.flags = 0x10, .time = time, .fields = fields({'c', 0})}));
        member_number = 0;
        ASSERT_EQ(probe_format(in), 8);
        // A time of 0 replaces the input's own time as well.
        EXPECT_EQ(current_file.modification_time, static_cast<time_t>(time));
        EXPECT_EQ(member_overhead, 12u + 8u);
        close(in);
    }
}

TEST(Probe, StoredName) {
    struct Case {
        const char* output_name;
        std::string stored;
        bool to_stdout;
        std::string expected;
    };
    const Case cases[] = {
        {"dir/input", "Notes.TXT", false, "dir/Notes.TXT"},
        {"dir/input", "sub/x", false, "dir/x"},
        {"a:b\\input", "c:\\d/e\\F", false, "a:b\\F"},
        {"dir/input", "Notes.TXT", true, "dir/input"},
        {"input", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Bytes name = bytes_of(c.stored);
        name.push_back(0);
        Outcome o = decompress(
            member_of(HELLO, {.flags = 0x08, .fields = name}),
            [&] {
                std::strcpy(current_file.output_name, c.output_name);
                settings.write_to_stdout = c.to_stdout;
            });
        EXPECT_EQ(o.output, HELLO);
        EXPECT_EQ(o.err, "");
        ProcessState state;  // the name is read by the probe alone
        std::strcpy(current_file.output_name, c.output_name);
        settings.write_to_stdout = c.to_stdout;
        const int in = descriptor_with(member_of(HELLO, {.flags = 0x08, .fields = name}));
        member_number = 0;
        ASSERT_EQ(probe_format(in), 8);
        EXPECT_EQ(std::string(current_file.output_name), c.expected);
        close(in);
    }
}

// The stored name with its zero byte must fit in what is left of output_name.
TEST(Probe, StoredNameRoom) {
    for (size_t length : {STORED_NAME_ROOM - 5, STORED_NAME_ROOM - 4}) {
        SCOPED_TRACE(length);
        ProcessState state;
        std::strcpy(current_file.output_name, "dir/input");
        Bytes name(length, 'n');
        name.push_back(0);
        const int in = descriptor_with(member_of(HELLO, {.flags = 0x08, .fields = name}));
        member_number = 0;
        if (length == STORED_NAME_ROOM - 5) {
            EXPECT_EQ(probe_format(in), 8);
            EXPECT_EQ(std::strlen(current_file.output_name), STORED_NAME_ROOM - 1);
        } else {
            try {
                probe_format(in);
                ADD_FAILURE() << "name accepted";
            } catch (const ProgramEnded& end) {
                EXPECT_EQ(end.status, 1);
            }
            EXPECT_EQ(state.take_stderr(), "\nploda: input: corrupted input -- file name too large\n");
        }
        close(in);
    }
}

TEST(Members, SeveralMembersAndWhatFollows) {
    const Bytes one = member_of(HELLO, {.flags = 0x08, .fields = bytes_of(std::string("first") + '\0')});
    const Bytes second_data = filled(3000);
    const Bytes two = member_of(second_data, {.flags = 0x08, .fields = bytes_of(std::string("second") + '\0')});
    const std::string trailing = "\nploda: input: decompression OK, trailing garbage ignored\n";
    struct Case {
        const char* what;
        Bytes input;
        bool quiet;
        int members;
        bool ended;
        int status;
        std::string err;
        std::string output_name;
    };
    const Case cases[] = {
        {"two members", one + two, false, 2, false, 0, "", "dir/first"},
        {"two stray bytes", one + Bytes{0, 0}, false, 1, false, 2, trailing, "dir/first"},
        {"two stray bytes, quiet", one + Bytes{0, 0}, true, 1, false, 2, "", "dir/first"},
        {"one stray byte", one + Bytes{0}, false, 1, true, 1, "\nploda: input: unexpected end of file\n",
         "dir/first"},
        {"zip signature later", one + stored_zip_entry(HELLO), false, 1, false, 2, trailing, "dir/first"},
        {"member then pack data", one + Bytes{0x1F, 0x1E}, false, 1, true, 1,
         "\nploda: input: unexpected end of file\n", "dir/first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress(c.input, [&] { settings.quiet = c.quiet; });
        EXPECT_EQ(o.members, c.members);
        EXPECT_EQ(o.ended, c.ended);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.output, c.members == 2 ? HELLO + second_data : HELLO);
        EXPECT_EQ(std::string(current_file.output_name), c.output_name);
    }
    // The second member's name is skipped; trailing data leaves the input's own time.
    ProcessState state;
    std::strcpy(current_file.output_name, "dir/input");
    current_file.input_status.st_mtime = 777;
    const int in = descriptor_with(one + two + Bytes{'x', 'y'});
    const int out = output_descriptor();
    member_number = 0;
    ASSERT_EQ(probe_format(in), 8);
    ASSERT_EQ(expand_member(in, out), 0);
    ASSERT_EQ(probe_format(in), 8);
    EXPECT_EQ(member_overhead, 0u);
    output_count = 0;
    ASSERT_EQ(expand_member(in, out), 0);
    EXPECT_STREQ(current_file.output_name, "dir/first");
    EXPECT_EQ(probe_format(in), PROBE_TRAILING);
    EXPECT_EQ(current_file.modification_time, 777);
    close(in);
    close(out);
}

// Pack data does not end the file: what follows it is probed as a member.
TEST(Members, PackDataThenMoreMembers) {
    const Bytes second = filled(3000);
    Outcome o = decompress(pack_file(HELLO) + member_of(second) + pack_file(HELLO));
    EXPECT_FALSE(o.ended) << o.err;
    EXPECT_EQ(o.first_probe, METHOD_PACKED);
    EXPECT_EQ(o.members, 3);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, HELLO + second + HELLO);
}

TEST(Members, LaterMemberRefusedFailsTheFile) {
    Outcome o = decompress(member_of(HELLO) + member_of(HELLO, {.method = 7, .fields = {}}));
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.last_result, PROBE_FAILED);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ploda: input: unknown method 7 -- get newer version of ploda\n");
}

// A member that ends exactly where the first 32768 bytes end does not hide
// the members behind it, from a file or from a pipe.
TEST(Members, MemberEndingAtTheBufferEnd) {
    const Bytes first_data = filled(INPUT_BUFFER_SIZE - 23);
    const Bytes first = member_of(first_data);
    ASSERT_EQ(first.size(), INPUT_BUFFER_SIZE);
    const Bytes second = member_of(HELLO);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe);
        Outcome o = decompress(first + second, {}, from_pipe);
        EXPECT_EQ(o.members, 2);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.output, first_data + HELLO);
        EXPECT_EQ(input_count, first.size() + second.size());

        o = decompress(first + Bytes{0, 0}, {}, from_pipe);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.status, 2);

        o = decompress(first, {}, from_pipe);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(input_count, first.size());
    }
}

TEST(Members, TrailerChecks) {
    const Bytes good = member_of(HELLO);
    auto with = [&](size_t from_end, uint8_t value) {
        Bytes b = good;
        b[b.size() - from_end] = value;
        return b;
    };
    const uint8_t crc_low = good[good.size() - 8];
    struct Case {
        const char* what;
        Bytes input;
        std::string err;
    };
    const Case cases[] = {
        {"crc", with(8, static_cast<uint8_t>(crc_low ^ 1)), "invalid compressed data--crc error"},
        {"length", with(4, static_cast<uint8_t>(HELLO.size() + 1)), "invalid compressed data--length error"},
        {"truncated trailer", Bytes(good.begin(), good.end() - 3), "unexpected end of file"},
        {"bad block type", member_header({}) + Bytes{0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "invalid compressed data--format violated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress(c.input);
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "\nploda: input: " + c.err + "\n");
    }
    Bytes both = with(8, static_cast<uint8_t>(crc_low ^ 1));
    both[both.size() - 4] ^= 1;
    EXPECT_EQ(decompress(both).err, "\nploda: input: invalid compressed data--crc error\n");
}

// Decoding tables that cannot be allocated end the run as out of memory.
TEST(Members, DecoderOutOfMemory) {
    const Bytes fixed_empty = member_header({}) + Bytes{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(decompress(fixed_empty).err, "");
    table_allocator = [](size_t) -> void* { return nullptr; };
    Outcome o = decompress(fixed_empty);
    table_allocator = std::malloc;
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "\nploda: input: out of memory\n");
}

TEST(Members, TestModeChecksWithoutWriting) {
    Outcome o = decompress(member_of(HELLO) + member_of(HELLO), [] {
        settings.test = true;
        settings.write_to_stdout = true;
    });
    EXPECT_EQ(o.members, 2);
    EXPECT_EQ(o.output, Bytes{});
    EXPECT_EQ(o.status, 0);
}

// ---------------------------------------------------------------------------
// Zip entries

namespace {

Bytes fixture(const char* name) { return read_file(std::string(PLODA_FIXTURES) + "/zip/" + name); }

const Bytes FOX = bytes_of(
    "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.\n");

}  // namespace

TEST(Zip, SingleEntryArchives) {
    for (const char* name : {"stored.zip", "deflated.zip", "descriptor16.zip", "descriptor64.zip"}) {
        SCOPED_TRACE(name);
        Outcome o = decompress(fixture(name));
        EXPECT_FALSE(o.ended) << o.err;
        EXPECT_EQ(o.first_probe, std::strcmp(name, "stored.zip") == 0 ? METHOD_STORED : METHOD_DEFLATED);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.output, FOX);
        EXPECT_FALSE(entry_from_zip);
        EXPECT_FALSE(entry_has_descriptor);
        // The archive's own times are not used.
        EXPECT_EQ(current_file.modification_time, 777);
    }
}

TEST(Zip, FurtherEntries) {
    const Bytes two = fixture("two_entries.zip");
    const Bytes one_text = bytes_of("one one one one one\n");
    struct Case {
        bool to_stdout;
        bool quiet;
        int result;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {false, false, 1, 1, "ploda: input has more than one entry -- unchanged\n"},
        {false, true, 1, 1, "ploda: input has more than one entry -- unchanged\n"},
        {true, false, 0, 2, "ploda: input has more than one entry--rest ignored\n"},
        {true, true, 0, 2, ""},
    };
    for (const Case& c : cases) {
        Outcome o = decompress(two, [&] {
            settings.write_to_stdout = c.to_stdout;
            settings.quiet = c.quiet;
        });
        EXPECT_EQ(o.last_result, c.result);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.output, one_text);
        EXPECT_FALSE(entry_from_zip);
        EXPECT_FALSE(entry_has_descriptor);
    }
    // A second local header that begins beyond the first buffered bytes is
    // still seen; a lone signature of four bytes at the end is not an entry.
    const Bytes first_data = filled(INPUT_BUFFER_SIZE - 31);
    const Bytes first = stored_zip_entry(first_data);
    ASSERT_EQ(first.size(), INPUT_BUFFER_SIZE);
    Outcome o = decompress(first + stored_zip_entry(HELLO));
    EXPECT_EQ(o.last_result, 1);
    EXPECT_EQ(o.err, "ploda: input has more than one entry -- unchanged\n");
    o = decompress(first + Bytes{0x50, 0x4B, 0x03, 0x04});
    EXPECT_EQ(o.last_result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.output, first_data);
}

TEST(Zip, RefusedHeaders) {
    const Bytes deflated = fixture("deflated.zip");
    auto edit = [&](size_t at, uint8_t value) {
        Bytes b = deflated;
        b[at] = value;
        return b;
    };
    // Name and extra field running past the first 32768 bytes.
    ZipLayout wide;
    wide.name = Bytes(20000, 'n');
    wide.extra = Bytes(12800, 0);
    Bytes long_header = zip_local_header(wide) + filled(100);
    ASSERT_GT(long_header.size(), INPUT_BUFFER_SIZE);
    struct Case {
        const char* what;
        Bytes input;
        std::string text;
    };
    const Case cases[] = {
        {"method 12", edit(8, 12), "first entry not deflated or stored -- use unzip"},
        {"encrypted", edit(6, 0x01), "encrypted file -- use unzip"},
        {"header past the buffer", long_header, "not a valid zip file"},
        {"short header", Bytes{0x50, 0x4B, 0x03, 0x04, 20, 0, 0, 0}, "not a valid zip file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress(c.input, [] { settings.quiet = true; });
        EXPECT_EQ(o.first_probe, PROBE_FAILED);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "\nploda: input: " + c.text + "\n");
        EXPECT_FALSE(entry_from_zip);
    }
    // The checks run in order: the method is refused before the encryption.
    Bytes both = edit(8, 12);
    both[6] = 0x01;
    EXPECT_EQ(decompress(both).err, "\nploda: input: first entry not deflated or stored -- use unzip\n");
}

TEST(Zip, StoredEntries) {
    // Larger than the window: copied in pieces of 32768.
    const Bytes big = filled(70000, 7);
    Outcome o = decompress(stored_zip_entry(big));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.output, big);
    EXPECT_EQ(o.status, 0);

    // Sizes that differ.
    Bytes mismatch = fixture("stored.zip");
    mismatch[18] = static_cast<uint8_t>(mismatch[18] - 1);
    o = decompress(mismatch);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.err, "len 90, siz 89\n\nploda: input: invalid compressed data--length mismatch\n");

    // A wrong CRC in the local header.
    Bytes bad_crc = fixture("stored.zip");
    bad_crc[14] ^= 0x40;
    o = decompress(bad_crc);
    EXPECT_EQ(o.err, "\nploda: input: invalid compressed data--crc error\n");

    // Bit 3 with zero sizes: nothing is copied and the next 16 bytes are the descriptor.
    ZipLayout streamed;
    streamed.flags = 0x08;
    const Bytes header = zip_local_header(streamed);
    o = decompress(header + Bytes(16, 0));
    EXPECT_FALSE(o.ended) << o.err;
    EXPECT_EQ(o.output, Bytes{});
    Bytes descriptor(16, 0);
    descriptor[12] = 1;
    o = decompress(header + descriptor);
    EXPECT_EQ(o.err, "\nploda: input: invalid compressed data--length error\n");
    descriptor[4] = 1;
    o = decompress(header + descriptor);
    EXPECT_EQ(o.err, "\nploda: input: invalid compressed data--crc error\n");
}

TEST(Zip, DescriptorValues) {
    // The 16-byte descriptor supplies CRC and length; the local header's are not read.
    struct Case {
        const char* name;
        size_t descriptor_size;
        size_t length_offset;
    };
    const Case cases[] = {{"descriptor16.zip", 16, 12}, {"descriptor64.zip", 24, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes archive = fixture(c.name);
        // The descriptor is the one right before the central directory.
        size_t start = 0;
        for (size_t i = 30; i + 4 <= archive.size(); i++)
            if (archive[i] == 0x50 && archive[i + 1] == 0x4B && archive[i + 2] == 7 && archive[i + 3] == 8) {
                start = i;
                break;
            }
        ASSERT_NE(start, 0u);
        ASSERT_EQ(archive[start + c.descriptor_size], 0x50);  // central directory follows
        Bytes bad_length = archive;
        bad_length[start + c.length_offset] ^= 1;
        EXPECT_EQ(decompress(bad_length).err, "\nploda: input: invalid compressed data--length error\n");
        Bytes bad_crc = archive;
        bad_crc[start + 4] ^= 1;
        EXPECT_EQ(decompress(bad_crc).err, "\nploda: input: invalid compressed data--crc error\n");
    }
}

// A file whose entry was accepted but then skipped (say, its output exists)
// leaves nothing behind for the next file's members.
TEST(Zip, SkippedEntryDoesNotCarryOver) {
    for (const char* name : {"deflated.zip", "descriptor16.zip", "stored.zip"}) {
        SCOPED_TRACE(name);
        {
            ProcessState state;
            const int in = descriptor_with(fixture(name));
            member_number = 0;
            ASSERT_GE(probe_format(in), 0);
            ASSERT_TRUE(entry_from_zip);
            close(in);
        }
        Outcome o = decompress(member_of(HELLO));
        EXPECT_FALSE(o.ended) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.output, HELLO);
    }
}
