// Restoring on threads against one thread: the member reader with small chunks
// (so small inputs make many of them) gives the same bytes, the same Error and
// notes and the same stop as with one thread, on good data of every shape and
// on damaged data.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "bit_stream.h"
#include "failing_threads.h"
#include "parallel_inflate.h"
#include "member_bytes.h"
#include "sample_data.h"
#include "test_support.h"
#include "unzip.h"

#if !defined(PLODA_SEGMENTED)

namespace {

struct Restore {
    Bytes output;
    bool ended = false;  // an Error ended it
    ploda::ErrorKind kind{};
    std::string error;
    std::vector<ploda::NoteKind> notes;
    uint64_t read = 0;  // of a restore without error
    int members = 0;
    size_t chunks = 0;  // chunks whose output was taken, over all members
    size_t stored_runs = 0;  // runs of stored blocks given to one thread past the chunks
    bool operator==(const Restore& other) const {
        return output == other.output && ended == other.ended && kind == other.kind && error == other.error &&
               notes == other.notes && read == other.read && members == other.members;
    }
};

void PrintTo(const Restore& r, std::ostream* os) {
    *os << r.output.size() << " bytes, " << r.members << " members, "
        << (r.ended ? "error \"" + r.error + "\"" : std::string("no error")) << ", " << r.notes.size()
        << " notes, read " << r.read;
}

ploda::ParallelInflateOptions small_chunks(size_t chunk) {
    ploda::ParallelInflateOptions options;
    options.chunk_bytes = chunk;
    options.lookahead_bytes = std::max<size_t>(chunk, 65536);
    options.span_bytes = std::max<size_t>(chunk, 1024);
    options.chunk_budget = 4 * options.span_bytes;
    options.parallel_from = 0;
    options.early_from = 0;
    // As the program restores a file.
    options.sink_on_helper_thread = true;
    options.source_on_helper_thread = true;
    return options;
}

// Every member of the file, as decompress() restores it; with testing, into
// a sink that keeps nothing (its output is then the count of bytes restored).
Restore restore(const Bytes& file, unsigned threads, const ploda::ParallelInflateOptions& options = small_chunks(4096),
                size_t piece = 0, bool testing = false) {
    PieceSource source(file, piece);
    ploda::MemberDecoder reader(source, threads);
    reader.set_parallel_options(options);
    BytesSink kept;
    ploda::NullSink nothing;
    ploda::Sink& sink = testing ? static_cast<ploda::Sink&>(nothing) : kept;
    uint64_t restored = 0;
    ploda::Notes notes;
    Restore r;
    try {
        for (;;) {
            const ploda::MemberInfo info = reader.probe({}, notes);
            if (info.method < 0) break;
            reader.restore(sink, notes);
            restored += reader.output_count();
            r.members++;
            if (reader.parallel() != nullptr) {
                r.chunks += reader.parallel()->chunks_used();
                r.stored_runs += reader.parallel()->stored_runs();
            }
            if (info.final || !reader.more_input_follows()) break;
        }
        r.read = reader.input_count();
    } catch (const ploda::Error& error) {
        r.ended = true;
        r.kind = error.kind();
        r.error = error.what();
    }
    for (const ploda::Note& note : notes) r.notes.push_back(note.kind);
    r.output = kept.data;
    if (testing) {
        append_le(r.output, static_cast<uint32_t>(restored), 4);
        append_le(r.output, static_cast<uint32_t>(restored >> 32), 4);
    }
    return r;
}

Bytes noise(size_t size, uint64_t seed) {
    SampleRandom random(seed);
    Bytes out(size);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(random.next());
    return out;
}

Bytes mixed_sample(size_t size) {
    Bytes out;
    for (uint64_t seed = 1; out.size() < size; seed++) {
        const Bytes text = sample_text(40000, seed);
        const Bytes binary = sample_binary(30000, seed);
        out = out + text + binary + noise(20000, seed);
    }
    out.resize(size);
    return out;
}

struct Sample {
    const char* name;
    Bytes data;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"text", sample_text(300000, 3)},
        {"mixed", mixed_sample(400000)},
        {"incompressible", noise(200000, 5)},
        {"zeros", Bytes(300000, 0)},
        {"empty", Bytes()},
    };
    return all;
}

TEST(ParallelInflate, RestoresEveryLevelAtManyChunkSizes) {
    for (const Sample& sample : samples()) {
        for (int level : {1, 5, 9}) {
            const Bytes file = ploda::compress(sample.data, {level});
            const Restore one = restore(file, 1);
            ASSERT_FALSE(one.ended) << sample.name;
            ASSERT_EQ(one.output, sample.data) << sample.name;
            for (size_t chunk : {size_t(64), size_t(1000), size_t(20000), size_t(70000)}) {
                for (unsigned threads : {2u, 3u, 8u}) {
                    const Restore many = restore(file, threads, small_chunks(chunk));
                    EXPECT_EQ(many, one) << sample.name << " level " << level << " chunk " << chunk << " threads "
                                         << threads;
                }
            }
        }
    }
}

