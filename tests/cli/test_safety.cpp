// File safety on a system with symbolic links, owners, set-id bits, signals
// and size limits: what is treated, what is refused, and that nothing of the
// user's is lost on the way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

SpawnOptions in_dir(const TempDir& dir) {
    SpawnOptions options;
    options.cwd = dir.path();
    return options;
}

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args) {
    return spawn_and_wait(program, args, in_dir(dir));
}

// The verbose figure of a restored file counts every member.
TEST(Safety, VerboseFiguresCoverEveryMember) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        const Bytes data = sample_data(50000, 3);
        write_file(dir / "f", data);
        ASSERT_EQ(run_in(program, dir, {"f"}).status, 0);
        const Bytes member = read_file(dir / "f.pd");
        Bytes three = member;
        for (int i = 0; i < 2; i++) three.insert(three.end(), member.begin(), member.end());
        write_file(dir / "f.pd", three);
        // One header and trailer of 18 bytes, as for the single member.
        const int64_t plain = 3 * static_cast<int64_t>(data.size());
        const int64_t saving = (plain - (static_cast<int64_t>(three.size()) - 18)) * 1000 / plain;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%2lld.%lld%%", static_cast<long long>(saving / 10),
                      static_cast<long long>(saving % 10));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-dcv", "f.pd"}, std::vector<std::string>{"-dv", "f.pd"}}) {
            RunResult r = run_in(program, dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.rfind(std::string("f.pd:\t\t\t") + figure, 0), 0u) << r.err;
        }
        EXPECT_TRUE(read_file(dir / "f").size() == 3 * data.size());
    }
}

// Incompressible, so that the compressed side is as long as the plain one.
Bytes noise(size_t size) {
    Bytes data(size);
    uint32_t state = 12345;
    for (auto& b : data) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 23);
    }
    return data;
}

// Set-user and set-group bits stay only where the output's owner and group are
// the input's; the program writes its outputs as root here.
TEST(Safety, SetIdBitsNeedTheSameOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the input another owner";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t kept;
    } cases[] = {
        {1234, 1234, 06755, 0755}, {0, 1234, 06755, 04755}, {1234, 0, 06755, 02755},
        {0, 0, 06755, 06755},      {1234, 1234, 01755, 01755},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(program + " uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid));
            TempDir dir;
            for (const std::string& input : {std::string("f"), std::string("f.pd")}) {
                if (input == "f") write_file(dir / "f", bytes_of("set-id program"));
                ASSERT_EQ(chown((dir / input).c_str(), c.uid, c.gid), 0);
                ASSERT_EQ(chmod((dir / input).c_str(), c.mode), 0);
                RunResult r = run_in(program, dir, input == "f" ? std::vector<std::string>{"f"}
                                                                : std::vector<std::string>{"-d", "f.pd"});
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string output = input == "f" ? "f.pd" : "f";
                EXPECT_EQ(status_of_path(dir / output).st_mode & 07777, c.kept) << output;
            }
        }
    }
}

// A size limit or a broken pipe while an output file is written removes it;
// with -c a broken pipe ends the program as usual.
TEST(Safety, SizeLimitsAndBrokenPipes) {
    const Bytes data = noise(300000);
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        struct Case {
            std::vector<std::string> args;
            long limit;
            bool stdout_broken, stderr_broken;
            int status;
            std::string err;
        } cases[] = {
            {{"f"}, 100000, false, false, 1, "\n" + name + ": f.pd: File too large\n"},
            {{"-d", "g.pd"}, 100000, false, false, 1, "\n" + name + ": g: File too large\n"},
            {{"-v", "f"}, -1, false, true, 1, ""},
            {{"-dv", "g.pd"}, -1, false, true, 1, ""},
            {{"-c", "f"}, -1, true, false, 128 + SIGPIPE, ""},
            {{"-dc", "g.pd"}, -1, true, false, 128 + SIGPIPE, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(program + " " + c.args[0] + " " + c.args.back());
            TempDir dir;
            write_file(dir / "g", data);
            ASSERT_EQ(run_in(program, dir, {"g"}).status, 0);
            const Bytes member = read_file(dir / "g.pd");
            write_file(dir / "f", data);
            SpawnOptions options = in_dir(dir);
            options.file_size_limit = c.limit;
            options.stdout_broken = c.stdout_broken;
            options.stderr_broken = c.stderr_broken;
            RunResult r = spawn_and_wait(program, c.args, options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"f", "g.pd"}));
            EXPECT_TRUE(read_file(dir / "f") == data);
            EXPECT_TRUE(read_file(dir / "g.pd") == member);
        }
    }
}

}  // namespace
