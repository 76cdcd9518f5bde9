// The progress line on a terminal, read back field by field: at a rate the
// slow-read hook sets, its percent, sizes, ratio, rate and time left agree
// with the file and with each other; it fits the terminal; a pipe shows no
// percent and no time left; it never shows with -q or off a terminal, and
// is erased before the messages that follow it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

constexpr int SLOW_READ_MS = 100;
// Reads of the input ask for 32 KiB: twice that per slow read bounds the rate
// from above, with room to spare; load only lowers it.
double most_bytes_per_second(int slow_read_ms) { return 2 * 65536.0 * 1000 / slow_read_ms; }
// Three significant digits: a size shown is within this part of the true one.
constexpr double SIZE_ERROR = 0.005;

// A size as shown ("12.3 MiB"), in bytes; false for anything else. Also
// checks its three significant digits (a whole number of bytes below 1000).
bool parse_size(const std::string& text, double& bytes, std::string& fault) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank == 0) return false;
    const std::string number = text.substr(0, blank);
    const std::string unit = text.substr(blank + 1);
    double scale = 1;
    size_t u = 0;
    while (u < std::size(UNITS) && unit != UNITS[u]) {
        u++;
        scale *= 1024;
    }
    if (u == std::size(UNITS)) return false;
    size_t digits = 0;
    for (char c : number) {
        if (c >= '0' && c <= '9')
            digits++;
        else if (c != '.')
            return false;
    }
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    const bool point = number.find('.') != std::string::npos;
    const bool three_digits = u == 0 ? !point && digits <= 3
                                     : value < 1000 && (value >= 1 ? digits == 3 : number.size() == 5 && number[0] == '0');
    if (!three_digits) fault += "not three significant digits: " + text + "\n";
    bytes = value * scale;
    return true;
}

// A percent ("45.2%", "-1.0%").
bool parse_percent(const std::string& text, double& value) {
    if (text.size() < 2 || text.back() != '%') return false;
    char* end = nullptr;
    const std::string number = text.substr(0, text.size() - 1);
    value = std::strtod(number.c_str(), &end);
    return end == number.c_str() + number.size();
}

// "m:ss left" or "h:mm:ss left", in seconds.
bool parse_time_left(const std::string& text, double& seconds) {
    const std::string suffix = " left";
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    seconds = 0;
    long part = 0;
    for (char c : text.substr(0, text.size() - suffix.size())) {
        if (c == ':') {
            seconds = seconds * 60 + static_cast<double>(part);
            part = 0;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + (c - '0');
        } else {
            return false;
        }
    }
    seconds = seconds * 60 + static_cast<double>(part);
    return true;
}

// One drawing of the line, its fields read back.
struct Drawn {
    bool has_percent = false, has_size = false, has_written = false, has_ratio = false, has_rate = false,
         has_left = false;
    double percent = 0, read = -1, size = 0, written = 0, ratio = 0, rate = 0, left = 0;
};

// The fields after "name: ", two blanks apart; a fault for any field not
// understood.
Drawn parse_drawn(const std::string& figures, std::string& fault) {
    Drawn d;
    std::vector<std::string> fields;
    for (size_t at = 0; at <= figures.size();) {
        size_t next = figures.find("  ", at);
        if (next == std::string::npos) next = figures.size();
        fields.push_back(figures.substr(at, next - at));
        at = next + 2;
    }
    for (size_t i = 0; i < fields.size(); i++) {
        const std::string& field = fields[i];
        const size_t of = field.find(" of ");
        bool understood = false;
        if (field.rfind("ratio ", 0) == 0) {
            understood = d.has_ratio = parse_percent(field.substr(6), d.ratio);
        } else if (i == 0 && parse_percent(field, d.percent)) {
            understood = d.has_percent = true;
        } else if (field.rfind("-> ", 0) == 0) {
            understood = d.has_written = parse_size(field.substr(3), d.written, fault);
        } else if (field.size() > 2 && field.compare(field.size() - 2, 2, "/s") == 0) {
            understood = d.has_rate = parse_size(field.substr(0, field.size() - 2), d.rate, fault);
        } else if (parse_time_left(field, d.left)) {
            understood = d.has_left = true;
        } else if (of != std::string::npos) {
            understood = parse_size(field.substr(0, of), d.read, fault) &&
                         (d.has_size = parse_size(field.substr(of + 4), d.size, fault));
        } else {
            understood = parse_size(field, d.read, fault);
        }
        if (!understood) fault += "field not understood: [" + field + "] in [" + figures + "]\n";
    }
    return d;
}

