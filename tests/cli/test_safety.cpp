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


std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }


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
        // One header and trailer of 18 bytes counted, as for the single member:
        // 150000 bytes in 79050, 47.3% saved.
        ASSERT_EQ(three.size(), 79050u);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-dcv", "f.pd"}, std::vector<std::string>{"-dv", "f.pd"}}) {
            RunResult r = run_in(program, dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.rfind("f.pd:\t\t\t47.3%", 0), 0u) << r.err;
        }
        EXPECT_TRUE(read_file(dir / "f").size() == 3 * data.size());
    }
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

// Symbolic links given as operands: left alone by a run that would replace
// them, unless -f is given; read through by -c and -t. Each case has the file
// f, its member f.pd, and the link l to one of them.
TEST(Safety, LinksAsOperands) {
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        const std::string ignored = " is not a directory or a regular file - ignored\n";
        struct Case {
            std::string link, target;
            std::vector<std::string> args;
            int status;
            std::string err;
            std::vector<std::string> entries;
            std::string out;  // the output's name, or "-" for standard output
        } cases[] = {
            {"l", "f", {"l"}, 2, name + ": l" + ignored, {"f", "f.pd", "l"}, ""},
            {"l", "f", {"-q", "l"}, 2, "", {"f", "f.pd", "l"}, ""},
            {"l", "nowhere", {"l"}, 2, name + ": l" + ignored, {"f", "f.pd", "l"}, ""},
            {"l.pd", "f.pd", {"-d", "l.pd"}, 2, name + ": l.pd" + ignored, {"f", "f.pd", "l.pd"}, ""},
            {"l.pd", "f.pd", {"-d", "l"}, 2, name + ": l.pd" + ignored, {"f", "f.pd", "l.pd"}, ""},
            {"l", "f", {"-f", "l"}, 0, "", {"f", "f.pd", "l.pd"}, "l.pd"},
            {"l.pd", "f.pd", {"-df", "l.pd"}, 0, "", {"f", "f.pd", "l"}, "l"},
            {"l", "f", {"-c", "l"}, 0, "", {"f", "f.pd", "l"}, "-"},
            {"l.pd", "f.pd", {"-dc", "l.pd"}, 0, "", {"f", "f.pd", "l.pd"}, "-"},
            {"l.pd", "f.pd", {"-t", "l.pd"}, 0, "", {"f", "f.pd", "l.pd"}, ""},
        };
        for (const Case& c : cases) {
            std::string trace = program;
            for (const auto& a : c.args) trace += " " + a;
            SCOPED_TRACE(trace);
            TempDir dir;
            write_file(dir / "f", bytes_of("linked to"));
            write_file(dir / "f.pd", bytes_of(run_in(program, dir, {"-c", "f"}).out));
            const Bytes member = read_file(dir / "f.pd");
            fs::create_symlink(c.target, dir / c.link);
            RunResult r = run_in(program, dir, c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(entries_of(dir.path()), c.entries);
            EXPECT_EQ(text_of(read_file(dir / "f")), "linked to");
            EXPECT_TRUE(read_file(dir / "f.pd") == member);
            if (c.out.empty()) continue;
            const Bytes written = c.out == "-" ? bytes_of(r.out) : read_file(dir / c.out);
            EXPECT_TRUE(written == (c.args[0][1] == 'd' ? bytes_of("linked to") : member));
        }
        // The links of the system's own streams are read with -c.
        SpawnOptions options;
        options.stdin_data = "through a link";
        RunResult r = spawn_and_wait(program, {"-c", "/dev/stdin"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        options.stdin_data = r.out;
        r = spawn_and_wait(program, {"-dc", "/dev/fd/0"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "through a link");
    }
}

// Recursion never follows a symbolic link: not out of the tree, not round a
// loop, not to a file inside it.
TEST(Safety, RecursionLeavesLinksAlone) {
    const std::string ignored = " is not a directory or a regular file - ignored";
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-r"}, {"-rf"}, {"-rc"}}) {
        SCOPED_TRACE(options[0]);
        TempDir dir;
        fs::create_directories(dir / "tree/sub");
        fs::create_directory(dir / "outside");
        write_file(dir / "tree/a", bytes_of("inside"));
        write_file(dir / "outside/secret", bytes_of("outside"));
        fs::create_directory_symlink("../outside", dir / "tree/out");
        fs::create_directory_symlink("..", dir / "tree/sub/loop");
        fs::create_symlink("a", dir / "tree/la");
        std::vector<std::string> args = options;
        args.push_back("tree");
        RunResult r = run_in(PLODA_PROGRAM, dir, args);
        EXPECT_EQ(r.status, 2);
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(r.err.substr(at, end - at));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"ploda: tree/la" + ignored, "ploda: tree/out" + ignored,
                                                    "ploda: tree/sub/loop" + ignored}));
        EXPECT_EQ(entries_of(dir / "outside"), std::vector<std::string>{"secret"});
        EXPECT_EQ(entries_of(dir / "tree"), (options[0] == "-rc" ? std::vector<std::string>{"a", "la", "out", "sub"}
                                                                 : std::vector<std::string>{"a.pd", "la", "out", "sub"}));
        EXPECT_EQ(entries_of(dir / "tree/sub"), std::vector<std::string>{"loop"});
    }
    // A link given as the operand is no directory to descend into either.
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real/x", bytes_of("x"));
    fs::create_directory_symlink("real", dir / "view");
    RunResult r = run_in(PLODA_PROGRAM, dir, {"-r", "view"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ploda: view" + ignored + "\n");
    EXPECT_EQ(entries_of(dir / "real"), std::vector<std::string>{"x"});
}

// A tree that changes while -r walks it: each swap comes in the window that
// the preload's pause opens after the program's first look at a name, and
// puts a link to a directory outside the tree where a file or directory was
// (which moves aside). Nothing outside the tree is read, written or removed.
TEST(Safety, RecursionStaysInTheTreeWhileItChanges) {
    const std::string ignored = " is not a directory or a regular file - ignored\n";
    const std::string changed = " changed while it was opened -- ignored\n";
    struct Case {
        std::string what;
        std::string option;
        std::string paused;   // the name after whose first look the swap comes
        std::string swapped;  // the path, below the scratch directory, that becomes a link...
        std::string target;   // ...to this
        int status;
        std::string err;
        std::vector<std::string> moved;  // then the entries of what was swapped, moved aside
    } cases[] = {
        {"a subdirectory before its descent", "-r", "sub", "tree/sub", "../outside", 2, "ploda: tree/sub" + ignored,
         {"inner"}},
        {"a file before its open", "-r", "file", "tree/file", "../outside/file", 2, "ploda: tree/file" + changed, {}},
        {"the directory of an open file", "-r", "inner.pd", "tree/sub", "../outside", 0, "", {"inner.pd"}},
        {"the top directory", "-r", "tree", "tree", "outside", 2, "ploda: tree" + ignored, {"file", "sub"}},
        {"the top directory, links followed", "-rf", "tree", "tree", "outside", 2, "ploda: tree" + changed,
         {"file", "sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.what);
        TempDir dir;
        fs::create_directories(dir / "tree/sub");
        fs::create_directory(dir / "outside");
        write_file(dir / "tree/file", bytes_of("inside"));
        write_file(dir / "tree/sub/inner", bytes_of("inside"));
        for (const char* name : {"file", "inner"}) write_file(dir / ("outside/" + std::string(name)), bytes_of("outside"));
        const std::string marker = dir / "paused";
        SpawnOptions options = in_dir(dir);
        options.preload_faults = true;
        options.env = {{"PLODA_FAULT_PAUSE", c.paused + ":" + marker}};
        Child child(PLODA_PROGRAM, {c.option, "tree"}, options);
        ASSERT_TRUE(wait_for_path(marker, 60));
        fs::rename(dir / c.swapped, dir / "moved");
        fs::create_symlink(c.target, dir / c.swapped);
        fs::remove(marker);
        RunResult r = child.wait();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(entries_of(dir / "outside"), (std::vector<std::string>{"file", "inner"}));
        auto text_at = [&](const std::string& path) {
            return fs::is_regular_file(dir / path) ? text_of(read_file(dir / path)) : "<missing>";
        };
        for (const char* name : {"file", "inner"}) EXPECT_EQ(text_at("outside/" + std::string(name)), "outside");
        EXPECT_TRUE(fs::is_symlink(dir / c.swapped));
        if (fs::is_directory(dir / "moved"))
            EXPECT_EQ(entries_of(dir / "moved"), c.moved);
        else
            EXPECT_EQ(text_at("moved"), "inside");
    }
}

// The input replaced between its examination and its open: by a link to a
// private file, or by a named pipe that would block an ordinary open.
TEST(Safety, InputSwappedBeforeItsOpen) {
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const std::string& target : {std::string("private"), std::string("")}) {
            for (const std::vector<std::string>& args : {std::vector<std::string>{"f"}, {"-c", "f"}}) {
                SCOPED_TRACE(program + " " + args[0] + (target.empty() ? " pipe" : " link"));
                TempDir dir;
                write_file(dir / "f", bytes_of("public"));
                write_file(dir / "private", bytes_of("secret"));
                ASSERT_EQ(chmod((dir / "private").c_str(), 0600), 0);
                SpawnOptions options = in_dir(dir);
                options.preload_faults = true;
                options.env = {{"PLODA_FAULT_SWAP", "f:" + target}};
                RunResult r = spawn_and_wait(program, args, options);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, name + ": f changed while it was opened -- ignored\n");
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"f", "private"}));
                EXPECT_EQ(text_of(read_file(dir / "private")), "secret");
            }
        }
    }
}

