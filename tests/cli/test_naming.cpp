// Output names and suffixes: what ends a compressed name, how output names are
// made in both directions, how a missing input is completed, and long names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"

namespace {

// Runs the compressor and its segmented variant as child processes and checks how each turns an
// operand into an output name: suffixes removed when restoring, added when compressing, completed
// when the input is missing, or replaced by a name stored in the member. Tests that restore files
// first build a compressed member, write it into a fresh temporary directory under the name of
// interest, run there with relative operands, then compare exit status, error text and resulting
// files. Expected statuses are 0 for success, 1 for an error and 2 when a file is skipped with a
// warning.
const ScratchWorkingDirectory scratch;

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is returned;
// "bin/x" gives "x". Expected messages start with this short name, not with the path used to
// launch the program.
std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

// A member holding the text, as the full program writes it.
std::string member_of(const std::string& text) {
    RunOptions options;
    options.stdin_data = text;
    RunResult r = run_program(PLODA_PROGRAM, {}, options);
    // The function returns a value, so a fatal ASSERT is not possible here; a failed run is
    // recorded and its output still goes back to the caller.
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// The child starts in dir, so tests pass relative operands and see them unchanged in messages,
// while their own checks go through dir / name.
RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = dir.path();
    return run_program(program, args, options);
}

TEST(Naming, RestoringRemovesTheKnownSuffix) {
    const std::string member = member_of("restored text\n");
    // The rows show that matching ignores case but the rest of the name keeps its own (Doc.PD
    // gives Doc), that the tar short forms become a lower-case .tar, that only the last suffix
    // goes (a.b.pd gives a.b), and that -S adds a suffix without disabling the built-in ones.
    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string output;
    } cases[] = {
        {{}, "f.pd", "f"},         {{}, "f.z", "f"},           {{}, "f.Z", "f"},
        {{}, "f-pd", "f"},         {{}, "f-z", "f"},           {{}, "f_z", "f"},
        {{}, "Doc.PD", "Doc"},     {{}, "f.tpd", "f.tar"},     {{}, "Arch.TPD", "Arch.tar"},
        {{}, "f.taz", "f.tar"},    {{}, "MiX.TaZ", "MiX.tar"}, {{}, "a.b.pd", "a.b"},
        {{"-S", ".xyz"}, "f.xyz", "f"}, {{"-S", ".xyz"}, "f.pd", "f"}, {{"-S", ".xyz"}, "f_z", "f"},
        {{"-S", "z"}, "f.z", "f"}, {{"-S", "z"}, "f-z", "f"},  {{"-S", "_pd"}, "f_pd", "f"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + c.input);
            TempDir dir;
            write_file(dir / c.input, bytes_of(member));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-d", c.input});
            RunResult r = run_in(program, dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(path_exists(dir / c.input));
            // Fatal, because the next line reads this file; a failure here also ends the remaining
            // cases of the test.
            ASSERT_TRUE(path_exists(dir / c.output));
            EXPECT_EQ(text_of(read_file(dir / c.output)), "restored text\n");
        }
    }
}

TEST(Naming, NamesWithoutAKnownSuffixAreSkipped) {
    const std::string member = member_of("x");
    // These names fail for different reasons: nothing is left before the suffix, with or without a
    // directory; the suffix is not at the end; a bare z has no separator, even when -S names it;
    // and an upper-case -S suffix does not match even the same spelling.
    struct Case {
        std::vector<std::string> options;
        std::string input;
    } cases[] = {
        {{}, ".pd"}, {{}, "sub/.pd"}, {{}, "f.pdx"}, {{}, "fz"}, {{"-S", "z"}, "fz"}, {{"-S", ".XYZ"}, "f.XYZ"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + c.input);
            TempDir dir;
            std::filesystem::create_directory(dir / "sub");
            write_file(dir / c.input, bytes_of(member));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-d", c.input});
            RunResult r = run_in(program, dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, name_of(program) + ": " + c.input + ": unknown suffix -- ignored\n");
            EXPECT_TRUE(path_exists(dir / c.input));
            // The second run reuses the input the first one left in place. With -q the message
            // goes away but status 2 must remain, so scripts can still tell that a file was
            // skipped.
            args.insert(args.begin(), "-q");
            r = run_in(program, dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Naming, CompressingANameWithASuffixIsRefused) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        for (const char* file : {"a.pd", "B.TPD", "c-z", "d.xyz"}) write_file(dir / file, bytes_of("data"));
        // The message quotes the suffix as spelled in the operand, hence .TPD and not .tpd. All
        // cases share one directory, which works because a refused file stays as it was. The
        // operand must come last in args, since the trace label is taken from there.
        struct Case {
            std::vector<std::string> args;
            std::string err;
        } cases[] = {
            {{"a.pd"}, name + ": a.pd already has .pd suffix -- unchanged\n"},
            {{"B.TPD"}, name + ": B.TPD already has .TPD suffix -- unchanged\n"},
            {{"c-z"}, name + ": c-z already has -z suffix -- unchanged\n"},
            {{"-S", ".xyz", "d.xyz"}, name + ": d.xyz already has .xyz suffix -- unchanged\n"},
            {{"-q", "a.pd"}, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.back());
            RunResult r = run_in(program, dir, c.args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.err);
        }
        for (const char* file : {"a.pd", "B.TPD", "c-z", "d.xyz"}) {
            EXPECT_EQ(text_of(read_file(dir / file)), "data");
            EXPECT_FALSE(path_exists(dir / (std::string(file) + ".pd")));
        }
    }
}

