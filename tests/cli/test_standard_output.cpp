// Failures of standard output: a listing, like restored or compressed data,
// that cannot be written (a full device) or whose close fails ends the run
// with the message of -c and status 1; what writes only on standard error
// (-t -v, -h, -V, -L) is not affected by the state of standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

TEST(StandardOutput, FailuresAreReported) {
    struct Case {
        std::vector<std::string> args;
        bool full;              // standard output /dev/full...
        bool close_fails;       // ...or a file whose close fails
        bool reported;          // the write failure of standard output, status 1
    } cases[] = {
        {{"-l", "m.pd"}, true, false, true},
        {{"-lv", "m.pd"}, true, false, true},
        {{"-l", "m.pd", "m.pd"}, true, false, true},  // the first line ends the run: one message
        {{"-c", "f"}, true, false, true},
        {{"-dc", "m.pd"}, true, false, true},
        {{"-tv", "m.pd"}, true, false, false},  // its report goes to standard error
        {{"-h"}, true, false, false},
        {{"-V"}, true, false, false},
        {{"-L"}, true, false, false},
        {{"-l", "m.pd"}, false, true, true},
        {{"-c", "f"}, false, true, true},
        {{"-dc", "m.pd"}, false, true, true},
        {{"-tv", "m.pd"}, false, true, false},  // nothing written there: nothing to lose
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const auto& c : cases) {
            std::string shown;
            for (const auto& a : c.args) shown += " " + a;
            SCOPED_TRACE(program + shown + (c.full ? " > /dev/full" : " (close fails)"));
            TempDir dir;
            write_file(dir / "f", sample_data(100000, 3));
            write_file(dir / "m", sample_data(100000, 4));
            const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / "m").c_str(), times, 0), 0);
            SpawnOptions options;
            options.cwd = dir.path();
            options.env = {{"TZ", "UTC"}};
            ASSERT_EQ(spawn_and_wait(program, {"m"}, options).status, 0);
            const Bytes member = read_file(dir / "m.pd");
            RunResult calm = spawn_and_wait(program, c.args, options);
            if (c.full) options.stdout_path = "/dev/full";
            if (c.close_fails) {
                options.env["PLODA_FAULT_CLOSE"] = "stdout";
                options.preload_faults = true;
            }
            RunResult r = spawn_and_wait(program, c.args, options);
            if (c.reported) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "\n" + name + ": stdout: " +
                                     (c.full ? "No space left on device" : "Input/output error") + "\n");
            } else {
                EXPECT_EQ(r.status, calm.status);
                EXPECT_EQ(r.err, calm.err);
                EXPECT_NE(r.err, "");
            }
            EXPECT_TRUE(read_file(dir / "m.pd") == member);
            EXPECT_TRUE(path_exists(dir / "f"));
        }
    }
}

}  // namespace
