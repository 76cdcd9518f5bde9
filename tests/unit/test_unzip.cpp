// The member probe, the member reader and the zip entry, driven member by
// member the way the per-file treatment drives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "compress_driver.h"
#include "member_bytes.h"
#include "pack_encoder.h"
#include "sample_data.h"
#include "program_state.h"
#include "test_support.h"
#include "unzip.h"

namespace {

struct Outcome {
    int first_probe = 0;        // result of the first probe
    int last_result = 0;        // of the last probe or restore that stopped the loop (1: restore refused)
    bool failed = false;        // a restore was refused or a later probe failed
    bool ended = false;         // an Error ended the restore
    ploda::ErrorKind kind{};    // and its kind
    int status = 0;             // exit_status after the notes, or 1 after an Error
    int members = 0;            // restores that succeeded
    Bytes output;
    std::string err;            // the notes and the error in the program's words
    ploda::MemberInfo first_info;
    ploda::MemberInfo last_info;
    uint64_t input_count = 0;
};

// Probe, restore, next probe... over the bytes with one member reader, as the
// program drives it; the notes are worded by the program's print_notes and an
// Error as the program reports it. The stored name is read at the first probe,
// with the room "dir/input" leaves.
Outcome decompress(const Bytes& input, const std::function<void(ploda::MemberDecoder&)>& setup = {},
                   bool from_pipe = false) {
    ProcessState state;
    settings.decompress = true;
    PieceSource source(input, from_pipe ? 1000 : 0);
    ploda::MemberDecoder reader(source);
    if (setup) setup(reader);
    BytesSink sink;
    ploda::NullSink no_sink;
    ploda::Notes notes;
    ploda::ProbeOptions options;
    options.forgive_flags = settings.force >= 2;
    options.read_name = !settings.write_to_stdout;
    options.name_room = NAME_BUFFER_SIZE - 1 - 4;
    Outcome o;
    auto probe = [&] {
        ploda::MemberInfo info = reader.probe(options, notes);
        options.read_name = false;
        print_notes(notes);
        o.last_info = info;
        return info;
    };
    try {
        ploda::MemberInfo info = o.first_info = probe();
        int method = o.first_probe = o.last_result = info.method;
        while (method >= 0) {
            const ploda::Restored restored =
                reader.restore(settings.test ? static_cast<ploda::Sink&>(no_sink) : sink, notes);
            print_notes(notes);
            if (restored == ploda::Restored::refused ||
                (restored == ploda::Restored::further_entry && !settings.write_to_stdout)) {
                o.failed = true;
                o.last_result = 1;
                break;
            }
            o.last_result = 0;
            o.members++;
            if (info.final || !reader.more_input_follows()) break;
            info = probe();
            method = o.last_result = info.method;
            if (method == PROBE_FAILED) o.failed = true;
        }
        o.status = exit_status;
    } catch (const ploda::Error& error) {
        print_notes(notes);
        std::fputs(fatal_text(error).c_str(), stderr);
        o.ended = true;
        o.kind = error.kind();
        o.status = 1;
    }
    o.output = sink.data;
    o.err = state.take_stderr();
    o.input_count = reader.input_count();
    return o;
}

Outcome decompress_with(const Bytes& input, const std::function<void()>& setup, bool from_pipe = false) {
    return decompress(input, [&](ploda::MemberDecoder&) { setup(); }, from_pipe);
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
        Outcome o = decompress_with(member_of(HELLO, c.layout), [&] {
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
        PieceSource source(c.input);
        ploda::MemberDecoder reader(source);
        ploda::Notes notes;
        const ploda::MemberInfo info = reader.probe({}, notes);
        print_notes(notes);
        EXPECT_EQ(info.method, c.method);
        EXPECT_EQ(info.final, c.final);
        EXPECT_EQ(reader.members_probed(), 1);
        EXPECT_EQ(state.take_stderr(), c.err);
    }
}

TEST(Probe, EmptyInputEndsTheRun) {
    Outcome o = decompress({});
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.kind, ploda::ErrorKind::unexpected_end);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "\nploda: input: unexpected end of file\n");
}

