// Listing compressed files (-l) and the progress line, in both programs: the
// figures of members, of several members, of each foreign format and past
// 4 GiB; operands that cannot be listed among good ones; the long option's
// abbreviations; the progress line on a terminal, erased before every other
// output, and nothing of it without a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli_support.h"
#include "member_bytes.h"
#include "pack_encoder.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

constexpr const char* PLAIN_HEADING = "  compressed uncompressed  ratio name";
constexpr const char* VERBOSE_HEADING = "method  crc      date       time       compressed uncompressed  ratio name";

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

using Row = std::vector<std::string>;

// The lines of a listing after its heading, split into their columns.
std::vector<Row> rows_of(const std::string& listing) {
    std::vector<Row> rows;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Row row;
        for (std::string word; words >> word;) row.push_back(word);
        rows.push_back(row);
    }
    return rows;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& stdin_data = "") {
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_data = stdin_data;
    options.env = {{"TZ", "UTC"}};
    return run_program(program, args, options);
}

std::string size_text(const TempDir& dir, const std::string& name) { return std::to_string(fs::file_size(dir / name)); }

// A member written by the program from standard input.
Bytes compressed_by(const std::string& program, const Bytes& data) {
    RunOptions options;
    options.stdin_data = text_of(data);
    RunResult r = run_program(program, {"-c"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return bytes_of(r.out);
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

uint32_t trailer_crc(const Bytes& member) {
    const size_t at = member.size() - 8;
    return member[at] | uint32_t(member[at + 1]) << 8 | uint32_t(member[at + 2]) << 16 | uint32_t(member[at + 3]) << 24;
}

// The files every listing test starts from, with what restoring them gives.
struct Listed {
    std::string file;      // the operand
    std::string name;      // the name a restore gives it
    size_t plain_size;     // its restored bytes
    std::string ratio;     // the saving listed: header and trailer not counted
};

const Bytes FIRST_DATA = sample_data(30000, 7);
const Bytes SECOND_DATA = sample_data(9000, 8);

std::vector<Listed> make_listed_files(const std::string& program, const TempDir& dir) {
    const Bytes first = compressed_by(program, FIRST_DATA);
    const Bytes second = compressed_by(program, SECOND_DATA);
    write_file(dir / "one.pd", first);
    write_file(dir / "two.pd", first + second);
    fs::copy_file(PLODA_FIXTURES "/lzw/small-b12.Z", dir / "small.Z");
    write_file(dir / "packed.z", pack_file(SECOND_DATA));
    fs::copy_file(PLODA_FIXTURES "/zip/stored.zip", dir / "stored.zip");
    fs::copy_file(PLODA_FIXTURES "/zip/deflated.zip", dir / "deflated.zip");
    fs::copy_file(PLODA_FIXTURES "/zip/descriptor64.zip", dir / "descriptor64.zip");
    const size_t fox = 90;  // the fixtures' text
    // one.pd: 30000 bytes in 13929, 53.6% saved; two.pd: 39000 in 18398;
    // stored.zip: 90 bytes in 254 (the whole archive), -182.2%.
    return {
        {"one.pd", "one", FIRST_DATA.size(), "53.6%"},
        {"two.pd", "two", FIRST_DATA.size() + SECOND_DATA.size(), "52.8%"},
        {"small.Z", "small", fs::file_size(PLODA_FIXTURES "/lzw/small.txt"), "74.5%"},
        {"packed.z", "packed", SECOND_DATA.size(), "9.4%"},
        // No known suffix: listed under its own name.
        {"stored.zip", "stored.zip", fox, "-182.2%"},
        {"deflated.zip", "deflated.zip", fox, "-137.7%"},
        {"descriptor64.zip", "descriptor64.zip", fox, "-115.5%"},
    };
}

TEST(Listing, EachFormatAloneAndTogether) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        const std::vector<Listed> files = make_listed_files(program, dir);
        uint64_t compressed_sum = 0;
        uint64_t plain_sum = 0;
        std::vector<std::string> all;
        for (const Listed& file : files) {
            SCOPED_TRACE(file.file);
            RunResult r = run_in(program, dir, {"-l", file.file});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(first_line(r.out), PLAIN_HEADING);
            const std::vector<Row> rows = rows_of(r.out);
            ASSERT_EQ(rows.size(), 2u) << r.out;
            EXPECT_EQ(rows[1], (Row{size_text(dir, file.file), std::to_string(file.plain_size), file.ratio, file.name}));
            // --list and its shortest abbreviation are -l.
            EXPECT_EQ(run_in(program, dir, {"--list", file.file}).out, r.out);
            EXPECT_EQ(run_in(program, dir, {"--lis", file.file}).out, r.out);
            compressed_sum += fs::file_size(dir / file.file);
            plain_sum += file.plain_size;
            all.push_back(file.file);
        }

        RunResult r = run_in(program, dir, [&] {
            std::vector<std::string> args = {"-l"};
            args.insert(args.end(), all.begin(), all.end());
            return args;
        }());
        EXPECT_EQ(r.status, 0);
        const std::vector<Row> rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), files.size() + 2) << r.out;
        for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(rows[i + 1].back(), files[i].name);
        const Row& totals = rows.back();
        ASSERT_EQ(totals.size(), 4u);
        EXPECT_EQ(totals[0], std::to_string(compressed_sum));
        EXPECT_EQ(totals[1], std::to_string(plain_sum));
        EXPECT_EQ(totals[3], "(totals)");
    }
}

