// Faults during a run: a full disk, failing reads and writes, signals in the
// middle of a file, and a file system that truncates long names. Nothing
// partial may be left behind and the input must stay whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }
bool segmented(const std::string& program) { return name_of(program) == "ploda16"; }


TEST(Faults, FullDiskOnStandardOutput) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        const Bytes data = sample_data(100000, 5);
        write_file(dir / "f", data);
        SpawnOptions options = in_dir(dir);
        options.stdout_path = "/dev/full";
        RunResult r = spawn_and_wait(program, {"-c", "f"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": stdout: No space left on device\n");
        EXPECT_TRUE(read_file(dir / "f") == data);

        options.stdin_data = text_of(data);
        r = spawn_and_wait(program, {}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": stdout: No space left on device\n");

        options.stdin_data.clear();
        ASSERT_EQ(run_program(program, {"f"}, RunOptions{"", {}, dir.path(), "", false}).status, 0);
        r = spawn_and_wait(program, {"-dc", "f.pd"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + name + ": stdout: No space left on device\n");
        EXPECT_TRUE(std::filesystem::exists(dir / "f.pd"));
    }
}

TEST(Faults, FailingWritesAndReadsRemoveThePartialOutput) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        const Bytes data = noise(300000);
        write_file(dir / "f", data);

        struct Case {
            std::vector<std::string> args;
            std::map<std::string, std::string> env;
            std::string err;
        } compressing[] = {
            // The output is written under its temporary name.
            {{"f"}, {{"PLODA_FAULT_WRITE", ".ploda*:40000"}}, "\n" + name + ": f.pd: No space left on device\n"},
            {{"f"}, {{"PLODA_FAULT_WRITE", ".ploda*:0"}}, "\n" + name + ": f.pd: No space left on device\n"},
            {{"f"}, {{"PLODA_FAULT_READ", "f:70000"}}, "\n" + name + ": f: Input/output error\n"},
            {{"f"}, {{"PLODA_FAULT_READ", "f:0"}}, "\n" + name + ": f: Input/output error\n"},
        };
        for (const auto& c : compressing) {
            SCOPED_TRACE(c.env.begin()->second);
            RunResult r = spawn_and_wait(program, c.args, in_dir(dir, c.env));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
            EXPECT_TRUE(read_file(dir / "f") == data);
        }

        ASSERT_EQ(spawn_and_wait(program, {"f"}, in_dir(dir)).status, 0);
        const Bytes member = read_file(dir / "f.pd");
        Case restoring[] = {
            {{"-d", "f.pd"}, {{"PLODA_FAULT_WRITE", ".ploda*:100000"}}, "\n" + name + ": f: No space left on device\n"},
            {{"-d", "f.pd"}, {{"PLODA_FAULT_READ", "f.pd:40000"}}, "\n" + name + ": f.pd: Input/output error\n"},
        };
        for (const auto& c : restoring) {
            SCOPED_TRACE(c.env.begin()->second);
            RunResult r = spawn_and_wait(program, c.args, in_dir(dir, c.env));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f.pd"});
            EXPECT_TRUE(read_file(dir / "f.pd") == member);
        }
    }
}

// The temporary name of an output under way among a directory's entries, or "".
std::string temporary_among(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (name.rfind(".ploda", 0) == 0) return name;
    return "";
}

// An output is written under a temporary name: a signal that the program
// catches removes it, and SIGKILL, which none can catch, leaves it as the
// only trace; in no case is there a file under the final name.
TEST(Faults, SignalsLeaveNoPartialOutput) {
    for (const auto& program : BOTH_PROGRAMS) {
        std::vector<int> signals = {SIGINT, SIGTERM, SIGKILL};
        if (!segmented(program)) signals.push_back(SIGHUP);  // no hang-up catcher in the segmented build
        for (bool restoring : {false, true}) {
            for (int signal_number : signals) {
                SCOPED_TRACE(program + (restoring ? " -d" : "") + " signal " + std::to_string(signal_number));
                TempDir dir;
                const Bytes data = noise(300000);
                std::string input = "f";
                if (restoring) {
                    write_file(dir / "g", data);
                    ASSERT_EQ(spawn_and_wait(program, {"g"}, in_dir(dir)).status, 0);
                    input = "g.pd";
                } else {
                    write_file(dir / "f", data);
                }
                const std::string output = restoring ? "g" : "f.pd";
                const Bytes before = read_file(dir / input);
                const std::string marker = dir / "stalled";
                SpawnOptions options = in_dir(dir, {{"PLODA_FAULT_STALL", input + ":" + marker}});
                std::vector<std::string> args = {input};
                if (restoring) args.insert(args.begin(), "-d");
                Child child(program, args, options);
                ASSERT_TRUE(wait_for_path(marker, 60));
                std::filesystem::remove(marker);
                // The output is under way, unfinished, while the program waits for input.
                const std::string temporary = temporary_among(entries_of(dir.path()));
                EXPECT_NE(temporary, "");
                EXPECT_EQ(entries_of(dir.path()).size(), 2u);
                child.send(signal_number);
                RunResult r = child.wait();
                if (signal_number == SIGKILL) {
                    EXPECT_EQ(r.status, 128 + SIGKILL);
                    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{temporary, input}));
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{input});
                }
                EXPECT_FALSE(path_exists(dir / output));
                EXPECT_TRUE(read_file(dir / input) == before);
            }
        }
    }
}

