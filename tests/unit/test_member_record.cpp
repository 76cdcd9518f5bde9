// The member reader's record of each member, which -l lists: method, CRC,
// time stamp, compressed bytes from the signature to the end of the trailer or
// data, restored bytes and the header and trailer bytes of a member; also when
// reads come back short and the counts cross buffer boundaries.
#include <gtest/gtest.h>

#include "member_bytes.h"
#include "pack_encoder.h"
#include "test_support.h"
#include "unzip.h"

namespace {

struct Expected {
    int method;
    bool has_crc;
    uint32_t crc;
    bool has_time;
    uint32_t time;
    uint64_t compressed_size;
    uint64_t plain_size;
    // Header plus trailer bytes of a member, 10 + 8 = 18 without a name. The other formats expect
    // 0, even a zip entry, whose own header is counted in compressed_size.
    unsigned overhead;
};

// Every member of the input, probed and restored in turn.
std::vector<ploda::MemberRecord> records_of(const Bytes& input, size_t piece) {
    PieceSource source(input, piece);
    ploda::MemberDecoder reader(source);
    ploda::NullSink sink;
    std::vector<ploda::MemberRecord> records;
    for (;;) {
        ploda::Notes notes;
        const ploda::MemberInfo info = reader.probe({}, notes);
        if (info.method < 0) break;
        reader.restore(sink, notes);
        // The record has to be copied out now, because the next probe resets it.
        records.push_back(reader.last_member());
        if (info.final || !reader.more_input_follows()) break;
    }
    return records;
}

TEST(MemberRecord, EveryFormatAndSeveralMembers) {
    const Bytes data = filled(100000, 5);
    const Bytes other = filled(300, 9);
    MemberLayout named;
    named.flags = 0x08;
    // The NUL is appended as a character because a NUL inside a plain literal would end the
    // conversion to std::string. The field is then 9 bytes, giving an overhead of 10 + 9 + 8 = 27.
    named.fields = bytes_of(std::string("name.txt") + '\0');
    const Bytes first = member_of(data);
    const Bytes second = member_of(other, named);
    const Bytes packed = pack_file(data);
    const Bytes zipped = stored_zip_entry(other);
    const Bytes lzw = read_file(PLODA_FIXTURES "/lzw/small-b12.Z");
    // The time member_of writes when given no layout, taken from the default so that the
    // expectation follows it if it changes.
    const uint32_t default_time = MemberLayout{}.time;
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Expected> members;
    } cases[] = {
        {"one member", first,
         {{METHOD_DEFLATED, true, reference_crc(data), true, default_time, first.size(), data.size(), 18}}},
        {"two members, the second named", first + second,
         {{METHOD_DEFLATED, true, reference_crc(data), true, default_time, first.size(), data.size(), 18},
          {METHOD_DEFLATED, true, reference_crc(other), true, default_time, second.size(), other.size(), 10 + 9 + 8}}},
        {"pack", packed, {{METHOD_PACKED, false, 0, false, 0, packed.size(), data.size(), 0}}},
        {"stored zip entry", zipped, {{METHOD_STORED, true, reference_crc(other), false, 0, zipped.size(), other.size(), 0}}},
        {"lzw", lzw, {{METHOD_LZW, false, 0, false, 0, lzw.size(), 12000, 0}}},
    };
    for (const auto& c : cases) {
        // Reads of 7 are shorter than the 10-byte fixed header, so even the header is split
        // between reads; 4096 instead splits the longer inputs within their data. The expected
        // records are the same for each size.
        for (size_t piece : {size_t{0}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
            const std::vector<ploda::MemberRecord> records = records_of(c.input, piece);
            // Stops the test on a differing count, as the loop below indexes c.members with the
            // positions of records.
            ASSERT_EQ(records.size(), c.members.size());
            for (size_t i = 0; i < records.size(); i++) {
                SCOPED_TRACE(i);
                const ploda::MemberRecord& r = records[i];
                const Expected& e = c.members[i];
                EXPECT_EQ(r.method, e.method);
                EXPECT_EQ(r.has_crc, e.has_crc);
                EXPECT_EQ(r.crc, e.crc);
                EXPECT_EQ(r.has_time, e.has_time);
                EXPECT_EQ(r.time, e.time);
                // Counts the whole member from its signature, header and trailer included, so in
                // the two-member case each record has to match its own part of the input and not a
                // running total.
                EXPECT_EQ(r.compressed_size, e.compressed_size);
                EXPECT_EQ(r.plain_size, e.plain_size);
                EXPECT_EQ(r.overhead, e.overhead);
            }
        }
    }
}

TEST(MemberRecord, AProbeStartsANewRecord) {
    const Bytes data = filled(1000, 2);
    // Four bytes that begin no known format, placed directly after a complete member.
    PieceSource source(member_of(data) + bytes_of("junk"));
    ploda::MemberDecoder reader(source);
    ploda::NullSink sink;
    ploda::Notes notes;
    reader.probe({}, notes);
    reader.restore(sink, notes);
    // Shows that the record was filled first; otherwise the zero expected after the second probe
    // would prove nothing.
    EXPECT_EQ(reader.last_member().plain_size, data.size());
    // Trailing bytes: nothing of the member before stays in the record.
    EXPECT_EQ(reader.probe({}, notes).method, PROBE_TRAILING);
    // The failed probe's result is stored as the record's method, so a caller reading the record
    // cannot take it for the previous member's.
    EXPECT_EQ(reader.last_member().method, PROBE_TRAILING);
    EXPECT_EQ(reader.last_member().plain_size, 0u);
    // The member restored before had a CRC, so this flag must have been cleared by the probe.
    EXPECT_FALSE(reader.last_member().has_crc);
}

}  // namespace
