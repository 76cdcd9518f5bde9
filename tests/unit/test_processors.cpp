// The processors a process may use: cpu.max contents and /proc/self/cgroup
// lines as pure functions, the quota walk up a cgroup tree, and the count
// under an affinity mask of two processors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "ploda/ploda.h"
#include "processors.h"
#include "test_support.h"

namespace {

TEST(Processors, CpuMaxContents) {
    const struct {
        const char* contents;
        unsigned limit;
    } cases[] = {
        {"max 100000\n", 0},
        {"max\n", 0},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},
        {"1000 100000\n", 1},
        {"800000 100000\n", 8},
        {"800001 100000\n", 9},
        {"300000 50000\n", 6},
        {"200000\n", 2},  // the period left out
        {"200000 100000", 2},
        {"  400000\t100000  \n", 4},
        {"18446744073709551615 1\n", UINT_MAX},
        {"", 0},
        {"\n", 0},
        {"0 100000\n", 0},
        {"100000 0\n", 0},
        {"-100000 100000\n", 0},
        {"12x 100000\n", 0},
        {"100000 100000 7\n", 0},
        {"184467440737095516160 100000\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ploda::cpu_max_limit(c.contents), c.limit) << '"' << c.contents << '"';
}

TEST(Processors, CgroupPathOfTheProcess) {
    const struct {
        const char* contents;
        const char* path;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
        {"0::/\n", "/"},
        {"12:pids:/a\n4:memory:/b\n1:cpu,cpuacct:/c\n0::/unified/path\n", "/unified/path"},
        {"0::/no/newline", "/no/newline"},
        {"2:cpu:/only/v1\n1:name=systemd:/x\n", ""},
        {"10::/not/the/v2/line\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ploda::cgroup_v2_path(c.contents), c.path) << '"' << c.contents << '"';
}

// The tightest quota of the cgroup and those above it counts; a cgroup
// path that does not exist below the root (a namespace's view) finds the
// files above it.
TEST(Processors, QuotaOfTheTightestCgroupAbove) {
    TempDir root;
    ASSERT_EQ(mkdir((root / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "c").c_str(), 0755), 0);
    write_file(root / "cpu.max", bytes_of("max 100000\n"));
    write_file(root / "a/cpu.max", bytes_of("300000 100000\n"));
    write_file(root / "a/b/cpu.max", bytes_of("max 100000\n"));
    write_file(root / "c/cpu.max", bytes_of("max 100000\n"));
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/a/b"), 3u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/a/b/gone"), 3u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/a/"), 3u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/c"), 0u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/"), 0u);
    write_file(root / "cpu.max", bytes_of("150000 100000\n"));
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/a/b"), 2u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root.path(), "/c"), 2u);
    EXPECT_EQ(ploda::cgroup_cpu_limit(root / "missing", "/a"), 0u);
}

// Under an affinity mask of processors 0 and 1 (as `taskset -c 0,1` sets
// it), the count is 2, or the cgroup quota where that is lower; set in a
// child, so the test process keeps its own mask.
TEST(Processors, CountUnderAnAffinityMaskOfTwo) {
    if (ploda::affinity_processors() < 2) GTEST_SKIP() << "fewer than two processors";
    const int status = status_on_two_processors([] { return static_cast<int>(ploda::available_processors()); });
    ASSERT_GE(status, 0);
    if (status == 100) GTEST_SKIP() << "processors 0 and 1 cannot be set";
    const unsigned all = ploda::available_processors();
    const unsigned expected = all < ploda::affinity_processors() ? std::min(all, 2u) : 2u;
    EXPECT_EQ(static_cast<unsigned>(status), expected);
}

TEST(Processors, AtLeastOneAndNoMoreThanTheMask) {
    const unsigned count = ploda::available_processors();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, ploda::affinity_processors());
}

}  // namespace
