// -T / --threads of both programs: the values refused before any file is
// touched, the values taken, members that are the same bytes whatever the
// thread count (files, several files in one run, a pipe), and faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>

#include "cli_support.h"
#include "sample_data.h"

namespace {

const ScratchWorkingDirectory scratch;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }
bool segmented(const std::string& program) { return name_of(program) == "ploda16"; }

TEST(Threads, CountOutsideTheRangeIsAUsageError) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        const std::string usage =
            "usage: " + name + " [-acdfhL" + (segmented(program) ? "" : "r") + "tvV19] [-S suffix] [file ...]\n";
        TempDir dir;
        write_file(dir / "f", bytes_of("some text\n"));
        for (const char* value : {"1025", "-1", "", "4x", "1e3", " 2", "99999999999999999999"}) {
            SCOPED_TRACE(std::string("'") + value + "'");
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"-T", value, dir / "f"}, {std::string("--threads=") + value, dir / "f"}}) {
                RunResult r = run_program(program, args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, name + ": invalid thread count '" + std::string(value) + "' (a whole number from 0 to 1024)\n" +
                                     usage);
                EXPECT_EQ(r.out, "");
                EXPECT_TRUE(path_exists(dir / "f"));
                EXPECT_FALSE(path_exists(dir / "f.pd"));
            }
        }
        RunOptions env;
        env.env["PLODA"] = "-T 2000";
        RunResult from_env = run_program(program, {"-c", dir / "f"}, env);
        EXPECT_EQ(from_env.status, 1);
        EXPECT_EQ(from_env.out, "");
    }
}

// Each count gives the bytes of one thread: files large enough for the
// parallel path (and one small), several in one run, and standard input.
TEST(Threads, SameBytesForEveryCount) {
    TempDir dir;
    const std::vector<Bytes> files = {sample_data(3 << 20, 71), sample_data(700000, 72), sample_data(5000, 73),
                                      Bytes(1 << 20, 'q')};
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); i++) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        write_file(paths.back(), files[i]);
        const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimes(paths.back().c_str(), times), 0);
    }
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        for (const char* level : {"-1", "-6", "-9"}) {
            std::vector<std::string> args = {level, "-c", "-T", "1"};
            args.insert(args.end(), paths.begin(), paths.end());
            const RunResult one = run_program(program, args);
            ASSERT_EQ(one.status, 0) << one.err;
            for (const char* threads : {"2", "3", "8", "0", "0008"}) {
                args[3] = threads;
                const RunResult many = run_program(program, args);
                EXPECT_EQ(many.status, 0) << many.err;
                EXPECT_TRUE(many.out == one.out) << level << " on " << threads << " threads";
            }
            std::vector<std::string> by_default = {level, "-c"};
            by_default.insert(by_default.end(), paths.begin(), paths.end());
            EXPECT_TRUE(run_program(program, by_default).out == one.out) << level << " by default";

            // Standard input (a pipe or a file, read as it comes): the same
            // member but for the header's time.
            RunOptions piped;
            piped.stdin_data = text_of(files[0]);
            const RunResult from_stdin = run_program(program, {level, "-c", "-T", "8"}, piped);
            const RunResult from_file = run_program(program, {level, "-c", "-T", "1", paths[0]});
            ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
            ASSERT_EQ(from_stdin.out.size(), from_file.out.size());
            EXPECT_TRUE(from_stdin.out.substr(0, 4) == from_file.out.substr(0, 4));
            EXPECT_TRUE(from_stdin.out.substr(8) == from_file.out.substr(8)) << level;
        }
    }
}

}  // namespace

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Faults with the parallel path at work (inputs of several chunks): failing
// reads and writes early and late, and a signal while a read waits, stop the
// workers, remove the partial output and report as with one thread.
TEST(Threads, FaultsStopTheWorkersAndLeaveNoOutput) {
    const std::string program = PLODA_PROGRAM;
    const std::string name = name_of(program);
    TempDir dir;
    Bytes data = sample_data(2 << 20, 81);
    for (size_t i = 0; i < data.size(); i += 5) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    write_file(dir / "f", data);
    struct Case {
        std::string variable, value, err;
    } cases[] = {
        {"PLODA_FAULT_WRITE", ".ploda*:40000", "\n" + name + ": f.pd: No space left on device\n"},
        {"PLODA_FAULT_WRITE", ".ploda*:1000000", "\n" + name + ": f.pd: No space left on device\n"},
        {"PLODA_FAULT_READ", "f:70000", "\n" + name + ": f: Input/output error\n"},
        {"PLODA_FAULT_READ", "f:1500000", "\n" + name + ": f: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SpawnOptions options;
        options.cwd = dir.path();
        options.env = {{c.variable, c.value}};
        options.preload_faults = true;
        RunResult r = spawn_and_wait(program, {"-T", "4", "f"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
        EXPECT_TRUE(read_file(dir / "f") == data);
    }

    // A failure in the second of two files ends the run; the first one's
    // member, written on threads before, stays whole.
    const Bytes first = sample_data(3 << 20, 82);
    for (const char* variable : {"PLODA_FAULT_READ", "PLODA_FAULT_WRITE"}) {
        SCOPED_TRACE(variable);
        write_file(dir / "g", first);
        SpawnOptions options;
        options.cwd = dir.path();
        // The second output under way has the temporary name of serial number 1.
        options.env = {{variable, std::string(variable) == "PLODA_FAULT_READ" ? "f:1500000" : ".ploda*.1:300000"}};
        options.preload_faults = true;
        RunResult r = spawn_and_wait(program, {"-T", "4", "g", "f"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(name + ": f"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "g.pd"}));
        EXPECT_TRUE(read_file(dir / "f") == data);
        RunResult restored = run_program(program, {"-dc", dir / "g.pd"});
        EXPECT_EQ(restored.status, 0);
        EXPECT_TRUE(restored.out == text_of(first));
        std::filesystem::remove(dir / "g.pd");
    }

    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const std::string marker = dir / "stalled";
        SpawnOptions options;
        options.cwd = dir.path();
        options.env = {{"PLODA_FAULT_STALL", "f:" + marker}};
        options.preload_faults = true;
        Child child(program, {"-T", "8", "f"}, options);
        ASSERT_TRUE(wait_for_path(marker, 60));
        child.send(signal_number);
        RunResult r = child.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        std::filesystem::remove(marker);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
        EXPECT_TRUE(read_file(dir / "f") == data);
    }
}

}  // namespace