TEST(Probe, HeaderTimeAndOverhead) {
    for (uint32_t time : {0x11223344u, 0u}) {
        PieceSource source(member_of(HELLO, {.flags = 0x10, .time = time, .fields = fields({'c', 0})}));
        ploda::MemberDecoder reader(source);
        ploda::Notes notes;
        const ploda::MemberInfo info = reader.probe({}, notes);
        ASSERT_EQ(info.method, 8);
        // A time of 0 replaces the input's own time as well.
        EXPECT_TRUE(info.has_time);
        EXPECT_EQ(info.time, time);
        EXPECT_EQ(info.header_end + 8, 12u + 8u);
    }
}

// The stored name as the probe returns it: its final component only. The
// program's replacing of the output name's final component is tested with the
// program's own probe call (test_ploda.cpp).
TEST(Probe, StoredName) {
    struct Case {
        std::string stored;
        bool read;
        std::string expected;
    };
    const Case cases[] = {
        {"Notes.TXT", true, "Notes.TXT"},
        {"sub/x", true, "x"},
        {"c:\\d/e\\F", true, "F"},
        {"Notes.TXT", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Bytes name = bytes_of(c.stored);
        name.push_back(0);
        Outcome o = decompress_with(member_of(HELLO, {.flags = 0x08, .fields = name}),
                                    [&] { settings.write_to_stdout = !c.read; });
        EXPECT_EQ(o.output, HELLO);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.first_info.has_name, c.read);
        EXPECT_EQ(o.first_info.name, c.expected);
    }
}

// The stored name without its zero byte must fit in the room given.
TEST(Probe, StoredNameRoom) {
    for (size_t length : {size_t(10), size_t(11)}) {
        SCOPED_TRACE(length);
        Bytes name(length, 'n');
        name.push_back(0);
        PieceSource source(member_of(HELLO, {.flags = 0x08, .fields = name}));
        ploda::MemberDecoder reader(source);
        ploda::Notes notes;
        ploda::ProbeOptions options;
        options.read_name = true;
        options.name_room = 10;
        if (length == 10) {
            const ploda::MemberInfo info = reader.probe(options, notes);
            EXPECT_EQ(info.method, 8);
            EXPECT_EQ(info.name, std::string(10, 'n'));
        } else {
            try {
                reader.probe(options, notes);
                ADD_FAILURE() << "name accepted";
            } catch (const ploda::Error& error) {
                EXPECT_EQ(error.kind(), ploda::ErrorKind::bad_data);
                EXPECT_STREQ(error.what(), "corrupted input -- file name too large");
            }
        }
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
        std::string stored_name;
    };
    const Case cases[] = {
        {"two members", one + two, false, 2, false, 0, "", "first"},
        {"two stray bytes", one + Bytes{0, 0}, false, 1, false, 2, trailing, "first"},
        {"two stray bytes, quiet", one + Bytes{0, 0}, true, 1, false, 2, "", "first"},
        {"one stray byte", one + Bytes{0}, false, 1, true, 1, "\nploda: input: unexpected end of file\n",
         "first"},
        {"zip signature later", one + stored_zip_entry(HELLO), false, 1, false, 2, trailing, "first"},
        {"member then pack data", one + Bytes{0x1F, 0x1E}, false, 1, true, 1,
         "\nploda: input: unexpected end of file\n", "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress_with(c.input, [&] { settings.quiet = c.quiet; });
        EXPECT_EQ(o.members, c.members);
        EXPECT_EQ(o.ended, c.ended);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.output, c.members == 2 ? HELLO + second_data : HELLO);
        EXPECT_EQ(o.first_info.name, c.stored_name);
    }
    // The second member's name is skipped; trailing data gives no time.
    Outcome o = decompress(one + two + Bytes{'x', 'y'});
    EXPECT_EQ(o.members, 2);
    EXPECT_EQ(o.first_info.name, "first");
    EXPECT_EQ(o.last_result, PROBE_TRAILING);
    EXPECT_FALSE(o.last_info.has_time);
    EXPECT_FALSE(o.last_info.has_name);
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
        EXPECT_EQ(o.input_count, first.size() + second.size());

        o = decompress(first + Bytes{0, 0}, {}, from_pipe);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.status, 2);

        o = decompress(first, {}, from_pipe);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.input_count, first.size());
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
// (A fixed block needs no tables to be made: a member of dynamic blocks.)
TEST(Members, DecoderOutOfMemory) {
    const Bytes text = sample_text(20000, 7);
    const Bytes dynamic = [&] {
        ProcessState state;
        return member_around(deflate_raw(text, 6).data, text);
    }();
    ASSERT_EQ(dynamic[10] & 6, 4);  // the first block is a dynamic one
    ASSERT_EQ(decompress(dynamic).err, "");
    Outcome o = decompress(dynamic, [](ploda::MemberDecoder& reader) {
        reader.inflater().memory.allocate = [](size_t) -> void* { return nullptr; };
    });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.kind, ploda::ErrorKind::out_of_memory);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "\nploda: input: out of memory\n");
}

