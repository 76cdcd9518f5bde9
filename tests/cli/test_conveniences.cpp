// The conveniences beyond the fixed option set, in both programs: keeping the
// input (-k), "-" among the operands, pipes and devices given by name under -c
// and -t, outputs synced before their input goes (--synchronous), and the install.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }
bool segmented(const std::string& program) { return name_of(program) == "ploda16"; }

RunResult run_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                 const std::string& stdin_data = "", std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.cwd = dir;
    options.stdin_data = stdin_data;
    options.env = std::move(env);
    return run_program(program, args, options);
}

// Every file below the directory, by its path relative to it, sorted.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The data of a plain file of the tables: its own bytes for each name.
Bytes data_for(const std::string& name) {
    unsigned seed = 1;
    for (char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
    return sample_data(3000 + seed % 5000, seed);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The base of a table's file name: "d/a.pd" holds the data of "d/a".
std::string plain_name(const std::string& name) { return ends_with(name, ".pd") ? name.substr(0, name.size() - 3) : name; }

// The compressed form of the bytes, as the program writes it to standard output.
std::string compressed(const std::string& program, const Bytes& data) {
    RunResult r = run_program(program, {"-c"}, RunOptions{text_of(data), {}, "", "", false});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// What restoring the bytes gives (empty and a failure mark when they are not members).
std::string restored(const std::string& program, const std::string& members) {
    RunResult r = run_program(program, {"-dc"}, RunOptions{members, {}, "", "", false});
    return r.status == 0 ? r.out : "<not restorable: " + r.err + ">";
}

// Makes the files of a table in dir: names ending in .pd hold the compressed
// data of the name without it, others their plain data.
void make_files(const std::string& program, const TempDir& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        fs::create_directories(fs::path(dir / name).parent_path());
        const Bytes data = data_for(plain_name(name));
        write_file(dir / name, name == plain_name(name) ? data : bytes_of(compressed(program, data)));
    }
}

// Checks that each file in dir holds what its name says.
void expect_contents(const std::string& program, const TempDir& dir) {
    for (const auto& name : files_below(dir.path())) {
        SCOPED_TRACE(name);
        const std::string data = text_of(data_for(plain_name(name)));
        const std::string held = text_of(read_file(dir / name));
        EXPECT_TRUE((name == plain_name(name) ? held : restored(program, held)) == data);
    }
}

TEST(Conveniences, KeepLeavesTheInputInPlace) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::map<std::string, std::string> env;
        bool recursive;
    } cases[] = {
        {{"-k", "f"}, {"f"}, {"f", "f.pd"}, {}, false},
        {{"--keep", "f", "g"}, {"f", "g"}, {"f", "f.pd", "g", "g.pd"}, {}, false},
        {{"--ke", "f"}, {"f"}, {"f", "f.pd"}, {}, false},
        {{"f"}, {"f"}, {"f", "f.pd"}, {{"PLODA", "-k"}}, false},
        {{"-dk", "f.pd"}, {"f.pd"}, {"f", "f.pd"}, {}, false},
        {{"-d", "--keep", "f"}, {"f.pd"}, {"f", "f.pd"}, {}, false},  // the name completed with its suffix
        {{"-rk", "d"}, {"d/a", "d/e/b"}, {"d/a", "d/a.pd", "d/e/b", "d/e/b.pd"}, {}, true},
        {{"-rdk", "d"}, {"d/a.pd", "d/e/b.pd"}, {"d/a", "d/a.pd", "d/e/b", "d/e/b.pd"}, {}, true},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            if (c.recursive && segmented(program)) continue;  // no -r there
            SCOPED_TRACE(program + " " + c.args[0] + " " + c.args.back());
            TempDir dir;
            make_files(program, dir, c.before);
            std::vector<struct stat> kept;
            for (const auto& name : c.before) kept.push_back(status_of_path(dir / name));

            RunResult r = run_in(program, dir.path(), c.args, "", c.env);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(files_below(dir.path()), sorted(c.after));
            expect_contents(program, dir);
            // The inputs are untouched and their replacements carry their times all the same.
            for (size_t i = 0; i < c.before.size(); i++) {
                const std::string& input = c.before[i];
                struct stat now = status_of_path(dir / input);
                EXPECT_EQ(now.st_ino, kept[i].st_ino) << input;
                EXPECT_EQ(now.st_mtim.tv_sec, kept[i].st_mtim.tv_sec) << input;
                const std::string output = input == plain_name(input) ? input + ".pd" : plain_name(input);
                if (input == plain_name(input)) {
                    EXPECT_EQ(status_of_path(dir / output).st_mtim.tv_nsec, kept[i].st_mtim.tv_nsec) << output;
                }
            }
        }
    }
}