// With -f an existing output is replaced only by a complete new one: the old
// file stays as it was on every failure, and no temporary is left behind.
TEST(Safety, ReplacingWithForceKeepsTheOldFileOnFailure) {
    const Bytes data = noise(300000);
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        struct Case {
            std::string what;
            std::vector<std::string> args;
            long limit;
            int status;
            std::string err;
        } cases[] = {
            {"damaged member", {"-df", "doc.pd"}, -1, 1, "\n" + name + ": doc.pd: unexpected end of file\n"},
            {"size limit", {"-f", "f"}, 100000, 1, "\n" + name + ": f.pd: File too large\n"},
            {"size limit", {"-df", "g.pd"}, 100000, 1, "\n" + name + ": g: File too large\n"},
            {"directory", {"-f", "d"}, -1, 1, name + ": d.pd: Is a directory\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(program + " " + c.what + " " + c.args.back());
            TempDir dir;
            write_file(dir / "g", data);
            ASSERT_EQ(run_in(program, dir, {"g"}).status, 0);
            const Bytes member = read_file(dir / "g.pd");
            write_file(dir / "doc.pd", Bytes(member.begin(), member.begin() + 15));
            for (const char* old : {"doc", "f.pd", "g"}) write_file(dir / old, bytes_of("newer, unrelated"));
            write_file(dir / "f", data);
            write_file(dir / "d", bytes_of("plain"));
            fs::create_directory(dir / "d.pd");
            const auto before = entries_of(dir.path());
            SpawnOptions options = in_dir(dir);
            options.file_size_limit = c.limit;
            RunResult r = spawn_and_wait(program, c.args, options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(entries_of(dir.path()), before);
            for (const char* old : {"doc", "f.pd", "g"}) EXPECT_EQ(text_of(read_file(dir / old)), "newer, unrelated");
            EXPECT_TRUE(read_file(dir / "f") == data);
        }

        // A good replacement takes the input's mode and times, not the old file's.
        TempDir dir;
        write_file(dir / "f", data);
        ASSERT_EQ(chmod((dir / "f").c_str(), 0604), 0);
        write_file(dir / "f.pd", bytes_of("older"));
        ASSERT_EQ(chmod((dir / "f.pd").c_str(), 0400), 0);
        const struct stat input = status_of_path(dir / "f");
        RunResult r = run_in(program, dir, {"-f", "f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f.pd"});
        const struct stat output = status_of_path(dir / "f.pd");
        EXPECT_EQ(output.st_mode & 07777, 0604u);
        EXPECT_EQ(output.st_mtim.tv_sec, input.st_mtim.tv_sec);
        EXPECT_EQ(output.st_mtim.tv_nsec, input.st_mtim.tv_nsec);
        r = run_in(program, dir, {"-dc", "f.pd"});
        EXPECT_TRUE(bytes_of(r.out) == data);

        // An old file that may not be replaced (another user's, in a sticky
        // directory): found out when the new one is complete, which then goes.
        if (geteuid() != 0) continue;
        TempDir sticky;
        ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
        write_file(sticky / "f", bytes_of("mine"));
        ASSERT_EQ(chown((sticky / "f").c_str(), 65534, 65534), 0);
        write_file(sticky / "f.pd", bytes_of("theirs"));
        SpawnOptions options = in_dir(sticky);
        options.unprivileged = true;
        r = spawn_and_wait(program, {"-f", "f"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": f.pd: Operation not permitted\n");
        EXPECT_EQ(entries_of(sticky.path()), (std::vector<std::string>{"f", "f.pd"}));
        EXPECT_EQ(text_of(read_file(sticky / "f.pd")), "theirs");
        EXPECT_EQ(text_of(read_file(sticky / "f")), "mine");
    }
}

// A file that takes the output's name while the output is written (after
// the program has made its temporary) is treated as one that was there from
// the start: without -f it stays, with the message, question and status of an
// existing output; with -f or leave given it is replaced. So too where the
// file system has no rename that refuses to replace, nor links.
TEST(Safety, FileThatAppearsAtTheOutputNameWhileItIsWritten) {
    const Bytes data = sample_data(100000, 7);
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        struct Case {
            std::vector<std::string> args;
            std::string output;
            std::string typed;  // answers typed on a terminal; none: standard input is no terminal
            bool replaced;
            int status;
            std::string err;
        } cases[] = {
            {{"f"}, "f.pd", "", false, 2, name + ": f.pd already exists;\tnot overwritten\n"},
            {{"-d", "f.pd"}, "f", "", false, 2, name + ": f already exists;\tnot overwritten\n"},
            {{"-f", "f"}, "f.pd", "", true, 0, ""},
            {{"-df", "f.pd"}, "f", "", true, 0, ""},
            {{"f"}, "f.pd", "y\n", true, 0, name + ": f.pd already exists; do you wish to overwrite (y or n)? "},
            {{"f"}, "f.pd", "n\n", false, 2,
             name + ": f.pd already exists; do you wish to overwrite (y or n)? \tnot overwritten\n"},
        };
        for (const Case& c : cases) {
            for (const std::string refused : {"", "rename", "rename+link"}) {
                std::string trace = program + " refused: " + refused + (c.typed.empty() ? "" : " typed " + c.typed);
                for (const auto& a : c.args) trace += " " + a;
                SCOPED_TRACE(trace);
                TempDir dir;
                write_file(dir / "f", data);
                const std::string input = c.args.back();
                if (input == "f.pd") {
                    ASSERT_EQ(run_in(program, dir, {"f"}).status, 0);
                }
                const Bytes before = read_file(dir / input);
                TempDir marker_dir;
                const std::string marker = marker_dir / "paused";
                SpawnOptions options = in_dir(dir);
                options.preload_faults = true;
                options.env = {{"PLODA_FAULT_PAUSE", ".ploda*:" + marker}};
                if (!refused.empty()) options.env["PLODA_FAULT_NOREPLACE"] = refused;
                options.stdin_terminal = !c.typed.empty();
                options.stdin_data = c.typed;
                Child child(program, c.args, options);
                ASSERT_TRUE(wait_for_path(marker, 60));
                write_file(dir / c.output, bytes_of("appeared"));
                fs::remove(marker);
                RunResult r = child.wait();
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.err, c.err);
                if (c.replaced) {
                    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{c.output});
                    const Bytes written = read_file(dir / c.output);
                    EXPECT_TRUE(input == "f" ? bytes_of(run_in(program, dir, {"-dc", "f.pd"}).out) == data
                                             : written == data);
                } else {
                    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"f", "f.pd"}));
                    EXPECT_EQ(text_of(read_file(dir / c.output)), "appeared");
                    EXPECT_TRUE(read_file(dir / input) == before);
                }
            }
        }
    }
}

