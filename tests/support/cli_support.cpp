// Helpers of the command-line tests (see cli_support.h).
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

int temporary_descriptor() {
    // Unlinked as soon as it is open, so the file lives only through its descriptors and vanishes
    // when the last one closes, even if a test dies.
    char name[] = "/tmp/ploda-cli-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    unlink(name);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    // The child wrote through a duplicate of this descriptor and so moved the shared offset to the
    // end of its output; without the seek nothing would be read.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

}  // namespace

// Prepares the descriptors, environment and arguments, then forks. Output goes to files rather
// than pipes, so the program cannot block on a full pipe and wait() can read everything after it
// has ended. Setup errors before the fork throw; in the child they become exit status 126.
Child::Child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
    int in = -1;
    int terminal_side = -1;
    if (options.stdin_terminal || options.stdout_terminal || options.stderr_terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = options.terminal_columns;
        if (openpty(&terminal_, &terminal_side, nullptr, nullptr, options.terminal_columns > 0 ? &size : nullptr) != 0)
            throw std::runtime_error("openpty");
        // What the program writes arrives as written (no CR before each LF).
        termios modes{};
        if (tcgetattr(terminal_side, &modes) != 0) throw std::runtime_error("tcgetattr");
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (tcsetattr(terminal_side, TCSANOW, &modes) != 0) throw std::runtime_error("tcsetattr");
    }
    if (!options.stdin_terminal) {
        in = temporary_descriptor();
        if (!options.stdin_data.empty() &&
            write(in, options.stdin_data.data(), options.stdin_data.size()) !=
                static_cast<ssize_t>(options.stdin_data.size()))
            throw std::runtime_error("write");
        // The child inherits this offset; left at the end, its first read would report end of
        // file.
        lseek(in, 0, SEEK_SET);
    } else if (!options.stdin_data.empty()) {
        // Typed ahead: the terminal keeps the lines until the program reads them.
        if (write(terminal_, options.stdin_data.data(), options.stdin_data.size()) < 0)
            throw std::runtime_error("write terminal");
    }
    out_ = temporary_descriptor();
    err_ = temporary_descriptor();

    // The environment is built from nothing, so variables of the test process do not reach the
    // program unless options.env names them.
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    if (options.preload_faults) {
        env_strings.push_back(std::string("LD_PRELOAD=") + PLODA_FAULT_PRELOAD);
        // AddressSanitizer otherwise refuses to start when another preloaded library comes before
        // its runtime.
        env_strings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    std::vector<std::string> arg_strings = {options.argv0.empty() ? program : options.argv0};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(options.stdin_terminal ? terminal_side : in, STDIN_FILENO);
        if (options.stdout_terminal) {
            dup2(terminal_side, STDOUT_FILENO);
        } else if (!options.stdout_path.empty()) {
            int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) _exit(126);
            dup2(fd, STDOUT_FILENO);
        } else {
            dup2(out_, STDOUT_FILENO);
        }
        dup2(options.stderr_terminal ? terminal_side : err_, STDERR_FILENO);
        // A pipe whose read end is closed makes each write fail with EPIPE or raise SIGPIPE. This
        // runs after the ordinary redirections and so overrides them.
        for (auto [broken, target] : {std::pair{options.stdout_broken, STDOUT_FILENO},
                                      std::pair{options.stderr_broken, STDERR_FILENO}}) {
            int ends[2];
            if (!broken) continue;
            if (pipe(ends) != 0) _exit(126);
            dup2(ends[1], target);
            close(ends[0]);
            close(ends[1]);
        }
        // An ignored signal stays ignored across execve, so the default is set here whatever the
        // test process had; the same goes for SIGINT below.
        signal(SIGPIPE, SIG_DFL);
        // The limit also covers standard output and standard error when they are regular files, as
        // out_ and err_ are.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        signal(SIGINT, options.ignore_interrupt ? SIG_IGN : SIG_DFL);
        // Comes after stdout_path is opened, so a relative stdout_path is resolved from the test's
        // directory, but a relative program path from cwd.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.unprivileged && geteuid() == 0) {
            // The group goes first: once the user is changed, the process may no longer change its
            // group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        }
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : arg_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (in >= 0) close(in);
    // The parent must drop its copy, or the last read in wait() would block instead of failing
    // once the program is gone.
    if (terminal_side >= 0) close(terminal_side);
}

