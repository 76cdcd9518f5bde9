// libploda: compression into ploda members and restoring of members, LZW data,
// pack data and a zip archive's first entry. Every coder keeps its state in an
// object the caller owns; objects on different threads run independently.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "<ploda/ploda.h> needs C++20 (-std=c++20 or later); C programs include <ploda/ploda_c.h>"
#else

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ploda_export.h"

namespace ploda {

// ---------------------------------------------------------------------------
// Errors: the library never prints and never ends the process. What cannot be
// carried on is thrown as an Error: its code() says what went wrong, what() is
// the bare text a program prints after the file's name, for example
// "invalid compressed data--crc error".

// The codes of ploda_errors.h, the one list the C interface expands too.
enum class ErrorCode : int {
#define PLODA_ERROR(NAME, name, number, description) name = number,
#include "ploda_errors.h"
#undef PLODA_ERROR
};

// The code's name as in the list ("crc_mismatch"), and what it means; both
// "unknown" for a value not in the list.
constexpr const char* error_name(ErrorCode code) noexcept {
    switch (code) {
#define PLODA_ERROR(NAME, name, number, description) \
    case ErrorCode::name: return #name;
#include "ploda_errors.h"
#undef PLODA_ERROR
    }
    return "unknown";
}
constexpr const char* error_description(ErrorCode code) noexcept {
    switch (code) {
#define PLODA_ERROR(NAME, name, number, description) \
    case ErrorCode::name: return description;
#include "ploda_errors.h"
#undef PLODA_ERROR
    }
    return "unknown";
}

// A coarse view of the codes, for callers that only tell damage from the
// failures of their own source, sink or memory.
enum class ErrorKind {
    bad_data,          // damaged, not in a known format, or refused unless forced
    unexpected_end,    // the input ended inside a member
    read_failed,       // the source failed; system_error() holds the errno value
    write_failed,      // the sink failed (system_error() holds the errno value), or the output did not fit
    out_of_memory,
    invalid_argument,  // an argument the library cannot take
};

constexpr ErrorKind error_kind(ErrorCode code) noexcept {
    switch (code) {
    case ErrorCode::unexpected_end: return ErrorKind::unexpected_end;
    case ErrorCode::read_failed: return ErrorKind::read_failed;
    case ErrorCode::write_failed:
    case ErrorCode::output_too_small: return ErrorKind::write_failed;
    case ErrorCode::out_of_memory: return ErrorKind::out_of_memory;
    case ErrorCode::invalid_argument: return ErrorKind::invalid_argument;
    default: return ErrorKind::bad_data;
    }
}

class PLODA_API Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& text, int system_error = 0)
        : std::runtime_error(text), code_(code), system_error_(system_error) {}
    // Damage found at a byte of the compressed input, counted from its start.
    static Error at(ErrorCode code, const std::string& text, std::uint64_t offset) {
        Error error(code, text);
        error.offset_ = offset;
        return error;
    }
    ErrorCode code() const noexcept { return code_; }
    ErrorKind kind() const noexcept { return error_kind(code_); }
    int system_error() const noexcept { return system_error_; }
    // Where in the compressed input (counted from its first byte) the damage
    // was found: the byte of a bad LZW code or pack header field; in deflate
    // data the byte the decoder had read to, from the one holding the bad
    // code's last bit to 8 bytes past it; the first byte of a stored CRC or
    // length that differs; the end, for input that ends too soon. Empty for
    // refusals and for errors that are not about a place in the input.
    std::optional<std::uint64_t> offset() const noexcept { return offset_; }

private:
    ErrorCode code_;
    int system_error_;
    std::optional<std::uint64_t> offset_;
};

// ---------------------------------------------------------------------------
// Where the coders read from and write to.

class PLODA_API Source {
public:
    virtual ~Source() = default;
    // Places up to count bytes (count > 0) and returns how many; 0 only at the
    // end of the input. A failure throws Error (read_failed). Whatever a read
    // throws, Error or an exception of the caller's own (a caller giving up),
    // is met after the bytes read before it, on any thread count, and reaches
    // the caller as it was thrown.
    virtual size_t read(std::uint8_t* place, size_t count) = 0;
};

