// Start-up of both programs: fixed texts, refusals, program-name aliases, the
// PLODA words and POSIXLY_CORRECT.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

// Takes what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0, so
// the whole string is returned.
std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }
// Selects the texts expected of ploda16, which differ in the usage line, the help, the -V output
// and the answer to -r. It compares the file name exactly, so a renamed binary would be held to
// the other set of texts.
bool segmented(const std::string& program) { return name_of(program) == "ploda16"; }

std::string version_line(const std::string& name) { return name + " 1.1.2 (4 Jun 93)\n"; }

// The letter r stands between L and t only where -r is supported: "[-acdfhLrtvV19]" for one
// program and "[-acdfhLtvV19]" for ploda16.
std::string usage_line(const std::string& name, bool segmented_build) {
    return "usage: " + name + " [-acdfhL" + (segmented_build ? "" : "r") + "tvV19] [-S suffix] [file ...]\n";
}

// The tests compare this text byte for byte, as the whole of standard error after -h and as its
// end after a rejected option. An option added to the programs or reworded there must be changed
// here too, with the same column spacing.
std::string help_text(const std::string& name, bool segmented_build) {
    std::string text = version_line(name) + usage_line(name, segmented_build);
    text += " -a --ascii       ascii text; convert end-of-lines using local conventions\n"
            " -c --stdout      write on standard output, keep original files unchanged\n"
            " -d --decompress  decompress\n"
            " -f --force       force overwrite of output file and compress links\n"
            " -h --help        give this help\n"
            " -L --license     display software license\n"
            " -q --quiet       suppress all warnings\n";
    // The -r line belongs between -q and -S, which is why the text is put together in pieces.
    if (!segmented_build) text += " -r --recurse     recurse through directories\n";
    text += " -S .suf  --suffix .suf     use suffix .suf instead of .pd\n"
            " -t --test        test compressed file integrity\n"
            " -v --verbose     verbose mode\n"
            " -V --version     display version number\n"
            " -1 --fast        compress faster\n"
            " -9 --best        compress better\n"
            " file...          files to (de)compress. If none given, use standard input.\n";
    // The added options follow.
    text += " -k --keep        keep the input files after compressing or restoring\n"
            " -l --list        list sizes, ratio and restored name of compressed files\n"
            " --synchronous    put each output on the disk before its input is removed\n"
            " -T --threads N   compress and restore on N threads (0: one per processor,\n"
            "                  the default; restoring, one thread below 4 processors)\n"
            " -n --no-name     store no file name or time; when restoring, use neither\n"
            " -N --name        store and use the file name and time (the default)\n"
            " -z --compress    compress, also under a name that restores\n";
    return text;
}

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// compare would throw.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Returns only lines closed by a newline, without that newline; text after the last newline is
// dropped. "a\n\nb" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The condition assigns end before the body reads it, and each round resumes one past the
    // newline just found, so two newlines in a row yield an empty line.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(Options, HelpLicenceAndVersionTexts) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        // "--he" is an abbreviation that fits only --help among the long options of the help text.
        // All three spellings must write to standard error and leave standard output empty.
        for (const char* option : {"-h", "--help", "--he"}) {
            RunResult r = run_program(program, {option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, help_text(name, segmented(program)));
        }

        RunResult licence = run_program(program, {"-L"});
        EXPECT_EQ(licence.status, 0);
        auto lines = lines_of(licence.err);
        // An assertion that ends the test, because the lines are indexed next and lines[0] does
        // not exist in an empty result.
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines[0] + "\n", version_line(name));
        for (size_t i = 1; i < lines.size(); i++) {
            // Of the 14 lines after the version line, those at index 6 and 11 are empty and the
            // other 12 start with three blanks. The wording itself is not compared.
            if (i == 6 || i == 11)
                EXPECT_EQ(lines[i], "") << i;
            else
                EXPECT_EQ(lines[i].substr(0, 3), "   ") << i;
        }
        EXPECT_EQ(run_program(program, {"--license"}).err, licence.err);

        RunResult version = run_program(program, {"-V"});
        EXPECT_EQ(version.status, 0);
        // The two lists end differently: ploda16 closes with MAXSEG_64K and no blank, the other
        // program with a blank after ASMV. The comparison is exact, so that trailing blank
        // matters.
        EXPECT_EQ(version.err, version_line(name) +
                                   (segmented(program)
                                        ? "Compilation options:\nNO_DIR SYS_UTIME STDC_HEADERS NO_CHOWN PROTO ASMV MAXSEG_64K\n"
                                        : "Compilation options:\nDIRENT SYS_UTIME STDC_HEADERS NO_CHOWN PROTO ASMV \n"));
        EXPECT_EQ(run_program(program, {"--version"}).err, version.err);
    }
}