TEST(ParallelInflate, ChunksOfOneByte) {
    const Bytes file = ploda::compress(mixed_sample(30000), {5}) + ploda::compress({}, {});
    const Restore one = restore(file, 1);
    EXPECT_EQ(restore(file, 3, small_chunks(1)), one);
}

TEST(ParallelInflate, TakesMostChunksOfOrdinaryData) {
    // The chunks are used, not only the one-thread decoder.
    const Bytes data = mixed_sample(3000000);
    const Bytes file = ploda::compress(data, {5});
    const Restore many = restore(file, 4, small_chunks(65536));
    EXPECT_EQ(many.output, data);
    EXPECT_GT(many.chunks, file.size() / 65536 * 3 / 4);
}

TEST(ParallelInflate, StoredDataStaysOnOneThread) {
    // Stored blocks from the start restore on one thread, at the speed of
    // reading; a short stored start before text still takes chunks, and so
    // does the text between long stored runs, which go to one thread.
    struct Case {
        const char* name;
        Bytes data;
        bool chunks;
        bool stored;  // runs of stored blocks met between chunks
    };
    const Bytes text = mixed_sample(1500000);
    // Matches after a run reach back into its bytes.
    const Bytes run = noise(500000, 7);
    const Bytes again(run.end() - 20000, run.end());
    for (const Case& c : {Case{"stored", noise(600000, 5), false, false},
                          Case{"stored, then text", noise(8000, 6) + mixed_sample(3000000), true, false},
                          Case{"stored runs between text", text + run + again + text + noise(300000, 8) + text,
                               true, true}}) {
        const Bytes file = ploda::compress(c.data, {5});
        const Restore one = restore(file, 1);
        const Restore many = restore(file, 4, small_chunks(65536));
        EXPECT_EQ(many.output, c.data) << c.name;
        EXPECT_EQ(many, one) << c.name;
        EXPECT_EQ(many.chunks > 0, c.chunks) << c.name;
        EXPECT_EQ(many.stored_runs > 0, c.stored) << c.name;
    }
}

TEST(ParallelInflate, MembersMadeOnThreadsAndSeveralMembers) {
    ploda::CompressOptions threaded;
    threaded.threads = 4;
    const Bytes a = sample_text(200000, 7), b = mixed_sample(150000), c = sample_binary(100000, 2);
    const Bytes file = ploda::compress(a, threaded) + ploda::compress(b, {9}) + member_of(c) + ploda::compress({}, {});
    const Restore one = restore(file, 1);
    ASSERT_EQ(one.output, a + b + c);
    EXPECT_EQ(one.members, 4);
    for (size_t chunk : {size_t(333), size_t(5000)})
        for (size_t piece : {size_t(0), size_t(777)}) EXPECT_EQ(restore(file, 3, small_chunks(chunk), piece), one);
}

// Hand-made deflate data in a member.
Bytes member_with(const Bytes& deflate, const Bytes& data) {
    Bytes out = member_header({}) + deflate;
    append_le(out, reference_crc(data), 4);
    append_le(out, static_cast<uint32_t>(data.size()), 4);
    return out;
}

// The fixed code of a literal or length symbol.
void fixed_symbol(BitStream& bits, unsigned symbol) {
    if (symbol < 144)
        bits.code(0x30 + symbol, 8);
    else if (symbol < 256)
        bits.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        bits.code(symbol - 256, 7);
    else
        bits.code(0xC0 + symbol - 280, 8);
}

// Fixed blocks only: literals and matches of length 3..10 (symbols 257..264,
// no extra bits) at distances 1..4 (codes 0..3, no extra bits).
Bytes fixed_only(size_t blocks, Bytes& data, bool bad_distance = false) {
    BitStream bits;
    SampleRandom random(11);
    for (size_t block = 0; block < blocks; block++) {
        bits.bits(block + 1 == blocks ? 1 : 0, 1).bits(1, 2);
        for (int i = 0; i < 200; i++) {
            const uint32_t r = random.next();
            if (data.size() < 4 || r % 3 != 0) {
                const uint8_t literal = static_cast<uint8_t>('a' + r % 7);
                fixed_symbol(bits, literal);
                data.push_back(literal);
            } else {
                const unsigned length = 3 + (r >> 8) % 8, distance = 1 + (r >> 12) % 4;
                fixed_symbol(bits, 257 + length - 3);
                bits.code(distance - 1, 5);
                for (unsigned k = 0; k < length; k++) data.push_back(data[data.size() - distance]);
            }
        }
        if (bad_distance && block == blocks / 2) {
            // A match reaching far before the member's start: distance code 29.
            fixed_symbol(bits, 257);
            bits.code(29, 5).bits(0, 13);
        }
        fixed_symbol(bits, 256);
    }
    return bits.bytes();
}