class PLODA_API Sink {
public:
    virtual ~Sink() = default;
    // Takes all count bytes or throws Error (write_failed).
    virtual void write(const std::uint8_t* bytes, size_t count) = 0;
};

// A source over bytes in memory (not copied: they must outlive the source).
class PLODA_API MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    size_t read(std::uint8_t* place, size_t count) override;

private:
    std::span<const std::uint8_t> bytes_;
    size_t position_ = 0;
};

// A sink appending to a vector.
class PLODA_API VectorSink final : public Sink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    void write(const std::uint8_t* bytes, size_t count) override;

private:
    std::vector<std::uint8_t>& bytes_;
};

// A sink into a caller's span: what does not fit is Error(output_too_small),
// thrown once the span is full.
class PLODA_API SpanSink final : public Sink {
public:
    explicit SpanSink(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    void write(const std::uint8_t* bytes, size_t count) override;
    size_t filled() const { return filled_; }

private:
    std::span<std::uint8_t> bytes_;
    size_t filled_ = 0;
};

// A sink that keeps nothing (testing integrity, listing).
class PLODA_API NullSink final : public Sink {
public:
    void write(const std::uint8_t*, size_t) override {}
};

// ---------------------------------------------------------------------------
// Threads.

// The processors this process may run on: those of its affinity mask (as
// taskset sets it), no more than a cgroup v2 CPU quota allows when one is set
// (cpu.max of its cgroup and those above it, rounded up), and at least 1. It
// is read anew at each call. A compression runs no more workers than this,
// whatever CompressOptions::threads asks.
PLODA_API unsigned available_processors();

// The most threads a compression or restore may be asked for; more is
// Error(invalid_argument).
inline constexpr unsigned MAX_THREADS = 1024;

// How the library starts its threads: the workers and the ordering thread of
// a compression on threads. Without
// one (nullptr) it starts std::threads; a caller may hand in its own, for
// example to keep within a thread budget. start() returns the thread running
// body, or throws (or returns a thread that is not joinable) when it cannot
// start one. A compression then goes on with the threads it has, and with
// none on the caller's thread: its bytes are the same, only slower. The calls
// for one object come one at a time, on the caller's thread or on one of the
// object's threads.
class PLODA_API ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    virtual std::thread start(std::function<void()> body) = 0;
};

// ---------------------------------------------------------------------------
// Compression (one member per call or per Compressor). Every member is a
// function of its own input and options: nothing carries over between members.

// A level outside 1..9, a name with a zero byte or more than MAX_THREADS
// threads is Error(invalid_argument), thrown before anything is written.
struct CompressOptions {
    int level = 5;             // 1 fastest .. 9 best
    std::uint32_t mtime = 0;   // modification time for the header, 0 for none
    std::string name = {};     // stored in the header as given when not empty
    // Worker threads; the bytes are the same for any count. No more than
    // available_processors() run, besides an ordering thread, and only for
    // inputs of 1 MiB and more. Each thread adds about 5 MB of memory while
    // the member is made (1 GB of text at level 5: 3 MB on one thread, 34 MB
    // on 8, 75 MB on 15). The source and the sink are used on the caller's
    // thread only, inside its calls.
    // 0: one per available processor.
    unsigned threads = 1;
    ThreadStarter* thread_starter = nullptr;  // must outlive the compression
};

// What one member took and gave.
struct CompressTotals {
    std::uint64_t bytes_in = 0;   // plain bytes compressed
    std::uint64_t bytes_out = 0;  // bytes of the member
    std::uint32_t overhead = 0;   // header and trailer bytes among them
    // The threads the member was made on: those asked for (0: one per
    // available processor), no more than available_processors(); 1 where the
    // caller's thread made it alone (one asked for, an input under 1 MiB, no
    // worker that could start).
    unsigned threads = 1;
};

// One member of the data, no stored name: the bytes a program writes with -c
// for the same input bytes, level and time.
PLODA_API std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data,
                                             const CompressOptions& options = {});

