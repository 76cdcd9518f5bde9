// Restoring one deflate stream on several threads with the bytes, verdicts and
// stops of one thread. ReadAhead sits between a member reader's cursor and its
// source and keeps what was read ahead; a ParallelInflater owns its workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "inflate.h"
#include "notes.h"
#include "util.h"

namespace ploda {

class ThreadStarter;
class WorkerPool;

// Input read from the source in one piece: immutable once shared.
struct InputPiece {
    uint64_t offset = 0;  // of its first byte, counted from the reader's first byte
    size_t size = 0;
    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> bytes;
};
using InputPiecePtr = std::shared_ptr<const InputPiece>;

// The memory of pieces no longer held, for the next reads: fresh memory costs
// a page fault a page on the reading thread. Any thread (a piece's last holder
// may be a worker); the lock orders the list.
class PieceMemory {
public:
    std::unique_ptr<uint8_t[]> take(size_t capacity);
    void give(std::unique_ptr<uint8_t[]> bytes, size_t capacity);

private:
    static constexpr size_t KEEP = 64;
    std::mutex lock_;
    size_t capacity_ = 0;  // of the buffers kept
    std::vector<std::unique_ptr<uint8_t[]>> kept_;
};

// The source of a member reader's cursor. Normally it passes reads through;
// bytes a restore on threads read ahead are kept as pieces and handed out
// again first. Used on one thread (the caller's) only, but for the source's
// reads when it reads ahead on a thread of its own; the pieces it hands to
// workers never change.
class ReadAhead final : public Source {
public:
    explicit ReadAhead(Source& source);
    size_t read(uint8_t* place, size_t count) override;

    // The offset of the next byte read() gives.
    uint64_t served() const { return served_; }
    // Where read() goes on: within the pieces held, or at their end.
    void serve_from(uint64_t offset) { served_ = offset; }
    // Bytes just given out and not used, back in front of what follows.
    void put_back(const uint8_t* bytes, size_t count);
    // A failed read the cursor met after the bytes it held: thrown again at
    // end(), after them, where one thread meets it.
    void keep_failure(std::exception_ptr failure) {
        if (failure != nullptr && failure_ == nullptr) failure_ = std::move(failure);
    }
    // Reads one piece of up to size bytes from the source (full reads); false
    // when nothing more came. The end of the source or its failure is kept:
    // read() then ends, or throws that failure again, at the same place.
    bool read_piece(size_t size);
    // While keeping, read() takes new input as pieces (read_piece) so workers
    // can be given it; otherwise it reads into place directly.
    bool keeping = false;
    size_t piece_size = size_t(1) << 20;  // of the pieces read() takes while keeping
    uint64_t end() const { return end_; }
    // Nothing more will come from the source (it ended or failed at end()).
    bool exhausted() const { return ended_ || failure_ != nullptr; }
    // The pieces held that overlap [from, to).
    std::vector<InputPiecePtr> pieces_between(uint64_t from, uint64_t to) const;
    // The byte at offset, which must be held.
    uint8_t byte_at(uint64_t offset) const;
    // Drops the pieces that end at or before offset.
    void release_before(uint64_t offset);

