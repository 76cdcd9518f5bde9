// Interrupted system calls and transient read failures: an open, read, write
// or close that a signal interrupts is made again and the run gives what an
// undisturbed run gives; a read that fails once is reported as an error, when
// restoring as when compressing, even where the next read would succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }


// The inputs of every case: a file to compress, a text file for -a, and a
// member m.pd of other data; all of one time, so that two sets give the same members.
void make_inputs(const std::string& program, const TempDir& dir) {
    write_file(dir / "f", sample_data(300000, 7));
    write_file(dir / "t", bytes_of(std::string(20000, 'x') + "\r\nline\r\n"));
    write_file(dir / "m", sample_data(300000, 8));
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* name : {"f", "t", "m"}) ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    ASSERT_EQ(spawn_and_wait(program, {"m"}, in_dir(dir)).status, 0);
}

TEST(Interruptions, InterruptedCallsAreMadeAgain) {
    // A member on standard input (its header's time is that of the input).
    const std::string member =
        run_program(PLODA_PROGRAM, {}, RunOptions{text_of(sample_data(100000, 5)), {}, "", "", false}).out;
    struct Case {
        std::vector<std::string> args;
        std::string interrupted;  // PLODA_FAULT_EINTR: the file and the count
        std::string stdin_data = "";
    } cases[] = {
        // The input's open and reads; the output's open, writes and close
        // (under its temporary name until it is complete).
        {{"f"}, "f:3"},
        {{"f"}, ".ploda*:3"},
        {{"-T", "4", "f"}, "f:3"},
        {{"-a", "t"}, "t:2"},
        {{"-c", "f"}, "stdout:3"},
        {{"-d"}, "stdin:3", member},
        {{"-d", "m.pd"}, "m.pd:3"},
        {{"-d", "m.pd"}, ".ploda*:3"},
        {{"-dc", "m.pd"}, "stdout:3"},
        {{"-t", "m.pd"}, "m.pd:3"},
        {{"-l", "m.pd"}, "stdout:2"},
        {{"-lv", "m.pd"}, "m.pd:2"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + (c.args.empty() ? "" : c.args.front()) + " " + c.interrupted);
            TempDir calm;
            TempDir interrupted;
            make_inputs(program, calm);
            make_inputs(program, interrupted);
            SpawnOptions calm_options = in_dir(calm);
            SpawnOptions options = in_dir(interrupted, {{"PLODA_FAULT_EINTR", c.interrupted}});
            calm_options.stdin_data = options.stdin_data = c.stdin_data;
            RunResult expected = spawn_and_wait(program, c.args, calm_options);
            ASSERT_EQ(expected.status, 0) << expected.err;
            RunResult r = spawn_and_wait(program, c.args, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, expected.err);
            EXPECT_TRUE(r.out == expected.out);
            EXPECT_TRUE(files_of(interrupted.path()) == files_of(calm.path()));
        }
    }
}

// -r opens the directory, its entries and the outputs relative to the
// directory's descriptor; those opens are made again as well.
TEST(Interruptions, InterruptedCallsOfTheWalkAreMadeAgain) {
    struct Case {
        std::vector<std::string> args;
        std::string interrupted;
    } cases[] = {
        {{"-r", "d"}, "d:3"},
        {{"-r", "d"}, "f:3"},
        {{"-r", "d"}, ".ploda*:3"},
        {{"-dr", "d"}, "f.pd:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.interrupted);
        TempDir calm;
        TempDir interrupted;
        for (const TempDir* dir : {&calm, &interrupted}) {
            fs::create_directory(*dir / "d");
            write_file(*dir / "d/f", sample_data(200000, 3));
            write_file(*dir / "d/g", sample_data(1000, 4));
            const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            for (const char* name : {"d/f", "d/g"}) {
                ASSERT_EQ(utimensat(AT_FDCWD, (*dir / name).c_str(), times, 0), 0);
            }
            if (c.args.front() == "-dr") {
                ASSERT_EQ(spawn_and_wait(PLODA_PROGRAM, {"-r", "d"}, in_dir(*dir)).status, 0);
            }
        }
        RunResult expected = spawn_and_wait(PLODA_PROGRAM, c.args, in_dir(calm));
        ASSERT_EQ(expected.status, 0) << expected.err;
        RunResult r =
            spawn_and_wait(PLODA_PROGRAM, c.args, in_dir(interrupted, {{"PLODA_FAULT_EINTR", c.interrupted}}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, expected.err);
        EXPECT_TRUE(files_of(interrupted / "d") == files_of(calm / "d"));
    }
}

TEST(Interruptions, OneFailedReadEndsTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        long fails_after;  // bytes read before the one failing read; -1: the input's size
    } cases[] = {
        {{"f"}, "f", 70000},
        // Restoring: inside a refill that had bytes already, with later reads that succeed.
        {{"-d", "m.pd"}, "m.pd", 40000},
        {{"-dc", "m.pd"}, "m.pd", 40000},
        {{"-t", "m.pd"}, "m.pd", 40000},
        {{"-l", "m.pd"}, "m.pd", 40000},
        {{"-d", "big.Z"}, "big.Z", 40000},
        // After the last member's bytes: the read that would have found the end.
        {{"-d", "m.pd"}, "m.pd", -1},
        // The zip entry ends in the bytes read before the failure; nothing more is read.
        {{"-dc", "deflated.zip"}, "deflated.zip", -1},
        {{"-l", "deflated.zip"}, "deflated.zip", -1},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + c.args.front() + " " + c.input + " " + std::to_string(c.fails_after));
            TempDir dir;
            make_inputs(program, dir);
            fs::copy_file(PLODA_FIXTURES "/lzw/large-b16.Z", dir / "big.Z");
            fs::copy_file(PLODA_FIXTURES "/zip/deflated.zip", dir / "deflated.zip");
            const auto before = files_of(dir.path());
            const long after = c.fails_after >= 0 ? c.fails_after : static_cast<long>(fs::file_size(dir / c.input));
            RunResult r = spawn_and_wait(
                program, c.args, in_dir(dir, {{"PLODA_FAULT_READ_ONCE", c.input + ":" + std::to_string(after)}}));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "\n" + name + ": " + c.input + ": Input/output error\n");
            EXPECT_TRUE(files_of(dir.path()) == before);
        }
    }
}

}  // namespace