TEST(Conveniences, KeepWithStandardOutputOrAnExistingOutput) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        make_files(program, dir, {"f"});
        // With -c there is nothing to keep: the same output as without -k.
        RunResult r = run_in(program, dir.path(), {"-kc", "f"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(restored(program, r.out) == text_of(data_for("f")));
        EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"f"});

        // -v says the output was made, not that it replaced the input.
        r = run_in(program, dir.path(), {"-kv", "f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(" -- created f.pd\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("replaced"), std::string::npos) << r.err;
        r = run_in(program, dir.path(), {"-dkvf", "f.pd"});
        EXPECT_NE(r.err.find(" -- created f\n"), std::string::npos) << r.err;
        std::remove((dir / "f.pd").c_str());

        // An existing output is still not overwritten without leave.
        write_file(dir / "f.pd", bytes_of("older"));
        r = run_in(program, dir.path(), {"-k", "f"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": f.pd already exists;\tnot overwritten\n");
        EXPECT_EQ(text_of(read_file(dir / "f.pd")), "older");
        EXPECT_TRUE(read_file(dir / "f") == data_for("f"));
    }
}

TEST(Conveniences, DashIsStandardInputAmongOperands) {
    const std::string s = text_of(data_for("s"));
    enum Input { PLAIN, MEMBER, GARBAGE };
    struct Case {
        std::vector<std::string> args;
        Input input;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::string out;  // the plain data that standard output holds or restores to
        bool out_compressed;
        int status;
        std::string err_end;  // after the program name, when there is an error text
    } cases[] = {
        {{"-"}, PLAIN, {}, {}, s, true, 0, ""},
        {{"--", "-"}, PLAIN, {}, {}, s, true, 0, ""},
        {{"-c", "a", "-", "b"}, PLAIN, {"a", "b"}, {"a", "b"}, text_of(data_for("a")) + s + text_of(data_for("b")), true, 0, ""},
        // The operands after "-" are replaced as usual, not written to standard output.
        {{"a", "-", "b"}, PLAIN, {"a", "b"}, {"a.pd", "b.pd"}, s, true, 0, ""},
        {{"-d", "a.pd", "-", "b.pd"}, MEMBER, {"a.pd", "b.pd"}, {"a", "b"}, s, false, 0, ""},
        {{"-t", "-", "a.pd"}, MEMBER, {"a.pd"}, {"a.pd"}, "", false, 0, ""},
        // A refused standard input ends only its own treatment.
        {{"-d", "-", "b.pd"}, GARBAGE, {"b.pd"}, {"b"}, "", false, 1, ": stdin: not in ploda format\n"},
        // A file named "-" is reached by a path.
        {{"./-"}, PLAIN, {"-"}, {"-.pd"}, "", false, 0, ""},
        {{"-d", "./-.pd"}, PLAIN, {"-.pd"}, {"-"}, "", false, 0, ""},
        {{"-k", "./-", "-"}, PLAIN, {"-"}, {"-", "-.pd"}, s, true, 0, ""},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string member = compressed(program, data_for("s"));
        for (const auto& c : cases) {
            std::string label;
            for (const auto& a : c.args) label += a + " ";
            SCOPED_TRACE(program + " " + label);
            TempDir dir;
            make_files(program, dir, c.before);
            const std::string input = c.input == PLAIN ? s : c.input == MEMBER ? member : "no member here";
            RunResult r = run_in(program, dir.path(), c.args, input);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.err_end.empty())
                EXPECT_EQ(r.err, "");
            else
                EXPECT_TRUE(ends_with(r.err, name_of(program) + c.err_end)) << r.err;
            EXPECT_TRUE((c.out_compressed ? restored(program, r.out) : r.out) == c.out);
            EXPECT_EQ(files_below(dir.path()), sorted(c.after));
            expect_contents(program, dir);
        }
    }
}

// Waits for the program, killing it after the given time (a run that waits on
// a pipe no one writes must not hang the test).
RunResult wait_at_most(Child& child, int seconds) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) child.send(SIGKILL);
    });
    RunResult r = child.wait();
    done = true;
    watchdog.join();
    return r;
}