    // Reading ahead on a thread of its own, for a source whose reads do not
    // wait on another program (a regular file's): pieces of piece_size are
    // read while less than the offset wanted has come, and taken on the
    // caller's thread by read_piece() (which waits for one) or collect()
    // (which takes what has come). arrived is called on the reading thread
    // after each piece and at the end. False when no thread could start: the
    // reads stay on the caller's thread. The source is then called on that
    // thread only, until stop_reading_ahead(), which keeps what was read as
    // pieces.
    bool start_reading_ahead(ThreadStarter* starter, std::function<void()> arrived);
    bool reading_ahead() const { return ahead_ != nullptr; }
    void want_until(uint64_t offset);
    bool collect();
    // A piece, or the end, has come and is not taken yet.
    bool news_waiting() const;
    void stop_reading_ahead();
    ~ReadAhead();

private:
    struct Ahead;
    std::shared_ptr<InputPiece> gather(size_t size, uint64_t offset, bool& ended, std::exception_ptr& failure);
    void read_ahead_loop();
    bool take_ahead(size_t size, bool wait);
    bool take_ready(Ahead& ahead);
    void want_until(Ahead& ahead, uint64_t offset);
    std::unique_ptr<Ahead> ahead_;
    Source& source_;
    std::deque<InputPiecePtr> pieces_;  // contiguous, ending at end_
    std::shared_ptr<PieceMemory> memory_ = std::make_shared<PieceMemory>();
    uint64_t served_ = 0;
    uint64_t end_ = 0;  // bytes taken from the source
    bool ended_ = false;
    std::exception_ptr failure_;
};

#if !defined(MAXSEG_64K)
struct ParallelInflateOptions {
    unsigned threads = 2;  // workers; the caller's thread reads, stitches and writes
    // Compressed bytes per chunk, also the size of each read.
    // Small enough that every worker has several, so the first (which the
    // others wait for) and the last are short; and the memory held, about
    // the output of threads + 2 chunks, two bytes a value while markers
    // last, is first touched (a page fault a page) once for fewer bytes.
    // Below it the searches for a block start take more than they save.
    size_t chunk_bytes = size_t(256) << 10;
    // Input a chunk may decode past the next chunk's start.
    size_t lookahead_bytes = size_t(1) << 20;
    // Output after which a chunk hands over what it has, at the next block end.
    size_t span_bytes = size_t(512) << 10;
    // Output a chunk holds, not yet written, before it waits its turn: with
    // two bytes a value while markers last, this bounds the memory.
    size_t chunk_budget = size_t(4) << 20;
    // Deflate data that ends within this many bytes is restored on one thread:
    // below it, starting the workers and the memory they fill take longer
    // than the work they share (measured on text, code and a shared library).
    uint64_t parallel_from = uint64_t(12) << 20;
    // Chunks are made as their input comes, while the stream is not yet
    // known to reach parallel_from, so the workers need not wait for all of
    // that to arrive (and a stream found shorter stays on them): for input
    // that another program writes (a pipe), or that is known to be large.
    bool start_early = false;
    // ... once this much of it has come: below, starting the workers costs
    // more than they save (a stream of a few hundred KB restores in a few
    // milliseconds on one thread).
    uint64_t early_from = uint64_t(2) << 20;
    // The sink may be called on a thread of the restore (one call at a time,
    // in order, all within the restore's call): a writer thread then gives it
    // the output while the ordering goes on. Without, it is called on the
    // caller's thread only, as the library promises its callers.
    bool sink_on_helper_thread = false;
    // The source may be read on a thread of the restore, ahead of the work
    // (one call at a time, in order, all within the restore's call): for a
    // source whose reads do not wait on another program, whose reads can
    // then always end (a regular file's).
    bool source_on_helper_thread = false;
    ThreadStarter* thread_starter = nullptr;  // tests: threads that fail to start
};

// Where the engine's search for a chunk's first block starts stops, in the
// size bytes that hold member-relative byte base onward, looking at bits
// [from, to): found is the bit it stood on, bit the block's first header bit
// (of LEN for a stored block). For tests; false when it finds none.
struct BlockStart {
    uint64_t found = 0;
    uint64_t bit = 0;
    bool stored = false;
};
bool find_block_start(const uint8_t* bytes, size_t size, uint64_t base, uint64_t from, uint64_t to, BlockStart& start);

// Decodes deflate streams as Inflater::decode_stream does, on threads: the
// same bytes reach the window's sink (in whole 32 KB halves until the end),
// with the same result, Error, notes and window counts. Whatever goes wrong
// on the threads hands the rest to the reader's own inflater at the last
// place proven, so damage is met by one thread.
class ParallelInflater {
public:
    explicit ParallelInflater(const ParallelInflateOptions& options);
    ~ParallelInflater();
    ParallelInflater(const ParallelInflater&) = delete;
    ParallelInflater& operator=(const ParallelInflater&) = delete;

    // The stream starts at the cursor's position; input reads the source
    // through read_ahead, inflater decodes from input into window.
    int decode_stream(ReadAhead& read_ahead, InputCursor& input, OutputWindow& window, Inflater& inflater,
                      std::vector<Note>* notes);

    // Of the last decode_stream: chunks whose output was taken, and times the
    // one-thread decoder took over (tests).
    size_t chunks_used() const { return chunks_used_; }
    size_t handovers() const { return handovers_; }
    // Runs of stored blocks given to the one-thread decoder, past the chunks (tests).
    size_t stored_runs() const { return stored_runs_; }

private:
    struct Run;
    ParallelInflateOptions options_;
    std::unique_ptr<WorkerPool> workers_;
    size_t chunks_used_ = 0;
    size_t handovers_ = 0;
    size_t stored_runs_ = 0;
};
#endif

}  // namespace ploda
