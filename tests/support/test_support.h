// Helpers shared by the tests: descriptors holding given bytes, captured
// standard error, fatal ends caught as exceptions, and running the real programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver_records.h"

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);
std::string text_of(const Bytes& bytes);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// A descriptor open for reading that yields exactly these bytes (a temporary file).
int descriptor_with(const Bytes& bytes);
// A pipe whose reading end yields the bytes, written by a child in pieces of
// the given size (so reads come back short).
int pipe_with(const Bytes& bytes, size_t piece_size);
// A descriptor open for writing on a fresh temporary file; contents_of reads it back.
int output_descriptor();
Bytes contents_of(int descriptor);

// Puts the test's run and file records back to the start-up defaults and
// captures standard error for the lifetime of the object.
class ProcessState {
public:
    ProcessState();
    ~ProcessState();
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
    // Everything written to standard error so far (and forgets it).
    std::string take_stderr();

private:
    int saved_stderr_;
    int capture_fd_;
};

// Result of one run of a real program.
struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    std::string terminal;  // what a terminal of SpawnOptions was sent, line ends unconverted
};

struct RunOptions {
    std::string stdin_data;
    std::map<std::string, std::string> env;  // added to a minimal environment
    std::string cwd;                          // empty: a fresh empty directory
    std::string argv0;                        // empty: the program path
    bool stdin_closed = false;
};

// Runs the program (a path) with the arguments and waits for it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// A fresh empty directory under the temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The two programs, for tables that run each case against both.
inline const std::vector<std::string> BOTH_PROGRAMS = {PLODA_PROGRAM, PLODA16_PROGRAM};

// A source over bytes handing out at most piece bytes per read (0: as many as
// asked), so reads come back short as from a pipe.
class PieceSource final : public ploda::Source {
public:
    explicit PieceSource(const Bytes& bytes, size_t piece = 0) : bytes_(bytes), piece_(piece) {}
    size_t read(std::uint8_t* place, size_t count) override;
    size_t reads() const { return reads_; }

private:
    Bytes bytes_;
    size_t piece_;
    size_t at_ = 0;
    size_t reads_ = 0;
};

// A sink collecting what it is given.
class BytesSink final : public ploda::Sink {
public:
    void write(const std::uint8_t* bytes, size_t count) override { data.insert(data.end(), bytes, bytes + count); }
    Bytes data;
};

// A sink that fails its call number `failing` (from 0; SIZE_MAX: none) as a
// full disk would, once, taking every other call; it counts every call.
class CallFailingSink final : public ploda::Sink {
public:
    explicit CallFailingSink(size_t failing = SIZE_MAX) : failing_(failing) {}
    void write(const std::uint8_t* bytes, size_t count) override {
        if (calls_++ == failing_) throw ploda::Error(ploda::ErrorCode::write_failed, "No space left on device", 28);
        data.insert(data.end(), bytes, bytes + count);
    }
    size_t calls() const { return calls_; }
    Bytes data;

private:
    size_t failing_;
    size_t calls_ = 0;
};

// A source of the bytes in reads of at most `piece`, failing from read number
// `failing` on (from 0; SIZE_MAX: never) as a broken device would; with once,
// only that read fails and the later ones go on with the bytes.
class CallFailingSource final : public ploda::Source {
public:
    CallFailingSource(const Bytes& bytes, size_t piece, size_t failing = SIZE_MAX, bool once = false)
        : source_(bytes, piece), failing_(failing), once_(once) {}
    size_t read(std::uint8_t* place, size_t count) override {
        const size_t call = calls_++;
        if (once_ ? call == failing_ : call >= failing_)
            throw ploda::Error(ploda::ErrorCode::read_failed, "Input/output error", 5);
        return source_.read(place, count);
    }
    size_t calls() const { return calls_; }

private:
    PieceSource source_;
    size_t failing_;
    bool once_;
    size_t calls_ = 0;
};

// The program's message for a library error that ends the run, as the driver
// prints it for the input "input" (for errors other than system failures).
std::string fatal_text(const ploda::Error& error);
