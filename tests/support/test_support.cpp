// Helpers shared by the tests (see test_support.h).
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Gives the tests byte strings, files, descriptors and child processes over plain POSIX calls.
// Input goes from a byte vector into an unlinked temporary file or a pipe, and output is gathered
// in such a file and read back afterwards. run_program joins these pieces around fork and execve,
// while ProcessState captures standard error inside the test process itself. Callers own the
// descriptors they are given and close them.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes read_file(const std::string& path) {
    Bytes data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    return data;
}

void write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

static void write_fully(int fd, const uint8_t* data, size_t size) {
    // write may accept fewer bytes than asked, so each pass goes on from what was taken.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int descriptor_with(const Bytes& bytes) {
    char name[] = "/tmp/ploda-test-XXXXXX";
    int fd = mkstemp(name);
    // With its name gone, the file lasts only as long as a descriptor to it is open, so no cleanup
    // is needed.
    unlink(name);
    write_fully(fd, bytes.data(), bytes.size());
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A forked child feeds the pipe, so data larger than the pipe's buffer cannot block the caller.
// With 10 bytes and piece_size 4 it writes 4, 4 and 2, pausing between them so a reader tends to
// see short reads. piece_size must be above zero, or the loop would not advance.
int pipe_with(const Bytes& bytes, size_t piece_size) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        for (size_t at = 0; at < bytes.size(); at += piece_size) {
            write_fully(ends[1], bytes.data() + at, std::min(piece_size, bytes.size() - at));
            usleep(200);
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    // The reader meets end of file only when every write end is closed, this copy included.
    close(ends[1]);
    return ends[0];
}

int output_descriptor() {
    char name[] = "/tmp/ploda-test-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

Bytes contents_of(int descriptor) {
    Bytes data;
    off_t size = lseek(descriptor, 0, SEEK_END);
    data.resize(static_cast<size_t>(size));
    // pread leaves the offset at the end, where lseek put it, so a writer sharing it continues
    // after the existing data.
    if (size > 0 && pread(descriptor, data.data(), data.size(), 0) != size) throw std::runtime_error("pread");
    return data;
}

ProcessState::ProcessState() {
    test_run = Run{};
    current_file = FileRecord{};
    std::strcpy(current_file.input_name, "input");
    std::strcpy(current_file.output_name, "output");
    // Text buffered earlier must reach the old standard error before the descriptor is switched.
    std::fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    capture_fd_ = output_descriptor();
    dup2(capture_fd_, STDERR_FILENO);
}

ProcessState::~ProcessState() {
    std::fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    close(capture_fd_);
}

std::string ProcessState::take_stderr() {
    std::fflush(stderr);
    std::string text = text_of(contents_of(capture_fd_));
    if (ftruncate(capture_fd_, 0) != 0) throw std::runtime_error("ftruncate");
    lseek(capture_fd_, 0, SEEK_SET);
    return text;
}

static std::string drain(int fd) {
    std::string text;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Because output goes to files, the child cannot stall on a full pipe, and waiting for it before
// reading is enough.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    // Standard input comes from a temporary file, the outputs go to temporary files.
    // Without a directory of its own the program runs in a fresh empty one, so a
    // stray operand never touches the source tree.
    TempDir scratch;
    const std::string& cwd = options.cwd.empty() ? scratch.path() : options.cwd;
    int in = options.stdin_closed ? -1 : descriptor_with(bytes_of(options.stdin_data));
    int out = output_descriptor();
    int err = output_descriptor();
    pid_t child = fork();
    if (child == 0) {
        if (in >= 0) dup2(in, STDIN_FILENO); else close(STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        // These pointers refer into env_strings, so the vector must be complete before they are
        // taken.
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string argv0 = options.argv0.empty() ? program : options.argv0;
        std::vector<std::string> arg_strings = {argv0};
        arg_strings.insert(arg_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : arg_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails; 127 marks that, as 126 marks a failed chdir.
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    RunResult result;
    // A child ended by signal 9 gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // The child shared this offset and left it after its last byte.
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    result.out = drain(out);
    result.err = drain(err);
    if (in >= 0) close(in);
    close(out);
    close(err);
    return result;
}

TempDir::TempDir() {
    char name[] = "/tmp/ploda-dir-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights come back first, so a directory a test had locked can still be emptied; error
    // codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// A piece_ of 0 sets no limit. With 10 bytes, piece_ 4 and count 8, successive calls give 4, 4, 2
// and then 0 for the end; reads_ counts that last call too.
size_t PieceSource::read(std::uint8_t* place, size_t count) {
    reads_++;
    size_t n = std::min(count, bytes_.size() - at_);
    if (piece_ > 0) n = std::min(n, piece_);
    if (n > 0) std::memcpy(place, bytes_.data() + at_, n);
    at_ += n;
    return n;
}

std::string fatal_text(const ploda::Error& error) { return std::string("\nploda: input: ") + error.what() + "\n"; }