TEST(ParallelInflate, FixedOnlyAndStoredWithPaddingBits) {
    Bytes data;
    const Bytes fixed = member_with(fixed_only(300, data), data);
    // Stored blocks whose padding bits are not zero, after a fixed block.
    Bytes stored_data;
    BitStream bits;
    for (int block = 0; block < 40; block++) {
        const Bytes piece = noise(3000 + block * 37, block + 1);
        bits.bits(0, 1).bits(0, 2);
        const unsigned padding = (8 - bits.bit_length() % 8) % 8;
        bits.bits(0x55, padding);  // padding bits that are not zero
        bits.bits(static_cast<uint32_t>(piece.size()), 16).bits(static_cast<uint32_t>(~piece.size() & 0xFFFF), 16);
        bits.append(piece);
        stored_data = stored_data + piece;
        bits.bits(0, 1).bits(1, 2);  // a fixed block of one literal
        fixed_symbol(bits, 'x');
        fixed_symbol(bits, 256);
        stored_data.push_back('x');
    }
    bits.bits(1, 1).bits(1, 2);
    fixed_symbol(bits, 256);
    const Bytes stored = member_with(bits.bytes(), stored_data);
    for (const Bytes& file : {fixed, stored}) {
        const Restore one = restore(file, 1);
        ASSERT_FALSE(one.ended) << one.error;
        for (size_t chunk : {size_t(7), size_t(64), size_t(1500), size_t(20000)})
            for (unsigned threads : {2u, 8u}) EXPECT_EQ(restore(file, threads, small_chunks(chunk)), one) << chunk;
    }
}

TEST(ParallelInflate, MatchesReachingBackAcrossAChunkStart) {
    // Short stored blocks, where chunks start, each followed by a match whose
    // source begins a few bytes before that block and runs on into it: the
    // values copied are markers, then the chunk's own, then the match's.
    BitStream bits;
    Bytes data;
    auto stored = [&](const Bytes& piece) {
        bits.bits(0, 1).bits(0, 2).align();
        bits.bits(static_cast<uint32_t>(piece.size()), 16).bits(static_cast<uint32_t>(~piece.size() & 0xFFFF), 16);
        bits.append(piece);
        data = data + piece;
    };
    stored(noise(100, 3));
    SampleRandom random(12);
    for (int unit = 0; unit < 3000; unit++) {
        const uint32_t r = random.next();
        const unsigned piece = 1 + (r >> 4) % 4;
        stored(noise(piece, unit));
        const unsigned distance = piece + 1 + r % 3;          // 2..7: 1..3 bytes before the block
        const unsigned length = distance + 2 + (r >> 8) % 7;  // 4..15
        // A fixed block with the match: lengths 3..10 without extra bits,
        // 11..18 with one; distances up to 4 without, 5..8 with one.
        bits.bits(0, 1).bits(1, 2);
        if (length <= 10) {
            fixed_symbol(bits, 257 + length - 3);
        } else {
            fixed_symbol(bits, 265 + (length - 11) / 2);
            bits.bits((length - 11) % 2, 1);
        }
        if (distance <= 4) {
            bits.code(distance - 1, 5);
        } else {
            bits.code(4 + (distance - 5) / 2, 5);
            bits.bits((distance - 5) % 2, 1);
        }
        for (unsigned k = 0; k < length; k++) data.push_back(data[data.size() - distance]);
        fixed_symbol(bits, 256);
    }
    bits.bits(1, 1).bits(1, 2);
    fixed_symbol(bits, 256);
    const Bytes file = member_with(bits.bytes(), data);
    const Restore one = restore(file, 1);
    ASSERT_FALSE(one.ended) << one.error;
    ASSERT_EQ(one.output, data);
    for (size_t chunk : {size_t(9), size_t(16), size_t(61), size_t(500)}) {
        const Restore many = restore(file, 3, small_chunks(chunk));
        EXPECT_EQ(many, one) << chunk;
        EXPECT_GT(many.chunks, 1u) << chunk;
    }
}

// Stored blocks of the given sizes (random bytes) after the bits there are,
// the last one final when last is set; their bytes appended to data.
void stored_blocks(BitStream& bits, Bytes& data, const std::vector<size_t>& sizes, uint64_t seed, bool last) {
    for (size_t i = 0; i < sizes.size(); i++) {
        const Bytes piece = noise(sizes[i], seed + i);
        bits.bits(last && i + 1 == sizes.size() ? 1 : 0, 1).bits(0, 2).align();
        bits.bits(static_cast<uint32_t>(piece.size()), 16).bits(static_cast<uint32_t>(~piece.size() & 0xFFFF), 16);
        bits.append(piece);
        data = data + piece;
    }
}

// A fixed block of a few literals, so the next block starts inside a byte.
void fixed_literals(BitStream& bits, Bytes& data, const char* text, bool last = false) {
    bits.bits(last ? 1 : 0, 1).bits(1, 2);
    for (const char* c = text; *c != '\0'; c++) {
        fixed_symbol(bits, static_cast<uint8_t>(*c));
        data.push_back(static_cast<uint8_t>(*c));
    }
    fixed_symbol(bits, 256);
}