// The largest member size bytes can give, at any level and thread count,
// with no stored name (SIZE_MAX when that does not fit in a size_t). Every
// block is written in the cheapest of its stored and coded forms, but only
// the coded ones remain for a block whose start has left the window, and
// coded bytes take at most 9 bits each: the bound is about 9/8 of size.
PLODA_API std::size_t compress_bound(std::size_t size);

// One member of everything the source gives, written to the sink. Short reads
// are retried until the count asked for is there or the source ends.
PLODA_API CompressTotals compress(Source& source, Sink& sink, const CompressOptions& options = {});

// Streaming compression of one member: the same bytes as compress() of all
// the data written, whatever the sizes of the writes. Output reaches the sink
// as it is ready; finish() writes the rest and the trailer.
// An exception from write() or finish() (the sink's Error, a failed
// allocation) leaves the member unfinished and the object failed: every later
// write() and finish() throws that same exception again, and calls neither
// the sink nor the coders. finish() returns normally only for a complete
// member. Misuse throws std::logic_error and changes nothing: write() after a
// finish() that returned. A second finish() after one that returned does
// nothing. totals() stays readable in every state.
class PLODA_API Compressor {
public:
    Compressor(Sink& sink, const CompressOptions& options = {});
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    void write(std::span<const std::uint8_t> data);
    void finish();
    CompressTotals totals() const;

private:
    struct PLODA_LOCAL State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Restoring (every member of a file; LZW, pack and a zip's first entry too).

// The data of every member. What a program reports only as a warning (trailing
// garbage, a zip's further entries, unknown LZW flags) is appended to *warnings
// when given; what it reports as an error is thrown as Error, for example
// "invalid compressed data--crc error" or "not in ploda format".
// With threads above 1, members of 12 MiB of compressed data and more, unless
// they start with mostly stored blocks, restore on up to that many worker
// threads (no more than available_processors(); the caller's thread reads and
// writes): the same bytes, warnings and Error as one thread, also for damaged
// data. It pays on an idle machine and costs on a busy one, and holds up to
// about 250 MB more memory while it runs. The default is one thread; 0 asks
// for one per available processor.
PLODA_API std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> file,
                                               std::vector<std::string>* warnings = nullptr, unsigned threads = 1);

// The same into out: returns the bytes restored. Data that does not fit is
// Error(output_too_small), with out filled and nothing written past it.
PLODA_API std::size_t decompress(std::span<const std::uint8_t> file, std::span<std::uint8_t> out,
                                 std::vector<std::string>* warnings = nullptr, unsigned threads = 1);

// Restoring data too large to hold in memory. A Decompressor restores what
// decompress() restores, a buffer at a time, into a Sink it is given; each
// restore holds buffers and decoders of about 400 KB while it runs.
// One object serves one thread at a time; objects on different threads run
// independently.
//
// Two ways to feed it:
// - run(source, sink): the decompressor pulls the compressed bytes from the
//   source until it ends; the output goes to the sink as it is restored.
// - write(bytes) ... finish(): the caller pushes the compressed bytes in pieces
//   of any size. The decoding runs on the caller's thread, inside write() and
//   finish() (the sink is called there, never at other times), and starts no
//   thread. write() copies what the decoder does not decode at once, so the
//   bytes need not outlive the call; the decoder goes on each time it holds
//   32 KB of input, and stops where the bytes given run short, to go on there
//   with the next write(). finish() ends the input and returns when the
//   restore is complete. The bytes, warnings and Error (code and place) are
//   those of run() on the same input, whatever the sizes of the pieces. An Error ends the restore and is
//   thrown from the write() or finish() during which the decoder meets it;
//   after that, or after finish(), the object is ready for a new input. Input
//   after the end of the restore (a zip's first entry, LZW data, trailing
//   garbage) is ignored until finish().
// On damage, what was given to the sink before stays given.
// A restore that the sink or the source ended by throwing leaves the object
// failed: every later run(), set_sink(), write() and finish() throws that same
// exception again and touches no sink, source or buffer. Damage does not
// (the object takes a new input); bytes_read() and bytes_written() stay
// readable. Misuse throws std::logic_error and changes nothing: write() or
// finish() with no sink.
class PLODA_API Decompressor {
public:
    explicit Decompressor(Sink* sink = nullptr);
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // threads as for decompress(); the source and sink are used on the caller's thread only.
    void run(Source& source, Sink& sink, std::vector<std::string>* warnings = nullptr, unsigned threads = 1);

