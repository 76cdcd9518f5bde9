// Compression on several threads: every member equal to the one-thread member,
// for every level and thread count, on inputs that stress each hazard of the
// parallel path: parses that never fall in step (runs of one byte and of a
// short period across chunk bounds), stored blocks and the slides that decide
// them, sizes at chunk bounds and at 65536 * k +- 1, an input ending inside a
// run, and the stale window bytes the searches compare past the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compress_driver.h"
#include "failing_threads.h"
#include "member_bytes.h"
#include "ploda/ploda.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

// The parallel path's chunk, and how short a last chunk may be before it
// joins the one before.
constexpr size_t PIECE = 512 * 1024;
constexpr size_t SHORTEST_TAIL = 8192 + 600;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes periodic(size_t size, const std::string& period) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(period[i % period.size()]);
    return out;
}

struct Input {
    std::string name;
    Bytes data;
};

// Under the sanitizers only small inputs, a few levels and counts: the large
// tables run in the release build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SMALL = true;
#else
constexpr bool SMALL = false;
#endif

// Ends just before a slide point of the one-thread window: whether the
// refill that finds the end slides depends on where the parse's last step
// ends, and that decides the last blocks' stored form and the stale bytes.
Bytes ending_near_a_slide(size_t slides, size_t before, bool noise, uint64_t seed) {
    const size_t size = 65536 + 32768 * slides - before;
    Bytes data = sample_text(size - 40000, seed);
    Bytes tail = noise ? filled(40000, static_cast<uint8_t>(seed)) : sample_binary(40000, seed + 1);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

std::vector<Input> hazard_inputs() {
    if (SMALL)
        return {
            {"run across a bound", concat({sample_text(PIECE - 3000, 45), Bytes(PIECE + 40000, 'a'),
                                           sample_text(60000, 46)})},
            {"random", filled(2 * PIECE + 1, 49)},
            {"short tail", sample_text(2 * PIECE + SHORTEST_TAIL - 1, 52)},
        };
    return {
        {"mixed", concat({sample_text(800000, 41), sample_binary(600000, 42), filled(300000, 43),
                          sample_text(500000, 44)})},
        {"run across bounds", concat({sample_text(PIECE - 3000, 45), Bytes(2 * PIECE + 70000, 'a'),
                                      sample_text(200000, 46)})},
        {"period 3", concat({sample_text(100000, 47), periodic(3 * PIECE, "abc"), sample_binary(100000, 48)})},
        {"period 7 to the end", concat({sample_text(PIECE + 5000, 60), periodic(PIECE + 3000, "0123456")})},
        {"random", filled(5 * PIECE / 2, 49)},
        {"2 pieces", sample_text(2 * PIECE, 50)},
        {"2 pieces + 1", sample_text(2 * PIECE + 1, 51)},
        {"shortest tail that joins", sample_text(3 * PIECE + SHORTEST_TAIL - 1, 52)},
        {"shortest tail alone", sample_binary(3 * PIECE + SHORTEST_TAIL, 53)},
        {"65536*17-1", sample_binary(65536 * 17 - 1, 53)},
        {"65536*17+1", sample_text(65536 * 17 + 1, 54)},
        {"65536*20", concat({sample_text(65536 * 10, 55), filled(65536 * 10, 56)})},
        {"ends in a run", concat({sample_text(1300000, 57), Bytes(5000, 'z')})},
        {"noise 1 before a slide point", ending_near_a_slide(33, 1, true, 58)},
        {"noise 100 before a slide point", ending_near_a_slide(34, 100, true, 59)},
        {"noise 262 before a slide point", ending_near_a_slide(35, 262, true, 60)},
        {"binary 200 before a slide point", ending_near_a_slide(36, 200, false, 61)},
        // Blocks of 32767 literals: the 261st ends at 8552187, where the
        // 260th slide comes, in the step before the one that ends the block.
        {"slide where a literal block ends", unrepeated(32767 * 262, 62)},
    };
}

Bytes compress_with(const Bytes& data, int level, unsigned threads) {
    ploda::CompressOptions options;
    options.level = level;
    options.mtime = 0x11223344;
    options.threads = threads;
    return ploda::compress(data, options);
}

const std::vector<int> LEVELS = SMALL ? std::vector<int>{1, 6, 9} : std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<unsigned> THREADS = SMALL ? std::vector<unsigned>{2, 3} : std::vector<unsigned>{2, 3, 8, 15};

TEST(Parallel, SameMemberAsOneThread) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    for (const Input& input : hazard_inputs())
        for (int level : LEVELS) {
            const Bytes one = compress_with(input.data, level, 1);
            for (unsigned threads : THREADS)
                EXPECT_TRUE(compress_with(input.data, level, threads) == one)
                    << input.name << " at level " << level << " on " << threads << " threads";
        }
}