TEST(Options, RefusalsPrintTheirTextAndFail) {
    // The two sides of the length limit: 30 characters pass and 31 are refused, whether given as a
    // separate word to -S or after "--suffix=".
    const std::string suffix30(30, 'x');
    const std::string suffix31(31, 'x');
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        const std::string usage = usage_line(name, segmented(program));
        // Each err is the complete standard error. The -Z refusals add the usage line after their
        // message, while a bad suffix gives the message alone.
        struct Case {
            std::vector<std::string> args;
            std::string err;
        } cases[] = {
            {{"-Z"}, name + ": -Z not supported in this version\n" + usage},
            {{"--lzw", "file"}, name + ": -Z not supported in this version\n" + usage},
            {{"-S", ""}, name + ": incorrect suffix ''\n"},
            {{"-S", suffix31}, name + ": incorrect suffix '" + suffix31 + "'\n"},
            {{"--suffix=" + suffix31}, name + ": incorrect suffix '" + suffix31 + "'\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0]);
            RunResult r = run_program(program, c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
        }
        // A suffix of 30 characters is accepted.
        RunResult accepted = run_program(program, {"-S", suffix30, "-h"});
        // The -h in this run ends it with the help and status 0, so the suffix is accepted without
        // any file being compressed.
        EXPECT_EQ(accepted.status, 0);

        // Refused before any operand is looked at (kept away from real files).
        TempDir dir;
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        // The operand does not exist, so a program that went on to look at it would add a message
        // of its own and break the exact comparison below. Only the ploda16 result is checked.
        RunResult recurse = run_program(program, {"-r", "missing"}, in_dir);
        if (segmented(program)) {
            EXPECT_EQ(recurse.status, 1);
            EXPECT_EQ(recurse.err, name + ": -r not supported on this system\n" + usage);
        }
    }
}

TEST(Options, ParserRejectionsPrintTheHelpAndFail) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "f", bytes_of("text\n"));
        const std::string help = help_text(name_of(program), segmented(program));
        // In the first case the operand comes before the bad option, so it shows that the whole
        // command line is parsed before a file is treated. "--s" is ambiguous because --stdout,
        // --suffix and --synchronous all begin with it.
        struct Case {
            std::vector<std::string> args;
            std::string parser_text;
        } cases[] = {
            {{dir / "f", "-x"}, "invalid option -- 'x'"},
            {{"-b"}, "option requires an argument -- 'b'"},
            {{"--s", dir / "f"}, "option '--s' is ambiguous"},
            {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.parser_text);
            RunResult r = run_program(program, c.args);
            EXPECT_EQ(r.status, 1);
            // The parser's sentence is searched for anywhere in the output, so whatever stands in
            // front of it is left open; the help must be the very end.
            EXPECT_NE(r.err.find(c.parser_text), std::string::npos) << r.err;
            EXPECT_TRUE(ends_with(r.err, help)) << r.err;
        }
        // No file was treated.
        EXPECT_FALSE(path_exists(dir / "f.pd"));
        // Compressing without -c would have replaced f by f.pd, so both checks together show that
        // f was left alone.
        EXPECT_TRUE(path_exists(dir / "f"));
    }
}

TEST(Options, ProgramNameFromTheFirstArgument) {
    // The name starts after the last slash, backslash or colon, is put in lower case and loses one
    // ".exe" in any case. So "a:b\c/x.EXE" gives "x" and "ploda.exe.exe" keeps its first ".exe". A
    // bare ".exe" stays, since removing it would leave no name.
    struct Case {
        std::string argv0;
        std::string name;
    } cases[] = {
        {"C:\\BIN\\PLODA.EXE", "ploda"},
        {"/usr/bin/Ploda.Exe", "ploda"},
        {"ploda.exe.exe", "ploda.exe"},
        {".exe", ".exe"},
        {"a:b\\c/x.EXE", "x"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.argv0);
            RunOptions options;
            options.argv0 = c.argv0;
            RunResult r = run_program(program, {"-V"}, options);
            // Keeps the first line with its newline. If there is no newline, npos + 1 wraps to 0,
            // the substring is empty and the comparison fails.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), version_line(c.name));
        }
    }
}

