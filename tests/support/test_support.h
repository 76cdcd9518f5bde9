// Helpers shared by the tests of the library and the programs: descriptors
// holding given bytes, sources and sinks over memory, running the real
// programs. The tests of the program's own code add program_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ploda/ploda.h"

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);

// Bytes of a linear congruential sequence, the same for the same seed in
// every test: its bits 16 and up taken modulo `modulus`, or (noise, bytes that
// do not compress) its bits 23 and up.
Bytes filled(size_t size, uint32_t seed = 1, unsigned modulus = 256);
Bytes noise(size_t size, uint32_t seed = 12345);

// CRC-32 computed bit by bit, independent of the library's tables and kernels.
uint32_t bitwise_crc(const uint8_t* bytes, size_t count);
inline uint32_t reference_crc(const Bytes& data) { return bitwise_crc(data.data(), data.size()); }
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

// A source over a descriptor (the reading end of pipe_with), one read a call.
class ReadingSource final : public ploda::Source {
public:
    explicit ReadingSource(int descriptor) : descriptor_(descriptor) {}
    size_t read(std::uint8_t* place, size_t count) override;

private:
    int descriptor_;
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

// What decompress() makes of a file: its data and warnings, and the text and
// kind of the Error that ended it (error empty: none).
struct Decompressed {
    Bytes data;
    std::vector<std::string> warnings;
    std::string error;
    ploda::ErrorKind kind{};
    bool operator==(const Decompressed&) const = default;
};
Decompressed decompressed(const Bytes& file);

// Runs child in a child process whose affinity mask is processors 0 and 1 (as
// `taskset -c 0,1` sets it) and gives its exit status: 100 where that mask
// cannot be set, -1 where the child did not exit.
int status_on_two_processors(int (*child)(const void* context), const void* context);
template <class Child>
int status_on_two_processors(const Child& child) {
    return status_on_two_processors([](const void* c) { return (*static_cast<const Child*>(c))(); }, &child);
}

// The program's message for a library error that ends the run, as the driver
// prints it for the input "input" (for errors other than system failures).
std::string fatal_text(const ploda::Error& error);