TEST(Listing, VerboseLinesOfEveryMember) {
    // Members of known time and CRC, as another writer may make them.
    MemberLayout early;
    early.time = 981173106;  // 2001-02-03 04:05:06 UTC
    MemberLayout late;
    late.time = 1234567890;  // 2009-02-13 23:31:30 UTC
    const Bytes first = member_of(FIRST_DATA, early);
    const Bytes second = member_of(SECOND_DATA, late);
    const Bytes no_time = member_of(SECOND_DATA, MemberLayout{0x8B, 8, 0, 0, {}});
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        write_file(dir / "two.pd", first + second);
        write_file(dir / "first.pd", first);
        write_file(dir / "second.pd", second);
        write_file(dir / "untimed.pd", no_time);
        fs::copy_file(PLODA_FIXTURES "/lzw/small-b12.Z", dir / "small.Z");
        write_file(dir / "packed.z", pack_file(SECOND_DATA));
        fs::copy_file(PLODA_FIXTURES "/zip/descriptor64.zip", dir / "d.zip");
        const std::string fox_crc = hex8(reference_crc(bytes_of(run_in(program, dir, {"-dc", "d.zip"}).out)));

        RunResult r = run_in(program, dir, {"-lv", "two.pd", "untimed.pd", "small.Z", "packed.z", "d.zip"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(first_line(r.out), VERBOSE_HEADING);
        const std::string two = std::to_string(first.size() + second.size());
        const std::string both = std::to_string(FIRST_DATA.size() + SECOND_DATA.size());
        const std::string one_plain = std::to_string(FIRST_DATA.size());
        const std::string two_plain = std::to_string(SECOND_DATA.size());
        // The stored members save nothing: 30000 bytes in 30023, the 5 bytes
        // of the block header a loss of 0.017%, shown as 0.0%.
        const std::vector<Row> expected = {
            {"method", "crc", "date", "time", "compressed", "uncompressed", "ratio", "name"},
            {"deflate", hex8(trailer_crc(first)), "2001-02-03", "04:05:06", std::to_string(first.size()), one_plain,
             "0.0%", "two"},
            {"deflate", hex8(trailer_crc(second)), "2009-02-13", "23:31:30", std::to_string(second.size()),
             two_plain, "0.0%", "two"},
            {"-", "-", "-", "-", two, both, "0.0%", "two"},
            {"deflate", hex8(trailer_crc(no_time)), "-", "-", std::to_string(no_time.size()), two_plain, "0.0%",
             "untimed"},
            {"-", "-", "-", "-", std::to_string(no_time.size()), two_plain, "0.0%", "untimed"},
            {"lzw", "-", "-", "-", size_text(dir, "small.Z"), "12000", "74.5%", "small"},
            {"-", "-", "-", "-", size_text(dir, "small.Z"), "12000", "74.5%", "small"},
            {"pack", "-", "-", "-", size_text(dir, "packed.z"), two_plain, "9.4%", "packed"},
            {"-", "-", "-", "-", size_text(dir, "packed.z"), two_plain, "9.4%", "packed"},
        };
        const std::vector<Row> rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), expected.size() + 3) << r.out;
        for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(rows[i], expected[i]) << i;
        // The zip entry: its CRC, the entry's bytes (the archive's directory is not part of it).
        const Row& entry = rows[expected.size()];
        ASSERT_EQ(entry.size(), 8u);
        EXPECT_EQ((Row{entry[0], entry[1], entry[2], entry[3], entry[5], entry[6], entry[7]}),
                  (Row{"deflate", fox_crc, "-", "-", "90", "-38.8%", "d.zip"}));
        EXPECT_LT(std::stoull(entry[4]), fs::file_size(dir / "d.zip"));
        EXPECT_EQ(rows[expected.size() + 1], (Row{"-", "-", "-", "-", size_text(dir, "d.zip"), "90", "-115.5%", "d.zip"}));
        EXPECT_EQ((Row{rows.back()[4], rows.back()[5], rows.back()[6], rows.back()[7]}),
                  (Row{"59469", "69090", "13.9%", "(totals)"}));
    }
}