Child::~Child() {
    // A child never waited for is killed and reaped, so a test that throws leaves no process or
    // zombie behind.
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Child::send(int signal_number) { kill(pid_, signal_number); }

// Call it once: the process is reaped here, so a second waitpid would fail and throw.
RunResult Child::wait() {
    RunResult result;
    int wait_status = 0;
    for (;;) {
        // A terminal's output is drained so the program never blocks on it.
        if (terminal_ >= 0) {
            char sink[4096];
            while (true) {
                pollfd p{terminal_, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
                const ssize_t n = read(terminal_, sink, sizeof sink);
                if (n <= 0) break;
                shown_.append(sink, static_cast<size_t>(n));
            }
        }
        // With a terminal the call only polls, so the loop can return to draining; without one it
        // blocks until the program ends.
        pid_t done = waitpid(pid_, &wait_status, terminal_ >= 0 ? WNOHANG : 0);
        if (done == pid_) break;
        if (done < 0) throw std::runtime_error("waitpid");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waited_ = true;
    // The rest of what the program wrote there; with every end of the terminal
    // closed, a read after the last byte fails.
    if (terminal_ >= 0) {
        char rest[4096];
        ssize_t n;
        while ((n = read(terminal_, rest, sizeof rest)) > 0) shown_.append(rest, static_cast<size_t>(n));
    }
    result.terminal = shown_;
    // Death by a signal is reported the way a shell does: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = read_all(out_);
    result.err = read_all(err_);
    return result;
}

RunResult spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options) {
    Child child(program, args, options);
    return child.wait();
}

bool wait_for_path(const std::string& path, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (path_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a path that appeared during the final sleep or when seconds is 0.
    return path_exists(path);
}

// Replays text as a terminal would show it, with later characters overwriting earlier ones:
// "abc\rX" gives "Xbc\n". Each line gets a newline, so "a\n" ends with an extra empty line.
std::string screen_of(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\t') {
            // Moves to the next multiple of 8, from column 3 to 8 and from 8 to 16, and erases
            // nothing on the way.
            column = (column / 8 + 1) * 8;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    std::string screen;
    for (auto& line : lines) {
        // For a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        screen += line + "\n";
    }
    return screen;
}

bool path_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

struct stat status_of_path(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("no status for " + path);
    return status;
}

// The same size and seed give the same bytes on every run. Each inner loop checks the size too, so
// the result is exactly size bytes long.
Bytes sample_data(size_t size, unsigned seed) {
    Bytes data;
    data.reserve(size);
    // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    static const char* const WORDS[] = {"member ", "window ", "the ",   "of ",    "ploda ", "block ",
                                        "length ", "code ",   "data\n", "tree ",  "1993 ",  "= "};
    while (data.size() < size) {
        // Of 16 choices, 11 append a word, 2 a run of up to 299 equal bytes and 3 up to 199 random
        // bytes, mixing text, repeats and noise.
        uint32_t choice = next() % 16;
        if (choice < 11) {
            for (const char* w = WORDS[next() % 12]; *w != '\0' && data.size() < size; w++) data.push_back(*w);
        } else if (choice < 13) {
            size_t run = next() % 300;
            uint8_t b = static_cast<uint8_t>(next());
            for (size_t i = 0; i < run && data.size() < size; i++) data.push_back(b);
        } else {
            size_t noise = next() % 200;
            for (size_t i = 0; i < noise && data.size() < size; i++) data.push_back(static_cast<uint8_t>(next()));
        }
    }
    return data;
}

// Detects AddressSanitizer alone, by GCC's macro or Clang's __has_feature. The feature test is
// nested because a preprocessor without __has_feature could not parse it.
bool running_under_sanitizers() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

ScratchWorkingDirectory::ScratchWorkingDirectory() {
    if (chdir(directory_.path().c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchWorkingDirectory::~ScratchWorkingDirectory() {
    // Moves to the root, not back to the earlier directory, before directory_ is destroyed. A
    // destructor should not throw, so failure aborts.
    if (chdir("/") != 0) std::abort();
}

SpawnOptions in_dir(const TempDir& dir, std::map<std::string, std::string> env) {
    SpawnOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    // Any variable at all in env also turns on the preloaded library.
    options.preload_faults = !options.env.empty();
    return options;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, Bytes> files_of(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename()] = read_file(entry.path());
    return files;
}