// Writes of any size into a Compressor on threads give the same member.
TEST(Parallel, StreamingWritesOfAnySize) {
    const Bytes input = concat({sample_text(600000, 61), Bytes(600000, 0), sample_binary(400000, 62)});
    for (int level : {1, 9}) {
        const Bytes one = compress_with(input, level, 1);
        for (size_t piece : {size_t{1000}, size_t{65536}, size_t{300001}}) {
            if (SMALL && piece == 1000) continue;
            Bytes member;
            ploda::VectorSink sink(member);
            ploda::CompressOptions options;
            options.level = level;
            options.mtime = 0x11223344;
            options.threads = 4;
            ploda::Compressor compressor(sink, options);
            for (size_t at = 0; at < input.size(); at += piece)
                compressor.write({input.data() + at, std::min(piece, input.size() - at)});
            compressor.finish();
            EXPECT_TRUE(member == one) << "level " << level << " in pieces of " << piece;
            EXPECT_EQ(compressor.totals().bytes_out, member.size());
            EXPECT_EQ(compressor.totals().bytes_in, input.size());
        }
    }
}

// A few members of several MB pass the independent checker.
TEST(Parallel, MediumMembersPassTheChecker) {
    if (SMALL || !checker_available()) GTEST_SKIP();
    const Bytes input = concat({sample_text(2 << 20, 63), sample_binary(1 << 20, 64), filled(1 << 20, 65)});
    for (int level : {1, 6, 9}) {
        CheckerResult check = run_checker("verify -q", compress_with(input, level, 8));
        EXPECT_EQ(check.status, 0) << "level " << level << ": " << check.text;
    }
}

}  // namespace

namespace {

// Gives the bytes in reads of at most 100000, failing once `fail_at` are given.
class BrokenSource final : public ploda::Source {
public:
    BrokenSource(const Bytes& bytes, size_t fail_at) : bytes_(bytes), fail_at_(fail_at) {}
    size_t read(std::uint8_t* place, size_t count) override {
        if (at_ >= fail_at_) throw ploda::Error(ploda::ErrorCode::read_failed, "Input/output error", 5);
        const size_t n = std::min({count, size_t{100000}, bytes_.size() - at_, fail_at_ - at_});
        std::memcpy(place, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    const Bytes& bytes_;
    size_t fail_at_;
    size_t at_ = 0;
};

// Takes bytes until `fail_at` have come, then fails every write.
class BrokenSink final : public ploda::Sink {
public:
    explicit BrokenSink(size_t fail_at) : fail_at_(fail_at) {}
    void write(const std::uint8_t*, size_t count) override {
        if (taken_ + count > fail_at_) throw ploda::Error(ploda::ErrorCode::write_failed, "No space left on device", 28);
        taken_ += count;
    }

private:
    size_t fail_at_;
    size_t taken_ = 0;
};

// A failing read or write, early or late, stops the member on threads with
// the error of one thread, and nothing waits on after it.
TEST(Parallel, FailuresStopTheMember) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    const Bytes input = concat({sample_text(1500000, 66), sample_binary(SMALL ? 300000 : 1500000, 67)});
    struct Case {
        size_t read_fails_at, write_fails_at;
        ploda::ErrorKind kind;
    } cases[] = {
        {2 * PIECE + 1000, SIZE_MAX, ploda::ErrorKind::read_failed},
        {input.size() - 1, SIZE_MAX, ploda::ErrorKind::read_failed},
        {SIZE_MAX, 5, ploda::ErrorKind::write_failed},
        {SIZE_MAX, 200000, ploda::ErrorKind::write_failed},
    };
    for (const Case& c : cases)
        for (int level : SMALL ? std::vector<int>{1} : std::vector<int>{1, 9})
            for (unsigned threads : {2u, 8u}) {
                SCOPED_TRACE(testing::Message() << "read fails at " << c.read_fails_at << ", write at "
                                                << c.write_fails_at << ", level " << level << ", " << threads
                                                << " threads");
                BrokenSource source(input, c.read_fails_at);
                BrokenSink sink(c.write_fails_at);
                ploda::CompressOptions options;
                options.level = level;
                options.threads = threads;
                try {
                    ploda::compress(source, sink, options);
                    ADD_FAILURE() << "no error";
                } catch (const ploda::Error& error) {
                    EXPECT_EQ(error.kind(), c.kind);
                }
            }
}

}  // namespace

namespace {

// A compressor on threads dropped before finish, after some pieces or many,
// stops its threads and leaves its sink alone from then on.
TEST(Parallel, DroppedCompressorStopsItsThreads) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    const Bytes input = concat({sample_text(2 << 20, 68), sample_binary(1 << 20, 69)});
    for (size_t written : {size_t{3 * PIECE / 2}, size_t{2 * PIECE + 1}, input.size()}) {
        SCOPED_TRACE(written);
        Bytes member;
        size_t size_when_dropped = 0;
        {
            ploda::VectorSink sink(member);
            ploda::CompressOptions options;
            options.threads = 8;
            ploda::Compressor compressor(sink, options);
            for (size_t at = 0; at < written; at += 100000)
                compressor.write({input.data() + at, std::min<size_t>(100000, written - at)});
            size_when_dropped = member.size();
        }
        // Whatever the threads wrote on was handed over on the caller's thread.
        EXPECT_EQ(member.size(), size_when_dropped);
    }
}

}  // namespace