// A symbolic link that leads nowhere at the output name is an existing
// output: refused without -f; with -f the link itself is replaced, and
// nothing is made where it points.
TEST(Safety, DanglingLinkAtTheOutputName) {
    const Bytes data = sample_data(20000, 5);
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        struct Case {
            std::vector<std::string> args;
            std::string output;
            bool replaced;
            int status;
            std::string err;
        } cases[] = {
            {{"f"}, "f.pd", false, 2, name + ": f.pd already exists;\tnot overwritten\n"},
            {{"-d", "f.pd"}, "f", false, 2, name + ": f already exists;\tnot overwritten\n"},
            {{"-f", "f"}, "f.pd", true, 0, ""},
            {{"-df", "f.pd"}, "f", true, 0, ""},
            // The walk meets the link as an entry too (a warning, or after the
            // replacement a file that has the suffix already).
            {{"-rfq", "d"}, "d/f.pd", true, 2, ""},
        };
        for (const Case& c : cases) {
            if (c.args[0] == "-rfq" && name == "ploda16") continue;
            SCOPED_TRACE(program + " " + c.args[0]);
            TempDir dir;
            fs::create_directory(dir / "d");
            write_file(dir / "f", data);
            write_file(dir / "d/f", data);
            const std::string input = c.args.back() == "d" ? "d/f" : c.args.back();
            if (input == "f.pd") {
                ASSERT_EQ(run_in(program, dir, {"f"}).status, 0);
            }
            const Bytes before = read_file(dir / input);
            fs::create_symlink("nowhere", dir / c.output);
            RunResult r = run_in(program, dir, c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(path_exists(dir / "nowhere"));
            EXPECT_FALSE(path_exists(dir / "d/nowhere"));
            if (c.replaced) {
                EXPECT_FALSE(path_exists(dir / input));
                ASSERT_FALSE(fs::is_symlink(dir / c.output));
                const Bytes written = read_file(dir / c.output);
                EXPECT_TRUE(c.output == "f" ? written == data
                                            : bytes_of(run_in(program, dir, {"-dc", c.output}).out) == data);
            } else {
                EXPECT_TRUE(fs::is_symlink(dir / c.output));
                EXPECT_TRUE(read_file(dir / input) == before);
            }
        }
    }
}

