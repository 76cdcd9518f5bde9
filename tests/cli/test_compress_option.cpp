// -z / --compress in both programs under every name: it compresses also where
// the name restores (to standard output under the cat names); the last of -z
// and the restoring options (-d, -t, -l) wins, PLODA's words coming first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_support.h"

namespace {

// Runs both programs through a table of names, arguments and PLODA values and checks which of
// compressing, restoring, testing or listing took place. Each case gets a fresh directory holding
// a plain f and a compressed g.pd, and is judged by exit status, error text, standard output and
// the files left behind. Whatever was compressed is restored and compared, then collected for one
// final pass by an external checker.
const ScratchWorkingDirectory scratch;

// Differs from RESTORED, so data from f cannot be mistaken for data from g.pd.
const Bytes PLAIN = sample_data(20000, 23);
const std::string RESTORED = "restored data\n";

enum class Outcome {
    compressed_file,    // f replaced by f.pd
    compressed_stdout,  // f's member on standard output, f kept
    restored_file,      // g.pd replaced by g
    restored_stdout,    // g's data on standard output, g.pd kept
    tested,             // nothing written, nothing changed
    listed,             // g.pd listed on standard output
};

TEST(CompressOption, UnderEveryNameTheLastOfCompressAndRestoreWins) {
    struct Case {
        std::string argv0;  // empty: the program's own name
        std::vector<std::string> args;
        std::string ploda;
        Outcome outcome;
    } cases[] = {
        {"", {"-z", "f"}, "", Outcome::compressed_file},
        {"", {"--compress", "f"}, "", Outcome::compressed_file},
        {"", {"-d", "-z", "f"}, "", Outcome::compressed_file},
        {"", {"-z", "-d", "g.pd"}, "", Outcome::restored_file},
        {"", {"-dz", "f"}, "", Outcome::compressed_file},
        {"", {"-t", "-z", "f"}, "", Outcome::compressed_file},
        {"", {"-z", "-t", "g.pd"}, "", Outcome::tested},
        {"", {"-l", "-z", "f"}, "", Outcome::compressed_file},
        {"", {"-z", "-l", "g.pd"}, "", Outcome::listed},
        {"", {"-c", "-t", "-z", "f"}, "", Outcome::compressed_stdout},
        {"", {"-zc", "f"}, "", Outcome::compressed_stdout},
        {"", {"f"}, "-d -z", Outcome::compressed_file},
        {"", {"-d", "g.pd"}, "-z", Outcome::restored_file},
        {"unploda", {"-z", "f"}, "", Outcome::compressed_file},
        {"unploda", {"-z", "-d", "g.pd"}, "", Outcome::restored_file},
        {"unploda", {"f"}, "-z", Outcome::compressed_file},
        {"unploda", {"-d", "g.pd"}, "-z", Outcome::restored_file},
        {"Punploda", {"--compress", "f"}, "", Outcome::compressed_file},
        {"pdcat", {"-z", "f"}, "", Outcome::compressed_stdout},
        {"pdcat", {"-z", "-d", "g.pd"}, "", Outcome::restored_stdout},
        {"pdcat", {"g.pd"}, "", Outcome::restored_stdout},
        {"pcat", {"-z", "f"}, "", Outcome::compressed_stdout},
        {"xcat", {"f"}, "-z", Outcome::compressed_stdout},
        {"concat", {"-z", "f"}, "", Outcome::compressed_file},
    };
    // Both live outside the loops, because the directory of each case goes away before the checker
    // runs at the end.
    std::vector<std::string> members;
    TempDir members_dir;
    for (const auto& program : BOTH_PROGRAMS) {
        // Each program makes its own g.pd by compressing RESTORED from standard input, so no
        // prepared file is needed.
        const Bytes g_member = bytes_of(run_program(program, {}, RunOptions{RESTORED, {}, "", "", false}).out);
        for (const auto& c : cases) {
            std::string shown = "PLODA=" + c.ploda + " " + (c.argv0.empty() ? "" : c.argv0);
            for (const auto& a : c.args) shown += " " + a;
            SCOPED_TRACE(program + " " + shown);
            TempDir dir;
            write_file(dir / "f", PLAIN);
            write_file(dir / "g.pd", g_member);
            RunOptions options;
            options.cwd = dir.path();
            options.argv0 = c.argv0;
            // PLODA is passed only when the case names words for it, so the other cases run
            // without a value from the table.
            if (!c.ploda.empty()) options.env = {{"PLODA", c.ploda}};
            RunResult r = run_program(program, c.args, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");

            // The outcomes that write no file leave this list as it is, which makes the comparison
            // below prove that both inputs are still there. The two file outcomes replace it.
            std::vector<std::string> entries = {"f", "g.pd"};
            std::string member;  // what was compressed, checked below
            switch (c.outcome) {
            case Outcome::compressed_file:
                entries = {"f.pd", "g.pd"};
                EXPECT_EQ(r.out, "");
                // A missing f.pd leaves member empty, and the checks below then report it instead
                // of a failed read.
                if (path_exists(dir / "f.pd")) member = text_of(read_file(dir / "f.pd"));
                break;
            case Outcome::compressed_stdout: member = r.out; break;
            case Outcome::restored_file:
                entries = {"f", "g"};
                EXPECT_EQ(r.out, "");
                if (path_exists(dir / "g")) {
                    EXPECT_EQ(text_of(read_file(dir / "g")), RESTORED);
                }
                break;
            case Outcome::restored_stdout: EXPECT_EQ(r.out, RESTORED); break;
            case Outcome::tested: EXPECT_EQ(r.out, ""); break;
            // Only the end of the listing is compared: the name without its suffix, as the last
            // thing on the last line.
            case Outcome::listed: EXPECT_TRUE(r.out.ends_with(" g\n")) << r.out; break;
            }
            EXPECT_EQ(entries_of(dir.path()), entries);
            if (c.outcome == Outcome::compressed_file || c.outcome == Outcome::compressed_stdout) {
                // The smallest member has a 10-byte header and an 8-byte trailer. Anything shorter
                // ends the whole test, since restoring it would say nothing useful.
                ASSERT_GE(member.size(), 18u);
                RunOptions restore;
                // Restoring from standard input keeps this check independent of file names and of
                // the case's own arguments.
                restore.stdin_data = member;
                EXPECT_TRUE(bytes_of(run_program(program, {"-d"}, restore).out) == PLAIN);
                // The number is the count so far over both programs, giving m0.pd, m1.pd and so
                // on, so no member overwrites another.
                const std::string kept = "m" + std::to_string(members.size()) + ".pd";
                write_file(members_dir / kept, bytes_of(member));
                members.push_back(kept);
            }
        }
    }

    // Without the checker or a working python3 the test ends here and still passes on the checks
    // made above.
    if (!path_exists(PLODA_CHECKER) || std::system("python3 -c '' 2>/dev/null") != 0) return;
    std::string command = "cd '" + members_dir.path() + "' && python3 '" PLODA_CHECKER "' verify";
    for (const auto& m : members) command += " " + m;
    command += " >checker.log 2>&1";
    // The checker's output went to a log in members_dir, which is shown only if it reports a
    // failure.
    EXPECT_EQ(std::system(command.c_str()), 0) << text_of(read_file(members_dir / "checker.log"));
}

}  // namespace