    // Push form, into the sink given at construction (or by set_sink()).
    void set_sink(Sink& sink);
    // Has no effect: the push form starts no thread. Kept so that callers
    // written for a push form on a helper thread still build.
    void set_thread_starter(ThreadStarter* starter);
    void write(std::span<const std::uint8_t> bytes);
    void finish(std::vector<std::string>* warnings = nullptr);

    // Of the last (or current) restore: compressed bytes read (pushed: taken
    // by the decoder), data bytes written.
    std::uint64_t bytes_read() const;
    std::uint64_t bytes_written() const;

private:
    struct PLODA_LOCAL State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Restoring a member at a time: what begins the input is probed (its format,
// stored name, time, method), then restored into a sink, and so on to the
// end. decompress() and the Decompressor restore the same way.

// The methods of MemberInfo and MemberRecord; a probe's method is one of them,
// PROBE_FAILED (refused: its notes say why) or PROBE_TRAILING (what follows a
// member is none of the formats).
inline constexpr int METHOD_STORED = 0;    // a zip entry kept as it is
inline constexpr int METHOD_LZW = 1;
inline constexpr int METHOD_PACKED = 2;
inline constexpr int METHOD_DEFLATED = 8;  // a member, or a zip entry
inline constexpr int PROBE_FAILED = -1;
inline constexpr int PROBE_TRAILING = -2;

// A method's name as a listing shows it: "stored", "lzw", "pack", and
// "deflate" for METHOD_DEFLATED and any other value.
PLODA_API const char* method_name(int method) noexcept;

// What the probe found at the start of the input.
enum class Format : int {
    member = 0,     // a ploda member (also after earlier members)
    lzw = 1,        // LZW data (always the final member)
    pack = 2,       // pack data
    zip_entry = 3,  // a zip archive's first entry (the final member)
};

// What a probe or a restore observes without ending it. The values each
// kind carries are named with it.
enum class NoteKind : int {
    // The probe refuses the member (value: the method; the flags).
    unknown_method = 0,
    encrypted = 1,
    // Refusals forgiven by ProbeOptions::forgive_flags (value: the flags).
    multi_part = 2,
    reserved_flags = 3,
    // Header fields skipped (value: the part number; the field's length).
    part_number = 4,
    extra_field = 5,
    // Zip entries refused by the probe (zip_method's value: the method).
    zip_not_valid = 6,
    zip_method = 7,
    zip_encrypted = 8,
    // The start of the input is no known format; input after a member is none.
    not_recognized = 9,
    trailing_garbage = 10,
    // The block decoder: a code that leaves patterns unused.
    incomplete_literal_code = 11,
    incomplete_distance_code = 12,
    // A stored zip entry whose sizes differ (value: uncompressed; other: compressed).
    length_mismatch = 13,
    // LZW data: flags not known (value); a width limit above 16 bits (value).
    lzw_unknown_flags = 14,
    lzw_too_wide = 15,
    // A zip archive with a further entry after the one restored.
    further_entry = 16,
};

struct Note {
    NoteKind kind;
    std::uint32_t value = 0;
    std::uint32_t other = 0;
};

// A note as decompress() words it ("decompression OK, trailing garbage
// ignored"); empty for the notes decompress() passes over (skipped fields,
// incomplete codes, length_mismatch).
PLODA_API std::string note_text(const Note& note);
// The code decompress() throws for a note that refuses the input: needs_force
// (multi_part, reserved_flags), format_violated (zip_not_valid) or
// not_recognized (the other refusals); empty for the notes that do not refuse.
PLODA_API std::optional<ErrorCode> note_refusal(NoteKind kind);

struct ProbeOptions {
    // Members refused for the multi-part or reserved flags are read anyway.
    bool forgive_flags = false;
    // Read a member's stored name into MemberInfo::name, at most name_room
    // bytes (only its final component is kept); a longer one throws
    // Error(name_too_long). Otherwise the name is skipped.
    bool read_name = false;
    size_t name_room = 0;
};

// What the probe found.
struct MemberInfo {
    int method = PROBE_FAILED;  // METHOD_*, PROBE_FAILED or PROBE_TRAILING
    Format format = Format::member;
    bool final = false;         // nothing is read after it (LZW data, a zip entry)
    unsigned flags = 0;         // a member header's flag byte, a zip entry's general flags
    bool has_time = false;      // a member header's time stamp (0 included)
    std::uint32_t time = 0;
    bool has_name = false;
    std::string name;
    // Where the header ends in the reader's buffer: for the first member of
    // an input, the size of its header.
    unsigned header_end = 0;
};

// One member as a listing shows it, complete after its restore.
struct MemberRecord {
    int method = PROBE_FAILED;  // METHOD_*
    bool has_crc = false;       // the CRC of the trailer, local header or descriptor (checked)
    std::uint32_t crc = 0;
    bool has_time = false;      // a member header's time stamp
    std::uint32_t time = 0;
    std::uint64_t compressed_size = 0;  // from the signature to the end of the trailer or data
    std::uint64_t plain_size = 0;       // bytes restored, in full (not modulo 2^32)
    unsigned overhead = 0;              // a member's header and trailer bytes; 0 for the other formats
};

// What a restore did.
enum class Restored : int {
    done = 0,
    refused = 1,        // nothing was written (LZW data of a width above 16 bits)
    further_entry = 2,  // done, and a further zip entry follows the first
};

// How a MemberReader restores deflate data.
struct RestoreOptions {
    // Worker threads, as for decompress() (ploda16's library uses one).
    unsigned threads = 1;
    // The input streams in (a pipe): the threads start on what has come,
    // rather than once enough of the member is read to know it pays.
    bool input_streams_in = false;
    // The sink may be called on a helper thread of the restore (one at a
    // time, in order); otherwise only on the caller's thread.
    bool sink_on_helper_thread = false;
    // The source may be read on a helper thread of the restore, ahead of
    // the decoder; only for a source whose reads never wait on another
    // program, so that none is left waiting once the restore has ended.
    bool source_on_helper_thread = false;
};

// The compressed size from which a member may restore on threads: an input
// smaller than this is best read on one thread from the start.
PLODA_API std::uint64_t threaded_restore_from();

// Reads the members of one input in turn. Each probe() reads the signature
// and header of the next member, each restore() its data, checked against
// its trailer, local header or descriptor. Notes (refusals, skipped fields,
// warnings) are appended to the caller's list in the order they arise, also
// when an Error interrupts. A refused probe (PROBE_FAILED) or trailing input
// (PROBE_TRAILING) ends the input, as does a final member; otherwise
// more_input_follows() tells whether to probe again.
class PLODA_API MemberReader {
public:
    // More than MAX_THREADS threads is Error(invalid_argument).
    explicit MemberReader(Source& source, const RestoreOptions& options = {});
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    MemberInfo probe(const ProbeOptions& options, std::vector<Note>& notes);
    // Damage, a failed check and the end of the input throw Error; what was
    // given to the sink before stays given.
    Restored restore(Sink& sink, std::vector<Note>& notes);
    // Whether input remains after a member (false only at the real end).
    bool more_input_follows();

    int members_probed() const;
    // Compressed bytes read from the source so far.
    std::uint64_t input_count() const;
    // Bytes the last restore() gave to the sink.
    std::uint64_t output_count() const;
    // The member of the last probe and restore: the probe gives the method
    // and time, a completed restore the sizes and CRC.
    const MemberRecord& last_member() const;

private:
    struct PLODA_LOCAL State;
    std::unique_ptr<State> state_;
};

}  // namespace ploda

#endif