// Every drawing of the line for the named file in what reached the terminal,
// each checked to stay within the terminal's width. A name too long for the
// line gives up its beginning ("...", its end), and the line then fills the
// width but for the last column.
std::vector<Drawn> drawings_of(const std::string& terminal, const std::string& name, int columns,
                               std::string& fault) {
    std::vector<Drawn> drawn;
    size_t at = 0;
    while (at < terminal.size()) {
        size_t next = terminal.find_first_of("\r\n", at);
        if (next == std::string::npos) next = terminal.size();
        std::string piece = terminal.substr(at, next - at);
        // A line ended by a line end is a message, not the line.
        const bool drawing = next == terminal.size() || terminal[next] == '\r';
        at = next + 1;
        if (!drawing) continue;
        if (static_cast<int>(piece.size()) >= columns) fault += "wider than the terminal: [" + piece + "]\n";
        piece.erase(piece.find_last_not_of(' ') + 1);
        const size_t colon = piece.find(": ");
        if (colon == std::string::npos) continue;
        const std::string shown = piece.substr(0, colon);
        const bool cut = shown.rfind("...", 0) == 0 && shown.size() < name.size() &&
                         name.compare(name.size() - (shown.size() - 3), std::string::npos, shown, 3) == 0;
        if (shown != name && !cut) continue;
        if (cut && static_cast<int>(piece.size()) != columns - 1) fault += "a cut name leaves room: [" + piece + "]\n";
        drawn.push_back(parse_drawn(piece.substr(colon + 2), fault));
    }
    return drawn;
}

// Whether shown is true within the error of three significant digits.
bool near(double shown, double truth) { return std::abs(shown - truth) <= SIZE_ERROR * truth + 0.5; }

enum class Kind { compressing, restoring, testing };

struct Case {
    std::string what;
    Kind kind;
    std::vector<std::string> args;
    std::string slow;   // the input read slowly, the one the line names
    bool piped = false;  // the input a named pipe that a thread of the test fills
    bool shown = true;
    bool on_terminal = true;
    unsigned short columns = 0;  // 0: the width the program assumes (80)
    int slow_read_ms = SLOW_READ_MS;
};

// The fields of every drawing agree with the input's size and with each other.
void check_drawings(const Case& c, const std::vector<Drawn>& drawn, double input_size, double expansion) {
    const bool sized = !c.piped;
    const bool writes = c.kind != Kind::testing;
    const bool narrow = c.columns > 0 && c.columns < 60;
    double last_read = 0, last_written = 0;
    for (const Drawn& d : drawn) {
        EXPECT_EQ(d.has_percent, sized);
        if (narrow) {
            // Forty columns keep the most telling fields of a restore: the
            // percent, the bytes written and the time left.
            EXPECT_TRUE(d.has_written && d.has_left);
            EXPECT_FALSE(d.has_rate || d.has_ratio || d.has_size || d.read >= 0);
            continue;
        }
        EXPECT_GE(d.read, last_read);
        EXPECT_GE(d.written, last_written);
        last_read = d.read;
        last_written = d.written;
        EXPECT_TRUE(d.has_rate);
        EXPECT_EQ(d.has_written, writes);
        EXPECT_EQ(d.has_size, sized);
        EXPECT_EQ(d.has_left, sized);
        if (sized) {
            EXPECT_TRUE(near(d.size, input_size)) << d.size << " for " << input_size;
            EXPECT_NEAR(d.percent, 100 * d.read / input_size, 100 * SIZE_ERROR + 0.1);
        }
        // The plain side: the input when compressing and testing, the output when restoring.
        const double plain = c.kind == Kind::restoring ? d.written : d.read;
        const double packed = c.kind == Kind::restoring ? d.read : d.written;
        if (writes && plain > 0 && packed > 0) {
            ASSERT_TRUE(d.has_ratio);
            EXPECT_NEAR(d.ratio, 100 * (plain - packed) / plain, 200 * SIZE_ERROR * packed / plain + 0.1);
        }
        // The rate is the plain side's; the hook's reads bound the input's.
        EXPECT_GT(d.rate, 0);
        EXPECT_LE(d.rate, most_bytes_per_second(c.slow_read_ms) * (c.kind == Kind::restoring ? expansion : 1.0));
        if (sized && d.has_left) {
            // Time left = elapsed * (size - read) / read, and elapsed = plain / rate.
            const double lo = 1 - SIZE_ERROR, hi = 1 + SIZE_ERROR;
            const double most = (input_size - d.read * lo) * plain * hi / (d.read * lo * d.rate * lo);
            const double least = (input_size - d.read * hi) * plain * lo / (d.read * hi * d.rate * hi);
            EXPECT_GE(d.left, least - 1);
            EXPECT_LE(d.left, most + 1);
        }
    }
}