// Writes bytes into a named pipe once a reader opens it. Few enough bytes for
// the pipe to hold them, so that a writer released without a reader never waits.
class PipeWriter {
public:
    PipeWriter(const std::string& path, const std::string& bytes)
        : path_(path), thread_([path, bytes] {
              int fd = open(path.c_str(), O_WRONLY);
              if (fd < 0) return;
              if (write(fd, bytes.data(), bytes.size()) < 0) {
                  // The reader went away; the test sees what it got.
              }
              close(fd);
          }) {}
    ~PipeWriter() {
        // A writer still waiting for a reader is released by one.
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (fd >= 0) close(fd);
    }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

private:
    std::string path_;
    std::thread thread_;
};

// The reading end of a pipe that holds the bytes and is closed for writing, as
// /dev/fd/N: what a process substitution hands over. The program inherits it.
class InheritedPipe {
public:
    explicit InheritedPipe(const std::string& bytes) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write pipe");
        close(ends[1]);
        read_end_ = ends[0];
        fcntl(read_end_, F_SETFD, 0);
    }
    ~InheritedPipe() { close(read_end_); }
    InheritedPipe(const InheritedPipe&) = delete;
    InheritedPipe& operator=(const InheritedPipe&) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(read_end_); }

private:
    int read_end_ = -1;
};

TEST(Conveniences, PipesAndDevicesGivenByName) {
    const std::string plain = text_of(data_for("p"));
    enum Kind { NAMED_PIPE, FD_PATH };
    struct Case {
        std::vector<std::string> options;
        bool feeds_member;  // the pipe holds a member (else the plain data)
        int status;
        std::string out;  // plain data standard output holds or restores to
        bool out_compressed;
        bool refused;  // the warning of a file that is neither regular nor a directory
    } cases[] = {
        {{"-dc"}, true, 0, plain, false, false},
        {{"-t"}, true, 0, "", false, false},
        {{"-c"}, false, 0, plain, true, false},
        {{"-cd", "-v"}, true, 0, plain, false, false},
        // Without -c or -t nothing could replace the pipe: the warning stays.
        {{"-d"}, true, 2, "", false, true},
        {{}, false, 2, "", false, true},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        const std::string member = compressed(program, data_for("p"));
        for (Kind kind : {NAMED_PIPE, FD_PATH}) {
            for (const auto& c : cases) {
                std::string label = kind == NAMED_PIPE ? "fifo" : "/dev/fd";
                for (const auto& o : c.options) label += " " + o;
                SCOPED_TRACE(program + " " + label);
                TempDir dir;
                const std::string bytes = c.feeds_member ? member : plain;
                std::string operand = c.feeds_member ? "p.pd" : "p";
                std::unique_ptr<InheritedPipe> pipe;
                std::unique_ptr<PipeWriter> writer;
                if (kind == NAMED_PIPE) {
                    ASSERT_EQ(mkfifo((dir / operand).c_str(), 0600), 0);
                    if (!c.refused) writer = std::make_unique<PipeWriter>(dir / operand, bytes);
                } else {
                    pipe = std::make_unique<InheritedPipe>(bytes);
                    operand = pipe->path();
                }
                std::vector<std::string> args = c.options;
                args.push_back(operand);
                SpawnOptions options;
                options.cwd = dir.path();
                Child child(program, args, options);
                RunResult r = wait_at_most(child, 30);
                writer.reset();
                EXPECT_EQ(r.status, c.status) << r.err;
                if (c.refused)
                    EXPECT_EQ(r.err, name + ": " + operand + " is not a directory or a regular file - ignored\n");
                else if (std::find(c.options.begin(), c.options.end(), "-v") != c.options.end())
                    EXPECT_TRUE(ends_with(r.err, "\n")) << r.err;
                else
                    EXPECT_EQ(r.err, "");
                EXPECT_TRUE((c.out_compressed ? restored(program, r.out) : r.out) == c.out);
                // The pipe is where it was and nothing else was made.
                if (kind == NAMED_PIPE)
                    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{operand});
                else
                    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{});
            }
        }

        // A character device: read to its end like a file.
        RunResult r = run_program(program, {"-c", "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(restored(program, r.out), "");
    }
}

