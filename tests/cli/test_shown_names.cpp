// Names with control bytes, in messages, -v and -l: on a terminal each byte
// below 0x20 and 0x7F is shown as a backslash and three octal digits, so a
// name cannot rewrite the screen; on a file or pipe every byte stays as it is.
// Standard error and standard output are judged each on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

// Escape, bell, tab, line feed, delete, then two bytes above 0x7F that stay.
const std::string RAW = "e\x1b[2J\x07\t\n\x7f\xc3\xa9";
const std::string QUOTED = "e\\033[2J\\007\\011\\012\\177\xc3\xa9";

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// In dir: the plain file RAW, the member RAW+"m.pd", the directory RAW+"d",
// RAW+"bad.pd" that is no member, and named.pd that stores the name RAW+"s".
void make_files(const std::string& program, const TempDir& dir) {
    const Bytes data = sample_data(5000, 9);
    write_file(dir / RAW, data);
    write_file(dir / (RAW + "m"), data);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / (RAW + "m")).c_str(), times, 0), 0);
    ASSERT_EQ(run_program(program, {RAW + "m"}, RunOptions{"", {}, dir.path(), "", false}).status, 0);
    fs::create_directory(dir / (RAW + "d"));
    write_file(dir / (RAW + "bad.pd"), bytes_of("no member at all"));
    RunResult member = run_program(program, {}, RunOptions{"stored name", {}, dir.path(), "", false});
    std::string named = member.out.substr(0, 10) + RAW + "s" + std::string(1, '\0') + member.out.substr(10);
    named[3] = 0x08;
    named.replace(4, 4, 4, '\0');  // no time stamp: nothing to restore, nothing to say about it
    write_file(dir / "named.pd", bytes_of(named));
}

TEST(ShownNames, QuotedOnATerminalOnly) {
    struct Case {
        std::vector<std::string> args;  // "@" stands for the raw name
        int status;
        bool listing;  // the names of interest go to standard output
        std::string err;  // with the raw name, "%" for the program (empty: not checked)
    } cases[] = {
        // Messages.
        {{"@x"}, 1, false, "@x: No such file or directory\n"},
        {{"@d"}, 2, false, "%: @d is a directory -- ignored\n"},
        {{"-d", "@bad.pd"}, 1, false, "\n%: @bad.pd: not in ploda format\n"},
        {{"-S", "m.pd", "@"}, 2, false, "%: @m.pd already exists;\tnot overwritten\n"},
        {{"-t", "@m.pd", "@bad.pd"}, 1, false, "\n%: @bad.pd: not in ploda format\n"},
        // -v reports, with a name from a member's header.
        {{"-v", "@"}, 0, false, ""},
        {{"-tv", "@m.pd"}, 0, false, "@m.pd:\t OK\n"},
        {{"-dv", "named.pd"}, 0, false, ""},
        // The listing, a stored name too.
        {{"-l", "@m.pd", "named.pd"}, 0, true, ""},
        {{"-lv", "@m.pd", "@bad.pd"}, 1, true, "\n%: @bad.pd: not in ploda format\n"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const auto& c : cases) {
            std::vector<std::string> args;
            std::string trace = program;
            for (const auto& a : c.args) {
                args.push_back(replaced(a, "@", RAW));
                trace += " " + replaced(a, "@", "<name>");
            }
            SCOPED_TRACE(trace);
            // On files: every byte as it is.
            TempDir plain;
            make_files(program, plain);
            SpawnOptions options;
            options.cwd = plain.path();
            options.env = {{"TZ", "UTC"}};
            RunResult r = spawn_and_wait(program, args, options);
            EXPECT_EQ(r.status, c.status);
            if (!c.err.empty()) {
                EXPECT_EQ(r.err, replaced(replaced(c.err, "@", RAW), "%", name));
            }
            EXPECT_NE((c.listing ? r.out : r.err).find(RAW), std::string::npos);

            // On a terminal, the stream of interest alone: the same text with the names quoted.
            TempDir shown;
            make_files(program, shown);
            options.cwd = shown.path();
            (c.listing ? options.stdout_terminal : options.stderr_terminal) = true;
            RunResult t = spawn_and_wait(program, args, options);
            EXPECT_EQ(t.status, c.status);
            EXPECT_EQ(t.terminal, replaced(c.listing ? r.out : r.err, RAW, QUOTED));
            EXPECT_EQ(t.terminal.find('\x1b'), std::string::npos);
            // The other stream is no terminal: its names stay raw.
            EXPECT_EQ(c.listing ? t.err : t.out, c.listing ? r.err : r.out);
        }
    }
}

}  // namespace