TEST(Progress, FieldsAgreeWithTheFileAndWithEachOther) {
    // Six bits a byte: members of about three quarters of the data, read in
    // enough slow reads for several drawings.
    const Bytes data = filled(1000000, 5, 64);
    const std::string LONG_NAME = std::string(100, 'n') + ".name";
    const Case cases[] = {
        {"compressing", Kind::compressing, {"-c", "-T1", "f"}, "f"},
        {"restoring", Kind::restoring, {"-dc", "f.pd"}, "f.pd"},
        {"testing", Kind::testing, {"-t", "f.pd"}, "f.pd"},
        {"listing", Kind::testing, {"-l", "f.pd"}, "f.pd"},
        {"compressing a pipe", Kind::compressing, {"-c", "-T1", "p"}, "p", true},
        {"restoring on a narrow terminal", Kind::restoring, {"-dc", "f.pd"}, "f.pd", false, true, true, 40},
        // Every field fits, and the name gives up its beginning.
        {"a long name", Kind::compressing, {"-c", "-T1", LONG_NAME}, LONG_NAME, false, true, true, 120},
        {"compressing on a wide terminal", Kind::compressing, {"-c", "-T1", "f"}, "f", false, true, true, 200},
        // A message after the file: the line is gone first.
        {"a message after", Kind::compressing, {"-c", "-T1", "f", "missing"}, "f"},
        {"quiet", Kind::compressing, {"-q", "-c", "-T1", "f"}, "f", false, false},
        {"not a terminal", Kind::compressing, {"-c", "-T1", "f"}, "f", false, false, false},
    };
    struct Run {
        const Case* c;
        std::string program;
        std::unique_ptr<TempDir> dir;
        std::unique_ptr<Child> child;
        std::thread writer;
        RunResult result;
        RunResult quick;
        double input_size = 0;
        double expansion = 1;
    };
    std::vector<Run> runs;
    for (const auto& program : BOTH_PROGRAMS) {
        RunOptions compressing;
        compressing.stdin_data = text_of(data);
        const Bytes member = bytes_of(run_program(program, {"-c"}, compressing).out);
        ASSERT_GT(member.size(), data.size() / 2);
        for (const Case& c : cases) {
            Run run;
            run.c = &c;
            run.program = program;
            run.dir = std::make_unique<TempDir>();
            write_file(*run.dir / "f", data);
            write_file(*run.dir / "f.pd", member);
            write_file(*run.dir / LONG_NAME, data);
            run.input_size = static_cast<double>(c.kind == Kind::compressing ? data.size() : member.size());
            run.expansion = static_cast<double>(data.size()) / static_cast<double>(member.size());
            runs.push_back(std::move(run));
        }
    }
    // Every run starts from this thread, then all go on side by side.
    for (Run& run : runs) {
        const Case& c = *run.c;
        SpawnOptions options = in_dir(*run.dir, {{"PLODA_FAULT_SLOW", c.slow + ":" + std::to_string(SLOW_READ_MS)}});
        options.stderr_terminal = c.on_terminal;
        options.terminal_columns = c.columns;
        const std::string pipe = *run.dir / "p";
        if (c.piped) {
            ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        }
        run.child = std::make_unique<Child>(run.program, c.args, options);
        if (c.piped)
            run.writer = std::thread([pipe, &data] {
                const int fd = open(pipe.c_str(), O_WRONLY);
                for (size_t at = 0; fd >= 0 && at < data.size();) {
                    const ssize_t written = write(fd, data.data() + at, data.size() - at);
                    if (written <= 0) break;
                    at += static_cast<size_t>(written);
                }
                if (fd >= 0) close(fd);
            });
    }
    for (Run& run : runs) {
        run.result = run.child->wait();
        if (run.writer.joinable()) {
            // A program that never opened the pipe leaves the writer waiting.
            const int release = open((*run.dir / "p").c_str(), O_RDONLY | O_NONBLOCK);
            run.writer.join();
            if (release >= 0) close(release);
        }
    }

    for (Run& run : runs) {
        const Case& c = *run.c;
        SCOPED_TRACE(run.program + ": " + c.what);
        // What a quick run without a terminal says.
        RunOptions quick;
        quick.cwd = run.dir->path();
        std::vector<std::string> args = c.args;
        if (c.piped) {
            write_file(*run.dir / "p.copy", data);
            std::replace(args.begin(), args.end(), std::string("p"), std::string("p.copy"));
        }
        const RunResult expected = run_program(run.program, args, quick);
        EXPECT_EQ(run.result.status, expected.status);
        // (A pipe's member carries the time it was read.)
        if (!c.piped) {
            EXPECT_TRUE(run.result.out == expected.out);
        }
        if (!c.on_terminal) {
            EXPECT_EQ(run.result.err, expected.err);
            continue;
        }
        // The line came and went: the screen is what it would have been.
        EXPECT_EQ(screen_of(run.result.terminal), screen_of(expected.err)) << run.result.terminal;
        if (!c.shown) {
            EXPECT_EQ(run.result.terminal, expected.err);
            continue;
        }
        std::string fault;
        const std::vector<Drawn> drawn =
            drawings_of(run.result.terminal, c.slow, c.columns > 0 ? c.columns : 80, fault);
        EXPECT_EQ(fault, "");
        ASSERT_FALSE(drawn.empty()) << run.result.terminal;
        check_drawings(c, drawn, run.input_size, run.expansion);
    }
}

}  // namespace