// A signal while the replacement is written removes the temporary only.
TEST(Safety, SignalWhileReplacing) {
    for (const auto& program : BOTH_PROGRAMS) {
        for (bool restoring : {false, true}) {
            SCOPED_TRACE(program + (restoring ? " -df" : " -f"));
            TempDir dir;
            const Bytes data = noise(300000);
            write_file(dir / "g", data);
            ASSERT_EQ(run_in(program, dir, {"g"}).status, 0);
            write_file(dir / "g", data);
            const std::string input = restoring ? "g.pd" : "g";
            const std::string output = restoring ? "g" : "g.pd";
            const Bytes before = read_file(dir / input);
            write_file(dir / output, bytes_of("older"));
            const std::string marker = dir / "stalled";
            SpawnOptions options = in_dir(dir);
            options.preload_faults = true;
            options.env = {{"PLODA_FAULT_STALL", input + ":" + marker}};
            Child child(program, {restoring ? "-df" : "-f", input}, options);
            ASSERT_TRUE(wait_for_path(marker, 60));
            fs::remove(marker);
            // The new output is under way beside the old one.
            EXPECT_EQ(entries_of(dir.path()).size(), 3u);
            EXPECT_EQ(text_of(read_file(dir / output)), "older");
            child.send(SIGTERM);
            RunResult r = child.wait();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"g", "g.pd"}));
            EXPECT_EQ(text_of(read_file(dir / output)), "older");
            EXPECT_TRUE(read_file(dir / input) == before);
        }
    }
}