TEST(Naming, MissingInputsAreCompletedWhenRestoring) {
    const std::string member = member_of("completed\n");
    // The two failing rows without files show which name is reported: the operand plus .pd, or
    // plus the -S suffix when one is given. These messages carry no program name in front.
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::string operand;
        std::string restored;  // empty: the run fails
        std::string err;
    } cases[] = {
        {{}, {"x.pd"}, "x", "x", ""},
        {{}, {"x.z"}, "x", "x", ""},
        {{}, {"x-z"}, "x", "x", ""},
        {{}, {"x.Z"}, "x", "x", ""},
        {{}, {"x.pd", "x.z"}, "x", "x", ""},  // .pd is tried first
        {{"-S", ".abc"}, {"x.abc"}, "x", "x", ""},
        {{}, {}, "x", "", "x.pd: No such file or directory\n"},
        {{"-S", ".abc"}, {}, "x", "", "x.abc: No such file or directory\n"},
        // A name that already ends in a suffix is not completed.
        {{}, {"y.pd.pd"}, "y.pd", "", "y.pd: No such file or directory\n"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + c.operand + (c.present.empty() ? "" : " with " + c.present[0]));
            TempDir dir;
            for (const auto& file : c.present) write_file(dir / file, bytes_of(member));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-d", c.operand});
            RunResult r = run_in(program, dir, args);
            if (c.restored.empty()) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, c.err);
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(text_of(read_file(dir / c.restored)), "completed\n");
                // Tells which candidate was used: with x.pd and x.z both present and holding the
                // same text, only the removal of x.pd, the first listed, proves the order.
                EXPECT_FALSE(path_exists(dir / c.present[0]));
            }
        }
        // Compressing never completes a name.
        TempDir dir;
        write_file(dir / "x.pd", bytes_of(member));
        RunResult r = run_in(program, dir, {"x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "x: No such file or directory\n");
    }
}