// A member of long stored runs: a fixed block, sixty stored blocks of several
// sizes (one empty), a fixed block, forty more stored blocks, the last final.
struct StoredMember {
    Bytes file;
    Bytes data;
    std::vector<size_t> len_at;  // file offsets of LEN fields
};

StoredMember stored_member() {
    StoredMember m;
    BitStream bits;
    fixed_literals(bits, m.data, "ab");
    std::vector<size_t> first, second;
    for (size_t i = 0; i < 60; i++) first.push_back(i == 17 ? 0 : 1000 + (i * 7919) % 9000);
    for (size_t i = 0; i < 40; i++) second.push_back(65535 - i * 1500);
    const size_t header = member_header({}).size();
    auto record = [&](const std::vector<size_t>& sizes) {
        size_t at = (bits.bit_length() + 3 + 7) / 8;
        for (size_t size : sizes) {
            m.len_at.push_back(header + at);
            at += 4 + size + 1;
        }
    };
    record(first);
    stored_blocks(bits, m.data, first, 100, false);
    fixed_literals(bits, m.data, "xyz");
    record(second);
    stored_blocks(bits, m.data, second, 200, true);
    m.file = member_with(bits.bytes(), m.data);
    return m;
}

TEST(ParallelInflate, LongStoredRunsAndTheirDamage) {
    const StoredMember m = stored_member();
    const Restore one = restore(m.file, 1);
    ASSERT_FALSE(one.ended) << one.error;
    ASSERT_EQ(one.output, m.data);
    std::vector<std::pair<std::string, Bytes>> cases = {{"whole", m.file}};
    // LEN or NLEN that disagree: the first block of each run, blocks inside
    // them, the empty one, the last of all.
    for (size_t block : {size_t(0), size_t(1), size_t(17), size_t(30), size_t(59), size_t(60), size_t(80), size_t(99)}) {
        for (size_t field : {size_t(0), size_t(3)}) {
            Bytes damaged = m.file;
            damaged[m.len_at[block] + field] ^= 0x04;
            cases.push_back({"LEN/NLEN of block " + std::to_string(block) + " byte " + std::to_string(field), damaged});
        }
    }
    // Cut in a header, in LEN, in a body, at a block's end.
    for (size_t block : {size_t(5), size_t(60), size_t(99)}) {
        for (size_t into : {size_t(0), size_t(2), size_t(5), size_t(900)}) {
            const size_t cut = m.len_at[block] - 1 + into;
            cases.push_back({"cut " + std::to_string(into) + " into block " + std::to_string(block),
                             Bytes(m.file.begin(), m.file.begin() + static_cast<long>(cut))});
        }
    }
    for (const auto& [name, file] : cases) {
        const Restore expected = restore(file, 1);
        for (size_t chunk : {size_t(3000), size_t(20000)}) {
            const Restore many = restore(file, 3, small_chunks(chunk));
            EXPECT_EQ(many, expected) << name << ", chunk " << chunk;
            if (name == "whole") {
                EXPECT_GT(many.stored_runs, 0u) << chunk;
            }
        }
    }
}

TEST(ParallelInflate, StoredRunsAcrossMembers) {
    // A member that ends in a stored run, one that is only stored blocks, one
    // that starts with them; read in small pieces too.
    Bytes a_data, b_data, c_data;
    BitStream a, b, c;
    fixed_literals(a, a_data, "head");
    stored_blocks(a, a_data, std::vector<size_t>(30, 7000), 300, true);
    stored_blocks(b, b_data, std::vector<size_t>(25, 9000), 400, true);
    stored_blocks(c, c_data, std::vector<size_t>(20, 8000), 500, false);
    fixed_literals(c, c_data, "tail", true);
    const Bytes file = member_with(a.bytes(), a_data) + member_with(b.bytes(), b_data) +
                       ploda::compress(mixed_sample(100000), {6}) + member_with(c.bytes(), c_data);
    const Restore one = restore(file, 1);
    ASSERT_FALSE(one.ended) << one.error;
    EXPECT_EQ(one.members, 4);
    for (size_t piece : {size_t(0), size_t(5000)}) {
        const Restore many = restore(file, 4, small_chunks(2000), piece);
        EXPECT_EQ(many, one) << piece;
        EXPECT_GT(many.stored_runs, 0u) << piece;
    }
    // No worker, or one.
    for (unsigned failing : {0u, 1u}) {
        FailingStarter starter(failing);
        ploda::ParallelInflateOptions options = small_chunks(2000);
        options.thread_starter = &starter;
        EXPECT_EQ(restore(file, 4, options), one) << failing << " threads started";
    }
    // Damage in the second member's run, and the file cut inside it.
    Bytes damaged = file;
    damaged[file.size() / 3] ^= 0x01;
    for (const Bytes& bad : {damaged, Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 3))})
        EXPECT_EQ(restore(bad, 4, small_chunks(2000)), restore(bad, 1));
}