TEST(Listing, StoredNamesAndStandardInput) {
    MemberLayout named;
    named.flags = 0x08;
    named.fields = bytes_of(std::string("Orig.TXT") + '\0');
    const Bytes member = member_of(FIRST_DATA, named);
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        fs::create_directory(dir / "sub");
        write_file(dir / "sub/x.pd", member);
        const std::string size = std::to_string(member.size());
        const std::string plain = std::to_string(FIRST_DATA.size());
        // The stored name replaces the final component, as a restore would.
        RunResult r = run_in(program, dir, {"-l", "sub/x.pd"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rows_of(r.out).at(1), (Row{size, plain, "0.0%", "sub/Orig.TXT"}));
        // Standard input, also as "-" among operands: the name its restore writes to.
        const Bytes plain_member = member_of(FIRST_DATA);
        r = run_in(program, dir, {"-l"}, text_of(plain_member));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rows_of(r.out).at(1).back(), "stdout");
        r = run_in(program, dir, {"-l", "sub/x.pd", "-"}, text_of(member));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 4u) << r.out;
        EXPECT_EQ(rows[2], (Row{size, plain, rows[1][2], "Orig.TXT"}));
        EXPECT_EQ(rows[3].back(), "(totals)");
    }
}

TEST(Listing, OperandsThatCannotBeListedAmongGoodOnes) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string name = name_of(program);
        TempDir dir;
        const Bytes good = compressed_by(program, FIRST_DATA);
        write_file(dir / "a.pd", good);
        write_file(dir / "b.pd", good);
        Bytes damaged = good;
        damaged[damaged.size() - 6] ^= 0x40;  // in the trailer's CRC
        write_file(dir / "damaged.pd", damaged);
        write_file(dir / "cut.pd", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
        write_file(dir / "junk.pd", bytes_of("not a member at all\n"));
        write_file(dir / "trailing.pd", good + bytes_of("garbage"));
        fs::create_directory(dir / "directory");

        struct Case {
            std::string operand;
            std::vector<std::string> options;
            std::string err;
            int status;
            bool listed;     // the operand has its line
            bool goes_on;    // b.pd after it is listed
        } cases[] = {
            {"missing.pd", {}, "missing.pd: No such file or directory\n", 1, false, true},
            {"directory", {}, name + ": directory is a directory -- ignored\n", 2, false, true},
            {"junk.pd", {}, "\n" + name + ": junk.pd: not in ploda format\n", 1, false, true},
            {"trailing.pd", {}, "\n" + name + ": trailing.pd: decompression OK, trailing garbage ignored\n", 2, true,
             true},
            {"trailing.pd", {"-q"}, "", 2, true, true},
            // Damage ends the run as it does for -t.
            {"damaged.pd", {}, "\n" + name + ": damaged.pd: invalid compressed data--crc error\n", 1, false, false},
            {"cut.pd", {}, "\n" + name + ": cut.pd: unexpected end of file\n", 1, false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.operand);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-l", "a.pd", c.operand, "b.pd"});
            RunResult r = run_in(program, dir, args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            std::vector<std::string> names;
            for (const Row& row : rows_of(r.out)) names.push_back(row.back());
            std::vector<std::string> expected = {"name", "a"};
            if (c.listed) expected.push_back("trailing");
            if (c.goes_on) expected.insert(expected.end(), {"b", "(totals)"});
            EXPECT_EQ(names, expected) << r.out;
            // -t gives the same status and messages.
            args[c.options.size()] = "-t";
            RunResult tested = run_in(program, dir, args);
            EXPECT_EQ(tested.status, r.status);
            EXPECT_EQ(tested.err, r.err);
        }
    }
}

