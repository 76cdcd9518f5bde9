// File safety on a system with symbolic links, owners, set-id bits, signals
// and size limits: what is treated, what is refused, and that nothing of the
// user's is lost on the way.
#include <gtest/gtest.h>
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

}  // namespace