// What a name selects shows in how a plain file without suffix is treated.
TEST(Options, ProgramNameAliases) {
    // The first two names restore, so a file without the suffix is skipped with status 2. The next
    // three read the file and fail with status 1 on its contents. The last three compress as
    // usual: "concat" shows that ending in "cat" is not enough to select restoring.
    struct Case {
        std::string argv0;
        int status;
        std::string err_end;  // with the name in front
        bool compressed;      // f.pd made
    } cases[] = {
        {"unploda", 2, ": f: unknown suffix -- ignored\n", false},
        {"PUNZIP", 2, ": f: unknown suffix -- ignored\n", false},
        {"zcat", 1, ": f: not in ploda format\n", false},
        {"xcat", 1, ": f: not in ploda format\n", false},
        {"pdcat", 1, ": f: not in ploda format\n", false},
        {"concat", 0, "", true},
        {"catalog", 0, "", true},
        {"upload", 0, "", true},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " as " + c.argv0);
            // A new directory for each case, because the compressing cases replace f by f.pd and
            // would leave the next case without its input.
            TempDir dir;
            write_file(dir / "f", bytes_of("some text\n"));
            RunOptions options;
            options.argv0 = c.argv0;
            options.cwd = dir.path();
            RunResult r = run_program(program, {"f"}, options);
            EXPECT_EQ(r.status, c.status);
            std::string name = c.argv0;
            // Messages carry the name in lower case, so PUNZIP is expected as "punzip". The cast
            // to unsigned char is needed because tolower is undefined for negative values other
            // than EOF.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // An empty end matches any text, so the cases expecting silence need an exact
            // comparison instead.
            if (c.err_end.empty())
                EXPECT_EQ(r.err, "");
            else
                EXPECT_TRUE(ends_with(r.err, name + c.err_end)) << r.err;
            // Exactly one of f and f.pd may remain, which also catches a run that leaves both or
            // neither.
            EXPECT_EQ(path_exists(dir / "f.pd"), c.compressed);
            EXPECT_EQ(path_exists(dir / "f"), !c.compressed);
        }
    }
}

// The first argument is given with a directory in front, "./unploda", and the message must still
// show the bare name "unploda".
TEST(Options, AliasThroughALinkNamedUnploda) {
    TempDir dir;
    ASSERT_EQ(symlink(PLODA_PROGRAM, (dir / "unploda").c_str()), 0);
    write_file(dir / "f", bytes_of("x"));
    RunOptions options;
    options.cwd = dir.path();
    options.argv0 = "./unploda";
    RunResult r = run_program(dir / "unploda", {"f"}, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "unploda: f: unknown suffix -- ignored\n");
}