// The writing end of a named pipe, once the program has opened it for reading
// (-1 after twenty seconds without): a test's writer never waits for ever.
int open_pipe_for_writing(const std::string& path) {
    for (int tries = 0; tries < 20000; tries++) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

TEST(Listing, UnreadableOperandAmongGoodOnes) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const Bytes good = compressed_by(program, FIRST_DATA);
        for (const char* name : {"a.pd", "secret.pd", "b.pd"}) write_file(dir / name, good);
        // As an unprivileged user where the tests run as root, so that the mode counts.
        ASSERT_EQ(chmod((dir / "secret.pd").c_str(), 0), 0);
        SpawnOptions options;
        options.cwd = dir.path();
        options.unprivileged = true;
        RunResult r = spawn_and_wait(program, {"-l", "a.pd", "secret.pd", "b.pd"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name_of(program) + ": secret.pd: Permission denied\n");
        std::vector<std::string> names;
        for (const Row& row : rows_of(r.out)) names.push_back(row.back());
        EXPECT_EQ(names, (std::vector<std::string>{"name", "a", "b", "(totals)"})) << r.out;
    }
}

TEST(Listing, NamedPipesAreListed) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        const Bytes member = compressed_by(program, FIRST_DATA);
        // The writer allocates nothing until the program has opened the pipe:
        // run_program allocates in its child after the fork, where an
        // allocation under way in another thread could leave a lock held.
        const std::string pipe = dir / "pipe.pd";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = open_pipe_for_writing(pipe);
            if (fd < 0) return;
            if (write(fd, member.data(), member.size()) < 0) {
                // The run's figures show what was missing.
            }
            close(fd);
        });
        RunResult r = run_in(program, dir, {"-l", "pipe.pd"});
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rows_of(r.out).at(1),
                  (Row{std::to_string(member.size()), std::to_string(FIRST_DATA.size()),
                       rows_of(r.out).at(1).at(2), "pipe"}));
    }
}

TEST(Listing, LongOptionAbbreviations) {
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        // --li meant --license before --list came, and still does.
        const RunResult licence = run_program(program, {"-L"});
        const RunResult li = run_program(program, {"--li"});
        EXPECT_EQ(li.status, 0);
        EXPECT_EQ(li.err, licence.err);
        EXPECT_EQ(run_program(program, {"--lic"}).err, licence.err);
        // --l could be --license, --list or --lzw.
        const RunResult l = run_program(program, {"--l"});
        EXPECT_EQ(l.status, 1);
        EXPECT_NE(l.err.find("option '--l' is ambiguous"), std::string::npos) << l.err;
    }
}

// A member of that many zero bytes in stored blocks, written block by block
// into the descriptor, then the given bytes; crc is the CRC-32 of the zeros.
bool write_zero_member(int fd, uint64_t size, uint32_t crc, const Bytes& after) {
    const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 6};
    if (write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return false;
    Bytes block(5 + 65535, 0);
    for (uint64_t done = 0; done < size;) {
        const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(65535, size - done));
        block[0] = done + piece == size ? 1 : 0;
        block[1] = static_cast<uint8_t>(piece);
        block[2] = static_cast<uint8_t>(piece >> 8);
        block[3] = static_cast<uint8_t>(~piece);
        block[4] = static_cast<uint8_t>(~piece >> 8);
        for (size_t at = 0, length = 5 + piece; at < length;) {
            const ssize_t written = write(fd, block.data() + at, length - at);
            if (written <= 0) return false;
            at += static_cast<size_t>(written);
        }
        done += piece;
    }
    Bytes trailer;
    append_le(trailer, crc, 4);
    append_le(trailer, static_cast<uint32_t>(size), 4);
    trailer = trailer + after;
    return write(fd, trailer.data(), trailer.size()) == static_cast<ssize_t>(trailer.size());
}

