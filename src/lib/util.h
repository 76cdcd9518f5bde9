// The decoders' buffered input and output: an input cursor over a Source and
// an output window drained to a Sink, with the CRC and byte counts of what
// passes. Each object owns its buffer; the caller owns the objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <new>

#include "coders.h"

namespace ploda {

// Every buffer of the decoders is one allocation of at most 64 KB in the
// segmented build, addressed with BufferIndex.
#if defined(MAXSEG_64K)
inline constexpr size_t SEGMENT_LIMIT = 65536;
static_assert(sizeof(BufferIndex) == 2, "16-bit buffer indices in the segmented build");
#else
inline constexpr size_t SEGMENT_LIMIT = SIZE_MAX;
#endif

[[noreturn]] void throw_out_of_memory();

// Thrown by an open cursor (the push form) for a read it cannot serve yet:
// the decoder goes back to a place it resumes from once more input is fed.
// Not an Error: nothing that catches those may take it.
struct InputWanted {};

// count zeroed elements, or Error(out_of_memory).
template <typename T>
std::unique_ptr<T[]> allocate_zeroed(size_t count) {
    T* memory = new (std::nothrow) T[count]();
    if (memory == nullptr) throw_out_of_memory();
    return std::unique_ptr<T[]>(memory);
}

// The buffered input of a decoder. A refill gathers up to INPUT_BUFFER_SIZE
// bytes; bytes delivered before a failing read are used first and the next
// refill meets the failure again: a failed read is kept and thrown again,
// never retried, whatever the source would give on a second try.
class InputCursor {
public:
    explicit InputCursor(Source& source);
    InputCursor(const InputCursor&) = delete;
    InputCursor& operator=(const InputCursor&) = delete;

    int next_byte() { return position < length ? buffer[position++] : refill(); }
    // Fills the buffer anew and returns its first byte; the end of the input
    // throws Error(unexpected_end).
    int refill() { return refill_keeping(0); }
    // The same, keeping the keep bytes before the position at the front of
    // the buffer (a decoder may yet give them back); returns the first new byte.
    int refill_keeping(unsigned keep);
    // Makes at least count unread bytes available in the buffer (keeping the
    // unread ones), unless the input ends first; returns whether they are there.
    bool ahead(unsigned count);
    // Keeps the keep bytes before the position and the unread ones, moved to
    // the front, and reads until wanted unread bytes are there; false when the
    // input ends first or a read fails (the next refill meets the failure again).
    bool gather(unsigned keep, unsigned wanted);
    // Whether unread input remains; false only at the real end of the input.
    bool more_follows() { return ahead(1); }
    // The input offset of the next unread byte.
    uint64_t offset() const { return count - (length - position); }
    // A 32-bit value, low byte first.
    uint32_t next_word32();
    // One read of the source into place (counted); 0 at the end of the input.
    size_t read_some(uint8_t* place, size_t count);
    // Throws the failure of an earlier read, if one was kept.
    void throw_if_failed() const {
        if (failure_) std::rethrow_exception(failure_);
    }
    // The kept failure, which the cursor no longer keeps: for a source that
    // takes back the unread bytes and throws it after them.
    std::exception_ptr take_failure() { return std::exchange(failure_, nullptr); }

    // The push form: the caller feeds the bytes instead of the source. While
    // the cursor is open more may come, and refill_keeping(), ahead() and
    // read_some() throw InputWanted where they would read (gather() returns
    // false); closed, the source (then at its end) is read as ever. feed()
    // moves the bytes from mark on (and the eight before the position, which
    // a decoder may give back) to the front, appends what fits of the count
    // given, up to INPUT_BUFFER_SIZE, and returns how many it took.
    size_t feed(const uint8_t* bytes, size_t count);
    bool open = false;
    BufferIndex mark = 0;

    Source& source;
    uint8_t* const buffer;  // INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK bytes
    BufferIndex position = 0;
    BufferIndex length = 0;
    uint64_t count = 0;  // bytes read from the source

private:
    // Reads the source once, or throws the failure kept from before.
    size_t read_source(uint8_t* place, size_t count);

    std::unique_ptr<uint8_t[]> storage_;
    std::exception_ptr failure_;  // the first failed read's Error, kept
};

// The decoders' output: history and pending output in one buffer of
// WINDOW_BYTES (+ margin); drain() passes bytes[0, fill) to the sink with the
// CRC taken on the way.
class OutputWindow {
public:
    OutputWindow();
    OutputWindow(const OutputWindow&) = delete;
    OutputWindow& operator=(const OutputWindow&) = delete;

    // A new member's output: empty, CRC and count from zero, into sink.
    void start(Sink& output) {
        sink = &output;
        fill = 0;
        crc = 0;
        count = 0;
    }
    void drain() {
        deliver(bytes, fill);
        fill = 0;
    }
    // Passes count bytes of the buffer to the sink, taking the CRC and count.
    void deliver(const uint8_t* from, size_t count);
    // Moves count input bytes unchanged into the window, draining it whenever it fills.
    void copy_input(InputCursor& input, uint32_t count);

    uint8_t* const bytes;
    BufferIndex fill = 0;
    uint32_t crc = 0;    // of everything drained since start()
    uint64_t count = 0;  // bytes drained since start()
    Sink* sink = nullptr;

private:
    std::unique_ptr<uint8_t[]> storage_;
};

#if defined(MAXSEG_64K)
static_assert(INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK <= SEGMENT_LIMIT);
static_assert(WINDOW_BYTES + WINDOW_MARGIN <= SEGMENT_LIMIT);
#endif

}  // namespace ploda