namespace {

// A thread that cannot be started, whichever it is (the ordering thread is
// the first, the workers follow) and whether the later ones start or not,
// costs speed only: compress() and the streaming Compressor give the
// one-thread member.
TEST(Parallel, ThreadsThatCannotStartChangeNoByte) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    const unsigned threads = SMALL ? 3 : 8;
    // Enough chunks that every worker is asked for.
    const Bytes input = concat({sample_text(SMALL ? 2 * PIECE : 14 * PIECE, 70), sample_binary(PIECE + 1, 71)});
    const Bytes one = compress_with(input, 1, 1);
    for (unsigned failing = 0; failing <= threads; failing++)
        for (bool only_that_one : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << failing << (only_that_one ? " alone" : " and later ones")
                                            << " fail, " << threads << " threads");
            ploda::CompressOptions options;
            options.level = 1;
            options.mtime = 0x11223344;
            options.threads = threads;
            FailingStarter starter(failing, only_that_one);
            options.thread_starter = &starter;
            EXPECT_TRUE(ploda::compress(input, options) == one) << "compress()";
            EXPECT_GT(starter.asked(), std::min(failing, 1u));

            FailingStarter streaming_starter(failing, only_that_one);
            options.thread_starter = &streaming_starter;
            Bytes member;
            ploda::VectorSink sink(member);
            ploda::Compressor compressor(sink, options);
            for (size_t at = 0; at < input.size(); at += 150000)
                compressor.write({input.data() + at, std::min<size_t>(150000, input.size() - at)});
            compressor.finish();
            EXPECT_TRUE(member == one) << "Compressor";
            EXPECT_EQ(compressor.totals().bytes_out, member.size());
        }
}

}  // namespace

namespace {

// A request for 1024 threads runs no more workers than the processors the
// process may use: two under a mask of processors 0 and 1 (set in a child),
// besides the ordering thread, where every chunk would want one of its own.
TEST(Parallel, NoMoreWorkersThanProcessorsAvailable) {
#if defined(MAXSEG_64K)
    GTEST_SKIP() << "the segmented build compresses with one thread";
#endif
    const Bytes input = sample_text((SMALL ? 4 : 8) * PIECE + 1, 72);
    const Bytes one = compress_with(input, 1, 1);
    const int status = status_on_two_processors([&] {
        if (ploda::available_processors() != 2) return 100;
        FailingStarter starter(UINT_MAX);
        ploda::CompressOptions options;
        options.level = 1;
        options.mtime = 0x11223344;
        options.threads = 1024;
        options.thread_starter = &starter;
        return ploda::compress(input, options) == one ? static_cast<int>(starter.asked()) : 101;
    });
    ASSERT_GE(status, 0);
    if (status == 100) GTEST_SKIP() << "no mask of two processors here";
    EXPECT_NE(status, 101) << "not the one-thread member";
    EXPECT_GE(status, 2);
    EXPECT_LE(status, 3) << "threads started";
}

TEST(Parallel, ZeroThreadsMeansEveryProcessorAndTheCountIsReported) {
    // The totals say how many threads made the member; 0 asks for one per
    // available processor, in compressing and restoring alike.
    const Bytes large = sample_text(4 * PIECE + 1, 73);
    const Bytes small = sample_text(100000, 74);
#if defined(MAXSEG_64K)
    const unsigned every = 1;
#else
    const unsigned every = ploda::available_processors();
#endif
    struct Case {
        const Bytes& input;
        unsigned threads;
        unsigned reported;
    };
    for (const Case& c : {Case{large, 1, 1}, Case{large, 0, every}, Case{large, 2, std::min(2u, every)},
                          Case{small, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.input.size() << " bytes on " << c.threads);
        ploda::CompressOptions options;
        options.level = 1;
        options.threads = c.threads;
        Bytes member;
        ploda::VectorSink sink(member);
        ploda::MemorySource source(c.input);
        const ploda::CompressTotals totals = ploda::compress(source, sink, options);
        EXPECT_EQ(totals.threads, c.reported);
        ploda::CompressOptions one_thread = options;
        one_thread.threads = 1;
        const Bytes one = ploda::compress(c.input, one_thread);
        EXPECT_EQ(member, one);
        ploda::Compressor streaming(sink, options);
        member.clear();
        streaming.write(c.input);
        streaming.finish();
        EXPECT_EQ(streaming.totals().threads, c.reported);
        EXPECT_EQ(member, one);
        EXPECT_EQ(ploda::decompress(member, nullptr, 0), c.input);
    }
}

}  // namespace