TEST(Listing, SizesPastFourGibibytes) {
    // 4.3 GB of zeros in stored blocks, made while the program reads them
    // from a named pipe; a trailer keeps the length modulo 2^32 only.
    constexpr uint64_t LARGE = 4300000000;
    constexpr uint32_t LARGE_CRC = 0xE4D49DB3;  // of LARGE zero bytes
    const uint64_t large_member = 10 + (LARGE + 65534) / 65535 * 5 + LARGE + 8;
    const Bytes small = member_of(SECOND_DATA);
    std::signal(SIGPIPE, SIG_IGN);
    for (const auto& program : BOTH_PROGRAMS) {
        SCOPED_TRACE(program);
        TempDir dir;
        const std::string pipe = dir / "large.pd";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = open_pipe_for_writing(pipe);
            if (fd < 0) return;
            write_zero_member(fd, LARGE, LARGE_CRC, small);
            close(fd);
        });
        RunResult r = run_in(program, dir, {"-lv", "large.pd"});
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 4u) << r.out;
        EXPECT_EQ(Row(rows[1].begin() + 4, rows[1].begin() + 6),
                  (Row{std::to_string(large_member), std::to_string(LARGE)}));
        EXPECT_EQ(Row(rows[2].begin() + 4, rows[2].begin() + 6),
                  (Row{std::to_string(small.size()), std::to_string(SECOND_DATA.size())}));
        EXPECT_EQ(Row(rows[3].begin() + 4, rows[3].begin() + 6),
                  (Row{std::to_string(large_member + small.size()), std::to_string(LARGE + SECOND_DATA.size())}));
    }
}

// ---------------------------------------------------------------------------
// The progress line

// Where a run's standard output and error go.
enum class Outputs { files, error_on_terminal, both_on_terminal };

