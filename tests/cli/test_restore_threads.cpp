// Restoring on any thread count gives what one thread gives: members shaped
// as no ploda encoder writes them and members of every level made on one and
// on many threads restore to their plain data on -T 1, 2, 3, 8, 15 and the
// default; and on damaged inputs -T 1 and -T 0 (a thread per processor) agree
// on the bytes written, the messages, the status and the files left, for -dc,
// -t and -d; members of stored blocks alike.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <map>

#include "bit_stream.h"
#include "cli_support.h"
#include "member_bytes.h"
#include "processors.h"
#include "shaped_deflate.h"

namespace {

const ScratchWorkingDirectory scratch;

// Several MB of deflate data per shape, so that a decoder on many threads cuts it into many chunks.
constexpr size_t SHAPED_SIZE = 4 << 20;

const std::vector<std::vector<std::string>> THREAD_COUNTS = {
    {"-T", "1"}, {"-T", "2"}, {"-T", "3"}, {"-T", "8"}, {"-T", "15"}, {}};

std::string threads_text(const std::vector<std::string>& option) {
    return option.empty() ? "the default count" : option[0] + " " + option[1];
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Restores the file with both programs on every thread count, to standard
// output, and once from standard input and once with -t on the default count.
void expect_plain_on_every_count(const Bytes& file, const Bytes& plain) {
    TempDir dir;
    const std::string path = dir / "in.pd";
    write_file(path, file);
    const std::string expected = text_of(plain);
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        for (const auto& threads : THREAD_COUNTS) {
            SCOPED_TRACE(threads_text(threads));
            const RunResult r = run_program(program, with(with({"-dc"}, threads), {path}));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes restored, " << expected.size() << " expected";
        }
        RunOptions piped;
        piped.stdin_data = text_of(file);
        const RunResult from_stdin = run_program(program, {"-dc"}, piped);
        EXPECT_EQ(from_stdin.status, 0);
        EXPECT_TRUE(from_stdin.out == expected) << "from standard input";
        const RunResult tested = run_program(program, {"-t", path});
        EXPECT_EQ(tested.status, 0);
        EXPECT_EQ(tested.err, "");
    }
}

// The shaped files, made once per test process.
const ShapedFile& shaped(DeflateShape shape) {
    static std::map<DeflateShape, ShapedFile> made;
    auto found = made.find(shape);
    if (found == made.end())
        found = made.emplace(shape, shaped_file(shape, SHAPED_SIZE, 1700 + static_cast<unsigned>(shape))).first;
    return found->second;
}

class RestoreShapes : public testing::TestWithParam<DeflateShape> {};

TEST_P(RestoreShapes, EveryThreadCountGivesThePlainData) {
    const ShapedFile& shape = shaped(GetParam());
    expect_plain_on_every_count(shape.file, shape.plain);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RestoreShapes, testing::ValuesIn(ALL_DEFLATE_SHAPES),
                         [](const testing::TestParamInfo<DeflateShape>& info) { return shape_name(info.param); });

// Members of each level, made by ploda on one thread and on eight.
class RestoreLevels : public testing::TestWithParam<int> {};

TEST_P(RestoreLevels, EveryThreadCountGivesThePlainData) {
    const std::string level = "-" + std::to_string(GetParam());
    Bytes plain = sample_data(3 << 20, 90 + static_cast<unsigned>(GetParam()));
    const Bytes incompressible = noise(200000);
    plain.insert(plain.begin() + (1 << 20), incompressible.begin(), incompressible.end());
    RunOptions input;
    input.stdin_data = text_of(plain);
    std::string restored;
    for (const char* made_on : {"1", "8"}) {
        SCOPED_TRACE(std::string("made on ") + made_on + " threads at " + level);
        const RunResult made = run_program(PLODA_PROGRAM, {level, "-c", "-T", made_on}, input);
        ASSERT_EQ(made.status, 0) << made.err;
        // The same member as before needs no second round.
        if (made.out == restored) continue;
        expect_plain_on_every_count(bytes_of(made.out), plain);
        restored = made.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RestoreLevels, testing::Range(1, 10));

// ---------------------------------------------------------------------------
// Damaged inputs

struct Damaged {
    std::string name;
    Bytes file;
};

// What a run shows: its output, messages, status and the files it leaves.
struct Seen {
    RunResult run;
    std::map<std::string, Bytes> files;
};

Seen run_seen(const std::string& program, const std::vector<std::string>& args, const Bytes& file) {
    TempDir dir;
    write_file(dir / "in.pd", file);
    RunOptions options;
    options.cwd = dir.path();
    Seen seen;
    seen.run = run_program(program, args, options);
    seen.files = files_of(dir.path());
    return seen;
}

// -T 1 and -T 0 see the same for -dc, -t and -d of the file.
// Most cases are damage one thread reports (a flip may fall on a bit nothing
// reads, such as padding).
void expect_same_as_one_thread(const std::vector<Damaged>& cases,
                                const std::vector<std::string>& programs = BOTH_PROGRAMS) {
    for (const auto& program : programs) {
        size_t reported = 0;
        SCOPED_TRACE(program);
        for (const Damaged& c : cases) {
            SCOPED_TRACE(c.name);
            for (const char* mode : {"-dc", "-t", "-d"}) {
                SCOPED_TRACE(mode);
                const Seen one = run_seen(program, {mode, "-T", "1", "in.pd"}, c.file);
                const Seen many = run_seen(program, {mode, "-T", "0", "in.pd"}, c.file);
                EXPECT_EQ(many.run.status, one.run.status);
                EXPECT_EQ(many.run.err, one.run.err);
                EXPECT_TRUE(many.run.out == one.run.out)
                    << many.run.out.size() << " bytes written, " << one.run.out.size() << " on one thread";
                EXPECT_TRUE(many.files == one.files) << "files left differ";
                reported += one.run.status != 0;
            }
        }
        EXPECT_GT(reported, cases.size() * 3 / 2);
    }
}

// A single member of mixed blocks, and two members: one of ploda's own, then
// a shaped one.
const ShapedFile& one_member() {
    static const ShapedFile file = shaped_file(DeflateShape::mixed, 3 << 19, 1800);
    return file;
}

struct TwoMembers {
    Bytes file;
    size_t second = 0;
};

const TwoMembers& two_members() {
    static const TwoMembers made = [] {
        RunOptions input;
        input.stdin_data = text_of(sample_data(1 << 20, 1801));
        const RunResult first = run_program(PLODA_PROGRAM, {"-6", "-c"}, input);
        const ShapedFile second = shaped_file(DeflateShape::far_matches, 1 << 20, 1802);
        TwoMembers two;
        two.file = bytes_of(first.out);
        two.second = two.file.size();
        two.file.insert(two.file.end(), second.file.begin(), second.file.end());
        return two;
    }();
    return made;
}

Bytes flipped(Bytes file, size_t at, unsigned bit) {
    file.at(at) ^= static_cast<uint8_t>(1u << bit);
    return file;
}

TEST(RestoreDamaged, BitFlipsAtManyPlaces) {
    const Bytes& file = one_member().file;
    std::vector<Damaged> cases;
    // The header's flags, the first block's header, places all through the
    // deflate data, the CRC and the length.
    std::vector<size_t> places = {3, 10, 11, 12, file.size() - 8, file.size() - 3};
    for (size_t k = 1; k < 16; k++) places.push_back(file.size() * k / 16 + k);
    for (size_t i = 0; i < places.size(); i++)
        cases.push_back({"bit " + std::to_string(i % 8) + " of byte " + std::to_string(places[i]),
                         flipped(file, places[i], unsigned(i % 8))});
    expect_same_as_one_thread(cases);
}

TEST(RestoreDamaged, TruncationsAndTrailingGarbage) {
    const Bytes& file = one_member().file;
    std::vector<Damaged> cases;
    for (size_t cut : {size_t{5}, size_t{11}, file.size() / 3, file.size() / 2 + 7, file.size() - 9, file.size() - 1})
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", Bytes(file.begin(), file.begin() + long(cut))});
    const Bytes garbage[] = {Bytes(4, 0), filled(100, 9), {0x1F, 0x8B}, {0x1F, 0x8B, 0x08, 0x00, 0x11, 0x22}};
    for (size_t i = 0; i < std::size(garbage); i++) cases.push_back({"garbage " + std::to_string(i), file + garbage[i]});
    expect_same_as_one_thread(cases);
}

// A fixed block of one literal and then a match reaching 100 bytes back,
// further than its member has produced.
Bytes reaching_before_its_start() {
    BitStream bits;
    bits.bits(1, 1).bits(1, 2);
    bits.code(0x30 + 'a', 8);         // the literal 'a'
    bits.code(264 - 256, 7);          // length 10
    bits.code(13, 5).bits(100 - 97, 5);  // distance 100
    bits.code(0, 7);                  // end of block
    Bytes plain(11, 'a');
    Bytes member = member_header(MemberLayout{}) + bits.bytes();
    append_le(member, reference_crc(plain), 4);
    append_le(member, static_cast<uint32_t>(plain.size()), 4);
    return member;
}

TEST(RestoreDamaged, DamagedSecondMember) {
    const TwoMembers& two = two_members();
    const size_t second_size = two.file.size() - two.second;
    std::vector<Damaged> cases = {
        {"its method", flipped(two.file, two.second + 2, 0)},
        {"its first block", flipped(two.file, two.second + 10, 2)},
        {"its middle", flipped(two.file, two.second + second_size / 2, 5)},
        {"its CRC", flipped(two.file, two.file.size() - 6, 1)},
        {"cut inside it", Bytes(two.file.begin(), two.file.begin() + long(two.second + second_size / 3))},
        {"a match before its start",
         Bytes(two.file.begin(), two.file.begin() + long(two.second)) + reaching_before_its_start()},
    };
    expect_same_as_one_thread(cases);
}

// Members of stored blocks on every count: whole, a run going on in the next
// member, damage in a block's LEN or NLEN and cuts inside the run give what
// one thread gives.
TEST(RestoreDamaged, StoredRuns) {
    static const Bytes plain = noise(4 << 20);
    static const Bytes file = member_of(plain);
    const Bytes two = member_of(Bytes(plain.begin(), plain.begin() + (3 << 20))) + file;
    expect_plain_on_every_count(file, plain);
    expect_plain_on_every_count(two, Bytes(plain.begin(), plain.begin() + (3 << 20)) + plain);
    // member_of writes blocks of 65535 bytes: block k's LEN after its header byte.
    auto len_at = [](size_t k) { return size_t(10) + k * 65540 + 1; };
    std::vector<Damaged> cases;
    for (size_t k : {size_t(0), size_t(1), size_t(20), size_t(64)}) {
        cases.push_back({"LEN of block " + std::to_string(k), flipped(file, len_at(k), 3)});
        cases.push_back({"NLEN of block " + std::to_string(k), flipped(file, len_at(k) + 3, 0)});
    }
    for (size_t cut : {len_at(1) - 1, len_at(30) + 2, len_at(40) + 30000, len_at(64) - 1, file.size() - 4})
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", Bytes(file.begin(), file.begin() + long(cut))});
    const size_t second = two.size() - file.size();
    cases.push_back({"LEN in the second member", flipped(two, second + len_at(10), 1)});
    cases.push_back({"cut in the second member", Bytes(two.begin(), two.begin() + long(second + len_at(12) + 100))});
    expect_same_as_one_thread(cases);
}

// A member large enough for the program to restore it on threads (members of
// under 12 MiB of compressed data stay on one thread).
const Bytes& large_member() {
    static const Bytes file = [] {
        RunOptions input;
        input.stdin_data = text_of(sample_data(40 << 20, 1803));
        const RunResult made = run_program(PLODA_PROGRAM, {"-1", "-c"}, input);
        return bytes_of(made.out);
    }();
    return file;
}

// The large member damaged at places all through it: the threads hand over
// to one thread at the last proven place.
TEST(RestoreDamaged, LargeMemberOnThreads) {
    const Bytes& file = large_member();
    ASSERT_GT(file.size(), size_t{13} << 20) << "too small to be restored on threads";
    std::vector<Damaged> cases = {{"whole", file}};
    for (size_t k = 1; k < 4; k++)
        cases.push_back({"bit flip at " + std::to_string(k) + "/4", flipped(file, file.size() * k / 4 + k, unsigned(k))});
    cases.push_back({"cut at 5/6", Bytes(file.begin(), file.begin() + long(file.size() * 5 / 6))});
    expect_same_as_one_thread(cases, {PLODA_PROGRAM});
}

}  // namespace

namespace {

// Writes that fail while the large member is restored on threads (a full
// device on standard output, a file whose writes fail part way, also before
// damage the threads meet first): the message, status and files left of one
// thread, the partial output removed.
TEST(RestoreFailingWrites, LargeMemberOnThreads) {
    const Bytes& file = large_member();
    ASSERT_GT(file.size(), size_t{13} << 20) << "too small to be restored on threads";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool full_device;
        bool damaged;
    } cases[] = {
        {"-dc to a full device", {"-dc", "in.pd"}, {}, true, false},
        {"-d failing at once", {"-d", "in.pd"}, {{"PLODA_FAULT_WRITE", ".ploda*:0"}}, false, false},
        {"-d failing at 5 MB", {"-d", "in.pd"}, {{"PLODA_FAULT_WRITE", ".ploda*:5000000"}}, false, false},
        {"-d failing at 30 MB", {"-d", "in.pd"}, {{"PLODA_FAULT_WRITE", ".ploda*:30000000"}}, false, false},
        {"-d failing before damage", {"-d", "in.pd"}, {{"PLODA_FAULT_WRITE", ".ploda*:9000000"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = c.damaged ? flipped(file, file.size() * 3 / 4, 3) : file;
        auto run = [&](const char* threads) {
            TempDir dir;
            write_file(dir / "in.pd", input);
            SpawnOptions options = in_dir(dir, c.env);
            if (c.full_device) options.stdout_path = "/dev/full";
            Seen seen;
            seen.run = spawn_and_wait(PLODA_PROGRAM, with({"-T", threads}, c.args), options);
            seen.files = files_of(dir.path());
            return seen;
        };
        const Seen one = run("1");
        const Seen many = run("0");
        EXPECT_EQ(one.run.status, 1);
        EXPECT_NE(one.run.err.find("No space left on device"), std::string::npos) << one.run.err;
        EXPECT_EQ(many.run.status, one.run.status);
        EXPECT_EQ(many.run.err, one.run.err);
        EXPECT_TRUE(many.files == one.files) << "files left differ";
        EXPECT_EQ(many.files.size(), size_t{1}) << "the partial output is left";
    }
}

}  // namespace

namespace {

// The large member read from a pipe, whole and damaged: the threads start on
// what has come; the output, messages and status are those of one thread.
TEST(RestoreFromAPipe, LargeMemberOnThreads) {
    const Bytes& file = large_member();
    const Bytes damaged = flipped(file, file.size() / 2 + 11, 5);
    for (const Bytes* input : {&file, &damaged}) {
        SCOPED_TRACE(input == &file ? "whole" : "damaged");
        TempDir dir;
        write_file(dir / "in.pd", *input);
        auto run = [&](const std::string& threads) {
            RunOptions options;
            options.cwd = dir.path();
            return run_program("/bin/sh", {"-c", "cat in.pd | " + std::string(PLODA_PROGRAM) + " -T " + threads + " -dc"},
                               options);
        };
        const RunResult one = run("1");
        const RunResult many = run("0");
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(many.out == one.out) << many.out.size() << " bytes written, " << one.out.size() << " on one thread";
        EXPECT_EQ(one.status, input == &file ? 0 : 1);
    }
}

}  // namespace

namespace {

// The first count processors this process may run on, as taskset takes them.
std::string first_processors(unsigned count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string list;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
    for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; cpu++) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (taken++ > 0 ? "," : "") + std::to_string(cpu);
    }
    return list;
}

// The default count and -T 0 restore on the processors available from four
// on and on one thread below; a count given is used as given; a file too
// small for any member to go on threads starts none, and so does a short
// stream from a pipe. Threads started are
// seen in the fault library's call log.
TEST(RestoreThreadCount, FollowsTheProcessorsAvailable) {
    TempDir dir;
    write_file(dir / "large.pd", large_member());
    RunOptions input;
    input.stdin_data = text_of(sample_data(1 << 20, 7));
    write_file(dir / "small.pd", bytes_of(run_program(PLODA_PROGRAM, {"-c"}, input).out));
    const unsigned available = ploda::available_processors();
    if (spawn_and_wait("/usr/bin/taskset", {"-c", first_processors(1), "/bin/true"}).status != 0)
        GTEST_SKIP() << "no affinity mask can be set here";
    struct Case {
        unsigned processors;
        std::vector<std::string> args;
        const char* file;
        bool threads;
    } cases[] = {
        {1, {}, "large.pd", false},         {2, {}, "large.pd", false},
        {2, {"-T", "0"}, "large.pd", false}, {2, {"-T", "2"}, "large.pd", true},
        {4, {}, "large.pd", true},          {4, {"-T", "0"}, "large.pd", true},
        {4, {"-T", "1"}, "large.pd", false}, {4, {}, "small.pd", false},
        {4, {}, "| large.pd", true},        {4, {}, "| small.pd", false},
    };
    for (const Case& c : cases) {
        const std::string shown = std::to_string(c.processors) + " processors, " +
                                  (c.args.empty() ? "default" : c.args[0] + " " + c.args[1]) + ", " + c.file;
        SCOPED_TRACE(shown);
        // Where a quota or the mask leaves fewer, the program cannot start the threads expected.
        if (c.threads && available < c.processors) continue;
        const std::string log = dir / "calls.log";
        std::filesystem::remove(log);
        SpawnOptions options = in_dir(dir, {{"PLODA_FAULT_LOG", log}});
        options.preload_faults = true;
        options.stdout_path = "/dev/null";
        std::vector<std::string> command = with({"-c", first_processors(c.processors), PLODA_PROGRAM, "-dc"}, c.args);
        if (c.file[0] == '|') {
            const std::string line = "cat " + std::string(c.file + 2) + " | " + PLODA_PROGRAM + " -dc";
            command = {"-c", first_processors(c.processors), "/bin/sh", "-c", line};
        } else {
            command.push_back(c.file);
        }
        const RunResult r = spawn_and_wait("/usr/bin/taskset", command, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string calls = path_exists(log) ? text_of(read_file(log)) : "";
        EXPECT_EQ(calls.find("thread") != std::string::npos, c.threads) << calls;
    }
}

}  // namespace