TEST(ParallelInflate, MarkerBeforeTheMemberGivesTheOneThreadError) {
    Bytes data;
    const Bytes file = member_with(fixed_only(20, data, true), data);
    const Restore one = restore(file, 1);
    ASSERT_TRUE(one.ended);
    EXPECT_EQ(one.error, "invalid compressed data--format violated");
    for (size_t chunk : {size_t(50), size_t(500), size_t(100000)}) EXPECT_EQ(restore(file, 4, small_chunks(chunk)), one);
}

TEST(ParallelInflate, DamageAnywhereMeetsTheOneThreadVerdict) {
    const Bytes data = mixed_sample(200000);
    const Bytes good = ploda::compress(data, {6}) + ploda::compress(sample_text(50000, 9), {2});
    std::vector<Bytes> damaged;
    for (size_t at = 12; at < good.size(); at += good.size() / 61) {
        Bytes flipped = good;
        flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
        damaged.push_back(flipped);
        damaged.push_back(Bytes(good.begin(), good.begin() + static_cast<long>(at)));
    }
    damaged.push_back(good + Bytes{1, 2, 3});
    damaged.push_back(good + good);
    for (const Bytes& file : damaged) {
        const Restore one = restore(file, 1);
        for (size_t chunk : {size_t(500), size_t(6000)})
            ASSERT_EQ(restore(file, 3, small_chunks(chunk)), one) << file.size() << " chunk " << chunk;
    }
}

TEST(ParallelInflate, TestingMeetsTheOneThreadVerdict) {
    // Into a sink that keeps nothing only the CRC and the counts are taken:
    // good data passes, and damage (in the data, the CRC, the length) is
    // refused as one thread refuses it.
    const Bytes good = ploda::compress(mixed_sample(300000), {6}) + ploda::compress(sample_text(80000, 4), {1});
    std::vector<Bytes> files = {good};
    for (size_t at : {size_t(2000), good.size() / 3, good.size() / 2 + 5}) {
        Bytes flipped = good;
        flipped[at] ^= 0x08;
        files.push_back(flipped);
    }
    const size_t first_end = ploda::compress(mixed_sample(300000), {6}).size();
    for (size_t at : {first_end - 7, first_end - 2}) {  // the first member's CRC, its length
        Bytes flipped = good;
        flipped[at] ^= 0x40;
        files.push_back(flipped);
    }
    for (const Bytes& file : files) {
        const Restore one = restore(file, 1, small_chunks(4096), 0, true);
        for (size_t chunk : {size_t(700), size_t(9000)})
            EXPECT_EQ(restore(file, 3, small_chunks(chunk), 0, true), one) << file.size() << " chunk " << chunk;
    }
    EXPECT_FALSE(restore(good, 3, small_chunks(9000), 0, true).ended);
}

TEST(ParallelInflate, ChunksMadeWhileTheInputComes) {
    // Input that streams: chunks are made as it is read, before it is known
    // to be long enough for threads; a stream found shorter stays on them.
    const Bytes file = ploda::compress(mixed_sample(1500000), {5});
    ploda::ParallelInflateOptions options = small_chunks(65536);
    options.parallel_from = file.size() * 2;
    options.start_early = true;
    options.source_on_helper_thread = false;  // as from a pipe
    const Restore one = restore(file, 1);
    ASSERT_FALSE(one.ended);
    for (size_t piece : {size_t(0), size_t(5000)}) {
        const Restore many = restore(file, 4, options, piece);
        EXPECT_EQ(many, one) << piece;
        EXPECT_GT(many.chunks, size_t(2)) << piece;
    }
    // Too short for a chunk with its look-ahead: one thread.
    const Bytes short_file = ploda::compress(mixed_sample(100000), {5});
    const Restore short_one = restore(short_file, 1);
    const Restore short_many = restore(short_file, 4, options);
    EXPECT_EQ(short_many, short_one);
    EXPECT_EQ(short_many.chunks, size_t(0));
}