// A run of a program; everything it needs is made before the fork, so that
// runs may start from several threads at once.
struct Spawned {
    int status = -1;
    std::string out;
    std::string err;
    std::string terminal;  // what reached the terminal
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
              const std::map<std::string, std::string>& env, Outputs outputs) {
    int master = -1;
    int terminal = -1;
    if (outputs != Outputs::files) {
        if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        // Children started by other threads do not keep this terminal open.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
    }
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<std::string> arg_strings = {program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir / ".out";
    const std::string err_path = dir / ".err";

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(outputs == Outputs::both_on_terminal ? terminal : out, STDOUT_FILENO);
        dup2(outputs == Outputs::files ? err : terminal, STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Spawned run;
    if (terminal >= 0) {
        close(terminal);
        char piece[4096];
        for (ssize_t got; (got = read(master, piece, sizeof piece)) > 0;)
            run.terminal.append(piece, static_cast<size_t>(got));
        close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = text_of(read_file(out_path));
    run.err = text_of(read_file(err_path));
    return run;
}

TEST(Progress, ShownOnATerminalForASlowFileAndErasedBeforeAllElse) {
    // Reads of the slow file wait, so that each run takes two seconds or more.
    const Bytes data = filled(400000, 3);
    struct Case {
        std::vector<std::string> args;
        std::string slow;  // the file read slowly
        bool shown;
        bool stdout_terminal = false;  // standard output the same terminal
    } cases[] = {
        // One compression thread reads in the small steps that make the slow
        // file slow; several read half a megabyte at a time.
        {{"-c", "-T1", "f"}, "f", true},
        {{"-kvfT1", "f"}, "f", true},
        {{"-dc", "f.pd"}, "f.pd", true},
        {{"-tv", "f.pd"}, "f.pd", true},
        {{"-lv", "f.pd"}, "f.pd", true},
        {{"-l", "f.pd", "g.pd"}, "f.pd", true},
        // A message in the middle of the file: the line goes first.
        {{"-tv", "g.pd"}, "g.pd", true},
        {{"-q", "-t", "f.pd"}, "f.pd", false},
        // Data restored onto the terminal is not mixed with the line; the
        // lines of a listing are, each after the line is erased.
        {{"-dc", "f.pd"}, "f.pd", false, true},
        {{"-lv", "f.pd"}, "f.pd", true, true},
    };
    struct Outcome {
        Spawned on_terminal;
        Spawned to_file;
        Spawned quick;
    };
    std::vector<std::function<void()>> runs;
    std::vector<Outcome> outcomes(BOTH_PROGRAMS.size() * std::size(cases));
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (size_t p = 0; p < BOTH_PROGRAMS.size(); p++) {
        const std::string& program = BOTH_PROGRAMS[p];
        const Bytes member = compressed_by(program, data);
        for (size_t i = 0; i < std::size(cases); i++) {
            // One directory for each of the three runs.
            for (int copy = 0; copy < 3; copy++) {
                dirs.push_back(std::make_unique<TempDir>());
                const TempDir& dir = *dirs.back();
                write_file(dir / "f", data);
                write_file(dir / "f.pd", member);
                write_file(dir / "g.pd", member + bytes_of("garbage"));
            }
            const TempDir& terminal_dir = *dirs[dirs.size() - 3];
            const TempDir& file_dir = *dirs[dirs.size() - 2];
            const TempDir& quick_dir = *dirs[dirs.size() - 1];
            const std::map<std::string, std::string> slow = {
                {"LD_PRELOAD", PLODA_FAULT_PRELOAD},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                {"PLODA_FAULT_SLOW", cases[i].slow + ":300"}};
            Outcome& outcome = outcomes[p * std::size(cases) + i];
            const Case& c = cases[i];
            runs.push_back([&, slow, program] {
                outcome.on_terminal = spawn(program, c.args, terminal_dir, slow,
                                            c.stdout_terminal ? Outputs::both_on_terminal : Outputs::error_on_terminal);
            });
            runs.push_back([&, slow, program] { outcome.to_file = spawn(program, c.args, file_dir, slow, Outputs::files); });
            runs.push_back([&, program] { outcome.quick = spawn(program, c.args, quick_dir, {}, Outputs::files); });
        }
    }
    std::vector<std::thread> threads;
    for (auto& run : runs) threads.emplace_back(run);
    for (auto& thread : threads) thread.join();

    for (size_t p = 0; p < BOTH_PROGRAMS.size(); p++) {
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            const Outcome& o = outcomes[p * std::size(cases) + i];
            std::string trace = BOTH_PROGRAMS[p];
            for (const auto& arg : c.args) trace += " " + arg;
            SCOPED_TRACE(trace);
            EXPECT_EQ(o.on_terminal.status, o.quick.status);
            EXPECT_EQ(o.to_file.status, o.quick.status);
            // Without a terminal, exactly what a quick run says.
            EXPECT_EQ(o.to_file.err, o.quick.err);
            EXPECT_EQ(o.to_file.out, o.quick.out);
            // On the terminal the line came and went: the screen is what it would have been.
            const std::string shown_there = c.stdout_terminal ? o.quick.out + o.quick.err : o.quick.err;
            EXPECT_EQ(screen_of(o.on_terminal.terminal), screen_of(shown_there)) << o.on_terminal.terminal;
            if (c.stdout_terminal && !c.shown) {
                EXPECT_EQ(o.on_terminal.terminal.find("KiB/s"), std::string::npos);
            } else if (c.shown) {
                EXPECT_NE(o.on_terminal.terminal.find("\r"), std::string::npos) << o.on_terminal.terminal;
                EXPECT_NE(o.on_terminal.terminal.find("/s"), std::string::npos) << o.on_terminal.terminal;
                // The size of a file is known: the part read is shown.
                EXPECT_NE(o.on_terminal.terminal.find("%"), std::string::npos) << o.on_terminal.terminal;
            } else {
                EXPECT_EQ(o.on_terminal.terminal, "");
            }
        }
    }
}

}  // namespace
