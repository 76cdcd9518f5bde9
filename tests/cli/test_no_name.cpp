// -n / --no-name and -N / --name in both programs: a member made with -n
// carries no name and a time of 0 (from a file, from standard input, from a
// pipe, under a shortened output name), and a restore with -n takes neither
// the stored name nor the stored time; the last of the two wins, PLODA's
// words coming before the command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli_support.h"
#include "member_bytes.h"

namespace {

const ScratchWorkingDirectory scratch;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

constexpr time_t FILE_TIME = 1234567890;        // the plain file's own time
constexpr time_t COMPRESSED_TIME = 1500000000;  // the .pd file's own time
constexpr uint32_t STORED_TIME = 0x2C0F3940;    // the time a hand-made member holds

void set_time(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

uint32_t header_time(const std::string& member) {
    uint32_t time = 0;
    for (int i = 3; i >= 0; i--) time = time << 8 | static_cast<uint8_t>(member.at(4 + static_cast<size_t>(i)));
    return time;
}

RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}, const std::string& stdin_data = "") {
    RunOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    options.stdin_data = stdin_data;
    return run_program(program, args, options);
}

// The checker's verdict on files of a directory: empty when all pass.
std::string checker_failures(const TempDir& dir, const std::vector<std::string>& files) {
    if (!path_exists(PLODA_CHECKER) || std::system("python3 -c '' 2>/dev/null") != 0) return "";
    std::string command = "cd '" + dir.path() + "' && python3 '" PLODA_CHECKER "' verify";
    for (const auto& file : files) command += " '" + file + "'";
    command += " >checker.log 2>&1";
    if (std::system(command.c_str()) == 0) return "";
    return text_of(read_file(dir / "checker.log"));
}

const Bytes PLAIN = sample_data(30000, 19);

TEST(NoName, CompressingStoresNoNameAndNoTime) {
    struct Case {
        std::vector<std::string> args;  // "f" is the file, none standard input
        std::string ploda;              // the PLODA variable
        bool no_name;                   // time 0 expected
    } cases[] = {
        {{"-c", "f"}, "", false},
        {{"-n", "-c", "f"}, "", true},
        {{"--no-name", "-c", "f"}, "", true},
        {{"-nc", "f"}, "", true},
        {{"-n", "-N", "-c", "f"}, "", false},
        {{"-N", "--no-name", "-c", "f"}, "", true},
        {{"-n", "--name", "-c", "f"}, "", false},
        {{"-c", "f"}, "-n", true},
        {{"-N", "-c", "f"}, "-n", false},
        {{"-n", "-c", "f"}, "-N", true},
        {{}, "", false},
        {{"-n"}, "", true},
        {{"-n", "-N"}, "", false},
        {{}, "-n", true},
        {{"-N"}, "-n", false},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        TempDir dir;
        write_file(dir / "f", PLAIN);
        set_time(dir / "f", FILE_TIME);
        std::string reproducible;  // the member of -n, the same from a file and from standard input
        for (const auto& c : cases) {
            std::string shown = "PLODA=" + c.ploda;
            for (const auto& a : c.args) shown += " " + a;
            SCOPED_TRACE(program + " " + shown);
            std::map<std::string, std::string> env;
            if (!c.ploda.empty()) env["PLODA"] = c.ploda;
            const bool from_stdin = c.args.empty() || c.args.back() != "f";
            RunResult r = run_in(program, dir, c.args, env, from_stdin ? text_of(PLAIN) : "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            ASSERT_GE(r.out.size(), 18u);
            EXPECT_EQ(static_cast<uint8_t>(r.out[3]), 0);  // no name field
            if (c.no_name) {
                EXPECT_EQ(header_time(r.out), 0u);
                if (reproducible.empty()) reproducible = r.out;
                EXPECT_EQ(r.out, reproducible);
            } else if (!from_stdin) {
                EXPECT_EQ(header_time(r.out), static_cast<uint32_t>(FILE_TIME));
            } else {
                EXPECT_NE(header_time(r.out), 0u);  // standard input's time
            }
            EXPECT_TRUE(bytes_of(run_in(program, dir, {"-d"}, {}, r.out).out) == PLAIN);
        }

        // Replacing the file: the member has time 0, the .pd file the input's time.
        RunResult r = run_in(program, dir, {"-n", "f"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f.pd"});
        EXPECT_EQ(text_of(read_file(dir / "f.pd")), reproducible);
        EXPECT_EQ(status_of_path(dir / "f.pd").st_mtime, FILE_TIME);
        EXPECT_EQ(checker_failures(dir, {"f.pd"}), "");
    }
}

// Two runs over a pipe, whose time is the moment it was made, give the same bytes.
TEST(NoName, MembersFromAPipeAreTheSame) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "data", PLAIN);
        const std::string pipeline = "cat data | '" + program + "' -n -9 >";
        RunResult r = run_in("/bin/sh", dir, {"-c", pipeline + "one.pd && " + pipeline + "two.pd"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes one = read_file(dir / "one.pd");
        ASSERT_GE(one.size(), 18u);
        EXPECT_TRUE(one == read_file(dir / "two.pd"));
        EXPECT_EQ(header_time(text_of(one)), 0u);
        EXPECT_EQ(one[3], 0);
        EXPECT_EQ(one[8], 2);  // the level still shows
        EXPECT_EQ(checker_failures(dir, {"one.pd"}), "");
    }
}

// A shortened output name stores the input's name, but not with -n.
TEST(NoName, ShortenedOutputNameStoresNoName) {
    const std::map<std::string, std::string> fourteen = {{"PLODA_FAULT_NAME_MAX", "14"}};
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "abcdefghijklmn", PLAIN);
        RunResult r = spawn_and_wait(program, {"-n", "abcdefghijklmn"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, name_of(program) + ": abcdefghijklmn compressed to abcdefghijk.pd\n");
        ASSERT_EQ(entries_of(dir.path()), std::vector<std::string>{"abcdefghijk.pd"});
        const std::string member = text_of(read_file(dir / "abcdefghijk.pd"));
        EXPECT_EQ(static_cast<uint8_t>(member.at(3)), 0);
        EXPECT_EQ(header_time(member), 0u);
        EXPECT_EQ(member, run_in(program, dir, {"-n"}, {}, text_of(PLAIN)).out);

        // Restored under the name the operand gives.
        r = spawn_and_wait(program, {"-d", "abcdefghijk.pd"}, in_dir(dir, fourteen));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"abcdefghijk"});
        EXPECT_TRUE(read_file(dir / "abcdefghijk") == PLAIN);
    }
}