TEST(Naming, StoredNamesGiveTheOutputName) {
    const std::string plain = member_of("named\n");
    // Inserts a zero-terminated name after the first 10 bytes and sets byte 3 to mark it. The
    // assignment replaces the whole byte, so plain must not already carry a name or other optional
    // field; it was compressed from standard input.
    auto with_name = [&plain](const std::string& stored) {
        std::string m = plain.substr(0, 10) + stored + std::string(1, '\0') + plain.substr(10);
        m[3] = 0x08;
        return m;
    };
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        std::filesystem::create_directory(dir / "sub");
        write_file(dir / "sub/a.pd", bytes_of(with_name("other/Real.txt")));
        RunResult r = run_in(program, dir, {"-d", "sub/a.pd"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the last part of the stored name counts, and it lands beside the input:
        // other/Real.txt restored from sub/a.pd becomes sub/Real.txt, not sub/other/Real.txt or
        // sub/a.
        EXPECT_EQ(text_of(read_file(dir / "sub/Real.txt")), "named\n");
        EXPECT_FALSE(path_exists(dir / "sub/a.pd"));

        // An empty stored name leaves no file part.
        for (const std::string& input : {std::string("e.pd"), std::string("sub/e.pd")}) {
            write_file(dir / input, bytes_of(with_name("")));
            r = run_in(program, dir, {"-d", input});
            EXPECT_EQ(r.status, 1);
            // Cutting 4 characters removes "e.pd", so the message shows only the directory part:
            // nothing for e.pd, "sub/" for sub/e.pd. The failed run must keep e.pd, which the -dc
            // run below reads.
            EXPECT_EQ(r.err, name + ": " + input.substr(0, input.size() - 4) + ": name too long\n");
            EXPECT_TRUE(path_exists(dir / input));
        }
        // Standard output ignores the stored name.
        r = run_in(program, dir, {"-dc", "e.pd"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "named\n");
    }
}

// The segmented program keeps names in 260 bytes.
TEST(Naming, NamesBeyondTheBuffersAreRefused) {
    for (const auto& program : {std::string(PLODA16_PROGRAM)}) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        // An operand longer than any name the program keeps.
        const std::string long_operand = std::string(150, 'a') + "/" + std::string(150, 'b');
        RunResult r = run_in(program, dir, {long_operand});
        EXPECT_EQ(r.status, 1);
        // The operand has 301 characters and was never created, so this message also shows that
        // length is checked before the file is looked up.
        EXPECT_EQ(r.err, name + ": " + long_operand + ": name too long\n");

        // A name of 258 characters exists, but the suffix does not fit after it.
        const std::string parent = std::string(200, 'p');
        // 200 + 1 + 57 = 258 characters, which fit in 260 bytes with the terminator; adding .pd
        // needs 261 plus the terminator. The split keeps each path component below the usual
        // 255-byte limit.
        const std::string file = parent + "/" + std::string(57, 'f');
        ASSERT_EQ(file.size(), 258u);
        std::filesystem::create_directory(dir / parent);
        write_file(dir / file, bytes_of("kept"));
        r = run_in(program, dir, {file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": " + file + ": name too long\n");
        EXPECT_EQ(text_of(read_file(dir / file)), "kept");

        // With -c no output name is made, so the same name is fine.
        r = run_in(program, dir, {"-c", file});
        EXPECT_EQ(r.status, 0) << r.err;

        // Restoring a missing long name: completions that do not fit are not tried.
        r = run_in(program, dir, {"-d", parent + "/" + std::string(57, 'm')});
        EXPECT_EQ(r.status, 1);
        // Even the two-character suffixes bring the 258 characters to 260, leaving no room for the
        // terminator. The search leaves open which name the message carries.
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    }
}

// The full program takes names up to the platform's longest path.
TEST(Naming, NamesUpToTheLongestPath) {
    TempDir dir;
    // Grows in steps of 200 and stops at 4000 characters, ending in a slash. With a PATH_MAX of
    // 4096 this leaves little room for the temporary directory in front, since the checks below
    // use full paths.
    std::string parent;
    while (parent.size() < 3900) parent += std::string(199, 'p') + "/";
    const std::string file = parent + std::string(50, 'f');
    std::filesystem::create_directories(dir / parent);
    write_file(dir / file, bytes_of("deep"));
    RunResult r = run_in(PLODA_PROGRAM, dir, {file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(path_exists(dir / (file + ".pd")));
    // Writing to standard output accepts a name that already ends in .pd, and must leave the file
    // there for the -d run that follows.
    r = run_in(PLODA_PROGRAM, dir, {"-c", file + ".pd"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_in(PLODA_PROGRAM, dir, {"-d", file});  // completed to the .pd name
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(read_file(dir / file)), "deep");

    // Longer than any path of the platform: refused, also with -c.
    const std::string too_long = parent + std::string(PATH_MAX - parent.size(), 'x');
    // The operand has exactly PATH_MAX characters, so its terminator no longer fits. No such file
    // exists; the length alone must cause the error.
    for (const std::vector<std::string>& args : {std::vector<std::string>{too_long}, {"-c", too_long}}) {
        r = run_in(PLODA_PROGRAM, dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ploda: " + too_long + ": name too long\n");
    }
    // The suffix does not fit after a name one short of the longest.
    const std::string longest = parent + std::string(PATH_MAX - 2 - parent.size(), 'y');
    {
        // Made from its directory: the whole path from here would be too long.
        const int directory = open((dir / parent).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        // Only the last component is passed, relative to the open directory, so the kernel never
        // sees the full path.
        const int made = openat(directory, longest.substr(parent.size()).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(made, 0);
        close(made);
        close(directory);
    }
    // With a PATH_MAX of 4096 the name has 4094 characters and fits with its terminator, but .pd
    // would make it 4097. The relative operand is what lets the program reach the file at all.
    r = run_in(PLODA_PROGRAM, dir, {longest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ploda: " + longest + ": name too long\n");
}

}  // namespace