// On a file system that cuts names short, the name of an output that replaces
// an existing file is checked as that of a new one.
TEST(Safety, ReplacingUnderNamesTheFileSystemCuts) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        SpawnOptions options = in_dir(dir);
        options.preload_faults = true;
        options.env = {{"PLODA_FAULT_NAME_MAX", "14"}};
        const Bytes data = sample_data(20000, 11);
        write_file(dir / "abcdefghijklmn", data);
        write_file(dir / "abcdefghijk.pd", bytes_of("older"));
        RunResult r = spawn_and_wait(program, {"-f", "abcdefghijklmn"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, name + ": abcdefghijklmn compressed to abcdefghijk.pd\n");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"abcdefghijk.pd"});
        EXPECT_TRUE(bytes_of(run_in(program, dir, {"-dc", "abcdefghijk.pd"}).out) == data);

        // Restoring a stored name that the file system cuts to an existing file's.
        fs::remove(dir / "abcdefghijk.pd");
        std::string named = run_program(program, {}, RunOptions{"stored name", {}, dir.path(), "", false}).out;
        named = named.substr(0, 10) + "averyverylongname.txt" + std::string(1, '\0') + named.substr(10);
        named[3] = 0x08;
        write_file(dir / "m.pd", bytes_of(named));
        write_file(dir / "averyverylongn", bytes_of("older"));
        r = spawn_and_wait(program, {"-df", "m.pd"}, options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": averyverylongname.txt: warning, name truncated\n");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"averyverylongn"});
        EXPECT_EQ(text_of(read_file(dir / "averyverylongn")), "stored name");
    }
}