TEST(Members, TestModeChecksWithoutWriting) {
    Outcome o = decompress_with(member_of(HELLO) + member_of(HELLO), [] {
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
    const struct {
        const char* name;
        int method;
    } cases[] = {
        {"stored.zip", METHOD_STORED},         {"deflated.zip", METHOD_DEFLATED},
        {"descriptor16.zip", METHOD_DEFLATED}, {"descriptor64.zip", METHOD_DEFLATED},
        {"zip64.zip", METHOD_STORED},          {"zip64_descriptor.zip", METHOD_STORED},
    };
    for (const auto& [name, method] : cases) {
        SCOPED_TRACE(name);
        Outcome o = decompress(fixture(name));
        EXPECT_FALSE(o.ended) << o.err;
        EXPECT_EQ(o.first_probe, method);
        EXPECT_EQ(o.members, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.output, FOX);
        // The archive's own times are not used.
        EXPECT_FALSE(o.first_info.has_time);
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
        Outcome o = decompress_with(two, [&] {
            settings.write_to_stdout = c.to_stdout;
            settings.quiet = c.quiet;
        });
        EXPECT_EQ(o.last_result, c.result);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.output, one_text);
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
        Outcome o = decompress_with(c.input, [] { settings.quiet = true; });
        EXPECT_EQ(o.first_probe, PROBE_FAILED);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "\nploda: input: " + c.text + "\n");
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
    // The descriptor (16 bytes, or 24 after a 64-bit sizes record) supplies CRC
    // and length; the local header's are not read.
    struct Case {
        const char* name;
        size_t descriptor_size;
        size_t length_offset;
    };
    const Case cases[] = {{"descriptor16.zip", 16, 12}, {"descriptor64.zip", 24, 16}, {"zip64_descriptor.zip", 24, 16}};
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

// An entry accepted but then not restored (say, the file's output exists)
// leaves nothing behind for the next file's members.
TEST(Zip, SkippedEntryDoesNotCarryOver) {
    for (const char* name : {"deflated.zip", "descriptor16.zip", "stored.zip"}) {
        SCOPED_TRACE(name);
        {
            PieceSource source(fixture(name));
            ploda::MemberDecoder reader(source);
            ploda::Notes notes;
            ASSERT_GE(reader.probe({}, notes).method, 0);
        }
        Outcome o = decompress(member_of(HELLO));
        EXPECT_FALSE(o.ended) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.output, HELLO);
    }
}

namespace {

// The extra field's record of 64-bit sizes with the given values.
Bytes zip64_record(std::initializer_list<uint64_t> values) {
    Bytes out;
    append_le(out, 1, 2);
    append_le(out, static_cast<uint32_t>(8 * values.size()), 2);
    for (uint64_t value : values) {
        append_le(out, static_cast<uint32_t>(value), 4);
        append_le(out, static_cast<uint32_t>(value >> 32), 4);
    }
    return out;
}

Bytes wide_descriptor(uint32_t crc, uint64_t compressed, uint64_t uncompressed) {
    Bytes out = {0x50, 0x4B, 0x07, 0x08};
    append_le(out, crc, 4);
    for (uint64_t value : {compressed, uncompressed}) {
        append_le(out, static_cast<uint32_t>(value), 4);
        append_le(out, static_cast<uint32_t>(value >> 32), 4);
    }
    return out;
}

}  // namespace

// The record of 64-bit sizes: its values stand for the local header's
// 0xFFFFFFFF, are compared in full, and mean 8-byte sizes in the descriptor.
TEST(Zip, SizesRecord) {
    const uint32_t crc = reference_crc(HELLO);
    const uint64_t n = HELLO.size();
    const uint64_t beyond = n + (uint64_t(1) << 32);
    const Bytes deflated = stored_deflate(HELLO);
    const uint64_t d = deflated.size();
    auto entry = [&](uint16_t method, uint16_t flags, uint32_t header_crc, uint32_t compressed,
                     uint32_t uncompressed, const Bytes& extra) {
        ZipLayout layout;
        layout.method = method;
        layout.flags = flags;
        layout.crc = header_crc;
        layout.compressed = compressed;
        layout.uncompressed = uncompressed;
        layout.extra = extra;
        return zip_local_header(layout) + (method == 8 ? deflated : HELLO);
    };
    const uint32_t R = 0xFFFFFFFFu;  // the size is in the record
    const Bytes other_record = {0x55, 0x54, 5, 0, 3, 1, 2, 3, 4};
    struct Case {
        const char* what;
        Bytes input;
        std::string err;  // empty: restores HELLO
    };
    const Case cases[] = {
        {"stored", entry(0, 0, crc, R, R, zip64_record({n, n})), ""},
        {"stored, record after another", entry(0, 0, crc, R, R, other_record + zip64_record({n, n})), ""},
        {"stored, only the uncompressed size in the record", entry(0, 0, crc, uint32_t(n), R, zip64_record({n})),
         ""},
        {"stored, sizes differ", entry(0, 0, crc, R, R, zip64_record({n, n - 1})),
         "len 15, siz 14\n\nploda: input: invalid compressed data--length mismatch\n"},
        {"stored, record too short for its sizes", entry(0, 0, crc, R, R, zip64_record({})),
         "\nploda: input: unexpected end of file\n"},
        {"deflated", entry(8, 0, crc, R, R, zip64_record({n, d})), ""},
        {"deflated, length beyond 32 bits", entry(8, 0, crc, R, R, zip64_record({beyond, d})),
         "\nploda: input: invalid compressed data--length error\n"},
        {"deflated, descriptor", entry(8, 8, 0, R, R, zip64_record({0, 0})) + wide_descriptor(crc, d, n), ""},
        {"deflated, descriptor length beyond 32 bits",
         entry(8, 8, 0, R, R, zip64_record({0, 0})) + wide_descriptor(crc, d, beyond),
         "\nploda: input: invalid compressed data--length error\n"},
        {"stored, descriptor, sizes in the record",
         entry(0, 8, 0, R, R, zip64_record({n, n})) + wide_descriptor(crc, n, n), ""},
        // The size is not known: the entry is read as empty, and the
        // descriptor that must follow then does not match.
        {"stored, descriptor, sizes unknown", entry(0, 8, 0, R, R, zip64_record({0, 0})) + wide_descriptor(crc, n, n),
         "\nploda: input: invalid compressed data--crc error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = decompress(c.input);
        EXPECT_EQ(o.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(o.output, HELLO);
            EXPECT_EQ(o.status, 0);
        } else {
            EXPECT_TRUE(o.ended);
        }
    }
}

// A read that fails inside the local header is that failure, not a bad
// archive, also when the source would give the rest on a second try.
TEST(Zip, FailedReadInsideTheLocalHeader) {
    for (size_t piece : {4, 10, 29, 31}) {
        SCOPED_TRACE(piece);
        CallFailingSource source(fixture("deflated.zip"), piece, 1, true);
        BytesSink sink;
        ploda::Decompressor decompressor;
        try {
            decompressor.run(source, sink);
            FAIL() << "returned";
        } catch (const ploda::Error& error) {
            EXPECT_EQ(error.kind(), ploda::ErrorKind::read_failed) << error.what();
        }
        EXPECT_TRUE(sink.data.empty());
    }
}
