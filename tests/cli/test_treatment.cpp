// The treatment of each file: round trips through files and standard streams,
// the verbose report, attributes carried over, and every skip and refusal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

// Messages begin with the last path component of the program, so the expected texts are built from
// this instead of a fixed name.
std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

// Runs the program inside dir, so operands and the names in messages stay relative. Without file
// operands the program treats stdin_data and its result is in the returned out.
RunResult run_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                 const std::string& stdin_data = "") {
    RunOptions options;
    options.cwd = dir;
    options.stdin_data = stdin_data;
    return run_program(program, args, options);
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper. The
// calling test goes on, with the failure recorded.
void set_times(const std::string& path, timespec access, timespec modification) {
    const timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(Treatment, RoundTripsOfManySizes) {
    // The sizes cover empty input, both sides of 32768, and lengths that no longer fit 16 bits
    // (65543 and up). Each size is also the seed, so a failing case can be repeated with the same
    // data.
    const size_t sizes[] = {0, 1, 2, 100, 32767, 32768, 32769, 65536 + 7, 200000, 1100000};
    for (const auto& program : BOTH_PROGRAMS) {
        for (size_t size : sizes) {
            SCOPED_TRACE(program + " size " + std::to_string(size));
            TempDir dir;
            Bytes data = sample_data(size, static_cast<unsigned>(size));
            write_file(dir / "f", data);
            RunResult r = run_in(program, dir.path(), {"f"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(path_exists(dir / "f"));
            ASSERT_TRUE(path_exists(dir / "f.pd"));

            // Testing must neither write output nor remove f.pd, because the next step still needs
            // that file.
            r = run_in(program, dir.path(), {"-t", "f.pd"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");

            // The other build restores what this one wrote.
            const std::string& other = program == PLODA_PROGRAM ? PLODA16_PROGRAM : PLODA_PROGRAM;
            r = run_in(other, dir.path(), {"-d", "f.pd"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(path_exists(dir / "f.pd"));
            EXPECT_TRUE(read_file(dir / "f") == data);
        }
    }
}

TEST(Treatment, EveryLevelRoundTrips) {
    Bytes data = sample_data(150000, 7);
    for (const auto& program : BOTH_PROGRAMS) {
        for (int level = 1; level <= 9; level++) {
            SCOPED_TRACE(program + " -" + std::to_string(level));
            TempDir dir;
            // With no operand the data goes from standard input to standard output, so no level
            // leaves a file behind for the next one.
            RunResult packed = run_in(program, dir.path(), {"-" + std::to_string(level)}, text_of(data));
            ASSERT_EQ(packed.status, 0);
            RunResult unpacked = run_in(program, dir.path(), {"-d"}, packed.out);
            ASSERT_EQ(unpacked.status, 0) << unpacked.err;
            EXPECT_TRUE(bytes_of(unpacked.out) == data);
        }
    }
}

TEST(Treatment, SeveralFilesAndTheStandardStreams) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        const std::vector<std::string> names = {"a", "b", "c"};
        // Sizes of 5000, 10000 and 15000 bytes with seeds 40, 41 and 42 make the files differ, so
        // a lost or swapped file changes the joined text.
        for (size_t i = 0; i < names.size(); i++) write_file(dir / names[i], sample_data(5000 * (i + 1), 40 + i));
        // The joined text must be taken now, because the in-place run below removes the plain
        // files.
        std::string joined;
        for (const auto& n : names) joined += text_of(read_file(dir / n));

        // Several files to standard output make one file of several members.
        RunResult c = run_in(program, dir.path(), {"-c", "a", "b", "c"});
        ASSERT_EQ(c.status, 0);
        for (const auto& n : names) EXPECT_TRUE(path_exists(dir / n));
        RunResult joined_back = run_in(program, dir.path(), {"-d"}, c.out);
        EXPECT_EQ(joined_back.status, 0) << joined_back.err;
        EXPECT_EQ(joined_back.out, joined);
        write_file(dir / "all.pd", bytes_of(c.out));
        RunResult cat = run_in(program, dir.path(), {"-dc", "all.pd"});
        EXPECT_EQ(cat.out, joined);

        // In place, several at once, and back.
        RunResult r = run_in(program, dir.path(), {"a", "b", "c"});
        ASSERT_EQ(r.status, 0);
        for (const auto& n : names) EXPECT_TRUE(path_exists(dir / (n + ".pd")) && !path_exists(dir / n));
        // The operand "b" has no suffix and no such file exists any more, so the program has to
        // find b.pd by itself. The other two are named in full.
        r = run_in(program, dir.path(), {"-d", "a.pd", "b", "c.pd"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string restored;
        for (const auto& n : names) restored += text_of(read_file(dir / n));
        EXPECT_EQ(restored, joined);

        // Standard input to standard output, both ways.
        RunResult in = run_in(program, dir.path(), {}, joined);
        EXPECT_EQ(in.status, 0);
        EXPECT_EQ(in.err, "");
        RunResult out = run_in(program, dir.path(), {"-d"}, in.out);
        EXPECT_EQ(out.out, joined);
        RunResult test = run_in(program, dir.path(), {"-t"}, in.out);
        EXPECT_EQ(test.status, 0);
        EXPECT_EQ(test.out, "");
    }
}

// The figure is the saving against the plain size, header and trailer (18
// bytes) not counted: these 20000 bytes become a member of 10750 bytes, 46.3%
// saved; 1000 bytes of noise one of 1023, - 0.5%.
TEST(Treatment, VerboseReport) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        // The padding is the tabs beyond the first one behind the colon. With tab stops every 8
        // columns the figure starts in column 24 for each of these names: "abcdef:" takes 7
        // columns and needs three tabs, "abcdefghijklmno:" takes 16 and needs one.
        struct Case {
            std::string name;
            std::string padding;
        } cases[] = {{"abcdef", "\t\t"}, {"abcdefg", "\t"}, {"abcdefghijklmn", "\t"}, {"abcdefghijklmno", ""}};
        Bytes data = sample_data(20000, 3);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            write_file(dir / c.name, data);
            RunResult r = run_in(program, dir.path(), {"-v", c.name});
            ASSERT_EQ(r.status, 0);
            // The same size is expected for names of 6 to 15 characters, which can hold only if
            // the file name is not stored in the member.
            EXPECT_EQ(read_file(dir / (c.name + ".pd")).size(), 10750u);
            EXPECT_EQ(r.err, c.name + ":\t" + c.padding + "46.3% -- replaced with " + c.name + ".pd\n");

            r = run_in(program, dir.path(), {"-tv", c.name + ".pd"});
            // The suffix counts towards the width: "abcdef.pd" has 9 characters and still needs
            // the second tab, "abcdefghijklmn.pd" has 17 and reaches the column with one.
            EXPECT_EQ(r.err, c.name + ".pd:\t" + (c.name.size() + 3 < 15 ? "\t" : "") + " OK\n");

            r = run_in(program, dir.path(), {"-dv", c.name + ".pd"});
            EXPECT_EQ(r.err, c.name + ".pd:\t" + (c.name.size() + 3 < 15 ? "\t" : "") + "46.3% -- replaced with " +
                                 c.name + "\n");
            std::filesystem::remove(dir / c.name);
        }
        // From standard input: the ratio when compressing, a bare line end when restoring.
        RunResult in = run_in(program, dir.path(), {"-v"}, text_of(data));
        EXPECT_EQ(in.err, "46.3%\n");
        EXPECT_EQ(run_in(program, dir.path(), {"-dv"}, in.out).err, "\n");
        EXPECT_EQ(run_in(program, dir.path(), {"-tv"}, in.out).err, " OK\n");
        // Noise does not shrink, so the member grows by 23 bytes, the same overhead that
        // stored_member counts for a single stored block.
        RunResult grown = run_in(program, dir.path(), {"-v"}, text_of(noise(1000)));
        EXPECT_EQ(grown.out.size(), 1023u);
        EXPECT_EQ(grown.err, "- 0.5%\n");
        // To standard output: no replacement note.
        write_file(dir / "abcdef", data);
        RunResult c = run_in(program, dir.path(), {"-cv", "abcdef"});
        EXPECT_EQ(c.err, "abcdef:\t\t\t46.3%\n");
        // An empty file.
        write_file(dir / "empty", {});
        // The saving of an empty file would be a division by zero, so 0.0 is expected in its
        // place. The blank before it keeps the figure as wide as "46.3%".
        RunResult e = run_in(program, dir.path(), {"-v", "empty"});
        EXPECT_EQ(e.err, "empty:\t\t\t 0.0% -- replaced with empty.pd\n");
    }
}

TEST(Treatment, TimesAndModeCarriedOver) {
    // Access and modification differ in seconds and nanoseconds, so swapped times or a cut to
    // whole seconds would both show.
    const timespec access{1600000000, 111111111};
    const timespec modification{1500000000, 987654321};
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "f", sample_data(40000, 9));
        ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
        set_times(dir / "f", access, modification);

        ASSERT_EQ(run_in(program, dir.path(), {"f"}).status, 0);
        struct stat packed = status_of_path(dir / "f.pd");
        // The mask drops the file type bits and leaves the permission, set-id and sticky bits.
        EXPECT_EQ(packed.st_mode & 07777, 0640u);
        EXPECT_TRUE(same_time(packed.st_atim, access));
        EXPECT_TRUE(same_time(packed.st_mtim, modification));

        // Restored again: the header's whole seconds agree, the nanoseconds stay.
        RunResult r = run_in(program, dir.path(), {"-dv", "f.pd"});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("time stamp restored"), std::string::npos) << r.err;
        struct stat plain = status_of_path(dir / "f");
        EXPECT_EQ(plain.st_mode & 07777, 0640u);
        EXPECT_TRUE(same_time(plain.st_mtim, modification));
        EXPECT_TRUE(same_time(plain.st_atim, access));

        // A compressed file whose own time differs gets the header's time back.
        ASSERT_EQ(run_in(program, dir.path(), {"f"}).status, 0);
        // f.pd is now 200000000 seconds newer than the time in its header. The restored file must
        // get 1500000000 with 0 nanoseconds; a 5 there would mean that the time came from f.pd.
        set_times(dir / "f.pd", access, timespec{1700000000, 5});
        r = run_in(program, dir.path(), {"-dv", "f.pd"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("f: time stamp restored\n"), std::string::npos) << r.err;
        plain = status_of_path(dir / "f");
        EXPECT_EQ(plain.st_mtim.tv_sec, modification.tv_sec);
        EXPECT_EQ(plain.st_mtim.tv_nsec, 0);

        // A header time of 0 leaves the compressed file's own time.
        RunResult zero = run_in(program, dir.path(), {}, "zero time");
        std::string member = zero.out;
        // Bytes 4 to 7 of the header are the time stamp, and clearing them makes a member that
        // carries no time.
        member[4] = member[5] = member[6] = member[7] = 0;
        write_file(dir / "z.pd", bytes_of(member));
        // The times must be set after the write, which would otherwise replace them with the
        // current time.
        set_times(dir / "z.pd", access, modification);
        ASSERT_EQ(run_in(program, dir.path(), {"-d", "z.pd"}).status, 0);
        EXPECT_TRUE(same_time(status_of_path(dir / "z").st_mtim, modification));
    }
}

TEST(Treatment, ExistingOutputs) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        write_file(dir / "f", bytes_of("new contents"));
        write_file(dir / "f.pd", bytes_of("old"));
        RunResult r = run_in(program, dir.path(), {"f"});
        EXPECT_EQ(r.status, 2);
        // The text passes straight from the semicolon to the refusal, without the question that
        // appears when a terminal can answer it.
        EXPECT_EQ(r.err, name + ": f.pd already exists;\tnot overwritten\n");
        EXPECT_EQ(text_of(read_file(dir / "f.pd")), "old");
        EXPECT_TRUE(path_exists(dir / "f"));
        // The answer is printed under -q too.
        r = run_in(program, dir.path(), {"-q", "f"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": f.pd already exists;\tnot overwritten\n");

        // -f overwrites, a read-only output too.
        ASSERT_EQ(chmod((dir / "f.pd").c_str(), 0444), 0);
        r = run_in(program, dir.path(), {"-f", "f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(path_exists(dir / "f"));
        r = run_in(program, dir.path(), {"-dc", "f.pd"});
        EXPECT_EQ(r.out, "new contents");

        // The output that would be the input itself.
        write_file(dir / "g", bytes_of("self"));
        // The link target is relative and is resolved from the link's own directory, so g.pd leads
        // to g.
        ASSERT_EQ(symlink("g", (dir / "g.pd").c_str()), 0);
        // Not even -f may get past this check: replacing g.pd could destroy the only copy of the
        // data.
        for (const char* force : {"-v", "-f"}) {
            r = run_in(program, dir.path(), {force, "g"});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(name + ": g and g.pd are the same file\n"), std::string::npos) << r.err;
            EXPECT_EQ(text_of(read_file(dir / "g")), "self");
        }
    }
}

TEST(Treatment, SkippedInputs) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        fs::create_directory(dir / "d");
        // No process writes to this pipe, so a blocking open for reading would hang the run. The
        // refusal has to come before any such open.
        ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
        write_file(dir / "two", bytes_of("linked"));
        ASSERT_EQ(link((dir / "two").c_str(), (dir / "two2").c_str()), 0);
        write_file(dir / "three", bytes_of("linked"));
        ASSERT_EQ(link((dir / "three").c_str(), (dir / "three2").c_str()), 0);
        ASSERT_EQ(link((dir / "three").c_str(), (dir / "three3").c_str()), 0);
        // Status 2 stands for a warning and 1 for an error, and -q hides the warning's text but
        // not its status. The link count in the messages leaves out the name given: "three" has
        // three names, so 2 others. The singular "link" has an extra blank that keeps the dashes
        // aligned.
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string err;
        } cases[] = {
            {{"d"}, 2, name + ": d is a directory -- ignored\n"},
            {{"-q", "d"}, 2, ""},
            {{"pipe"}, 2, name + ": pipe is not a directory or a regular file - ignored\n"},
            {{"/dev/null"}, 2, name + ": /dev/null is not a directory or a regular file - ignored\n"},
            {{"two"}, 2, name + ": two has 1 other link  -- unchanged\n"},
            {{"three"}, 2, name + ": three has 2 other links -- unchanged\n"},
            {{"-q", "three"}, 2, ""},
            {{"missing"}, 1, "missing: No such file or directory\n"},
            // A warning and a later error end with the error, and the other way round.
            {{"d", "missing"}, 1, name + ": d is a directory -- ignored\nmissing: No such file or directory\n"},
            {{"missing", "d"}, 1, "missing: No such file or directory\n" + name + ": d is a directory -- ignored\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.back());
            RunResult r = run_in(program, dir.path(), c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_TRUE(path_exists(dir / "two") && !path_exists(dir / "two.pd"));
        // Linked files are treated with -f, and with -c nothing is checked.
        RunResult r = run_in(program, dir.path(), {"-c", "three"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(path_exists(dir / "three"));
        r = run_in(program, dir.path(), {"-f", "two"});
        EXPECT_EQ(r.status, 0);
        // Only the name given is removed. The other link, two2, keeps the data, which is why the
        // program asks for -f here.
        EXPECT_TRUE(path_exists(dir / "two.pd") && !path_exists(dir / "two") && path_exists(dir / "two2"));
    }
}

// Recursion is tested with PLODA_PROGRAM alone, since the other build treats a directory as an
// ignored operand, as the end of this test shows.
TEST(Treatment, DirectoriesWithRecursion) {
    TempDir dir;
    fs::create_directories(dir / "top/sub/deeper");
    const std::vector<std::string> files = {"top/a", "top/sub/b", "top/sub/deeper/c", "top/sub/deeper/d.txt"};
    for (size_t i = 0; i < files.size(); i++) write_file(dir / files[i], sample_data(3000 + 100 * i, 60 + i));
    // When compressing, the suffix alone decides that this file is skipped. When restoring, its
    // contents would be read and refused, so it has to go before that step.
    write_file(dir / "top/already.pd", bytes_of("not a member"));
    const timespec old_time{1400000000, 123456789};
    // The time must be set after the files are made, because each new entry changes the
    // directory's modification time.
    set_times(dir / "top/sub", old_time, old_time);

    RunResult r = run_in(PLODA_PROGRAM, dir.path(), {"-r", "top"});
    EXPECT_EQ(r.status, 2);  // the file with a suffix, skipped silently
    EXPECT_EQ(r.err, "");
    for (const auto& f : files) EXPECT_TRUE(path_exists(dir / (f + ".pd")) && !path_exists(dir / f)) << f;
    // Creating b.pd and removing b both changed the directory's time, so the old value is there
    // only if the program puts it back after treating the entries.
    EXPECT_TRUE(same_time(status_of_path(dir / "top/sub").st_mtim, old_time));

    r = run_in(PLODA_PROGRAM, dir.path(), {"-rv", "top"});
    EXPECT_NE(r.err.find("ploda: top/already.pd already has .pd suffix -- unchanged\n"), std::string::npos) << r.err;

    // Restoring the tree, without the non-member (removed first).
    fs::remove(dir / "top/already.pd");
    // The trailing slash must be accepted, and the paths built below it must still lead to the
    // right files.
    r = run_in(PLODA_PROGRAM, dir.path(), {"-dr", "top/"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& f : files) EXPECT_TRUE(path_exists(dir / f) && !path_exists(dir / (f + ".pd"))) << f;
    EXPECT_TRUE(same_time(status_of_path(dir / "top/sub").st_mtim, old_time));

    // A directory of many files: only the files there at the start are treated.
    fs::create_directory(dir / "many");
    // While the program goes through the directory its own outputs appear in it. If it took up a
    // new file0.pd, the suffix would be skipped with status 2 as above, so status 0 shows that the
    // outputs were left alone.
    for (int i = 0; i < 3000; i++) write_file(dir / ("many/file" + std::to_string(i)), {});
    r = run_in(PLODA_PROGRAM, dir.path(), {"-r", "many"});
    EXPECT_EQ(r.status, 0);
    r = run_in(PLODA_PROGRAM, dir.path(), {"-dr", "many"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // An entry whose path would pass the name buffers is reported and skipped.
    const std::string deep = std::string(200, 'x');
    fs::create_directories(dir / ("long/" + deep));
    write_file(dir / ("long/" + deep + "/" + std::string(60, 'y')), bytes_of("too long"));
    write_file(dir / ("long/" + deep + "/short"), bytes_of("fine"));
    r = run_in(PLODA_PROGRAM, dir.path(), {"-r", "long"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ploda: long/" + deep + "/" + std::string(60, 'y') + ": pathname too long\n");
    // The error for one entry must not end the walk: its neighbour is still compressed, though the
    // status stays 1.
    EXPECT_TRUE(path_exists(dir / ("long/" + deep + "/short.pd")));

    // The segmented build always skips directories.
    r = run_in(PLODA16_PROGRAM, dir.path(), {"top"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ploda16: top is a directory -- ignored\n");
}

TEST(Treatment, MembersAndForeignData) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        const std::string first = run_in(program, dir.path(), {}, "first part\n").out;
        const std::string second = run_in(program, dir.path(), {}, "second part\n").out;

        write_file(dir / "garbage.pd", bytes_of("this is no member"));
        RunResult r = run_in(program, dir.path(), {"-d", "garbage.pd"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": garbage.pd: not in ploda format\n");
        EXPECT_FALSE(path_exists(dir / "garbage"));

        // Trailing bytes: warning, output kept, input replaced.
        write_file(dir / "trail.pd", bytes_of(first + "xy"));
        r = run_in(program, dir.path(), {"-d", "trail.pd"});
        EXPECT_EQ(r.status, 2);
        // The bytes "xy" do not begin another member, so they only cause a warning, with status 2
        // instead of 1.
        EXPECT_EQ(r.err, "\n" + name + ": trail.pd: decompression OK, trailing garbage ignored\n");
        EXPECT_EQ(text_of(read_file(dir / "trail")), "first part\n");
        EXPECT_FALSE(path_exists(dir / "trail.pd"));

        // A second member with an unknown method: output removed, input kept.
        std::string bad = second;
        // Byte 2 of a member is the method, normally 8. The first member is good and has already
        // been restored when the 7 is met, so the program has to remove output it has begun, not
        // merely avoid creating it.
        bad[2] = 7;
        write_file(dir / "bad.pd", bytes_of(first + bad));
        r = run_in(program, dir.path(), {"-d", "bad.pd"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": bad.pd: unknown method 7 -- get newer version of ploda\n");
        EXPECT_FALSE(path_exists(dir / "bad"));
        EXPECT_TRUE(path_exists(dir / "bad.pd"));

        // Damaged data ends the run: no output, input kept, later operands untreated.
        std::string damaged = first;
        // The last four bytes hold the plain length, low byte first. "first part" and its line end
        // make 11, so this second byte turns from 0 into 0x55 and the stored length becomes 11 +
        // 85 * 256 = 21771. The checksum before it stays right, so the length is what gets
        // reported.
        damaged[damaged.size() - 3] ^= 0x55;  // in the stored length
        write_file(dir / "damaged.pd", bytes_of(damaged));
        write_file(dir / "later.pd", bytes_of(first));
        r = run_in(program, dir.path(), {"-d", "damaged.pd", "later.pd"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": damaged.pd: invalid compressed data--length error\n");
        EXPECT_FALSE(path_exists(dir / "damaged"));
        // The later.pd file is a good member, so finding it still there shows that the run
        // stopped. A missing operand, in contrast, lets the following ones be treated.
        EXPECT_TRUE(path_exists(dir / "damaged.pd") && path_exists(dir / "later.pd"));

        // An empty input ends early.
        write_file(dir / "empty.pd", {});
        r = run_in(program, dir.path(), {"-d", "empty.pd"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": empty.pd: unexpected end of file\n");
        EXPECT_FALSE(path_exists(dir / "empty"));
    }
}

TEST(Treatment, ForeignDataAndCatNames) {
    const Bytes plain = read_file(std::string(PLODA_FIXTURES) + "/lzw/small.txt");
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "small.Z", read_file(std::string(PLODA_FIXTURES) + "/lzw/small-b16.Z"));
        RunResult r = run_in(program, dir.path(), {"-d", "small"});  // completed to small.Z
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / "small") == plain);
        EXPECT_FALSE(path_exists(dir / "small.Z"));

        // A cat name restores to standard output and keeps the file.
        ASSERT_EQ(run_in(program, dir.path(), {"small"}).status, 0);
        for (const char* alias : {"zcat", "pdcat"}) {
            RunOptions options;
            options.cwd = dir.path();
            // The program sees the alias as its own name. No -d or -c is given, so the name alone
            // must select restoring to standard output.
            options.argv0 = alias;
            r = run_program(program, {"small"}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(bytes_of(r.out) == plain);
            EXPECT_TRUE(path_exists(dir / "small.pd"));
        }
    }
}

// A member of one stored block, exactly `total` bytes long.
std::string stored_member(size_t total, char fill) {
    // The fixed part is 10 bytes of header, 1 byte that opens the block, 4 bytes of block lengths
    // and 8 bytes of trailer. A total of 32768 leaves 32745 for the data. The total must be at
    // least 23, or the subtraction wraps, and at most 65558, since the length has to fit 16 bits.
    const size_t length = total - 23;
    std::string plain(length, fill);
    uint32_t crc = bitwise_crc(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    // The first ten bytes are the header, with no flags and a time of 0. The final 1 marks the
    // block as the last one, and its zero type bits mean that the data is stored as it is.
    std::string m = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 6, 1};
    // Appends the low byte first, as the format requires. A 32-bit value is written by two calls,
    // low half first.
    auto put16 = [&m](uint32_t v) { m += static_cast<char>(v & 0xFF); m += static_cast<char>((v >> 8) & 0xFF); };
    put16(static_cast<uint32_t>(length));
    // A stored block repeats its length with all bits inverted, for example 0x7FE9 and then 0x8016
    // for 32745 bytes.
    put16(static_cast<uint32_t>(~length & 0xFFFF));
    m += plain;
    put16(crc & 0xFFFF);
    put16(crc >> 16);
    put16(static_cast<uint32_t>(length));
    // The upper half of the plain length, which is 0 because a single stored block holds at most
    // 65535 bytes.
    put16(0);
    return m;
}

TEST(Treatment, MemberAfterTheBufferedInput) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        // The first member ends exactly at byte 32768. Input read in blocks of that size is then
        // used up at the moment the member ends, so the program must read again before it may
        // conclude that nothing follows. Otherwise the second part would be lost without a
        // message.
        const std::string first = stored_member(32768, 'a');
        ASSERT_EQ(first.size(), 32768u);
        const std::string second = run_in(program, dir.path(), {}, "after the boundary\n").out;
        write_file(dir / "two.pd", bytes_of(first + second));
        RunResult r = run_in(program, dir.path(), {"-d", "two.pd"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(read_file(dir / "two")), std::string(32745, 'a') + "after the boundary\n");
        r = run_in(program, dir.path(), {"-d"}, first + second);
        EXPECT_EQ(r.out, std::string(32745, 'a') + "after the boundary\n");
    }
}

TEST(Treatment, SuffixAndAsciiOptions) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "f", bytes_of("suffix\n"));
        RunResult r = run_in(program, dir.path(), {"-S", ".xyz", "f"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(path_exists(dir / "f.xyz"));
        // The plain f is gone by now, so the operand has to be completed with the suffix given by
        // -S, not the usual one.
        r = run_in(program, dir.path(), {"-S", ".xyz", "-d", "f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(read_file(dir / "f")), "suffix\n");

        // Line ends: CR LF read as LF under -a, written as CR LF when restoring with -a.
        const std::string dos = "one\r\ntwo\r\nthree\r\n";
        write_file(dir / "t", bytes_of(dos));
        r = run_in(program, dir.path(), {"-a", "t"});
        EXPECT_EQ(r.status, 0);
        Bytes member = read_file(dir / "t.pd");
        // Keeps the index below from wrapping around on a short result: 18 bytes are the header
        // and the trailer alone.
        ASSERT_GE(member.size(), 18u);
        // This is the low byte of the stored length. The text has 17 bytes, of which three are CR,
        // so 14 is expected: the length counts what was compressed, not what was read.
        EXPECT_EQ(member[member.size() - 4], dos.size() - 3);
        r = run_in(program, dir.path(), {"-dc", "t.pd"});
        EXPECT_EQ(r.out, "one\ntwo\nthree\n");
        r = run_in(program, dir.path(), {"-a", "-d", "t.pd"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(read_file(dir / "t")), dos);
    }
}

// Runs as an unprivileged user where the tests run as root, so that
// permissions take effect.
RunResult run_unprivileged(const std::string& program, const std::string& dir, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.cwd = dir;
    options.unprivileged = true;
    return spawn_and_wait(program, args, options);
}

TEST(Treatment, PermissionsRefuseAndKeepTheInput) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        // The unprivileged user has to create outputs here, in a directory that belongs to the
        // user running the tests.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        // As root, hands the path to user 65534. Otherwise the files already belong to the user
        // running the tests and nothing needs to change. A failed ASSERT leaves only this lambda,
        // not the test.
        auto owned = [&](const std::string& path) {
            if (geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        };
        // An input that cannot be read.
        write_file(dir / "secret", bytes_of("secret"));
        owned(dir / "secret");
        ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
        RunResult r = run_unprivileged(program, dir.path(), {"secret"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": secret: Permission denied\n");
        EXPECT_FALSE(path_exists(dir / "secret.pd"));

        // An output that cannot be created in a read-only directory.
        fs::create_directory(dir / "ro");
        write_file(dir / "ro/f", bytes_of("read only place"));
        owned(dir / "ro");
        owned(dir / "ro/f");
        // The directory is closed only after its file is in place. Without write permission no
        // entry can be added or removed, though f stays readable.
        ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
        r = run_unprivileged(program, dir.path(), {"ro/f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ro/f.pd: Permission denied\n");
        EXPECT_EQ(text_of(read_file(dir / "ro/f")), "read only place");

        // An existing output that cannot be removed keeps its mode.
        ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
        write_file(dir / "ro/f.pd", bytes_of("old"));
        owned(dir / "ro/f.pd");
        ASSERT_EQ(chmod((dir / "ro/f.pd").c_str(), 0444), 0);
        ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
        r = run_unprivileged(program, dir.path(), {"-f", "ro/f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": ro/f.pd: Permission denied\n");
        // Forcing may involve changing the output's mode, but the removal fails because of the
        // directory, so the file must end with its old 0444.
        EXPECT_EQ(status_of_path(dir / "ro/f.pd").st_mode & 07777, 0444u);
        EXPECT_EQ(text_of(read_file(dir / "ro/f")), "read only place");

        // A read-only input is removed after success.
        write_file(dir / "frozen", bytes_of("frozen"));
        owned(dir / "frozen");
        // Removing a file depends on the permissions of its directory, not on its own mode, so
        // 0444 must not keep the input alive. The output takes over that mode.
        ASSERT_EQ(chmod((dir / "frozen").c_str(), 0444), 0);
        r = run_unprivileged(program, dir.path(), {"frozen"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(path_exists(dir / "frozen"));
        EXPECT_EQ(status_of_path(dir / "frozen.pd").st_mode & 07777, 0444u);
        if (program == PLODA_PROGRAM) {
            fs::create_directory(dir / "closed");
            owned(dir / "closed");
            // Mode 0300 allows entering the directory and writing to it but not listing it, so the
            // program recognizes a directory and then fails to read its entries.
            ASSERT_EQ(chmod((dir / "closed").c_str(), 0300), 0);
            r = run_unprivileged(program, dir.path(), {"-r", "closed"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ploda: closed unreadable\n");
            // Gives back read permission, so the directory can be listed when the temporary tree
            // is removed.
            chmod((dir / "closed").c_str(), 0755);
        }
        chmod((dir / "ro").c_str(), 0755);  // so the directory can be cleared
    }
}

TEST(Treatment, InputThatCannotBeRemovedKeepsTheOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs another user's file in a sticky directory";
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        // Everyone may create files here, but the sticky bit lets only the owner of a file, the
        // owner of the directory or root remove it. So theirs.pd can be written while theirs
        // cannot be deleted.
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        write_file(dir / "theirs", bytes_of("belongs to root"));
        ASSERT_EQ(chmod((dir / "theirs").c_str(), 0644), 0);
        RunResult r = run_unprivileged(program, dir.path(), {"theirs"});
        // The data is complete in theirs.pd, so the failed removal is only a warning, and both
        // files remain.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name_of(program) + ": theirs: Operation not permitted\n");
        EXPECT_EQ(status_of_path(dir / "theirs").st_mode & 07777, 0644u);  // not widened
        EXPECT_TRUE(path_exists(dir / "theirs.pd"));
        // The output of the first run exists by now, so -f is needed to reach the removal again.
        // With -q the message disappears, but status 2 remains.
        r = run_unprivileged(program, dir.path(), {"-q", "-f", "theirs"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Treatment, OutputsPassTheIndependentChecker) {
    if (!path_exists(PLODA_CHECKER) || system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "no checker or no python3";
    TempDir dir;
    std::vector<std::string> outputs;
    int n = 0;
    for (const auto& program : BOTH_PROGRAMS) {
        for (size_t size : {size_t(0), size_t(1000), size_t(70000), size_t(400000)}) {
            for (const char* level : {"-1", "-5", "-9"}) {
                // The counter moves on here, so f0 is filled with seed 1, f1 with seed 2 and so
                // on. It runs across both programs, which keeps all names distinct in the one
                // directory.
                std::string f = "f" + std::to_string(n++);
                write_file(dir / f, sample_data(size, static_cast<unsigned>(n)));
                ASSERT_EQ(run_in(program, dir.path(), {level, f}).status, 0);
                outputs.push_back(f + ".pd");
            }
        }
    }
    // PLODA_CHECKER must be a string literal to be joined with its neighbours. The single quotes
    // protect blanks in the paths but would break on a quote inside them. Because of the cd, a
    // relative checker path would be looked up from the temporary directory.
    std::string command = "cd '" + dir.path() + "' && python3 '" PLODA_CHECKER "' verify";
    for (const auto& o : outputs) command += " " + o;
    // The log lands in the temporary directory, outside the list of files to verify, and its text
    // is shown if the checker fails.
    command += " >checker.log 2>&1";
    int status = system(command.c_str());
    EXPECT_EQ(status, 0) << text_of(read_file(dir / "checker.log"));
}

}  // namespace