TEST(ParallelInflate, FailingReadMeetsTheOneThreadVerdict) {
    // Good data, and damaged data whose input fails after the damage (one
    // thread meets the damage first, also when the failure came while the
    // reader's cursor held the damaged bytes). The source fails with the
    // library's Error, or with an exception of its caller's own (a caller
    // giving up), which reaches the caller as it is.
    struct GivenUp {};
    const Bytes good = ploda::compress(mixed_sample(200000), {5});
    Bytes damaged = good;
    damaged[50] ^= 0x10;
    damaged[good.size() / 3] ^= 0x10;
    struct Case {
        const Bytes& file;
        size_t fail_at;
    };
    for (const Case& c : {Case{good, 100}, Case{good, 20000}, Case{good, 50000}, Case{good, good.size() - 3},
                          Case{damaged, 1827}, Case{damaged, 9000}, Case{damaged, good.size() / 3 + 1},
                          Case{damaged, good.size() / 3 + 5000}, Case{damaged, good.size() - 3}}) {
      for (const bool own_exception : {false, true}) {
        const Bytes& file = c.file;
        const size_t fail_at = c.fail_at;
        auto run = [&](unsigned threads, bool read_on_a_thread) {
            class FailingSource final : public ploda::Source {
            public:
                FailingSource(const Bytes& bytes, size_t fail_at, bool own_exception)
                    : bytes_(bytes), fail_at_(fail_at), own_exception_(own_exception) {}
                size_t read(uint8_t* place, size_t count) override {
                    if (at_ >= fail_at_ && own_exception_) throw GivenUp{};
                    if (at_ >= fail_at_) throw ploda::Error(ploda::ErrorCode::read_failed, "read failed", 5);
                    const size_t n = std::min({count, fail_at_ - at_, size_t(3000)});
                    std::memcpy(place, bytes_.data() + at_, n);
                    at_ += n;
                    return n;
                }

            private:
                const Bytes& bytes_;
                size_t fail_at_, at_ = 0;
                bool own_exception_;
            } source(file, fail_at, own_exception);
            ploda::MemberDecoder reader(source, threads);
            ploda::ParallelInflateOptions options = small_chunks(3000);
            options.source_on_helper_thread = read_on_a_thread;
            reader.set_parallel_options(options);
            BytesSink sink;
            ploda::Notes notes;
            std::string error;
            try {
                reader.probe({}, notes);
                reader.restore(sink, notes);
            } catch (const ploda::Error& e) {
                error = e.what();
            } catch (const GivenUp&) {
                error = "given up";
            }
            return std::make_pair(sink.data, error);
        };
        const auto one = run(1, false);
        EXPECT_EQ(run(4, false), one) << fail_at << " " << own_exception;
        EXPECT_EQ(run(4, true), one) << fail_at << " " << own_exception;
      }
    }
}

TEST(ParallelInflate, SinkOnTheCallersThreadUnlessAllowedElsewhere) {
    // The library promises its callers that their sink is called on their
    // own thread; the program lets a writer thread call its sink.
    class ThreadSink final : public ploda::Sink {
    public:
        void write(const uint8_t* bytes, size_t count) override {
            threads.insert(std::this_thread::get_id());
            data.insert(data.end(), bytes, bytes + count);
        }
        std::set<std::thread::id> threads;
        Bytes data;
    };
    const Bytes data = mixed_sample(1500000);
    const Bytes file = ploda::compress(data, {5});
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        ploda::ParallelInflateOptions options = small_chunks(65536);
        options.sink_on_helper_thread = allowed;
        ploda::MemorySource source(file);
        ploda::MemberDecoder reader(source, 4);
        reader.set_parallel_options(options);
        ThreadSink sink;
        ploda::Notes notes;
        ASSERT_GE(reader.probe({}, notes).method, 0);
        reader.restore(sink, notes);
        EXPECT_EQ(sink.data, data);
        ASSERT_NE(reader.parallel(), nullptr);
        EXPECT_GT(reader.parallel()->chunks_used(), 10u);
        const bool callers_only = sink.threads == std::set<std::thread::id>{std::this_thread::get_id()};
        EXPECT_EQ(callers_only, !allowed);
    }
}

TEST(ParallelInflate, FailingWriteMeetsTheOneThreadVerdict) {
    // A sink failing at a byte, as a broken pipe, a full disk or a device
    // error would: the same bytes taken, the same error, nothing written
    // after it, also when damage follows that threads meet first; every write
    // but the last whole halves.
    class FailingSink final : public ploda::Sink {
    public:
        FailingSink(size_t fail_at, int error) : fail_at_(fail_at), error_(error) {}
        void write(const uint8_t* bytes, size_t count) override {
            // Once: a run that went on writing past the failure shows.
            if (data.size() + count > fail_at_) {
                fail_at_ = SIZE_MAX;
                throw ploda::Error(ploda::ErrorCode::write_failed, "failed", error_);
            }
            data.insert(data.end(), bytes, bytes + count);
            sizes.push_back(count);
        }
        Bytes data;
        std::vector<size_t> sizes;

    private:
        size_t fail_at_;
        int error_;
    };
    const Bytes data = mixed_sample(600000);
    const Bytes good = ploda::compress(data, {6});
    Bytes damaged = good;
    damaged[good.size() * 3 / 4] ^= 0x21;
    struct Case {
        size_t fail_at;
        int error;
    };
    for (const Bytes* file : {static_cast<const Bytes*>(&good), static_cast<const Bytes*>(&damaged)}) {
        for (const Case& c : {Case{0, EPIPE}, Case{40000, ENOSPC}, Case{300000, EIO}, Case{data.size() - 1, EPIPE},
                              Case{SIZE_MAX, 0}}) {
            auto run = [&](unsigned threads) {
                PieceSource source(*file);
                ploda::MemberDecoder reader(source, threads);
                reader.set_parallel_options(small_chunks(3000));
                FailingSink sink(c.fail_at, c.error);
                ploda::Notes notes;
                std::string error;
                int system_error = 0;
                try {
                    reader.probe({}, notes);
                    reader.restore(sink, notes);
                } catch (const ploda::Error& e) {
                    error = e.what();
                    system_error = e.system_error();
                }
                for (size_t i = 0; i + 1 < sink.sizes.size(); i++) EXPECT_EQ(sink.sizes[i] % 32768, 0u) << i;
                return std::make_tuple(sink.data, error, system_error, notes.size());
            };
            const auto one = run(1);
            EXPECT_EQ(run(4), one) << (file == &good ? "good" : "damaged") << " failing at " << c.fail_at;
            if (c.fail_at < data.size()) {
                EXPECT_EQ(std::get<2>(one), c.error);
            }
        }
    }
}