namespace {

// A member large enough to restore on threads: its reading thread and its
// writing thread both count, and draw the line one at a time (ThreadSanitizer
// runs this too).
TEST(Progress, RestoreOnThreadsCountsOnItsReadingAndWritingThreads) {
    const Bytes data = filled(20 << 20, 7, 64);
    RunOptions compressing;
    compressing.stdin_data = text_of(data);
    const Bytes member = bytes_of(run_program(PLODA_PROGRAM, {"-1", "-c"}, compressing).out);
    ASSERT_GT(member.size(), size_t{13} << 20) << "too small to be restored on threads";
    TempDir dir;
    write_file(dir / "big.pd", member);
    Case c{"restoring on threads", Kind::restoring, {"-T4", "-dc", "big.pd"}, "big.pd"};
    c.slow_read_ms = 5;
    c.columns = 120;
    SpawnOptions options = in_dir(dir, {{"PLODA_FAULT_SLOW", c.slow + ":" + std::to_string(c.slow_read_ms)}});
    options.stderr_terminal = true;
    options.terminal_columns = c.columns;
    const RunResult r = spawn_and_wait(PLODA_PROGRAM, c.args, options);
    EXPECT_EQ(r.status, 0) << r.terminal;
    EXPECT_TRUE(r.out == text_of(data)) << r.out.size() << " bytes restored";
    EXPECT_EQ(screen_of(r.terminal), "\n") << r.terminal;
    std::string fault;
    const std::vector<Drawn> drawn = drawings_of(r.terminal, c.slow, c.columns, fault);
    EXPECT_EQ(fault, "");
    ASSERT_FALSE(drawn.empty()) << r.terminal;
    check_drawings(c, drawn, static_cast<double>(member.size()),
                   static_cast<double>(data.size()) / static_cast<double>(member.size()));
}

}  // namespace
