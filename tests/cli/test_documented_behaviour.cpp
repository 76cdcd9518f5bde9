// What the README and the manual page promise, run as a user would: a damaged
// file ends the run and leaves the later operands as they were, a shell loop
// treats the files one by one past a damaged one, and every installed manual
// page renders with the man tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

// A member of the data, as the program writes it from standard input (no name stored).
Bytes compressed(const std::string& program, const Bytes& data) {
    RunOptions options;
    options.stdin_data = text_of(data);
    const RunResult r = run_program(program, {"-c"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return bytes_of(r.out);
}

struct Damage {
    const char* what;
    const char* message;  // after "program: b.pd: "
    Bytes (*make)(Bytes member);
};

const Damage DAMAGES[] = {
    {"CRC", "invalid compressed data--crc error",
     [](Bytes m) {
         m[m.size() - 8] ^= 1;
         return m;
     }},
    {"length", "invalid compressed data--length error",
     [](Bytes m) {
         m[m.size() - 1] ^= 1;
         return m;
     }},
    {"reserved block type", "invalid compressed data--format violated",
     [](Bytes m) {
         Bytes bad(m.begin(), m.begin() + 10);
         bad.push_back(0x07);  // a final block of the reserved type
         bad.insert(bad.end(), m.end() - 8, m.end());
         return bad;
     }},
    {"cut short", "unexpected end of file",
     [](Bytes m) {
         m.resize(m.size() / 2);
         return m;
     }},
};

// a.pd, b.pd (damaged) and c.pd in the directory; their plain data.
std::map<std::string, Bytes> make_operands(const std::string& program, const TempDir& dir, const Damage& damage) {
    const std::map<std::string, Bytes> plain = {
        {"a", sample_data(40000, 1)}, {"b", sample_data(40000, 2)}, {"c", sample_data(40000, 3)}};
    write_file(dir / "a.pd", compressed(program, plain.at("a")));
    write_file(dir / "b.pd", damage.make(compressed(program, plain.at("b"))));
    write_file(dir / "c.pd", compressed(program, plain.at("c")));
    return plain;
}

TEST(DocumentedBehaviour, DamagedOperandEndsTheRunAndLeavesTheLaterOnesAsTheyWere) {
    for (const std::string& program : BOTH_PROGRAMS) {
        for (const Damage& damage : DAMAGES) {
            for (const bool testing : {false, true}) {
                SCOPED_TRACE(name_of(program) + ", " + damage.what + (testing ? ", -t" : ", restoring"));
                TempDir dir;
                const std::map<std::string, Bytes> plain = make_operands(program, dir, damage);
                const std::map<std::string, Bytes> before = files_of(dir.path());
                RunOptions options;
                options.cwd = dir.path();
                const RunResult r = run_program(program, {testing ? "-tv" : "-dv", "a.pd", "b.pd", "c.pd"}, options);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                // The first is reported treated, the damaged one has its
                // message on a line of its own, the third is not reached.
                EXPECT_EQ(r.err.rfind("a.pd:", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(testing ? " OK\n" : " -- replaced with a\n"), std::string::npos) << r.err;
                const std::string message = "\n" + name_of(program) + ": b.pd: " + damage.message + "\n";
                EXPECT_TRUE(r.err.size() > message.size() &&
                            r.err.compare(r.err.size() - message.size(), message.size(), message) == 0)
                    << r.err;
                EXPECT_EQ(r.err.find("c.pd"), std::string::npos) << r.err;

                std::map<std::string, Bytes> after = before;
                if (!testing) {
                    after.erase("a.pd");
                    after["a"] = plain.at("a");
                }
                EXPECT_TRUE(files_of(dir.path()) == after);
            }
        }
    }
}

// Without -v the message is all a run writes, under the name the program was
// started by.
TEST(DocumentedBehaviour, DamagedOperandMessageAlone) {
    for (const std::string& program : BOTH_PROGRAMS) {
        struct Case {
            std::string argv0;
            const char* mode;
        } cases[] = {{"", "-d"}, {"", "-t"}, {"unploda", "-q"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(name_of(program) + " as " + c.argv0 + " " + c.mode);
            TempDir dir;
            make_operands(program, dir, DAMAGES[0]);
            RunOptions options;
            options.cwd = dir.path();
            options.argv0 = c.argv0;
            const RunResult r = run_program(program, {c.mode, "a.pd", "b.pd", "c.pd"}, options);
            EXPECT_EQ(r.status, 1);
            const std::string shown = c.argv0.empty() ? name_of(program) : c.argv0;
            EXPECT_EQ(r.err, "\n" + shown + ": b.pd: invalid compressed data--crc error\n");
        }
    }
}

// A missing operand (named by the system's error text alone, after the name
// the last lookup tried) and data in no format the program reads are reported,
// and the run goes on.
TEST(DocumentedBehaviour, MissingOrUnknownOperandLetsTheRunGoOn) {
    struct Case {
        const char* second;  // what stands as the second operand
        bool written;        // whether b.pd is there, holding bytes of no known format
        const char* message; // %s: the program's name
    } cases[] = {
        {"b", false, "b.pd: No such file or directory\n"},
        {"b.pd", false, "b.pd: No such file or directory\n"},
        {"b.pd", true, "\n%s: b.pd: not in ploda format\n"},
    };
    for (const std::string& program : BOTH_PROGRAMS) {
        for (const Case& c : cases) {
            for (const char* mode : {"-d", "-t"}) {
                SCOPED_TRACE(name_of(program) + " " + mode + " " + c.second + (c.written ? " (unknown data)" : ""));
                TempDir dir;
                const std::map<std::string, Bytes> plain = make_operands(program, dir, DAMAGES[0]);
                if (c.written)
                    write_file(dir / "b.pd", bytes_of("neither a member nor any other known format\n"));
                else
                    fs::remove(dir / "b.pd");
                const std::map<std::string, Bytes> before = files_of(dir.path());
                RunOptions options;
                options.cwd = dir.path();
                const RunResult r = run_program(program, {mode, "a.pd", c.second, "c.pd"}, options);
                EXPECT_EQ(r.status, 1);
                std::string message = c.message;
                if (message.find("%s") != std::string::npos) message.replace(message.find("%s"), 2, name_of(program));
                EXPECT_EQ(r.err, message);
                std::map<std::string, Bytes> after = before;
                if (std::string(mode) == "-d") {
                    after = {{"a", plain.at("a")}, {"c", plain.at("c")}};
                    if (c.written) after["b.pd"] = before.at("b.pd");
                }
                EXPECT_TRUE(files_of(dir.path()) == after);
            }
        }
    }
}

// The README's loops: each file is a run of its own, so a damaged one is
// named and the others are tested or restored all the same.
TEST(DocumentedBehaviour, ShellLoopTreatsEveryFilePastADamagedOne) {
    for (const std::string& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        SCOPED_TRACE(name);
        TempDir dir;
        const std::map<std::string, Bytes> plain = make_operands(program, dir, DAMAGES[0]);
        const std::map<std::string, Bytes> before = files_of(dir.path());
        RunOptions options;
        options.cwd = dir.path();
        options.env = {{"PATH", fs::path(program).parent_path().string() + ":/usr/bin:/bin"}};

        const std::string test_loop = "for f in *.pd; do " + name + " -t \"$f\" || echo \"$f: damaged\"; done";
        RunResult r = run_program("/bin/sh", {"-c", test_loop}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "b.pd: damaged\n");
        EXPECT_EQ(r.err, "\n" + name + ": b.pd: invalid compressed data--crc error\n");
        EXPECT_TRUE(files_of(dir.path()) == before);

        const std::string restore_loop = "for f in *.pd; do " + name + " -d \"$f\" || echo \"$f: kept\"; done";
        r = run_program("/bin/sh", {"-c", restore_loop}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "b.pd: kept\n");
        const std::map<std::string, Bytes> after = {
            {"a", plain.at("a")}, {"b.pd", before.at("b.pd")}, {"c", plain.at("c")}};
        EXPECT_TRUE(files_of(dir.path()) == after);
    }
}

constexpr const char* MAN = "/usr/bin/man";
constexpr const char* NAME_LINE = "\nNAME\n       ploda, ploda16, unploda, pdcat - compress or restore files\n";

RunResult man(const std::vector<std::string>& args) {
    RunOptions options;  // run in a fresh empty directory
    options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
    return run_program(MAN, args, options);
}

TEST(DocumentedBehaviour, EveryInstalledManualPageRenders) {
    if (!fs::exists(MAN)) GTEST_SKIP() << "no " << MAN;
    TempDir stage;
    RunOptions options;
    options.env = {{"DESTDIR", stage.path()}};
    const RunResult installed =
        run_program(PLODA_CMAKE, {"--install", PLODA_BUILD_DIR, "--prefix", "/usr/local"}, options);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string root = stage / "usr/local/share/man";
    EXPECT_EQ(entries_of(root + "/man1"),
              (std::vector<std::string>{"pdcat.1", "ploda.1", "ploda16.1", "unploda.1"}));
    for (const std::string& page : entries_of(root + "/man1")) {
        SCOPED_TRACE(page);
        RunResult r = man({"-l", root + "/man1/" + page});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(NAME_LINE), std::string::npos) << r.out.substr(0, 400);
        // As an installed copy is found by name.
        r = man({"-M", root, page.substr(0, page.size() - 2)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(NAME_LINE), std::string::npos) << r.out.substr(0, 400);
    }
}

}  // namespace