TEST(Options, WordsOfThePlodaVariable) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "a", bytes_of("first\n"));
        write_file(dir / "b", bytes_of("second\n"));
        RunOptions options;
        options.cwd = dir.path();

        // Two words among runs of blanks and tabs; a word that is no option is
        // an operand placed before those of the command line.
        options.env = {{"PLODA", " \t -c\t\t -v  a \t"}};
        // The variable splits into -c, -v and a, so the run acts like "-c -v a b". The verbose
        // line for a must open the output and the one for b must follow on a new line.
        RunResult r = run_program(program, {"b"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("a:\t\t\t"), 0u) << r.err;
        EXPECT_NE(r.err.find("\nb:\t\t\t"), std::string::npos) << r.err;
        // The -c from the variable keeps both inputs. The runs below rely on a still being there.
        EXPECT_TRUE(path_exists(dir / "a") && path_exists(dir / "b"));

        // The command line overrides the variable.
        options.env = {{"PLODA", "-q"}};
        // The -v comes after the variable's -q and cancels it, so the verbose line appears. The -c
        // keeps a for the suffix run that follows.
        r = run_program(program, {"-v", "-c", "a"}, options);
        EXPECT_EQ(r.err.find("a:\t\t\t"), 0u) << r.err;
        options.env = {{"PLODA", "-S .xyz"}};
        // "-S .xyz" also splits into an option and its argument. The later -S wins, so the output
        // is a.abc; this run has no -c and must therefore come after the others that read a.
        r = run_program(program, {"-S", ".abc", "a"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(path_exists(dir / "a.abc"));

        // Blanks only, or nothing: no words, standard input is treated.
        for (const char* value : {"", " \t  "}) {
            // With no operand the empty standard input is compressed, and even that gives a member
            // of at least 18 bytes.
            options.env = {{"PLODA", value}};
            options.stdin_data = "";
            r = run_program(program, {}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_GE(r.out.size(), 18u);
        }
    }
}

TEST(Options, OptionsAfterOperandsUnlessPosixlyCorrect) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "f", bytes_of("text\n"));
        RunOptions options;
        options.cwd = dir.path();
        const std::string name = name_of(program);

        // The option after the operand still counts, so f is to be restored and is skipped for its
        // missing suffix. The file is left unchanged for the second run.
        RunResult r = run_program(program, {"f", "-d"}, options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": f: unknown suffix -- ignored\n");

        // Parsing now stops at the first operand, which turns "-d" into a file name. f is
        // compressed before the missing "-d" is reported, so f.pd exists although the status is 1.
        options.env = {{"POSIXLY_CORRECT", "1"}};
        r = run_program(program, {"f", "-d"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "-d: No such file or directory\n");
        EXPECT_TRUE(path_exists(dir / "f.pd"));
    }
}

TEST(Options, EndOfOptionsAndIgnoredWidth) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        RunOptions options;
        options.stdin_data = "data";
        // "--" alone leaves no operand, so standard input is compressed. This output is the
        // reference for the runs with a width below.
        RunResult r = run_program(program, {"--"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 3), std::string("\x1f\x8b\x08", 3));

        // Each run reads a fresh standard input, whose time the header holds.
        auto without_time = [](std::string member) {
            // Bytes 4 to 7 hold the time and are overwritten with four zeros. An output shorter
            // than 8 bytes is returned as it is, because replace throws when its start lies beyond
            // the end.
            return member.size() < 8 ? member : member.replace(4, 4, 4, '\0');
        };
        RunResult width = run_program(program, {"-b", "12"}, options);
        EXPECT_EQ(width.status, 0);
        EXPECT_EQ(without_time(width.out), without_time(r.out));
        // The attached forms "-b12" and "--bits=3" must be accepted like the separate "-b 12", and
        // no width may change the bytes apart from the time.
        EXPECT_EQ(without_time(run_program(program, {"-b12", "--bits=3"}, options).out), without_time(r.out));
    }
}

TEST(Options, LevelsGiveTheExtraFlags) {
    // Byte 8 of the member is 4 for the fastest level, 2 for the best and 0 for the others tried.
    // When two levels are given the last one counts: "-1 -9" gives 2 and "-9 -1" gives 4.
    struct Case {
        std::vector<std::string> args;
        int extra_flags;
    } cases[] = {
        {{}, 0}, {{"-1"}, 4}, {{"--fast"}, 4}, {{"-9"}, 2}, {{"--best"}, 2},
        {{"-1", "-9"}, 2}, {{"-9", "-1"}, 4}, {{"-5"}, 0}, {{"-6"}, 0}, {{"-2"}, 0},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            // The first case has no arguments, so args[0] may be read only after the test for
            // empty.
            SCOPED_TRACE(program + " " + (c.args.empty() ? "" : c.args[0]));
            RunOptions options;
            options.stdin_data = "some data some data some data";
            RunResult r = run_program(program, c.args, options);
            EXPECT_EQ(r.status, 0);
            // Ends the test on a short output, since bytes 8 and 9 are read next.
            ASSERT_GE(r.out.size(), 10u);
            EXPECT_EQ(static_cast<uint8_t>(r.out[8]), c.extra_flags);
            // Byte 9 does not depend on the level; it is the same in every case.
            EXPECT_EQ(static_cast<uint8_t>(r.out[9]), 6);
        }
    }
}

}  // namespace
