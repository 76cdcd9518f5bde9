// The public compression calls: compress() against the real program, the
// streaming Compressor whatever the sizes of its writes, members that never
// depend on an earlier file, and objects running side by side and on threads.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ploda/ploda.h"
#include "member_bytes.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

#if defined(MAXSEG_64K)
const std::string PROGRAM = PLODA16_PROGRAM;
#else
const std::string PROGRAM = PLODA_PROGRAM;
#endif

constexpr uint32_t TIME = 0x5A0B3C41;

Bytes mixed_input(size_t size, uint64_t seed) {
    Bytes data = sample_text(size / 2, seed);
    Bytes binary = sample_binary(size - size / 2, seed + 1);
    data.insert(data.end(), binary.begin(), binary.end());
    return data;
}

// What `PROGRAM -LEVEL -c` writes for the files, given the time.
Bytes program_members(const std::vector<Bytes>& files, int level) {
    TempDir dir;
    std::vector<std::string> args = {"-" + std::to_string(level), "-c"};
    for (size_t i = 0; i < files.size(); i++) {
        std::string path = dir / ("f" + std::to_string(i));
        write_file(path, files[i]);
        const struct timeval times[2] = {{TIME, 0}, {TIME, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        args.push_back(path);
    }
    RunResult run = run_program(PROGRAM, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return Bytes(run.out.begin(), run.out.end());
}

Bytes compress_pieces(const Bytes& data, const ploda::CompressOptions& options, size_t piece, uint64_t seed = 0) {
    Bytes member;
    ploda::VectorSink sink(member);
    ploda::Compressor compressor(sink, options);
    SampleRandom random(seed + 1);
    for (size_t at = 0; at < data.size();) {
        size_t n = piece != 0 ? piece : 1 + random.next() % 70000;
        if (n > data.size() - at) n = data.size() - at;
        compressor.write({data.data() + at, n});
        at += n;
    }
    compressor.finish();
    return member;
}

TEST(Compress, SameBytesAsTheProgram) {
    const Bytes inputs[] = {{}, bytes_of("a"), sample_text(70000, 5), mixed_input(300000, 6), Bytes(140000, 'z')};
    for (const Bytes& input : inputs)
        for (int level : {1, 2, 5, 6, 9}) {
            Bytes member = ploda::compress(input, {level, TIME});
            EXPECT_TRUE(member == program_members({input}, level)) << input.size() << " bytes at level " << level;
        }
}

TEST(Compress, StoredNameAndTotals) {
    const Bytes input = sample_text(5000, 8);
    Bytes member;
    ploda::VectorSink sink(member);
    ploda::MemorySource source(input);
    ploda::CompressTotals totals = ploda::compress(source, sink, {5, TIME, "named.txt"});
    ASSERT_GT(member.size(), 20u);
    EXPECT_EQ(member[3], 0x08);
    EXPECT_EQ(std::string(member.begin() + 10, member.begin() + 20), std::string("named.txt") + '\0');
    EXPECT_EQ(totals.bytes_in, input.size());
    EXPECT_EQ(totals.bytes_out, member.size());
    EXPECT_EQ(totals.overhead, 10u + 10u + 8u);
}

// Writes of any size give the bytes of one call; pieces of 1 and 7 cross
// every refill at another offset, random sizes up to 70000 cross several.
TEST(Compressor, SameBytesWhateverTheWriteSizes) {
    const Bytes inputs[] = {{}, bytes_of("xy"), mixed_input(200000, 9), Bytes(65536 * 2 + 1, 0), filled(70000, 10)};
    for (const Bytes& input : inputs)
        for (int level : {1, 4, 9}) {
            const Bytes whole = ploda::compress(input, {level, TIME});
            for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
                if (piece == 1 && input.size() > 100000 && level != 4) continue;  // one level is enough byte by byte
                EXPECT_TRUE(compress_pieces(input, {level, TIME}, piece, input.size()) == whole)
                    << input.size() << " bytes at level " << level << " in pieces of " << piece;
            }
        }
}

TEST(Compressor, WriteAfterFinishIsRefused) {
    Bytes member;
    ploda::VectorSink sink(member);
    ploda::Compressor compressor(sink);
    compressor.finish();
    compressor.finish();
    const uint8_t byte = 1;
    EXPECT_THROW(compressor.write({&byte, 1}), std::logic_error);
    EXPECT_EQ(member, ploda::compress({}));
}

// A member never depends on what the same run compressed before it. Each
// case gave the later file a different member in a run after the earlier one
// while members carried the window over.
TEST(Compress, MemberNeverDependsOnAnEarlierFile) {
    const Bytes text = sample_text(70000, 3);
    const Bytes mixed = mixed_input(100000, 5);
    struct Case {
        const Bytes& earlier;
        size_t size;
        uint64_t seed;
        int level;
    };
    const Case cases[] = {{text, 200 + 397 * 12, 212, 5},  {text, 200 + 397 * 12, 212, 9},
                          {text, 200 + 397 * 14, 214, 1},  {text, 200 + 397 * 40, 240, 1},
                          {text, 200 + 397 * 40, 240, 5},  {text, 200 + 397 * 40, 240, 9},
                          {mixed, 200 + 397 * 12, 212, 4}, {mixed, 200 + 397 * 40, 240, 9}};
    for (const Case& c : cases) {
        const Bytes later = sample_binary(c.size, c.seed);
        Bytes alone = ploda::compress(later, {c.level, TIME});
        Bytes expect = ploda::compress(c.earlier, {c.level, TIME});
        expect.insert(expect.end(), alone.begin(), alone.end());
        EXPECT_TRUE(program_members({c.earlier, later}, c.level) == expect)
            << c.size << " bytes after " << c.earlier.size() << " at level " << c.level;
        EXPECT_TRUE(program_members({later}, c.level) == alone);
    }
}

// Two objects fed alternately, piece by piece, each give their own bytes.
TEST(Compressor, InterleavedObjectsAreIndependent) {
    const Bytes first = mixed_input(150000, 11);
    const Bytes second = sample_text(120000, 12);
    for (int level : {1, 6}) {
        Bytes out1, out2;
        ploda::VectorSink sink1(out1), sink2(out2);
        ploda::Compressor one(sink1, {level, TIME}), two(sink2, {level, 0});
        for (size_t at = 0; at < first.size() || at < second.size(); at += 3000) {
            if (at < first.size()) one.write({first.data() + at, std::min<size_t>(3000, first.size() - at)});
            if (at < second.size()) two.write({second.data() + at, std::min<size_t>(3000, second.size() - at)});
        }
        two.finish();
        one.finish();
        EXPECT_TRUE(out1 == ploda::compress(first, {level, TIME})) << "level " << level;
        EXPECT_TRUE(out2 == ploda::compress(second, {level, 0})) << "level " << level;
    }
}

// Eight threads at once, each with inputs of its own, give each input's
// single-thread member.
TEST(Compress, EightThreadsAtOnce) {
    constexpr int THREADS = 8;
    std::vector<Bytes> inputs;
    std::vector<Bytes> expect;
    for (int t = 0; t < THREADS; t++) {
        inputs.push_back(t % 2 == 0 ? mixed_input(100000 + 7919 * t, 20 + t) : sample_text(90000 + 4001 * t, 30 + t));
        expect.push_back(ploda::compress(inputs.back(), {1 + t, TIME}));
    }
    std::vector<int> wrong(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                Bytes member = t % 2 == 0 ? ploda::compress(inputs[t], {1 + t, TIME})
                                          : compress_pieces(inputs[t], {1 + t, TIME}, 1000 + 1000 * round);
                if (member != expect[t]) wrong[t]++;
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}


// A sink that fails at any one of its calls leaves the Compressor failed, on
// one thread or several: every later write() and finish() throws the same
// error, the sink is never called again, and nothing is written past a
// buffer (the one-thread object used to go on into its symbol array).
TEST(Compressor, FailedObjectStaysFailed) {
    struct Case {
        unsigned threads;
        Bytes input;
    };
#if defined(MAXSEG_64K)
    const Case cases[] = {{1, mixed_input(300000, 13)}};
#else
    const Case cases[] = {{1, mixed_input(300000, 13)}, {4, mixed_input(1600000, 14)}};
#endif
    constexpr size_t PIECE = 70000;
    for (const Case& c : cases) {
        const ploda::CompressOptions options{1, TIME, {}, c.threads};
        CallFailingSink clean;
        {
            ploda::Compressor compressor(clean, options);
            for (size_t at = 0; at < c.input.size(); at += PIECE)
                compressor.write({c.input.data() + at, std::min(PIECE, c.input.size() - at)});
            compressor.finish();
        }
        ASSERT_GT(clean.calls(), 2u);
        for (size_t failing = 0; failing < clean.calls(); failing++) {
            SCOPED_TRACE(testing::Message() << c.threads << " threads, sink call " << failing << " of "
                                            << clean.calls() << " fails");
            CallFailingSink sink(failing);
            ploda::Compressor compressor(sink, options);
            std::string first;
            try {
                for (size_t at = 0; at < c.input.size(); at += PIECE)
                    compressor.write({c.input.data() + at, std::min(PIECE, c.input.size() - at)});
                compressor.finish();
            } catch (const ploda::Error& error) {
                first = error.what();
                EXPECT_EQ(error.kind(), ploda::ErrorKind::write_failed);
            }
            ASSERT_EQ(first, "No space left on device");
            const size_t calls = sink.calls();
            const std::function<void()> later[] = {
                [&] { compressor.write({c.input.data(), PIECE}); },
                [&] { compressor.write({}); },
                [&] { compressor.finish(); },
                [&] { compressor.finish(); },
                [&] { compressor.write({c.input.data(), c.input.size()}); },
            };
            for (const std::function<void()>& call : later) {
                try {
                    call();
                    ADD_FAILURE() << "a later call returned";
                } catch (const ploda::Error& error) {
                    EXPECT_EQ(error.what(), first);
                    EXPECT_EQ(error.system_error(), 28);
                }
            }
            EXPECT_EQ(sink.calls(), calls);
            EXPECT_LE(compressor.totals().bytes_in, c.input.size());
        }
    }
}

}  // namespace