TEST(NoName, RestoringTakesNeitherStoredNameNorTime) {
    const Bytes data = bytes_of("restored data\n");
    const Bytes name_field = bytes_of(std::string("stored.txt") + '\0');
    const Bytes member = member_of(data, {.flags = 0x08, .time = STORED_TIME, .fields = name_field});
    struct Case {
        std::vector<std::string> args;  // m.pd is the operand
        std::string ploda;
        bool no_name;  // restored as m with the .pd file's time
    } cases[] = {
        {{"-d", "m.pd"}, "", false},
        {{"-d", "-n", "m.pd"}, "", true},
        {{"-dn", "m.pd"}, "", true},
        {{"--no-name", "-d", "m.pd"}, "", true},
        {{"-n", "-d", "-N", "m.pd"}, "", false},
        {{"-N", "-d", "-n", "m.pd"}, "", true},
        {{"-d", "m.pd"}, "-n", true},
        {{"-d", "--name", "m.pd"}, "-n", false},
        {{"-d", "-n", "m.pd"}, "-N", true},
        {{"-d", "-v", "-n", "m.pd"}, "", true},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            std::string shown = "PLODA=" + c.ploda;
            for (const auto& a : c.args) shown += " " + a;
            SCOPED_TRACE(program + " " + shown);
            TempDir dir;
            write_file(dir / "m.pd", member);
            set_time(dir / "m.pd", COMPRESSED_TIME);
            std::map<std::string, std::string> env;
            if (!c.ploda.empty()) env["PLODA"] = c.ploda;
            RunResult r = run_in(program, dir, c.args, env);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string output = c.no_name ? "m" : "stored.txt";
            ASSERT_EQ(entries_of(dir.path()), std::vector<std::string>{output});
            EXPECT_TRUE(read_file(dir / output) == data);
            EXPECT_EQ(status_of_path(dir / output).st_mtime, c.no_name ? COMPRESSED_TIME : time_t{STORED_TIME});
            // -v tells of no time stamp taken from the member.
            EXPECT_EQ(r.err.find("time stamp restored"), std::string::npos) << r.err;
        }

        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "m.pd", member);
        // The listing names what a restore would give.
        EXPECT_TRUE(run_in(program, dir, {"-l", "m.pd"}).out.ends_with(" stored.txt\n"));
        RunResult listed = run_in(program, dir, {"-l", "-n", "m.pd"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_TRUE(listed.out.ends_with(" m\n")) << listed.out;

        // A stored name too long for any output is not read at all.
        write_file(dir / "long.pd",
                   member_of(data, {.flags = 0x08, .fields = bytes_of(std::string(300, 'x') + '\0')}));
        EXPECT_EQ(run_in(program, dir, {"-d", "long.pd"}).status, 1);
        RunResult r = run_in(program, dir, {"-d", "-n", "long.pd"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / "long") == data);
    }
}

}  // namespace