// Where a rename that must not replace falls back to a new link, a temporary
// that cannot be removed afterwards is a second link to the complete output:
// the output stands, and the run says so (status 2).
TEST(Safety, TemporaryLeftBehindByTheLinkFallbackIsReported) {
    const Bytes data = sample_data(20000, 8);
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"f"}, {"-d", "f.pd"}}) {
            SCOPED_TRACE(program + " " + args[0]);
            TempDir dir;
            write_file(dir / "f", data);
            if (args[0] == "-d") {
                ASSERT_EQ(run_in(program, dir, {"f"}).status, 0);
            }
            const std::string output = args[0] == "-d" ? "f" : "f.pd";
            SpawnOptions options = in_dir(dir);
            options.preload_faults = true;
            options.env = {{"PLODA_FAULT_NOREPLACE", "rename"}, {"PLODA_FAULT_UNLINK", ".ploda*"}};
            const RunResult r = spawn_and_wait(program, args, options);
            EXPECT_EQ(r.status, 2);
            // "NAME: .ploda<pid>.0: Input/output error"
            const std::string head = name + ": .ploda", tail = ".0: Input/output error\n";
            ASSERT_GT(r.err.size(), head.size() + tail.size()) << r.err;
            EXPECT_EQ(r.err.substr(0, head.size()), head);
            EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
            const std::string pid = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
            EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << r.err;
            const std::vector<std::string> left = entries_of(dir.path());
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left[1], output);
            EXPECT_EQ(fs::hard_link_count(dir / output), 2u);
            const Bytes restored = output == "f" ? read_file(dir / "f") : bytes_of(run_in(program, dir, {"-dc", "f.pd"}).out);
            EXPECT_TRUE(restored == data);
        }
    }
}

// A listing that fails part way is the directory's "unreadable" (status 1);
// the entries read before the failure are treated. The tree's listings are
// read in order: t (".", "..", "sub" and its end), then t/sub.
TEST(Safety, FailedListingReadIsReported) {
    struct Case {
        const char* failing_read;
        std::string err;
        bool treated;
    } cases[] = {
        {"1", "ploda: t unreadable\n", false},
        {"4", "ploda: t unreadable\n", true},
        {"5", "ploda: t/sub unreadable\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_read);
        TempDir dir;
        fs::create_directories(dir / "t/sub");
        write_file(dir / "t/sub/b", sample_data(1000, 9));
        SpawnOptions options = in_dir(dir);
        options.preload_faults = true;
        options.env = {{"PLODA_FAULT_READDIR", c.failing_read}};
        const RunResult r = spawn_and_wait(PLODA_PROGRAM, {"-r", "t"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(entries_of(dir / "t/sub"), std::vector<std::string>{c.treated ? "b.pd" : "b"});
    }
}

}  // namespace