// While an output is written its final name does not exist: the name
// appears when the output is complete, holding all of it. A slow input keeps
// the run long enough to watch the directory.
TEST(Faults, OutputNameAppearsOnlyWhenComplete) {
    for (const auto& program : BOTH_PROGRAMS) {
        for (bool restoring : {false, true}) {
            SCOPED_TRACE(program + (restoring ? " -d" : ""));
            TempDir dir;
            const Bytes data = noise(200000);
            write_file(dir / "f", data);
            Bytes expected = data;
            if (restoring) {
                ASSERT_EQ(spawn_and_wait(program, {"f"}, in_dir(dir)).status, 0);
            } else {
                expected = bytes_of(spawn_and_wait(program, {"-c", "f"}, in_dir(dir)).out);
            }
            const std::string input = restoring ? "f.pd" : "f";
            const std::string output = restoring ? "f" : "f.pd";
            std::vector<std::string> args = {input};
            if (restoring) args.insert(args.begin(), "-d");
            Child child(program, args, in_dir(dir, {{"PLODA_FAULT_SLOW", input + ":20"}}));
            bool temporary_seen = false;
            for (int look = 0; look < 60000 && !path_exists(dir / output); look++) {
                if (!temporary_among(entries_of(dir.path())).empty()) temporary_seen = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(path_exists(dir / output));
            const Bytes first_seen = read_file(dir / output);
            EXPECT_TRUE(temporary_seen);
            EXPECT_EQ(first_seen.size(), expected.size());
            EXPECT_TRUE(first_seen == expected);
            RunResult r = child.wait();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{output});
        }
    }
}

// The name of the new output's temporary less its last character is looked
// up to detect truncation; a signal at that moment removes the unfinished
// output, and nothing else (f.p is the output's name less its last character).
TEST(Faults, SignalWhileTheOutputNameIsTestedForTruncation) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "f", bytes_of("plain"));
        write_file(dir / "f.p", bytes_of("unrelated"));
        RunResult r = spawn_and_wait(program, {"f"}, in_dir(dir, {{"PLODA_FAULT_STAT_SIGNAL", ".ploda*"}}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"f", "f.p"}));
        ASSERT_TRUE(path_exists(dir / "f.p"));
        EXPECT_EQ(text_of(read_file(dir / "f.p")), "unrelated");
    }
}

TEST(Faults, FileSystemThatTruncatesNames) {
    const std::map<std::string, std::string> fourteen = {{"PLODA_FAULT_NAME_MAX", "14"}};
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        const Bytes data = sample_data(20000, 11);
        write_file(dir / "abcdefghijklmn", data);

        // The output name loses characters before the suffix until it is kept whole.
        RunResult r = spawn_and_wait(program, {"abcdefghijklmn"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, name + ": abcdefghijklmn compressed to abcdefghijk.pd\n");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"abcdefghijk.pd"});

        // The member carries the name, which restoring brings back.
        r = spawn_and_wait(program, {"-d", "abcdefghijk.pd"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"abcdefghijklmn"});
        EXPECT_TRUE(read_file(dir / "abcdefghijklmn") == data);

        // Verbose: no compressed-to line, the report names the new output.
        r = spawn_and_wait(program, {"-v", "abcdefghijklmn"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("compressed to"), std::string::npos);
        EXPECT_NE(r.err.find("-- replaced with abcdefghijk.pd\n"), std::string::npos) << r.err;
        std::filesystem::remove(dir / "abcdefghijk.pd");

        // A stored name the file system cuts short: a warning, written as cut.
        RunResult member = run_program(program, {}, RunOptions{"stored name", {}, dir.path(), "", false});
        std::string named = member.out.substr(0, 10) + "averyverylongname.txt" + std::string(1, '\0') +
                            member.out.substr(10);
        named[3] = 0x08;
        write_file(dir / "m.pd", bytes_of(named));
        r = spawn_and_wait(program, {"-d", "m.pd"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": averyverylongname.txt: warning, name truncated\n");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"averyverylongn"});
        EXPECT_EQ(text_of(read_file(dir / "averyverylongn")), "stored name");
        std::filesystem::remove(dir / "averyverylongn");

        // Nothing left to take away before the suffix.
        write_file(dir / "ab", data);
        r = spawn_and_wait(program, {"-S", ".suffix", "ab"}, in_dir(dir, {{"PLODA_FAULT_NAME_MAX", "5"}}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": .suffix: name too long\n");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"ab"});
    }
}

}  // namespace
