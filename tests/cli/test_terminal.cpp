// Terminals: the overwrite question answered on a terminal, and compressed
// data refused on a terminal unless forced.
#include <gtest/gtest.h>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

// When the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes
// back.
std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

TEST(Terminal, OverwriteQuestion) {
    // One answer and its outcome. The first character decides: "yes please" counts as yes, while a
    // bare line end or another letter counts as no.
    struct Case {
        std::string typed;
        bool ignore_interrupt;
        bool overwritten;
    } cases[] = {
        {"y\n", false, true},   {"Y\n", false, true},   {"yes please\n", false, true},
        {"n\n", false, false},  {"\n", false, false},   {"x\n", false, false},
        {"\x04", false, false},  // end of input
        {"y\n", true, false},    // started with interrupts ignored: not asked
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " typed " + c.typed + (c.ignore_interrupt ? " (interrupts ignored)" : ""));
            TempDir dir;
            write_file(dir / "f", bytes_of("fresh data"));
            write_file(dir / "f.pd", bytes_of("old"));
            SpawnOptions options;
            options.cwd = dir.path();
            options.stdin_terminal = true;
            options.stdin_data = c.typed;
            options.ignore_interrupt = c.ignore_interrupt;
            RunResult r = spawn_and_wait(program, {"f"}, options);
            // With interrupts ignored the question must be missing from the message, and the "y"
            // that was typed must have no effect.
            const std::string question =
                c.ignore_interrupt ? "" : " do you wish to overwrite (y or n)? ";
            if (c.overwritten) {
                EXPECT_EQ(r.status, 0);
                // After a yes the program adds nothing, not even a line end, so the expected text
                // stops right behind the question. A refusal goes on with a tab and its verdict.
                EXPECT_EQ(r.err, name + ": f.pd already exists;" + question);
                EXPECT_FALSE(path_exists(dir / "f"));
                EXPECT_NE(text_of(read_file(dir / "f.pd")), "old");
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, name + ": f.pd already exists;" + question + "\tnot overwritten\n");
                EXPECT_EQ(text_of(read_file(dir / "f.pd")), "old");
                EXPECT_TRUE(path_exists(dir / "f"));
            }
        }
    }
}

TEST(Terminal, OneAnswerPerQuestion) {
    TempDir dir;
    for (const char* f : {"a", "b"}) {
        write_file(dir / f, bytes_of("new"));
        write_file(dir / (std::string(f) + ".pd"), bytes_of("old"));
    }
    SpawnOptions options;
    options.cwd = dir.path();
    options.stdin_terminal = true;
    // Both answers are waiting at once. The first question must consume its whole line: if it took
    // only the "n", the second would read the left-over line end, count it as no, and b.pd would
    // stay "old".
    options.stdin_data = "n\ny\n";
    RunResult r = spawn_and_wait(PLODA_PROGRAM, {"a", "b"}, options);
    // The refusal of a sets status 2, and the later success of b does not clear it.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(text_of(read_file(dir / "a.pd")), "old");
    EXPECT_NE(text_of(read_file(dir / "b.pd")), "old");
}

TEST(Terminal, CompressedDataNotOnATerminal) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        SpawnOptions reading;
        reading.stdin_terminal = true;
        for (const char* option : {"-d", "-t"}) {
            RunResult r = spawn_and_wait(program, {option}, reading);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, name + ": compressed data not read from a terminal. Use -f to force decompression.\n"
                                    "For help, type: " + name + " -h\n");
        }
        SpawnOptions writing;
        writing.stdout_terminal = true;
        writing.stdin_data = "plain";
        // Only standard output is a terminal here. The input is plain data, so the refusal must
        // come from the check on the output side.
        RunResult r = spawn_and_wait(program, {}, writing);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": compressed data not written to a terminal. Use -f to force compression.\n"
                                "For help, type: " + name + " -h\n");
        // Forced: compressing onto the terminal goes ahead.
        r = spawn_and_wait(program, {"-f"}, writing);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Plain data typed on a terminal may be compressed to a file.
        SpawnOptions typed;
        typed.stdin_terminal = true;
        // The 0x04 at the start of a line is the terminal's end-of-input character. The terminal
        // driver consumes it, so it must not turn up in the restored text.
        typed.stdin_data = "typed line\n\x04";
        r = spawn_and_wait(program, {}, typed);
        EXPECT_EQ(r.status, 0);
        RunOptions back;
        back.stdin_data = r.out;
        EXPECT_EQ(run_program(program, {"-d"}, back).out, "typed line\n");
    }
}

}  // namespace