TEST(ParallelInflate, ThreadsThatCannotStartChangeNoByte) {
    // Workers or the writer that cannot start: the work goes to the threads
    // there are, the writes to the caller's thread; bytes and verdicts stay.
    const Bytes good = ploda::compress(mixed_sample(400000), {5});
    Bytes damaged = good;
    damaged[good.size() * 2 / 3] ^= 0x04;
    for (const Bytes* file : {static_cast<const Bytes*>(&good), static_cast<const Bytes*>(&damaged)}) {
        const Restore one = restore(*file, 1);
        for (unsigned failing = 0; failing <= 4; failing++)
            for (bool only_that_one : {false, true}) {
                FailingStarter starter(failing, only_that_one);
                ploda::ParallelInflateOptions options = small_chunks(5000);
                options.thread_starter = &starter;
                EXPECT_EQ(restore(*file, 4, options), one) << "start " << failing << (only_that_one ? " alone" : "");
                EXPECT_GT(starter.asked(), 0u);
            }
    }
}


// The rule of the block-start search, bit by bit: a dynamic header whose
// every part reads and whose three codes are complete (the distance code may
// be empty; end of block has a code), or, at the fifth bit of a byte, a LEN
// and NLEN that agree in the next four bytes after some three zero header
// bits of the eight bits before. A bit counts while its byte and ten more
// are held.
class ReferenceSearch {
public:
    ReferenceSearch(const Bytes& bytes, uint64_t base) : bytes_(bytes), base_(base) {}
    bool find(uint64_t from, uint64_t to, ploda::BlockStart& start) const {
        for (uint64_t bit = std::max(from, base_ * 8); bit < to && (bit >> 3) - base_ + 11 <= bytes_.size(); bit++) {
            if (dynamic_at(bit - base_ * 8)) {
                start = {bit, bit, false};
                return true;
            }
            if (bit % 8 != 5) continue;
            const size_t at = (bit >> 3) - base_ + 1;
            if ((bytes_[at] ^ bytes_[at + 2]) != 0xFF || (bytes_[at + 1] ^ bytes_[at + 3]) != 0xFF) continue;
            for (uint64_t header = std::max({from, base_ * 8, bit >= 7 ? bit - 7 : 0}); header <= bit; header++) {
                uint64_t three = 0;
                if (field(header - base_ * 8, 3, three) && three == 0) {
                    start = {bit, (base_ + at) * 8, true};
                    return true;
                }
            }
        }
        return false;
    }

private:
    bool field(uint64_t at, unsigned n, uint64_t& value) const {
        value = 0;
        for (unsigned i = 0; i < n; i++, at++) {
            if (at / 8 >= bytes_.size()) return false;
            value |= uint64_t((bytes_[at / 8] >> (at % 8)) & 1) << i;
        }
        return true;
    }
    // Whether the lengths make a complete code; with no length at all, empty_ok.
    static bool complete(const unsigned* lengths, unsigned count, bool empty_ok) {
        uint64_t sum = 0;
        bool any = false;
        for (unsigned i = 0; i < count; i++)
            if (lengths[i] != 0) {
                sum += uint64_t(1) << (15 - lengths[i]);
                any = true;
            }
        return any ? sum == (uint64_t(1) << 15) : empty_ok;
    }
    // Decodes one symbol of a canonical code, a bit at a time.
    bool symbol(uint64_t& at, const unsigned* lengths, unsigned count, unsigned& value) const {
        unsigned code = 0, first = 0;
        for (unsigned length = 1; length <= 15; length++) {
            uint64_t bit;
            if (!field(at++, 1, bit)) return false;
            code = code << 1 | unsigned(bit);
            unsigned with_length = 0;
            for (unsigned s = 0; s < count; s++)
                if (lengths[s] == length && with_length++ == code - first) {
                    value = s;
                    return true;
                }
            first = (first + with_length) << 1;
        }
        return false;
    }
    bool dynamic_at(uint64_t at) const {
        uint64_t type, hlit, hdist, hclen;
        if (!field(at + 1, 2, type) || type != 2 || !field(at + 3, 5, hlit) || !field(at + 8, 5, hdist) ||
            !field(at + 13, 4, hclen) || hlit > 29 || hdist > 29)
            return false;
        static constexpr unsigned ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        unsigned code_code[19] = {};
        at += 17;
        for (unsigned i = 0; i < hclen + 4; i++, at += 3) {
            uint64_t length;
            if (!field(at, 3, length)) return false;
            code_code[ORDER[i]] = unsigned(length);
        }
        if (!complete(code_code, 19, false)) return false;
        const unsigned total = unsigned(hlit) + 257 + unsigned(hdist) + 1;
        unsigned lengths[320] = {};
        for (unsigned read = 0; read < total;) {
            unsigned value;
            if (!symbol(at, code_code, 19, value)) return false;
            if (value < 16) {
                lengths[read++] = value;
                continue;
            }
            const unsigned extra = value == 16 ? 2 : value == 17 ? 3 : 7;
            uint64_t repeat;
            if (!field(at, extra, repeat)) return false;
            at += extra;
            repeat += value == 18 ? 11 : 3;
            if (read + repeat > total) return false;
            const unsigned repeated = value == 16 && read > 0 ? lengths[read - 1] : 0;
            while (repeat-- > 0) lengths[read++] = repeated;
        }
        return lengths[256] != 0 && complete(lengths, unsigned(hlit) + 257, false) &&
               complete(lengths + hlit + 257, unsigned(hdist) + 1, true);
    }
    const Bytes& bytes_;
    uint64_t base_;
};