TEST(Conveniences, PipesFoundByRecursionAreStillSkipped) {
    const std::string program = PLODA_PROGRAM;
    TempDir dir;
    make_files(program, dir, {"d/a"});
    ASSERT_EQ(mkfifo((dir / "d/p").c_str(), 0600), 0);
    SpawnOptions options;
    options.cwd = dir.path();
    Child child(program, {"-rc", "d"}, options);
    RunResult r = wait_at_most(child, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ploda: d/p is not a directory or a regular file - ignored\n");
    EXPECT_TRUE(restored(program, r.out) == text_of(data_for("d/a")));
}

TEST(Conveniences, ProcessSubstitutionOfTheShell) {
    if (!path_exists("/bin/bash")) GTEST_SKIP() << "no bash";
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        make_files(program, dir, {"f.pd"});
        RunResult r = run_in("/bin/bash", dir.path(), {"-c", "exec '" + program + "' -dc <(cat f.pd f.pd)"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == text_of(data_for("f")) + text_of(data_for("f")));
    }
}

// Where the line stands in the log, or -1.
long position_in(const std::vector<std::string>& lines, const std::string& line) {
    auto at = std::find(lines.begin(), lines.end(), line);
    return at == lines.end() ? -1 : static_cast<long>(at - lines.begin());
}

// The line "rename FROM TO" of the call log that gives a file its name, or -1;
// from takes FROM.
long renamed_to(const std::vector<std::string>& lines, const std::string& to, std::string& from) {
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("rename ", 0) != 0 || !ends_with(lines[i], " " + to)) continue;
        from = lines[i].substr(7, lines[i].size() - 7 - to.size() - 1);
        return static_cast<long>(i);
    }
    return -1;
}

// The output's data is synced under its temporary name, which it then leaves
// for the final one; its directory is synced after that, and only then the
// input goes.
TEST(Conveniences, SynchronousSyncsTheOutputThenItsDirectoryBeforeTheInputGoes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::string output;     // the output synced, or "" where nothing is
        std::string directory;  // its directory, synced after the rename
        std::string removed;    // the input removed, if any
    } cases[] = {
        {{"--synchronous", "f"}, {"f"}, {"f.pd"}, "f.pd", ".", "f"},
        {{"--sync", "-d", "f.pd"}, {"f.pd"}, {"f"}, "f", ".", "f.pd"},
        {{"--synchronous", "sub/f", "g"}, {"sub/f", "g"}, {"sub/f.pd", "g.pd"}, "sub/f.pd", "sub", "sub/f"},
        {{"--synchronous", "-f", "f"}, {"f"}, {"f.pd"}, "f.pd", ".", "f"},
        {{"--synchronous", "-r", "sub"}, {"sub/f"}, {"sub/f.pd"}, "f.pd", "sub", "f"},
        {{"--synchronous", "-k", "f"}, {"f"}, {"f", "f.pd"}, "f.pd", ".", ""},
        // Nothing to sync where nothing is replaced, and nothing without the option.
        {{"--synchronous", "-c", "f"}, {"f"}, {"f"}, "", "", ""},
        {{"--synchronous", "-t", "f.pd"}, {"f.pd"}, {"f.pd"}, "", "", ""},
        {{"f"}, {"f"}, {"f.pd"}, "", "", "f"},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        for (const auto& c : cases) {
            const std::string option = c.args.size() > 1 ? c.args[1] : "";
            if (option == "-r" && segmented(program)) continue;
            std::string label;
            for (const auto& a : c.args) label += a + " ";
            SCOPED_TRACE(program + " " + label);
            TempDir dir;
            TempDir log_dir;
            make_files(program, dir, c.before);
            if (option == "-f") write_file(dir / "f.pd", bytes_of("older"));
            SpawnOptions options;
            options.cwd = dir.path();
            options.preload_faults = true;
            options.env = {{"PLODA_FAULT_LOG", log_dir / "calls"}};
            RunResult r = spawn_and_wait(program, c.args, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(files_below(dir.path()), sorted(c.after));
            expect_contents(program, dir);

            const auto calls = path_exists(log_dir / "calls") ? lines_of(text_of(read_file(log_dir / "calls")))
                                                              : std::vector<std::string>{};
            const long removal = c.removed.empty() ? -1 : position_in(calls, "unlink " + c.removed);
            if (!c.removed.empty()) {
                EXPECT_GE(removal, 0) << "not removed: " << c.removed;
            }
            if (c.output.empty()) {
                EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                        [](const std::string& l) { return l.rfind("fsync ", 0) == 0; }),
                          0);
                continue;
            }
            std::string temporary;
            const long rename = renamed_to(calls, c.output, temporary);
            ASSERT_GE(rename, 0) << "no rename to " << c.output;
            EXPECT_EQ(fs::path(temporary).filename().string().rfind(".ploda", 0), 0u) << temporary;
            const long data_synced = position_in(calls, "fsync " + temporary);
            const long directory_synced = position_in(calls, "fsync " + c.directory);
            EXPECT_GE(data_synced, 0) << "the temporary is not synced";
            EXPECT_LT(data_synced, rename);
            EXPECT_GT(directory_synced, rename) << "the directory is not synced after the rename";
            if (removal >= 0) {
                EXPECT_GT(removal, directory_synced) << "the input goes before the directory is synced";
            }
        }
    }
}

