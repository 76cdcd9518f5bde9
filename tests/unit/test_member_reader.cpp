// The public member reader as a library user drives it, ploda.h alone: the
// members of each format probed and restored in turn with their records, a
// stop after the first member, and damage told apart by its code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member_bytes.h"
#include "pack_encoder.h"
#include "ploda/ploda.h"
#include "test_support.h"

namespace {

Bytes fixture(const std::string& name) { return read_file(std::string(PLODA_FIXTURES) + "/" + name); }

// An empty name leaves the name out of the header, while an mtime of 0 is still expected to come
// back as a time that is present.
Bytes member(const Bytes& data, const std::string& name, uint32_t mtime) {
    ploda::CompressOptions options;
    options.name = name;
    options.mtime = mtime;
    return ploda::compress(data, options);
}

struct Expected {
    ploda::Format format;
    int method;
    std::string name;  // empty: none stored
    uint32_t time;     // 0: no time, or a member's 0
    // Kept apart from the value because 0 is ambiguous: a member with mtime 0 expects 0 and true,
    // LZW data 0 and false.
    bool has_time;
    Bytes data;
};

// One turn of the reader: info is what probe returned from the header, record is what last_member
// held once the data had been restored.
struct Listed {
    ploda::MemberInfo info;
    ploda::MemberRecord record;
    Bytes data;
};

// Every member of the file through the reader, as a listing takes them.
std::vector<Listed> list_members(const Bytes& file, std::vector<ploda::Note>& notes) {
    ploda::MemorySource source(file);
    ploda::MemberReader reader(source);
    ploda::ProbeOptions options;
    // Without this a probe leaves has_name false even where a name is stored, which the end of the
    // listing test checks.
    options.read_name = true;
    options.name_room = 255;
    std::vector<Listed> listed;
    for (;;) {
        Listed one;
        one.info = reader.probe(options, notes);
        // A negative method means there is no member to restore. Leaving here, before the push,
        // keeps such a probe out of the list.
        if (one.info.method < 0) break;
        // The sink writes into one.data, so one has to stay in place until restore has returned.
        ploda::VectorSink sink(one.data);
        EXPECT_EQ(reader.restore(sink, notes), ploda::Restored::done);
        // Taken after restore, when the sizes and CRC are known, and before the next probe, which
        // starts a new record.
        one.record = reader.last_member();
        EXPECT_EQ(reader.output_count(), one.data.size());
        listed.push_back(std::move(one));
        // Reads listed.back() because one has been moved from. Both conditions are needed: a zip
        // entry is final although its directory follows, whereas pack data is not final and ends
        // the loop by running out of input.
        if (listed.back().info.final || !reader.more_input_follows()) break;
    }
    // Each listed member took one probe. A last probe that found no member leaves a note and
    // counts once more, so two members with no notes give 2 and two members with trailing bytes
    // give 3.
    EXPECT_EQ(reader.members_probed(), static_cast<int>(listed.size()) + (notes.empty() ? 0 : 1));
    // Input is counted to the end of the file, including a zip's directory, which belongs to no
    // member's compressed size.
    EXPECT_EQ(reader.input_count(), file.size());
    return listed;
}

TEST(MemberReader, ListsTheMembersOfEachFormat) {
    const Bytes alpha = bytes_of("alpha alpha alpha alpha\n");
    const Bytes beta = filled(70000, 7, 4);
    const Bytes lzw_plain = fixture("lzw/small.txt");
    const Bytes fox = bytes_of(
        "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.\n");
    const Bytes packed_plain = bytes_of("pack pack packed data, packed again and again\n");
    struct Case {
        const char* what;
        Bytes file;
        std::vector<Expected> members;
    };
    const Case cases[] = {
        {"two members, the second without a name",
         member(alpha, "alpha.txt", 1000000000) + member(beta, "", 0),
         {{ploda::Format::member, ploda::METHOD_DEFLATED, "alpha.txt", 1000000000, true, alpha},
          {ploda::Format::member, ploda::METHOD_DEFLATED, "", 0, true, beta}}},
        {"LZW data", fixture("lzw/small-b16.Z"), {{ploda::Format::lzw, ploda::METHOD_LZW, "", 0, false, lzw_plain}}},
        {"pack data", pack_file(packed_plain),
         {{ploda::Format::pack, ploda::METHOD_PACKED, "", 0, false, packed_plain}}},
        {"a deflated zip entry", fixture("zip/deflated.zip"),
         {{ploda::Format::zip_entry, ploda::METHOD_DEFLATED, "", 0, false, fox}}},
        {"a stored zip entry", fixture("zip/stored.zip"),
         {{ploda::Format::zip_entry, ploda::METHOD_STORED, "", 0, false, fox}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ploda::Note> notes;
        const std::vector<Listed> listed = list_members(c.file, notes);
        EXPECT_TRUE(notes.empty());
        // Must be an ASSERT: the loop indexes c.members by the same i, and listed.back() further
        // down needs at least one element.
        ASSERT_EQ(listed.size(), c.members.size());
        uint64_t compressed = 0;
        for (size_t i = 0; i < listed.size(); i++) {
            const Listed& got = listed[i];
            const Expected& want = c.members[i];
            EXPECT_EQ(got.info.format, want.format);
            EXPECT_EQ(got.info.method, want.method);
            EXPECT_EQ(got.record.method, want.method);
            EXPECT_EQ(got.info.has_name, !want.name.empty());
            EXPECT_EQ(got.info.name, want.name);
            EXPECT_EQ(got.info.has_time, want.has_time);
            EXPECT_EQ(got.record.time, want.time);
            EXPECT_EQ(got.data, want.data);
            EXPECT_EQ(got.record.plain_size, want.data.size());
            // LZW and pack data carry no checksum, so there is none to compare for them.
            if (want.format != ploda::Format::lzw && want.format != ploda::Format::pack) {
                EXPECT_TRUE(got.record.has_crc);
                EXPECT_EQ(got.record.crc, reference_crc(want.data));
            }
            compressed += got.record.compressed_size;
        }
        // Members and the foreign formats fill the file; a zip's entry is followed by its directory.
        if (c.members[0].format == ploda::Format::zip_entry)
            EXPECT_LT(compressed, c.file.size());
        else
            EXPECT_EQ(compressed, c.file.size());
        // Pack data is expected not to be final, unlike the other two foreign formats; for
        // gzip-style members another may always follow.
        EXPECT_EQ(listed.back().info.final, c.members[0].format == ploda::Format::lzw ||
                                                c.members[0].format == ploda::Format::zip_entry);
    }
    // The header's size and flags: a stored name, and nothing else.
    ploda::MemorySource source(cases[0].file);
    // A fresh reader, since this probe has to see the first header again, this time with default
    // options.
    ploda::MemberReader reader(source);
    std::vector<ploda::Note> notes;
    const ploda::MemberInfo first = reader.probe({}, notes);
    EXPECT_EQ(first.flags, 0x08u);
    // The fixed header is 10 bytes, and sizeof counts the terminating NUL that is stored with the
    // name: 10 + 9 + 1 = 20.
    EXPECT_EQ(first.header_end, 10u + sizeof "alpha.txt");
    EXPECT_FALSE(first.has_name);  // not asked for
}

TEST(MemberReader, StopsAfterOneMember) {
    const Bytes first = filled(5000, 3, 16);
    // The first and last members are equal, so with sizes a, b, a half the file is a + b/2. One
    // member (a) is below that, and a count that ran on through the second (a + b) would be above
    // it.
    const Bytes file = member(first, "", 0) + member(filled(100000, 4), "", 0) + member(first, "", 0);
    ploda::MemorySource source(file);
    ploda::RestoreOptions options;
    // Threads must not change the outcome: output, probe count and compressed size still have to
    // end with the first member.
    options.threads = 4;
    ploda::MemberReader reader(source, options);
    std::vector<ploda::Note> notes;
    ASSERT_EQ(reader.probe({}, notes).method, ploda::METHOD_DEFLATED);
    Bytes out;
    ploda::VectorSink sink(out);
    EXPECT_EQ(reader.restore(sink, notes), ploda::Restored::done);
    EXPECT_EQ(out, first);
    EXPECT_TRUE(reader.more_input_follows());
    EXPECT_EQ(reader.members_probed(), 1);
    EXPECT_LT(reader.last_member().compressed_size, file.size() / 2);
    EXPECT_TRUE(notes.empty());
}

TEST(MemberReader, TellsDamageByCode) {
    const Bytes data = bytes_of("checked data, checked data\n");
    Bytes bad_crc = member_of(data);
    // The 8-byte trailer begins with the CRC, so this flips the lowest bit of its first byte. Data
    // and length stay valid, leaving the CRC as the only mismatch.
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    MemberLayout layout;
    // 0x07 is binary 111: the low bit marks the last block and the next two bits give type 3,
    // which deflate reserves. The zeros keep input available after it, so the end of the file is
    // not what fails.
    const Bytes bad_block = member_header(layout) + Bytes{0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes file;
        ploda::ErrorCode code;
    };
    const Case cases[] = {
        {"a CRC that differs", bad_crc, ploda::ErrorCode::crc_mismatch},
        {"a block of the reserved type", bad_block, ploda::ErrorCode::format_violated},
        {"the end inside the data", Bytes(bad_crc.begin(), bad_crc.end() - 12), ploda::ErrorCode::unexpected_end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ploda::MemorySource source(c.file);
        ploda::MemberReader reader(source);
        std::vector<ploda::Note> notes;
        // The header is intact in all three cases, so the probe succeeds and the damage shows only
        // in restore. Dropping 12 bytes in the last case removes the 8-byte trailer and 4 bytes of
        // the data.
        ASSERT_EQ(reader.probe({}, notes).method, ploda::METHOD_DEFLATED);
        Bytes out;
        ploda::VectorSink sink(out);
        try {
            reader.restore(sink, notes);
            // Reached only if restore returns normally; without it a missed error would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ploda::Error& error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    // Input that is no format is a refusal: a note, its words and its code, no Error.
    const Bytes text = bytes_of("plain text, not compressed\n");
    ploda::MemorySource source(text);
    ploda::MemberReader reader(source);
    std::vector<ploda::Note> notes;
    EXPECT_EQ(reader.probe({}, notes).method, ploda::PROBE_FAILED);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, ploda::NoteKind::not_recognized);
    EXPECT_EQ(ploda::note_text(notes[0]), "not in ploda format");
    EXPECT_EQ(ploda::note_refusal(notes[0].kind), ploda::ErrorCode::not_recognized);
    // Trailing garbage also gives a note but is no refusal, so it maps to no error code.
    EXPECT_EQ(ploda::note_refusal(ploda::NoteKind::trailing_garbage), std::nullopt);
    // The note's number is put into the text, here the 18 bits.
    EXPECT_EQ(ploda::note_text({ploda::NoteKind::lzw_too_wide, 18}), "compressed with 18 bits, can only handle 16 bits");
}

}  // namespace