TEST(ParallelInflate, BlockStartSearchFindsWhatEveryBitTriedFinds) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool starts = true;
    };
    Bytes stored_between = ploda::compress(sample_text(30000, 4), {4});
    stored_between = stored_between + stored_deflate(noise(5000, 8)) + ploda::compress(mixed_sample(60000), {9});
    // Dynamic headers of every HLIT and HDIST, each code complete (the
    // distance code of one length empty), between a few bits of noise.
    BitStream headers;
    const Bytes filler = noise(64, 12);
    for (unsigned hlit = 0; hlit < 30; hlit++) {
        for (const unsigned hdist : {hlit, 29 - hlit}) {
            headers.bits(0, 1).bits(2, 2).bits(hlit, 5).bits(hdist, 5).bits(15, 4);
            for (unsigned i = 0; i < 19; i++) headers.bits(i < 3 ? 0 : 4, 3);  // 0..15 of four bits each
            for (const unsigned count : {hlit + 257, hdist + 1}) {
                const unsigned longest = count == 1 ? 0 : unsigned(std::bit_width(count - 1));
                const unsigned shorter = count == 1 ? 1 : (1u << longest) - count;
                for (unsigned i = 0; i < count; i++) headers.code(i < shorter ? longest - (count > 1) : longest, 4);
            }
            for (unsigned i = 0; i < 3 + hlit; i++) headers.bits(filler[i], 1);
        }
    }
    const std::vector<Case> cases = {
        {"noise", noise(300000, 11)},
        {"text, level 1", ploda::compress(sample_text(500000, 6), {1})},
        {"mixed, level 6", ploda::compress(mixed_sample(300000), {6})},
        {"stored between", stored_between},
        {"headers", headers.bytes()},
        {"ones", Bytes(5000, 0xFF), false},
    };
    for (const Case& c : cases) {
        for (uint64_t base : {0, 3}) {
            const Bytes held(c.bytes.begin() + static_cast<long>(base), c.bytes.end());
            const ReferenceSearch reference(held, base);
            const uint64_t end = (base + held.size()) * 8;
            // Every start in turn, as a chunk looks on after a false one, and
            // searches that end within a few bits.
            int starts = 0, stored = 0;  // found
            for (uint64_t from = 0; from < end;) {
                const uint64_t to = from % 3 == 0 ? std::min(end, from + 1 + from % 61) : end;
                ploda::BlockStart want{}, got{};
                const bool wanted = reference.find(from, to, want);
                ASSERT_EQ(ploda::find_block_start(held.data(), held.size(), base, from, to, got), wanted)
                    << c.name << " from " << from << " to " << to;
                if (!wanted) {
                    from = to;
                    continue;
                }
                ASSERT_EQ(std::tie(got.found, got.bit, got.stored), std::tie(want.found, want.bit, want.stored))
                    << c.name << " from " << from;
                starts++;
                stored += want.stored;
                from = want.found + 1;
            }
            EXPECT_EQ(starts > 0, c.starts) << c.name;
            EXPECT_TRUE(stored > 0 || c.bytes != stored_between) << c.name;
        }
    }
}

TEST(ParallelInflate, PublicRestoreOnThreads) {
    // Large enough for the threads at the library's own chunk sizes.
    const Bytes data = mixed_sample(12000000);
    const Bytes file = ploda::compress(data, {5});
    EXPECT_EQ(ploda::decompress(file, nullptr, 4), data);
    Bytes damaged = file;
    damaged[damaged.size() / 2] ^= 0x10;
    std::string one, many;
    try {
        ploda::decompress(damaged);
    } catch (const ploda::Error& error) {
        one = error.what();
    }
    try {
        ploda::decompress(damaged, nullptr, 4);
    } catch (const ploda::Error& error) {
        many = error.what();
    }
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(many, one);
}

}  // namespace

#endif