// A failed sync of the output's data leaves no new output, and an older file
// of its name as it was; a failed sync of its directory removes a new output
// again, and keeps one that has replaced an older file (which is gone by
// then). The input stays in every case.
TEST(Conveniences, FailedSyncKeepsTheInputAndDropsTheOutput) {
    struct Case {
        std::string failing;  // what fails to sync: the first temporary, or the directory
        bool older;           // f.pd is there before, replaced with -f
        std::vector<std::string> after;
        bool older_kept;
    } cases[] = {
        {".ploda*.0", false, {"f", "g.pd"}, false},
        {".ploda*.0", true, {"f", "f.pd", "g.pd"}, true},
        {".", false, {"f", "g"}, false},
        {".", true, {"f", "f.pd", "g"}, false},
    };
    for (const auto& program : BOTH_PROGRAMS) {
        const std::string name = name_of(program);
        for (const Case& c : cases) {
            SCOPED_TRACE(program + " failing " + c.failing + (c.older ? " over an older f.pd" : ""));
            TempDir dir;
            make_files(program, dir, {"f", "g"});
            if (c.older) write_file(dir / "f.pd", bytes_of("older"));
            SpawnOptions options;
            options.cwd = dir.path();
            options.preload_faults = true;
            options.env = {{"PLODA_FAULT_FSYNC", c.failing}};
            // The failure ends only its own file's treatment: g, synced after f, fails
            // too when the directory cannot be synced.
            std::vector<std::string> args = {"--synchronous", "f", "g"};
            if (c.older) args.insert(args.begin(), "-f");
            RunResult r = spawn_and_wait(program, args, options);
            EXPECT_EQ(r.status, 1);
            if (c.failing == ".")
                EXPECT_EQ(r.err, name + ": .: Input/output error\n" + name + ": .: Input/output error\n");
            else
                EXPECT_EQ(r.err, name + ": f.pd: Input/output error\n");
            EXPECT_EQ(files_below(dir.path()), c.after);
            if (c.older_kept) {
                EXPECT_EQ(text_of(read_file(dir / "f.pd")), "older");
                fs::remove(dir / "f.pd");
            }
            expect_contents(program, dir);
        }
    }
}

TEST(Conveniences, InstallPutsProgramsLinksAndManualPagesUnderTheStagedPrefix) {
    TempDir stage;
    RunOptions options;
    options.env = {{"DESTDIR", stage.path()}};
    RunResult r = run_program(PLODA_CMAKE, {"--install", PLODA_BUILD_DIR, "--prefix", "/opt/pd"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string prefix = stage / "opt/pd";
    // Nothing lands outside the staged prefix.
    EXPECT_EQ(files_below(stage.path()).size(), files_below(prefix).size());

    for (const char* program : {"ploda", "ploda16"}) {
        const struct stat status = status_of_path(prefix + "/bin/" + program);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << program;
        EXPECT_TRUE(status.st_mode & S_IXUSR) << program;
    }
    for (const char* alias : {"unploda", "pdcat"}) {
        const std::string path = prefix + "/bin/" + alias;
        EXPECT_TRUE(S_ISLNK(status_of_path(path).st_mode)) << alias;
        EXPECT_EQ(fs::read_symlink(path).string(), "ploda") << alias;
    }
    const std::string man = prefix + "/share/man/man1/";
    EXPECT_TRUE(read_file(man + "ploda.1") == read_file(PLODA_SOURCE_DIR "/docs/ploda.1"));
    for (const char* page : {"ploda16.1", "unploda.1", "pdcat.1"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(path_exists(man + page));
        const std::string text = text_of(read_file(man + page));
        EXPECT_TRUE(text.rfind(".so man1/ploda.1\n", 0) == 0 || text.rfind(".TH ", 0) == 0) << text;
    }

    // The installed names work through their links: unploda restores, pdcat to standard output.
    TempDir work;
    make_files(prefix + "/bin/ploda", work, {"f.pd", "g.pd"});
    r = run_in(prefix + "/bin/unploda", work.path(), {"f.pd"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_in(prefix + "/bin/pdcat", work.path(), {"g.pd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes_of(r.out) == data_for("g"));
    EXPECT_EQ(files_below(work.path()), (std::vector<std::string>{"f", "g.pd"}));
    expect_contents(PLODA_PROGRAM, work);
    EXPECT_EQ(run_program(prefix + "/bin/ploda16", {"-V"}).status, 0);
}

}  // namespace
