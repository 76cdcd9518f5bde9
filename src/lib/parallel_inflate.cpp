// Restoring one deflate stream on threads. The compressed data is cut into
// chunks; a worker finds a block start at or after its chunk's cut and
// decodes from there without the window (16-bit values, markers standing for
// bytes of the unknown 32 KiB before the chunk) until 32 KiB free of markers
// let it go on in bytes with the block decoder. The caller's thread takes the
// chunks in order: a chunk counts only when it starts where the one before it
// ended, its markers are replaced from that window and its bytes written in
// whole 32 KiB halves, by a writer thread. Anything else hands the rest to
// the one-thread decoder at the last block boundary proven, which may hand
// back at a later chunk.
#include "parallel_inflate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "crc32.h"
#include "parallel_stored.h"
#include "worker_pool.h"
#include "ploda/ploda.h"

namespace ploda {

// ---------------------------------------------------------------------------
// Read-ahead

size_t ReadAhead::read(uint8_t* place, size_t count) {
    for (;;) {
        if (served_ < end_) {
            for (const InputPiecePtr& piece : pieces_) {
                if (served_ >= piece->offset + piece->size) continue;
                const size_t at = static_cast<size_t>(served_ - piece->offset);
                const size_t n = std::min(count, piece->size - at);
                std::memcpy(place, piece->bytes.get() + at, n);
                served_ += n;
                if (!keeping) release_before(served_);
                return n;
            }
            throw Error(ErrorCode::read_failed, "internal error, input not held");
        }
        if (failure_ != nullptr) std::rethrow_exception(failure_);
        if (ended_) return 0;
        if (keeping || ahead_ != nullptr) {
            read_piece(std::max<size_t>(count, piece_size));
            continue;
        }
        const size_t got = source_.read(place, count);
        served_ += got;
        end_ += got;
        return got;
    }
}

void ReadAhead::put_back(const uint8_t* bytes, size_t count) {
    const uint64_t from = served_ - count;
    const uint64_t held_from = pieces_.empty() ? end_ : pieces_.front()->offset;
    if (from < held_from) {
        auto piece = std::make_shared<InputPiece>();
        piece->offset = from;
        piece->size = static_cast<size_t>(held_from - from);
        piece->bytes.reset(new uint8_t[piece->size]);
        std::memcpy(piece->bytes.get(), bytes, piece->size);
        pieces_.push_front(std::move(piece));
    }
    served_ = from;
}

std::unique_ptr<uint8_t[]> PieceMemory::take(size_t capacity) {
    {
        std::lock_guard<std::mutex> held(lock_);
        if (capacity == capacity_ && !kept_.empty()) {
            std::unique_ptr<uint8_t[]> bytes = std::move(kept_.back());
            kept_.pop_back();
            return bytes;
        }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[capacity]);
}

void PieceMemory::give(std::unique_ptr<uint8_t[]> bytes, size_t capacity) {
    std::lock_guard<std::mutex> held(lock_);
    if (capacity != capacity_) {
        kept_.clear();
        capacity_ = capacity;
    }
    if (kept_.size() < KEEP) kept_.push_back(std::move(bytes));
}

std::shared_ptr<InputPiece> ReadAhead::gather(size_t size, uint64_t offset, bool& ended, std::exception_ptr& failure) {
    std::shared_ptr<PieceMemory> memory = memory_;
    std::shared_ptr<InputPiece> piece(new InputPiece, [memory](InputPiece* gone) {
        if (gone->bytes) memory->give(std::move(gone->bytes), gone->capacity);
        delete gone;
    });
    piece->offset = offset;
    piece->capacity = size;
    piece->bytes = memory_->take(size);
    size_t gathered = 0;
    while (gathered < size) {
        size_t got = 0;
        try {
            // Reads of the size one thread asks for: a source sees the same calls.
            got = source_.read(piece->bytes.get() + gathered, std::min<size_t>(size - gathered, INPUT_BUFFER_SIZE));
        } catch (...) {
            // Whatever the source throws (its read failing, or its caller
            // giving up) is met where one thread would meet it.
            failure = std::current_exception();
            break;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        gathered += got;
    }
    if (gathered == 0) return nullptr;
    piece->size = gathered;
    return piece;
}

bool ReadAhead::read_piece(size_t size) {
    if (exhausted()) return false;
    if (ahead_ != nullptr) return take_ahead(size, true);
    std::shared_ptr<InputPiece> piece = gather(size, end_, ended_, failure_);
    if (piece == nullptr) return false;
    end_ += piece->size;
    pieces_.push_back(std::move(piece));
    return true;
}

// ---------------------------------------------------------------------------
// Reading ahead on a thread: the pieces it read wait in ready, in order,
// from end_ on; the end or failure it met comes after them.
struct ReadAhead::Ahead {
    std::mutex lock;
    std::condition_variable wake;  // the reading thread's
    std::condition_variable came;  // the caller's
    std::deque<std::shared_ptr<InputPiece>> ready;
    uint64_t next = 0;    // the offset of the next byte to read
    uint64_t wanted = 0;  // read while next is below
    bool stop = false;
    bool ended = false;
    std::exception_ptr failure;
    std::function<void()> arrived;
    std::thread thread;
};

bool ReadAhead::start_reading_ahead(ThreadStarter* starter, std::function<void()> arrived) {
    if (ahead_ != nullptr || exhausted()) return ahead_ != nullptr;
    auto ahead = std::make_unique<Ahead>();
    ahead->next = ahead->wanted = end_;
    ahead->arrived = std::move(arrived);
    ahead_ = std::move(ahead);
    try {
        ahead_->thread = start_thread(starter, [this] { read_ahead_loop(); });
    } catch (...) {
    }
    if (!ahead_->thread.joinable()) ahead_.reset();
    return ahead_ != nullptr;
}

void ReadAhead::read_ahead_loop() {
    Ahead& ahead = *ahead_;
    std::unique_lock<std::mutex> held(ahead.lock);
    for (;;) {
        ahead.wake.wait(held, [&] { return ahead.stop || ahead.next < ahead.wanted; });
        if (ahead.stop) return;
        const uint64_t offset = ahead.next;
        held.unlock();
        bool ended = false;
        std::exception_ptr failure;
        std::shared_ptr<InputPiece> piece;
        try {
            piece = gather(piece_size, offset, ended, failure);
        } catch (...) {
            // No memory for the piece: the caller's thread reads on.
            held.lock();
            ahead.stop = true;
            ahead.came.notify_all();
            held.unlock();
            if (ahead.arrived) ahead.arrived();
            return;
        }
        held.lock();
        if (piece != nullptr) {
            ahead.next += piece->size;
            ahead.ready.push_back(std::move(piece));
        }
        ahead.ended = ended;
        ahead.failure = failure;
        ahead.came.notify_all();
        held.unlock();
        if (ahead.arrived) ahead.arrived();
        held.lock();
        if (ended || failure != nullptr) {
            ahead.wake.wait(held, [&] { return ahead.stop; });
            return;
        }
    }
}

bool ReadAhead::take_ahead(size_t size, bool wait) {
    Ahead& ahead = *ahead_;
    std::unique_lock<std::mutex> held(ahead.lock);
    want_until(ahead, end_ + size);
    if (wait)
        ahead.came.wait(held, [&] {
            return !ahead.ready.empty() || ahead.ended || ahead.failure != nullptr || ahead.stop;
        });
    const bool took = take_ready(ahead);
    const bool stopped = ahead.stop && !exhausted();
    held.unlock();
    // A reading thread that gave up: the reads come back to this thread.
    if (stopped) {
        stop_reading_ahead();
        if (!took) return read_piece(size);
    }
    return took;
}

void ReadAhead::want_until(uint64_t offset) {
    if (ahead_ == nullptr) return;
    std::lock_guard<std::mutex> held(ahead_->lock);
    want_until(*ahead_, offset);
}

// Under the reading thread's lock.
void ReadAhead::want_until(Ahead& ahead, uint64_t offset) {
    if (offset <= ahead.wanted) return;
    ahead.wanted = offset;
    ahead.wake.notify_one();
}

// The pieces read, then the end or failure met after them, made this
// reader's own (under the reading thread's lock, or once it has ended).
bool ReadAhead::take_ready(Ahead& ahead) {
    const bool took = !ahead.ready.empty();
    for (std::shared_ptr<InputPiece>& piece : ahead.ready) {
        end_ += piece->size;
        pieces_.push_back(std::move(piece));
    }
    ahead.ready.clear();
    if (ahead.ended) ended_ = true;
    keep_failure(ahead.failure);
    return took;
}

bool ReadAhead::collect() {
    if (ahead_ == nullptr || exhausted()) return false;
    return take_ahead(0, false);
}

bool ReadAhead::news_waiting() const {
    if (ahead_ == nullptr) return false;
    std::lock_guard<std::mutex> held(ahead_->lock);
    return !ahead_->ready.empty() || ((ahead_->ended || ahead_->failure != nullptr || ahead_->stop) && !exhausted());
}

void ReadAhead::stop_reading_ahead() {
    if (ahead_ == nullptr) return;
    {
        std::lock_guard<std::mutex> held(ahead_->lock);
        ahead_->stop = true;
        ahead_->wake.notify_one();
    }
    ahead_->thread.join();
    const std::unique_ptr<Ahead> ahead = std::move(ahead_);
    take_ready(*ahead);
}

ReadAhead::ReadAhead(Source& source) : source_(source) {}

ReadAhead::~ReadAhead() { stop_reading_ahead(); }

std::vector<InputPiecePtr> ReadAhead::pieces_between(uint64_t from, uint64_t to) const {
    std::vector<InputPiecePtr> found;
    for (const InputPiecePtr& piece : pieces_)
        if (piece->offset < to && piece->offset + piece->size > from) found.push_back(piece);
    return found;
}

uint8_t ReadAhead::byte_at(uint64_t offset) const {
    for (const InputPiecePtr& piece : pieces_)
        if (offset >= piece->offset && offset < piece->offset + piece->size)
            return piece->bytes[static_cast<size_t>(offset - piece->offset)];
    return 0;
}

void ReadAhead::release_before(uint64_t offset) {
    while (!pieces_.empty() && pieces_.front()->offset + pieces_.front()->size <= offset) pieces_.pop_front();
}

// The segmented build restores on one thread: no engine, whose objects are
// larger than its limit.
#if !defined(MAXSEG_64K)

namespace {

constexpr unsigned HISTORY = WINDOW_SIZE;
// A value of 256 + w stands for byte w of the HISTORY bytes before a chunk.
constexpr unsigned MARKER_BASE = 256;

// ---------------------------------------------------------------------------
// The CRC of a sequence without its last bytes: each step of the table method
// undone, the table's top bytes telling which entry it took.
struct CrcSteps {
    uint32_t entry[256];
    uint8_t by_top[256];
    constexpr CrcSteps() : entry(), by_top() {
        for (unsigned i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
            by_top[c >> 24] = static_cast<uint8_t>(i);
        }
    }
};
constexpr CrcSteps CRC_STEPS;

uint32_t crc32_without_suffix(uint32_t crc, const uint8_t* suffix, size_t count) {
    uint32_t c = ~crc;
    for (size_t i = count; i-- > 0;) {
        const unsigned index = CRC_STEPS.by_top[c >> 24];
        c = ((c ^ CRC_STEPS.entry[index]) << 8) | ((index ^ suffix[i]) & 0xFF);
    }
    return ~c;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Sixteen values or bytes as one vector: GCC and Clang make the widening a
// few instructions where the processor has vectors, plain code where not.
typedef uint16_t Values16 __attribute__((vector_size(32)));
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Bytes to values.
inline void widen(const uint8_t* from, uint16_t* to, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Bytes16 bytes;
        std::memcpy(&bytes, from + i, sizeof bytes);
        const Values16 values = __builtin_convertvector(bytes, Values16);
        std::memcpy(to + i, &values, sizeof values);
    }
    for (; i < count; i++) to[i] = from[i];
}

// The allocator of the buffers of spans and searches: growth leaves the new
// elements unset. Each is written before it is read, and zeroing would touch
// memory the span may never use: a page fault a page, and those of the threads
// of one process wait on each other.
inline void* allocate_span(size_t bytes) {
    void* place = std::malloc(bytes);
    if (place == nullptr) throw std::bad_alloc();
    return place;
}

template <typename T>
struct SpanAllocator {
    using value_type = T;
    SpanAllocator() = default;
    template <typename U>
    SpanAllocator(const SpanAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return static_cast<T*>(allocate_span(count * sizeof(T))); }
    void deallocate(T* place, size_t) noexcept { std::free(place); }
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U>
    bool operator==(const SpanAllocator<U>&) const noexcept {
        return true;
    }
};
template <typename T>
using SpanVector = std::vector<T, SpanAllocator<T>>;

// Makes buffer hold size elements, its first keep kept: a larger buffer takes
// them by memcpy, where a vector of this allocator would copy one at a time.
template <typename T>
void grow(SpanVector<T>& buffer, size_t size, size_t keep) {
    if (size <= buffer.capacity()) {
        buffer.resize(size);
        return;
    }
    SpanVector<T> larger;
    larger.reserve(std::max(size, buffer.capacity() * 2));
    larger.resize(size);
    if (keep > 0) std::memcpy(larger.data(), buffer.data(), keep * sizeof(T));
    buffer.swap(larger);
}

// ---------------------------------------------------------------------------
// A chunk's input: the pieces it was given, up to a limit; past them it ends.
class ChunkSource final : public Source {
public:
    ChunkSource(std::vector<InputPiecePtr> pieces, uint64_t limit) : pieces_(std::move(pieces)), limit_(limit) {}
    void seek(uint64_t offset) { position_ = offset; }
    size_t read(uint8_t* place, size_t count) override {
        for (const InputPiecePtr& piece : pieces_) {
            if (position_ < piece->offset || position_ >= piece->offset + piece->size) continue;
            const size_t at = static_cast<size_t>(position_ - piece->offset);
            size_t n = std::min(count, piece->size - at);
            if (position_ >= limit_) break;
            n = static_cast<size_t>(std::min<uint64_t>(n, limit_ - position_));
            std::memcpy(place, piece->bytes.get() + at, n);
            position_ += n;
            return n;
        }
        ran_out = true;
        return 0;
    }
    // A contiguous copy of [from, to), clipped to what is held.
    void copy(uint64_t from, uint64_t to, SpanVector<uint8_t>& bytes) const {
        bytes.clear();
        for (const InputPiecePtr& piece : pieces_) {
            const uint64_t a = std::max(from, piece->offset);
            const uint64_t b = std::min({to, piece->offset + piece->size, limit_});
            if (a != from + bytes.size() || a >= b) continue;
            const size_t at = bytes.size();
            grow(bytes, at + static_cast<size_t>(b - a), at);
            std::memcpy(bytes.data() + at, piece->bytes.get() + (a - piece->offset), static_cast<size_t>(b - a));
        }
    }
    bool ran_out = false;

private:
    std::vector<InputPiecePtr> pieces_;
    uint64_t limit_;
    uint64_t position_ = 0;
};

// Output of the marker phase: values[i] is the chunk's output byte first + i.
struct MarkedOutput {
    SpanVector<uint16_t> values;
    size_t count = 0;
    uint64_t first = 0;
    unsigned lowest = HISTORY;  // the lowest byte of the window a marker names
    uint64_t end() const { return first + count; }
    uint16_t* room(size_t wanted) {
        if (count + wanted > values.size()) grow(values, std::max(values.size() * 2, count + wanted + 65536), count);
        return values.data() + count;
    }
};

// A deflate decoder into 16-bit values for data whose window is unknown. It
// refuses all that the block decoder refuses (and may refuse more: whatever
// it refuses goes to that decoder in the end); what it accepts it decodes as
// the block decoder would, a reference before the chunk becoming a marker.
class MarkerDecoder {
public:
    explicit MarkerDecoder(InputCursor& input) : in_(input) {}

    void start(unsigned skip_bits) {
        buffer_ = 0;
        bits_ = 0;
        if (skip_bits > 0) {
            buffer_ = unsigned(in_.next_byte()) >> skip_bits;
            bits_ = 8 - skip_bits;
        }
    }
    uint64_t bytes_taken() const { return in_.count - (in_.length - in_.position); }
    unsigned buffered_bits() const { return bits_; }

    // A stored block from its LEN field (the cursor on it, no bits buffered).
    bool stored_body(MarkedOutput& out) {
        const unsigned length = take(16);
        const unsigned inverse = take(16);
        if ((~inverse & 0xFFFF) != length) return false;
        uint16_t* to = out.room(length);
        unsigned i = 0;
        for (; i < length && bits_ >= 8; i++) to[i] = static_cast<uint16_t>(take(8));
        // The bits above the count were those of the bytes copied now.
        if (i < length) buffer_ = 0;
        while (i < length) {
            if (in_.position == in_.length) {
                to[i++] = static_cast<uint16_t>(in_.refill());
                continue;
            }
            const unsigned piece = std::min(length - i, unsigned(in_.length - in_.position));
            widen(in_.buffer + in_.position, to + i, piece);
            i += piece;
            in_.position += piece;
        }
        out.count += length;
        return true;
    }

    bool block(MarkedOutput& out, bool& last) {
        last = take(1) != 0;
        const unsigned type = take(2);
        if (type == 0) {
            const unsigned padding = bits_ & 7;
            buffer_ >>= padding;
            bits_ -= padding;
            return stored_body(out);
        }
        if (type == 1) return symbols(out, FIXED_TABLES.fast_literal, FIXED_TABLES.fast_distance);
        if (type != 2) return false;
        return dynamic(out);
    }

private:
    void need(unsigned n) {
        while (bits_ < n) {
            buffer_ |= uint64_t(in_.next_byte()) << bits_;
            bits_ += 8;
        }
    }
    unsigned take(unsigned n) {
        need(n);
        const unsigned value = static_cast<unsigned>(buffer_ & ((uint64_t(1) << n) - 1));
        buffer_ >>= n;
        bits_ -= n;
        return value;
    }
    void drop(unsigned n) {
        buffer_ >>= n;
        bits_ -= n;
    }

    bool dynamic(MarkedOutput& out) {
        const unsigned literal_count = take(5) + 257;
        const unsigned distance_count = take(5) + 1;
        const unsigned length_code_count = take(4) + 4;
        if (literal_count > 286 || distance_count > 30) return false;
        unsigned lengths[286 + 30] = {};
        for (unsigned i = 0; i < length_code_count; i++) lengths[CODE_LENGTH_ORDER[i]] = take(3);
        FastEntry length_code[1u << 7];
        bool empty = false;
        if (build_fast_table(lengths, 19, 19, nullptr, nullptr, 7, length_code, empty) != TABLE_COMPLETE || empty)
            return false;
        const unsigned total = literal_count + distance_count;
        unsigned previous = 0;
        unsigned code_lengths[286 + 30] = {};
        for (unsigned read = 0; read < total;) {
            need(7);
            const FastEntry entry = length_code[buffer_ & 127];
            if (entry & FAST_INVALID) return false;
            drop(fast_taken(entry));
            const unsigned symbol = fast_value(entry);
            if (symbol < 16) {
                code_lengths[read++] = symbol;
                previous = symbol;
                continue;
            }
            unsigned repeat, repeated = 0;
            if (symbol == 16) {
                repeat = 3 + take(2);
                repeated = previous;
            } else if (symbol == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (read + repeat > total) return false;
            while (repeat-- > 0) code_lengths[read++] = repeated;
            previous = repeated;
        }
        literal_.resize(fast_table_capacity(FAST_LITERAL_BITS, 286));
        distance_.resize(fast_table_capacity(FAST_DISTANCE_BITS, 30));
        if (build_fast_table(code_lengths, literal_count, 257, LENGTH_BASE, LENGTH_EXTRA, FAST_LITERAL_BITS,
                             literal_.data(), empty) != TABLE_COMPLETE ||
            empty)
            return false;
        if (build_fast_table(code_lengths + literal_count, distance_count, 0, DISTANCE_BASE, DISTANCE_EXTRA,
                             FAST_DISTANCE_BITS, distance_.data(), empty) != TABLE_COMPLETE)
            return false;
        return symbols(out, literal_.data(), empty ? nullptr : distance_.data());
    }

    // The symbol loop on local copies of the bit buffer, as the block
    // decoder's: while a turn's word loads stay within the input and its
    // values fit in the room, each turn refills once (56 bits at least), takes
    // up to four literals from the root, then one more symbol (a match after a
    // refill of its own) with its distance. Near the input's end one symbol
    // at a time, bytes read as wanted.
    bool symbols(MarkedOutput& out, const FastEntry* literal, const FastEntry* distance) {
        constexpr uint64_t LITERAL_MASK = (1u << FAST_LITERAL_BITS) - 1;
        constexpr uint64_t DISTANCE_MASK = (1u << FAST_DISTANCE_BITS) - 1;
        // A turn's three word loads; its four literals, a match and the
        // values copy_values may write past it.
        constexpr unsigned FAST_INPUT = 24;
        constexpr unsigned ROOM = 4 + MAX_MATCH + COPY_OVERRUN;
        InputCursor& in = in_;
        uint64_t buffer = buffer_;
        unsigned bits = bits_;
        size_t count = out.count;
        const uint64_t first = out.first;
        auto refill = [&](const uint8_t* bytes, unsigned& at) {
            buffer |= load64(bytes + at) << bits;
            at += (63 - bits) >> 3;
            bits |= 56;
        };
        auto drop = [&](unsigned n) {
            buffer >>= n;
            bits -= n;
        };
        // A length or a distance from its slot: the base and the extra bits.
        auto amount = [&](FastEntry entry) {
            const uint64_t taken = buffer & ((uint64_t(1) << fast_taken(entry)) - 1);
            return fast_value(entry) + unsigned(taken >> fast_count(entry));
        };
        for (;;) {
            if (count + ROOM > out.values.size()) {
                out.count = count;
                out.room(ROOM);
            }
            uint16_t* const v = out.values.data();
            const size_t limit = out.values.size() - ROOM;
            const uint8_t* const bytes = in.buffer;
            unsigned at = in.position;
            const unsigned input_stop = in.length >= FAST_INPUT ? in.length - FAST_INPUT + 1 : 0;
            if (at < input_stop) {
                refill(bytes, at);
                FastEntry entry = literal[buffer & LITERAL_MASK];
                do {
                    refill(bytes, at);
                    if (entry & FAST_LITERAL) {
                        v[count++] = static_cast<uint16_t>(fast_value(entry));
                        drop(fast_taken(entry));
                        entry = literal[buffer & LITERAL_MASK];
                        if (!(entry & FAST_LITERAL)) goto after_literals;
                        v[count++] = static_cast<uint16_t>(fast_value(entry));
                        drop(fast_taken(entry));
                        entry = literal[buffer & LITERAL_MASK];
                        if (!(entry & FAST_LITERAL)) goto after_literals;
                        v[count++] = static_cast<uint16_t>(fast_value(entry));
                        drop(fast_taken(entry));
                        entry = literal[buffer & LITERAL_MASK];
                        if (!(entry & FAST_LITERAL)) goto after_literals;
                        v[count++] = static_cast<uint16_t>(fast_value(entry));
                        drop(fast_taken(entry));
                        entry = literal[buffer & LITERAL_MASK];
                        if (entry & FAST_LITERAL) continue;
                    after_literals:
                        refill(bytes, at);
                    }
                    if (entry & FAST_SPECIAL) {
                        if (entry & FAST_LINK) {
                            drop(fast_taken(entry));
                            entry = literal[fast_value(entry) + (buffer & ((1u << fast_count(entry)) - 1))];
                        }
                        if (entry & FAST_LITERAL) {
                            v[count++] = static_cast<uint16_t>(fast_value(entry));
                            drop(fast_taken(entry));
                            entry = literal[buffer & LITERAL_MASK];
                            continue;
                        }
                        if (entry & FAST_END_OF_BLOCK) {
                            drop(fast_taken(entry));
                            in.position = BufferIndex(at);
                            goto block_end;
                        }
                        if (entry & FAST_INVALID) return false;
                    }
                    {
                        const unsigned length = amount(entry);
                        drop(fast_taken(entry));
                        if (distance == nullptr) return false;
                        entry = distance[buffer & DISTANCE_MASK];
                        if (entry & FAST_SPECIAL) {
                            if (entry & FAST_LINK) {
                                drop(fast_taken(entry));
                                entry = distance[fast_value(entry) + (buffer & ((1u << fast_count(entry)) - 1))];
                            }
                            if (entry & FAST_INVALID) return false;
                        }
                        const unsigned dist = amount(entry);
                        drop(fast_taken(entry));
                        refill(bytes, at);
                        entry = literal[buffer & LITERAL_MASK];
                        if (dist <= first + count) copy_values(v + count, length, dist);
                        else copy_with_markers(out, v, count, length, dist);
                        count += length;
                    }
                } while (at < input_stop && count <= limit);
                in.position = BufferIndex(at);
                if (count > limit) continue;
            }
            // Short of input: the unread bytes to the front and more after them.
            if (in.gather(0, FAST_INPUT)) continue;
            while (bits < 48) {
                buffer |= uint64_t(in.next_byte()) << bits;
                bits += 8;
            }
            FastEntry entry = literal[buffer & LITERAL_MASK];
            if (entry & FAST_LINK) {
                drop(fast_taken(entry));
                entry = literal[fast_value(entry) + (buffer & ((1u << fast_count(entry)) - 1))];
            }
            if (entry & FAST_LITERAL) {
                v[count++] = static_cast<uint16_t>(fast_value(entry));
                drop(fast_taken(entry));
                continue;
            }
            if (entry & FAST_END_OF_BLOCK) {
                drop(fast_taken(entry));
                break;
            }
            if (entry & FAST_INVALID) return false;
            const unsigned length = amount(entry);
            drop(fast_taken(entry));
            if (distance == nullptr) return false;
            entry = distance[buffer & DISTANCE_MASK];
            if (entry & FAST_LINK) {
                drop(fast_taken(entry));
                entry = distance[fast_value(entry) + (buffer & ((1u << fast_count(entry)) - 1))];
            }
            if (entry & FAST_INVALID) return false;
            const unsigned dist = amount(entry);
            drop(fast_taken(entry));
            if (dist <= first + count) copy_values(v + count, length, dist);
            else copy_with_markers(out, v, count, length, dist);
            count += length;
        }
    block_end:
        buffer_ = buffer;
        bits_ = bits;
        out.count = count;
        return true;
    }

    // A reference reaching before the chunk: markers for the bytes there
    // (a distance never exceeds HISTORY), the rest from the chunk's start.
    static void copy_with_markers(MarkedOutput& out, uint16_t* v, size_t count, unsigned length, unsigned distance) {
        uint16_t* const to = v + count;
        const uint64_t at = out.first + count;
        out.lowest = std::min(out.lowest, unsigned(HISTORY + at - distance));
        unsigned i = 0;
        for (; i < length && at + i < distance; i++)
            to[i] = static_cast<uint16_t>(MARKER_BASE + HISTORY - (distance - at - i));
        const uint16_t* const from = to - distance;
        for (; i < length; i++) to[i] = from[i];
    }

    // A match whose source lies in the values before it, in pieces of eight
    // values (16 bytes); up to COPY_OVERRUN values past its end may be written.
    static void copy_values(uint16_t* to, unsigned length, unsigned distance) {
        constexpr unsigned PIECE = 8;
        const uint16_t* const from = to - distance;
        if (distance >= 2 * PIECE) {
            // Each piece of sixteen read lies wholly before the piece written.
            std::memcpy(to, from, 2 * PIECE * sizeof(uint16_t));
            for (unsigned at = 2 * PIECE; at < length; at += 2 * PIECE)
                std::memcpy(to + at, from + at, 2 * PIECE * sizeof(uint16_t));
        } else if (distance >= PIECE) {
            for (unsigned at = 0; at < length; at += PIECE) std::memcpy(to + at, from + at, PIECE * sizeof(uint16_t));
        } else {
            // The first piece value by value repeats the pattern; then that
            // piece is written at steps of the largest multiple of the
            // distance it holds.
            for (unsigned i = 0; i < PIECE; i++) to[i] = from[i];
            uint16_t piece[PIECE];
            std::memcpy(piece, to, sizeof piece);
            const unsigned step = PIECE / distance * distance;
            for (unsigned at = step; at < length; at += step) std::memcpy(to + at, piece, sizeof piece);
        }
    }

    static constexpr unsigned COPY_OVERRUN = 16;

    InputCursor& in_;
    uint64_t buffer_ = 0;
    unsigned bits_ = 0;
    std::vector<FastEntry> literal_;
    std::vector<FastEntry> distance_;
};

// ---------------------------------------------------------------------------
// Block starts. A dynamic header passes only with every check the decoder
// makes (and a complete code-length code); a stored block's LEN and NLEN must
// agree, the three header bits before them naming a stored block that is not
// the last.

enum class StartKind { exact, dynamic, stored };
struct Start {
    StartKind kind = StartKind::exact;
    uint64_t bit = 0;    // the header's first bit; for stored blocks that of LEN
    uint64_t found = 0;  // the bit the search stood on
};

class BitPeek {
public:
    BitPeek(const uint8_t* bytes, size_t size, uint64_t bit) : bytes_(bytes), size_(size), bit_(bit) {}
    // Up to n bits (zeros past the end); returns how many are real.
    unsigned peek(unsigned n, unsigned& value) const {
        const uint64_t byte = bit_ >> 3;
        if (byte + 8 <= size_) {
            value = unsigned(load64(bytes_ + byte) >> (bit_ & 7)) & ((1u << n) - 1);
            return n;
        }
        value = 0;
        unsigned real = 0;
        for (unsigned i = 0; i < n; i++) {
            const uint64_t at = bit_ + i;
            if ((at >> 3) >= size_) break;
            value |= unsigned((bytes_[at >> 3] >> (at & 7)) & 1) << i;
            real++;
        }
        return real;
    }
    bool take(unsigned n, unsigned& value) {
        if (peek(n, value) < n) return false;
        bit_ += n;
        return true;
    }
    void skip(unsigned n) { bit_ += n; }

private:
    const uint8_t* bytes_;
    size_t size_;
    uint64_t bit_;
};

bool dynamic_header_at(const uint8_t* bytes, size_t size, uint64_t bit) {
    BitPeek peek(bytes, size, bit + 3);
    unsigned hlit, hdist, hclen;
    if (!peek.take(5, hlit) || !peek.take(5, hdist) || !peek.take(4, hclen)) return false;
    const unsigned literal_count = hlit + 257, distance_count = hdist + 1;
    unsigned lengths[19] = {};
    for (unsigned i = 0; i < hclen + 4; i++)
        if (!peek.take(3, lengths[CODE_LENGTH_ORDER[i]])) return false;
    FastEntry length_code[1u << 7];
    bool empty = false;
    if (build_fast_table(lengths, 19, 19, nullptr, nullptr, 7, length_code, empty) != TABLE_COMPLETE || empty)
        return false;
    const unsigned total = literal_count + distance_count;
    unsigned previous = 0;
    // The Kraft sums of the two codes so far, in 15-bit units: complete at
    // exactly 32768, and past it a code never becomes complete (in data that
    // is no header that comes soon).
    uint32_t literal_sum = 0, distance_sum = 0;
    bool end_of_block = false;
    auto add = [&](unsigned from, unsigned count, unsigned length) {
        if (length == 0) return true;
        const unsigned literals = from < literal_count ? std::min(count, literal_count - from) : 0;
        literal_sum += literals << (15 - length);
        distance_sum += (count - literals) << (15 - length);
        end_of_block = end_of_block || (from <= 256 && from + count > 256);
        return literal_sum <= 32768 && distance_sum <= 32768;
    };
    for (unsigned read = 0; read < total;) {
        unsigned pattern;
        const unsigned real = peek.peek(7, pattern);
        const FastEntry entry = length_code[pattern];
        if ((entry & FAST_INVALID) || fast_taken(entry) > real) return false;
        peek.skip(fast_taken(entry));
        const unsigned value = fast_value(entry);
        if (value < 16) {
            if (!add(read, 1, value)) return false;
            read++;
            previous = value;
            continue;
        }
        unsigned repeat, extra, repeated = 0;
        if (value == 16) {
            if (!peek.take(2, extra)) return false;
            repeat = 3 + extra;
            repeated = previous;
        } else if (value == 17) {
            if (!peek.take(3, extra)) return false;
            repeat = 3 + extra;
        } else {
            if (!peek.take(7, extra)) return false;
            repeat = 11 + extra;
        }
        if (read + repeat > total || !add(read, repeat, repeated)) return false;
        read += repeat;
        previous = repeated;
    }
    // The distance code may be empty.
    return end_of_block && literal_sum == 32768 && (distance_sum == 32768 || distance_sum == 0);
}

// The Kraft sums of four 3-bit code lengths (128 for a complete code of 7-bit units).
struct KraftSums {
    uint16_t of[4096];
    constexpr KraftSums() : of() {
        for (unsigned x = 0; x < 4096; x++) {
            unsigned sum = 0;
            for (unsigned i = 0; i < 4; i++) {
                const unsigned length = (x >> (3 * i)) & 7;
                if (length != 0) sum += 128u >> length;
            }
            of[x] = static_cast<uint16_t>(sum);
        }
    }
};
constexpr KraftSums KRAFT_SUMS;

// The first start in [from, to) (member-relative bits), the size bytes at
// data holding member-relative byte base onward. Every bit offset is a
// candidate; one word load rules out 32 offsets at once, most on their first
// thirteen bits (a dynamic block's type, HLIT and HDIST at most 29), the rest
// on the Kraft sum of the code-length code before the whole header is read.
// Bits are tried in order, at each a dynamic header first, then a stored block
// whose LEN starts at the next byte.
bool find_start(const uint8_t* data, size_t size, uint64_t base, uint64_t from, uint64_t to, Start& start) {
    if (size < 11) return false;
    // A bit is looked at only while its byte and the ten after it are held.
    const uint64_t first = std::max(from, base * 8), end = std::min(to, (base + size - 10) * 8);
    for (uint64_t group = first & ~uint64_t(7); group < end; group += 32) {
        const uint64_t byte0 = (group >> 3) - base;
        const uint64_t x = load64(data + byte0);
        // The group's next 64 bits hold the code-length code lengths (zeros past the end).
        uint64_t x1;
        if (byte0 + 16 <= size) {
            x1 = load64(data + byte0 + 8);
        } else {
            uint8_t tail[8] = {};
            std::memcpy(tail, data + byte0 + 8, static_cast<size_t>(size - byte0 - 8));
            x1 = load64(tail);
        }
        // Bit i of four_ones: bits i..i+3 of x are all ones (HLIT or HDIST of 30 or 31 when at +4 or +9).
        const uint64_t two_ones = x & (x >> 1), four_ones = two_ones & (two_ones >> 2);
        uint64_t dynamic = ~(x >> 1) & (x >> 2) & ~(four_ones >> 4) & ~(four_ones >> 9) & 0xFFFFFFFFu;
        uint64_t stored = 0;
        for (unsigned k = 0; k < 4; k++)
            if ((((x >> (8 * k + 8)) ^ (x >> (8 * k + 24))) & 0xFFFF) == 0xFFFF) stored |= uint64_t(1) << (8 * k + 5);
        uint64_t candidates = dynamic | stored;
        if (group < first) candidates &= ~uint64_t(0) << (first - group);
        if (end - group < 32) candidates &= (uint64_t(1) << (end - group)) - 1;
        while (candidates != 0) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(candidates));
            candidates &= candidates - 1;
            const uint64_t bit = group + i;
            if ((dynamic >> i) & 1) {
                // HCLEN + 4 lengths of three bits from bit 17 on.
                const unsigned count = unsigned((x >> (i + 13)) & 15) + 4;
                uint64_t lengths = (x >> (i + 17)) | (x1 << (47 - i));
                lengths &= (uint64_t(1) << (3 * count)) - 1;
                const unsigned kraft = KRAFT_SUMS.of[lengths & 4095] + KRAFT_SUMS.of[(lengths >> 12) & 4095] +
                                       KRAFT_SUMS.of[(lengths >> 24) & 4095] + KRAFT_SUMS.of[(lengths >> 36) & 4095] +
                                       KRAFT_SUMS.of[(lengths >> 48) & 4095];
                if (kraft == 128 && dynamic_header_at(data, size, bit - base * 8)) {
                    start = {StartKind::dynamic, bit, bit};
                    return true;
                }
            }
            if (stored != 0 && ((stored >> i) & 1)) {
                // Some header start in [bit - 7, bit] (not before from) of three zero bits.
                const uint64_t at = byte0 + (i >> 3) + 1;
                for (uint64_t header = bit >= 7 ? bit - 7 : 0; header <= bit; header++) {
                    if (header < from || (header >> 3) < base) continue;
                    const uint64_t h = (header >> 3) - base;
                    const unsigned three = unsigned(load64(data + h) >> (header & 7)) & 7;
                    if (three == 0) {
                        start = {StartKind::stored, (base + at) * 8, bit};
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

bool find_start(const SpanVector<uint8_t>& bytes, uint64_t base, uint64_t from, uint64_t to, Start& start) {
    return find_start(bytes.data(), bytes.size(), base, from, to, start);
}

// Values to bytes through a table of every value: the bytes themselves, then
// the window the markers name. One load a value, no branch: in much data
// markers are everywhere for megabytes, a few in every sixteen values, and
// testing for them costs more than it saves. bytes may lie over values, byte
// i at or before the first byte of value i (each value is read before its
// place is written).
void resolve_markers(const uint16_t* values, size_t count, const uint8_t* table, uint8_t* bytes) {
    for (size_t i = 0; i < count; i++) bytes[i] = table[values[i]];
}

// A span's values to bytes in place (byte i over value i), in pieces that
// stay in the cache for their CRC, which is returned.
uint32_t resolve_in_place(uint16_t* values, size_t count, const uint8_t* table) {
    constexpr size_t PIECE = size_t(16) << 10;
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(values);
    uint32_t crc = 0;
    for (size_t at = 0; at < count; at += PIECE) {
        const size_t n = std::min(PIECE, count - at);
        resolve_markers(values + at, n, table, bytes + at);
        crc = crc32_update(crc, bytes + at, n);
    }
    return crc;
}

// ---------------------------------------------------------------------------
// What a chunk hands over: output between two block boundaries.
struct Span {
    // First the values [marked_from, marked_to) of marked, with markers (the
    // buffer the chunk decoded into, handed over whole), then plain bytes.
    SpanVector<uint16_t> marked;
    size_t marked_from = 0;
    size_t marked_to = 0;
    SpanVector<uint8_t> plain;
    uint64_t plain_dropped = 0;  // plain bytes before those kept (a chunk keeping only the history)
    uint32_t plain_crc = 0;
    unsigned lowest = HISTORY;  // no marker of the chunk so far names a byte below this
    uint64_t end_bit = 0;  // the next block's first bit (member-relative)
    bool last_block = false;
    bool chunk_end = false;  // at or past the next chunk's cut
    size_t marked_size() const { return marked_to - marked_from; }
    size_t plain_count() const { return static_cast<size_t>(plain_dropped) + plain.size(); }
    size_t size() const { return marked_size() + plain_count(); }
};

// Buffers whose bytes were written, for the next spans: fresh memory costs a
// page fault per page, and those of threads of one process wait on each
// other. Any thread; the lock orders the lists.
class Recycler {
public:
    explicit Recycler(size_t keep) : keep_(keep) {}
    SpanVector<uint16_t> values() { return take(values_); }
    SpanVector<uint8_t> bytes() { return take(bytes_); }
    void give(SpanVector<uint16_t>&& buffer) { put(values_, std::move(buffer)); }
    void give(SpanVector<uint8_t>&& buffer) { put(bytes_, std::move(buffer)); }

private:
    template <typename T>
    SpanVector<T> take(std::vector<SpanVector<T>>& list) {
        std::lock_guard<std::mutex> held(lock_);
        if (list.empty()) return {};
        SpanVector<T> buffer = std::move(list.back());
        list.pop_back();
        return buffer;
    }
    template <typename T>
    void put(std::vector<SpanVector<T>>& list, SpanVector<T>&& buffer) {
        if (buffer.capacity() == 0) return;
        SpanVector<T> dropped;
        std::lock_guard<std::mutex> held(lock_);
        if (list.size() < keep_) list.push_back(std::move(buffer));
        else dropped = std::move(buffer);  // freed after the lock
    }
    const size_t keep_;
    std::mutex lock_;
    std::vector<SpanVector<uint16_t>> values_;
    std::vector<SpanVector<uint8_t>> bytes_;
};

// Appends the block decoder's deliveries to a span's plain bytes.
// With dropped, only the last HISTORY bytes (or more) are kept, the others counted.
class SpanSink final : public Sink {
public:
    void write(const uint8_t* bytes, size_t count) override {
        size_t at = target->size();
        if (dropped != nullptr && at + count > 2 * HISTORY) {
            // Only the history is wanted: the bytes before it are counted.
            const size_t keep = count >= HISTORY ? 0 : HISTORY - count;
            *dropped += at - keep + (count > HISTORY ? count - HISTORY : 0);
            if (keep > 0) std::memmove(target->data(), target->data() + at - keep, keep);
            if (count > HISTORY) {
                bytes += count - HISTORY;
                count = HISTORY;
            }
            at = keep;
        }
        grow(*target, at + count, at);
        std::memcpy(target->data() + at, bytes, count);
    }
    SpanVector<uint8_t>* target = nullptr;
    uint64_t* dropped = nullptr;
};

struct ChunkWork;

struct Chunk {
    // Set when made, then read only.
    size_t index = 0;
    uint64_t cut_bit = 0;
    uint64_t next_cut_bit = 0;
    uint64_t member_start = 0;  // reader offset of the member's deflate data
    std::shared_ptr<Recycler> recycler;  // the run's, also for the chunk's last moments on a worker
    std::vector<InputPiecePtr> pieces;
    uint64_t input_limit = 0;
    bool history_only = false;  // nothing is written: spans keep only the history of their plain bytes
    std::atomic<bool> cancelled{false};
    // Under the run's lock.
    bool settled = false;  // the start is known (a span handed over) or there is none
    bool found = false;
    Start start;
    std::deque<Span> spans;
    size_t held = 0;  // bytes in spans
    bool finished = false;
    bool paused = false;
    bool oldest = false;
    // The task's own (one task at a time).
    std::unique_ptr<ChunkWork> work;
};

enum class SpanEnd { span, chunk_end, last_block, bad_data, no_input };

// A chunk's decoders; made on the worker, dropped when the chunk ends.
struct ChunkWork {
    ChunkWork(Chunk& chunk, const ParallelInflateOptions& options)
        : chunk(chunk),
          options(options),
          source(chunk.pieces, chunk.input_limit),
          cursor(source),
          inflater(cursor, window),
          markers(cursor) {}
    ~ChunkWork() {
        chunk.recycler->give(std::move(output.values));
        chunk.recycler->give(std::move(search_bytes));
    }

    uint64_t bit_now() const {
        const uint64_t taken = cursor_base + cursor.count - (cursor.length - cursor.position);
        const unsigned buffered = plain ? inflater.buffered_bits() : markers.buffered_bits();
        return (taken - chunk.member_start) * 8 - buffered;
    }
    void reset_cursor(uint64_t byte) {
        source.seek(byte);
        cursor_base = byte;
        cursor.position = cursor.length = 0;
        cursor.count = 0;
    }
    // Stands the marker decoder at a start.
    void begin(const Start& start) {
        SpanVector<uint16_t> values = std::move(output.values);
        if (values.empty()) values = chunk.recycler->values();
        output = MarkedOutput{};
        output.values = std::move(values);
        const size_t wanted = options.span_bytes + 2 * HISTORY;
        if (output.values.size() < wanted) grow(output.values, wanted, 0);
        span_from = 0;
        plain = false;
        reset_cursor(chunk.member_start + start.bit / 8);
        markers.start(start.kind == StartKind::stored ? 0 : unsigned(start.bit % 8));
        stored_first = start.kind == StartKind::stored;
    }
    bool free_of_markers() const {
        if (output.count < HISTORY) return false;
        const uint16_t* v = output.values.data() + output.count - HISTORY;
        uint16_t any = 0;
        for (unsigned i = 0; i < HISTORY; i++) any |= v[i];
        return any < MARKER_BASE;
    }
    // The span takes the whole buffer; the next starts with the history a
    // reference may reach.
    void take_marked(Span& span) {
        span.lowest = output.lowest;
        SpanVector<uint16_t> next = chunk.recycler->values();
        const size_t keep = std::min<size_t>(output.count, HISTORY);
        if (next.size() < output.values.size()) grow(next, output.values.size(), 0);
        std::memcpy(next.data(), output.values.data() + output.count - keep, keep * sizeof(uint16_t));
        hand_marked(span);
        output.values = std::move(next);
        output.first += output.count - keep;
        output.count = keep;
        span_from = keep;
    }
    void hand_marked(Span& span) {
        span.marked = std::move(output.values);
        span.marked_from = span_from;
        span.marked_to = output.count;
    }
    void go_plain(uint64_t bit) {
        uint8_t history[HISTORY];
        const uint16_t* v = output.values.data() + output.count - HISTORY;
        for (unsigned i = 0; i < HISTORY; i++) history[i] = static_cast<uint8_t>(v[i]);
        reset_cursor(chunk.member_start + bit / 8);
        window.start(sink);
        inflater.resume(unsigned(bit % 8), output.end(), history, HISTORY, 0);
        plain = true;
    }

    SpanEnd decode_span(Span& span);

    Chunk& chunk;
    const ParallelInflateOptions& options;
    ChunkSource source;
    InputCursor cursor;
    OutputWindow window;
    Inflater inflater;
    MarkerDecoder markers;
    SpanSink sink;
    uint64_t cursor_base = 0;
    MarkedOutput output;
    size_t span_from = 0;
    bool plain = false;
    bool stored_first = false;
    SpanVector<uint8_t> search_bytes;
    uint64_t search_base = 0;
    bool published = false;
};

struct SpanStop final : Inflater::BlockBoundary {
    SpanStop(ChunkWork& work, const Span& span) : work(work), span(span) {}
    bool stop_here() override {
        bit = work.bit_now();
        if (bit >= work.chunk.next_cut_bit) {
            end = SpanEnd::chunk_end;
            return true;
        }
        if (span.size() + work.inflater.undelivered() >= work.options.span_bytes ||
            work.chunk.cancelled.load(std::memory_order_relaxed)) {
            end = SpanEnd::span;
            return true;
        }
        return false;
    }
    ChunkWork& work;
    const Span& span;
    uint64_t bit = 0;
    SpanEnd end = SpanEnd::span;
};

SpanEnd ChunkWork::decode_span(Span& span) {
    if (!plain) {
        for (;;) {
            bool last = false;
            bool good;
            if (stored_first) {
                stored_first = false;
                good = markers.stored_body(output);
            } else {
                good = markers.block(output, last);
            }
            if (!good) return SpanEnd::bad_data;
            const uint64_t bit = bit_now();
            span.end_bit = bit;
            if (last) {
                take_marked(span);
                span.last_block = true;
                return SpanEnd::last_block;
            }
            if (bit >= chunk.next_cut_bit) {
                take_marked(span);
                span.chunk_end = true;
                return SpanEnd::chunk_end;
            }
            if (free_of_markers()) {
                span.lowest = output.lowest;
                go_plain(bit);
                hand_marked(span);
                break;
            }
            if (output.count - span_from >= options.span_bytes || chunk.cancelled.load(std::memory_order_relaxed)) {
                take_marked(span);
                return SpanEnd::span;
            }
        }
    }
    span.plain = chunk.recycler->bytes();
    span.plain.clear();
    span.plain.reserve(chunk.history_only ? 3 * HISTORY : options.span_bytes + 2 * HISTORY);
    sink.target = &span.plain;
    sink.dropped = chunk.history_only ? &span.plain_dropped : nullptr;
    window.crc = 0;
    window.count = 0;
    SpanStop stop(*this, span);
    const int result = inflater.decode_blocks(&stop);
    if (result == INFLATE_OK) {
        span.plain_crc = window.crc;
        span.end_bit = bit_now();
        span.last_block = true;
        return SpanEnd::last_block;
    }
    if (result != INFLATE_STOPPED) return SpanEnd::bad_data;
    inflater.flush_output();
    span.plain_crc = window.crc;
    span.end_bit = stop.bit;
    span.chunk_end = stop.end == SpanEnd::chunk_end;
    return stop.end;
}

}  // namespace

bool find_block_start(const uint8_t* bytes, size_t size, uint64_t base, uint64_t from, uint64_t to, BlockStart& start) {
    Start found;
    if (!find_start(bytes, size, base, from, to, found)) return false;
    start = {found.found, found.bit, found.kind == StartKind::stored};
    return true;
}

// ---------------------------------------------------------------------------
// One stream: the chunks, the place proven so far and the hand-overs.

struct ParallelInflater::Run final : Inflater::BlockBoundary {
    Run(ParallelInflater& owner, ReadAhead& read_ahead, InputCursor& input, OutputWindow& window,
        Inflater& inflater, std::vector<Note>* notes)
        : owner(owner),
          options(owner.options_),
          read_ahead(read_ahead),
          input(input),
          window(window),
          inflater(inflater),
          notes(notes) {}

    ~Run() {
        // First, unlocked: the reading thread tells this run of its pieces under the lock.
        read_ahead.stop_reading_ahead();
        std::unique_lock<std::mutex> held(lock);
        for (auto& chunk : chunks) chunk->cancelled = true;
        writer_stop = true;
        writer_wake.notify_one();
        held.unlock();
        if (writer.joinable()) writer.join();
        held.lock();
        changed.wait(held, [this] { return active == 0; });
        read_ahead.keeping = false;
    }

    int decode();

    // The proven place: a block boundary, the output up to it.
    uint64_t bit = 0;
    uint64_t total = 0;
    uint64_t written = 0;  // whole halves, until the end
    uint32_t crc = 0;      // of all total bytes
    uint8_t history[HISTORY];
    unsigned history_length = 0;
    // The window a chunk's markers name.
    uint8_t chunk_window[HISTORY];
    unsigned chunk_window_length = 0;

    ParallelInflater& owner;
    const ParallelInflateOptions& options;
    ReadAhead& read_ahead;
    InputCursor& input;
    OutputWindow& window;
    Inflater& inflater;
    std::vector<Note>* notes;
    uint64_t member_start = 0;
    std::shared_ptr<Recycler> recycler = std::make_shared<Recycler>(size_t(options.threads) + 4);

    // lock orders the chunks' shared fields (see Chunk) and active between
    // the workers and this thread; chunks itself is this thread's.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Chunk>> chunks;
    size_t first_chunk = 0;  // the index of chunks.front()
    size_t next_chunk = 0;   // the next chunk to make
    size_t active = 0;       // jobs given to the workers, not ended
    bool no_more_chunks = false;
    // Spans taken, in order, until written: their markers are replaced on
    // the workers, the bytes over the values (resolved_crc, then ready,
    // under lock).
    struct Taken {
        Span span;
        std::shared_ptr<const std::vector<uint8_t>> window;  // the table resolve_markers reads
        uint32_t resolved_crc = 0;
        bool ready = false;
        const uint8_t* resolved() const {
            return reinterpret_cast<const uint8_t*>(span.marked.data() + span.marked_from);
        }
    };
    // This thread's alone without a writer; with one, under lock: this
    // thread appends, the writer takes the front once written.
    std::deque<std::shared_ptr<Taken>> taken;
    std::shared_ptr<std::vector<uint8_t>> current_window;
    // Bytes after the last whole half written, and the output up to their end;
    // with crc, processed and written the writer's while it runs (this
    // thread reads them only with taken empty, under lock, or when it has
    // ended).
    std::vector<uint8_t> carry;
    uint64_t processed = 0;

    // The writer: a thread of its own giving the spans taken to the sink in
    // order, so this thread goes on ordering (and the workers decoding) while
    // a write waits on a pipe or a slow device. Under lock: queued (bytes of
    // taken not yet written, bounded by QUEUE_BYTES), the writer's failure
    // and writer_stop. Without a thread this thread writes.
    static constexpr size_t QUEUE_BYTES = size_t(4) << 20;
    std::thread writer;
    std::condition_variable writer_wake;  // the writer's own: the workers' news is not for it
    size_t queued = 0;
    bool writer_stop = false;
    std::exception_ptr write_failure;
    // A sink that keeps nothing: only the counts and the CRC are wanted.
    bool discarding = false;

    // The chunk the one-thread decoder may hand back at.
    size_t resume_chunk = 0;

    uint64_t chunk_bits() const { return uint64_t(options.chunk_bytes) * 8; }
    uint64_t read_limit() const {
        return member_start + (first_chunk + options.threads + 3) * uint64_t(options.chunk_bytes) +
               options.lookahead_bytes;
    }
    Chunk* chunk_at(size_t index) {
        return index >= first_chunk && index - first_chunk < chunks.size() ? chunks[index - first_chunk].get()
                                                                           : nullptr;
    }
    void drop_chunks_before(size_t index) {
        std::lock_guard<std::mutex> held(lock);
        while (first_chunk < index && !chunks.empty()) {
            chunks.front()->cancelled = true;
            chunks.pop_front();
            first_chunk++;
        }
        if (chunks.empty()) first_chunk = std::max(first_chunk, std::min(index, next_chunk));
    }

    void submit(const std::shared_ptr<Chunk>& chunk) {
        {
            std::lock_guard<std::mutex> held(lock);
            active++;
            chunk->paused = false;
        }
        // In order, so a chunk's job starts before any later chunk's.
        owner.workers_->submit([this, chunk] { run_chunk(*chunk); }, false);
    }
    void run_chunk(Chunk& chunk);

    // Makes the chunks whose input is there (reading when wanted and allowed).
    void make_chunks() {
        while (!no_more_chunks && next_chunk < first_chunk + options.threads + 2) {
            const uint64_t cut = member_start + next_chunk * uint64_t(options.chunk_bytes);
            const uint64_t limit = cut + options.chunk_bytes + options.lookahead_bytes;
            if (read_ahead.end() < limit && !read_ahead.exhausted()) return;
            if (next_chunk > 0 && cut >= read_ahead.end()) {
                no_more_chunks = true;
                return;
            }
            auto chunk = std::make_shared<Chunk>();
            chunk->index = next_chunk;
            chunk->cut_bit = next_chunk * chunk_bits();
            chunk->next_cut_bit = chunk->cut_bit + chunk_bits();
            chunk->member_start = member_start;
            chunk->recycler = recycler;
            chunk->history_only = discarding;
            const uint64_t from = cut >= member_start + 2 ? cut - 2 : member_start;
            chunk->pieces = read_ahead.pieces_between(from, limit);
            chunk->input_limit = std::min(limit, read_ahead.end());
            next_chunk++;
            chunks.push_back(chunk);
            submit(chunk);
        }
    }
    // Reads one more piece when the chunks in reach want it.
    bool read_more() {
        if (read_ahead.reading_ahead()) {
            // News: a piece, or the end (which lets the last chunks be made).
            const bool exhausted = read_ahead.exhausted();
            read_ahead.want_until(read_limit());
            return read_ahead.collect() || read_ahead.exhausted() != exhausted;
        }
        if (read_ahead.exhausted() || read_ahead.end() >= read_limit()) return false;
        read_ahead.read_piece(options.chunk_bytes);
        return true;
    }
    // Waits, reading and making chunks meanwhile, until ready() holds (under the lock).
    // A failed write ends the wait: it is thrown again (once the writer has
    // stopped) before anything else is done.
    template <typename Ready>
    void wait_for(Ready ready) {
        for (;;) {
            make_chunks();
            {
                std::lock_guard<std::mutex> held(lock);
                if (write_failure) break;
                if (ready()) return;
            }
            if (read_more()) continue;
            // All in reach is read and the chunks made: a worker brings the rest.
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return ready() || write_failure != nullptr || read_ahead.news_waiting(); });
            if (read_ahead.news_waiting()) continue;
            if (!write_failure) return;
            break;
        }
        write_taken(true);
    }
    void become_oldest(Chunk& chunk, const std::shared_ptr<Chunk>& pointer) {
        bool resume = false;
        {
            std::lock_guard<std::mutex> held(lock);
            chunk.oldest = true;
            resume = chunk.paused && !chunk.finished;
        }
        if (resume) submit(pointer);
    }

    bool starts_at(const Start& start, uint64_t boundary) const {
        if (start.kind != StartKind::stored) return start.bit == boundary;
        if (boundary + 10 < start.bit || boundary + 3 > start.bit) return false;
        for (uint64_t b = boundary; b < boundary + 3; b++)
            if ((read_ahead.byte_at(member_start + b / 8) >> (b % 8)) & 1) return false;
        return true;
    }
    static bool passed(const Start& start, uint64_t boundary) {
        return start.kind != StartKind::stored ? boundary > start.bit : boundary + 10 >= start.bit;
    }

    // Whether stored blocks, one after the other from the stream's start,
    // fill most of what is read: one thread restores those at the speed of
    // reading, where chunks only add copies and searches.
    bool mostly_stored() {
        uint64_t end = 0;
        const uint64_t stored = stored_run_ahead(read_ahead, member_start, 0, 0, options.chunk_bytes, end);
        return stored * 2 >= read_ahead.end() - member_start;
    }
    // Where the stored blocks last walked from a proven place end: a run of
    // them (from 2 chunks' worth) goes to the one-thread decoder, with the
    // chunks two chunks after it (parallel_stored.cpp).
    uint64_t stored_until = 0;
    bool stored_run_here() {
        if (bit < stored_until) return false;
        uint64_t end = 0;
        const uint64_t wanted = 2 * uint64_t(options.chunk_bytes);
        if (stored_run_ahead(read_ahead, member_start, bit, wanted, options.chunk_bytes, end) < wanted) return false;
        stored_until = end;
        const size_t after = static_cast<size_t>(end / chunk_bits()) + 2;
        if (after > resume_chunk) resume_chunk = after;
        drop_chunks_before(resume_chunk);
        if (chunks.empty()) first_chunk = next_chunk = std::max(next_chunk, resume_chunk);
        owner.stored_runs_++;
        return true;
    }
    bool accept(Span& span);
    void write_taken(bool all);
    void write_part(const uint8_t* bytes, size_t size, uint32_t part_crc);
    void write_entry(Taken& entry);
    void write_loop();
    void start_writer();
    int hand_over(bool may_hand_back);
    bool stop_here() override;
    void finish(uint64_t end_bit);
};

void ParallelInflater::Run::run_chunk(Chunk& chunk) {
    try {
        if (chunk.cancelled) {
            std::lock_guard<std::mutex> held(lock);
            chunk.finished = chunk.settled = true;
            chunk.work.reset();
            active--;
            changed.notify_all();
            return;
        }
        if (!chunk.work) {
            chunk.work = std::make_unique<ChunkWork>(chunk, options);
            ChunkWork& work = *chunk.work;
            Start start;
            bool found = true;
            if (chunk.index > 0) {
                work.search_base = chunk.cut_bit / 8 >= 2 ? chunk.cut_bit / 8 - 2 : 0;
                work.search_bytes = chunk.recycler->bytes();
                work.source.copy(chunk.member_start + work.search_base,
                                 chunk.member_start + chunk.next_cut_bit / 8 + 1024, work.search_bytes);
                found = find_start(work.search_bytes, work.search_base, chunk.cut_bit, chunk.next_cut_bit, start);
            }
            std::lock_guard<std::mutex> held(lock);
            chunk.start = start;
            if (!found) {
                chunk.settled = chunk.finished = true;
                chunk.work.reset();
                active--;
                changed.notify_all();
                return;
            }
            work.begin(start);
        }
        ChunkWork& work = *chunk.work;
        for (;;) {
            Span span;
            SpanEnd end;
            try {
                end = work.decode_span(span);
            } catch (const Error&) {
                end = SpanEnd::no_input;
            } catch (const std::bad_alloc&) {
                end = SpanEnd::no_input;
            }
            if (end == SpanEnd::bad_data && !work.published && chunk.index > 0 && !chunk.cancelled) {
                // A false start: look on from just after it.
                Start next;
                if (find_start(work.search_bytes, work.search_base, chunk.start.found + 1, chunk.next_cut_bit, next)) {
                    std::lock_guard<std::mutex> held(lock);
                    chunk.start = next;
                    work.begin(next);
                    continue;
                }
            }
            std::unique_lock<std::mutex> held(lock);
            if (end == SpanEnd::bad_data || end == SpanEnd::no_input) {
                chunk.found = chunk.found || work.published || chunk.index == 0;
                chunk.settled = chunk.finished = true;
                chunk.work.reset();
                active--;
                changed.notify_all();
                return;
            }
            work.published = true;
            chunk.found = chunk.settled = true;
            chunk.held += span.size();
            chunk.spans.push_back(std::move(span));
            if (end != SpanEnd::span || chunk.cancelled) {
                chunk.finished = true;
                chunk.work.reset();
                active--;
                changed.notify_all();
                return;
            }
            if (chunk.held >= options.chunk_budget && !chunk.oldest) {
                chunk.paused = true;
                active--;
                changed.notify_all();
                return;
            }
            changed.notify_all();
        }
    } catch (...) {
        std::lock_guard<std::mutex> held(lock);
        chunk.settled = chunk.finished = true;
        chunk.work.reset();
        active--;
        changed.notify_all();
    }
}

// Gives the sink whole halves of the output: the carry first, then these
// bytes (whose CRC is given), the rest kept as the carry.
void ParallelInflater::Run::write_part(const uint8_t* bytes, size_t size, uint32_t part_crc) {
    if (size == 0) return;
    crc = crc32_combine(crc, part_crc, size);
    processed += size;
    if (discarding) {
        // Nothing reaches the sink: the counts move as the writes would.
        size_t held = carry.size();
        if (held > 0) {
            const size_t fill = std::min(size, HISTORY - held);
            size -= fill;
            held += fill;
            if (held < HISTORY) {
                carry.resize(held);
                return;
            }
            written += HISTORY;
        }
        const size_t whole = size & ~size_t(HISTORY - 1);
        written += whole;
        carry.resize(size - whole);
        return;
    }
    if (!carry.empty()) {
        const size_t fill = std::min(size, HISTORY - carry.size());
        carry.insert(carry.end(), bytes, bytes + fill);
        bytes += fill;
        size -= fill;
        if (carry.size() < HISTORY) return;
        window.sink->write(carry.data(), carry.size());
        written += carry.size();
        carry.clear();
    }
    const size_t whole = size & ~size_t(HISTORY - 1);
    if (whole > 0) window.sink->write(bytes, whole);
    written += whole;
    carry.assign(bytes + whole, bytes + size);
}

void ParallelInflater::Run::write_entry(Taken& entry) {
    write_part(entry.resolved(), entry.span.marked_size(), entry.resolved_crc);
    write_part(entry.span.plain.data(), entry.span.plain_count(), entry.span.plain_crc);
    recycler->give(std::move(entry.span.plain));
    recycler->give(std::move(entry.span.marked));
}

// Writes the spans taken whose markers are replaced (all of them, waiting);
// with a writer, waits for it to have written them. A failed write is thrown
// here, on this thread, once nothing more is being written.
void ParallelInflater::Run::write_taken(bool all) {
    if (writer.joinable()) {
        if (!all) return;
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return taken.empty() || write_failure != nullptr; });
        if (write_failure == nullptr) return;
        writer_stop = true;
        writer_wake.notify_one();
        held.unlock();
        writer.join();
        std::rethrow_exception(write_failure);
    }
    while (!taken.empty()) {
        Taken& front = *taken.front();
        {
            std::unique_lock<std::mutex> held(lock);
            if (!front.ready) {
                if (!all) return;
                changed.wait(held, [&] { return front.ready; });
            }
        }
        write_entry(front);
        taken.pop_front();
    }
}

// The writer's thread: the front of taken once ready, until stopped or a
// write fails (the failure kept for the ordering thread).
void ParallelInflater::Run::write_loop() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        writer_wake.wait(held, [&] { return writer_stop || (!taken.empty() && taken.front()->ready); });
        if (writer_stop) return;
        const std::shared_ptr<Taken> entry = taken.front();
        held.unlock();
        const size_t size = entry->span.size();
        std::exception_ptr failure;
        try {
            write_entry(*entry);
        } catch (...) {
            failure = std::current_exception();
        }
        held.lock();
        if (failure) {
            write_failure = failure;
            changed.notify_all();
            return;
        }
        taken.pop_front();
        queued -= size;
        changed.notify_all();
    }
}

void ParallelInflater::Run::start_writer() {
    if (discarding || !options.sink_on_helper_thread) return;  // writing nothing is quicker than handing it over
    writer = start_thread(options.thread_starter, [this] { write_loop(); });
}

// Takes a span that starts at the proven place: false when a marker names a
// byte before the member (the one-thread decoder refuses there).
bool ParallelInflater::Run::accept(Span& span) {
    // Of the plain bytes at least the last HISTORY are held.
    const size_t marked = span.marked_size(), plain = span.plain_count();
    if (marked > 0 && span.lowest < HISTORY - chunk_window_length) return false;
    const uint16_t* const values = span.marked.data() + span.marked_from;
    // The history: the last bytes of the old one, the markers replaced, the plain bytes.
    uint8_t next[HISTORY];
    size_t fill = HISTORY;
    size_t n = std::min(fill, plain);
    if (n > 0) std::memcpy(next + fill - n, span.plain.data() + span.plain.size() - n, n);
    fill -= n;
    n = std::min(fill, marked);
    resolve_markers(values + marked - n, n, current_window->data(), next + fill - n);
    fill -= n;
    n = std::min<size_t>(fill, history_length);
    std::memcpy(next + fill - n, history + history_length - n, n);
    fill -= n;
    history_length = static_cast<unsigned>(HISTORY - fill);
    std::memcpy(history, next + fill, history_length);
    total += marked + plain;
    bit = span.end_bit;

    auto entry = std::make_shared<Taken>();
    entry->span = std::move(span);
    entry->window = current_window;
    if (marked == 0) {
        entry->ready = true;
    } else {
        {
            std::lock_guard<std::mutex> held(lock);
            active++;
        }
        owner.workers_->submit(
            [this, entry] {
                Taken& t = *entry;
                const uint32_t c =
                    resolve_in_place(t.span.marked.data() + t.span.marked_from, t.span.marked_size(), t.window->data());
                std::lock_guard<std::mutex> held(lock);
                t.resolved_crc = c;
                t.ready = true;
                active--;
                changed.notify_all();
                writer_wake.notify_one();
            },
            true);
    }
    if (writer.joinable()) {
        const size_t size = entry->span.size();
        {
            std::lock_guard<std::mutex> held(lock);
            taken.push_back(std::move(entry));
            queued += size;
        }
        writer_wake.notify_one();
        // Bounded: the output waiting for the sink holds its memory.
        wait_for([&] { return queued <= QUEUE_BYTES; });
        return true;
    }
    taken.push_back(std::move(entry));
    write_taken(false);
    return true;
}

// The rest to the one-thread decoder, from the proven place. With
// may_hand_back it stops at a boundary where a later chunk starts.
int ParallelInflater::Run::hand_over(bool may_hand_back) {
    owner.handovers_++;
    write_taken(true);
    const uint64_t byte = member_start + bit / 8;
    read_ahead.serve_from(byte);
    read_ahead.keep_failure(input.take_failure());
    input.position = input.length = 0;
    input.count = byte;
    const unsigned pending = static_cast<unsigned>(total - written);
    window.count = written;
    window.crc = crc32_without_suffix(crc, history + history_length - pending, pending);
    inflater.resume(unsigned(bit % 8), total, history, history_length, pending);
    const int result = inflater.decode_blocks(may_hand_back ? this : nullptr, notes);
    if (result != INFLATE_STOPPED) return result;
    // Back to the chunks: the place the decoder stands on.
    history_length = inflater.copy_history(history);
    const unsigned undelivered = inflater.undelivered();
    written = window.count;
    total = processed = written + undelivered;
    crc = crc32_update(window.crc, history + history_length - undelivered, undelivered);
    carry.assign(history + history_length - undelivered, history + history_length);
    return INFLATE_STOPPED;
}

// At each block boundary of the one-thread decoder: whether a chunk starts here.
bool ParallelInflater::Run::stop_here() {
    bit = (input.count - (input.length - input.position) - member_start) * 8 - inflater.buffered_bits();
    read_ahead.release_before(member_start + bit / 8);
    stored_run_here();
    for (;;) {
        drop_chunks_before(resume_chunk);
        if (resume_chunk * chunk_bits() > bit) return false;
        Chunk* chunk = nullptr;
        wait_for([&] {
            chunk = chunk_at(resume_chunk);
            return (chunk != nullptr && chunk->settled) || (chunk == nullptr && no_more_chunks);
        });
        if (chunk == nullptr) return false;
        bool found, hand_back = false, gone = false;
        Start start;
        {
            std::lock_guard<std::mutex> held(lock);
            found = chunk->found;
            start = chunk->start;
        }
        if (found && starts_at(start, bit)) hand_back = true;
        else if (!found || passed(start, bit)) gone = true;
        if (hand_back) return true;
        if (!gone) return false;
        resume_chunk++;
    }
}

// The stream ended in the chunks at end_bit: the rest written, the cursor
// after the stream, the window's counts as one thread leaves them.
void ParallelInflater::Run::finish(uint64_t end_bit) {
    write_taken(true);
    if (!carry.empty() && !discarding) window.sink->write(carry.data(), carry.size());
    written = total;
    carry.clear();
    window.count = total;
    window.crc = crc;
    const uint64_t byte = member_start + (end_bit + 7) / 8;
    read_ahead.serve_from(byte);
    read_ahead.keep_failure(input.take_failure());
    input.position = input.length = 0;
    input.count = byte;
}

int ParallelInflater::Run::decode() {
    read_ahead.put_back(input.buffer + input.position, input.length - input.position);
    read_ahead.keep_failure(input.take_failure());
    member_start = read_ahead.served();
    input.position = input.length = 0;
    input.count = member_start;
    read_ahead.keeping = true;
    read_ahead.piece_size = options.chunk_bytes;
    discarding = dynamic_cast<NullSink*>(window.sink) != nullptr;
    // The first chunk's input tells stored data, the rest whether there is enough.
    bool one_thread = false;
    for (const uint64_t wanted : {uint64_t(options.chunk_bytes), options.parallel_from}) {
        while (!read_ahead.exhausted() && read_ahead.end() - member_start < wanted) {
            read_ahead.read_piece(options.chunk_bytes);
            if (options.start_early && wanted == options.parallel_from &&
                read_ahead.end() - member_start >= options.early_from)
                make_chunks();
            // Chunks made early: their spans are taken as they come, while
            // the reading goes on between.
            if (next_chunk > 0) break;
        }
        if (wanted == options.chunk_bytes && (one_thread = mostly_stored())) break;
    }
    // Chunks made early go on: their workers have started.
    if (one_thread || (read_ahead.end() - member_start < options.parallel_from && next_chunk == 0)) {
        read_ahead.keeping = false;
        return hand_over(false);
    }

    start_writer();
    if (options.source_on_helper_thread)
        read_ahead.start_reading_ahead(options.thread_starter, [this] {
            std::lock_guard<std::mutex> held(lock);
            changed.notify_all();
        });
    size_t current = 0;
    for (;;) {
        if (stored_run_here()) {
            const int result = hand_over(true);
            if (result != INFLATE_STOPPED) return result;
            current = resume_chunk;
            continue;
        }
        // The chunk that must start at the proven place.
        Chunk* chunk = nullptr;
        std::shared_ptr<Chunk> pointer;
        drop_chunks_before(current);
        wait_for([&] {
            chunk = chunk_at(current);
            return (chunk != nullptr && chunk->settled) || (chunk == nullptr && no_more_chunks);
        });
        bool usable = false;
        if (chunk != nullptr) {
            pointer = chunks[current - first_chunk];
            std::lock_guard<std::mutex> held(lock);
            usable = chunk->found && starts_at(chunk->start, bit);
        }
        bool chunk_ended = false;
        if (usable) {
            become_oldest(*chunk, pointer);
            std::memcpy(chunk_window + HISTORY - history_length, history, history_length);
            chunk_window_length = history_length;
            auto table = std::make_shared<std::vector<uint8_t>>(MARKER_BASE + HISTORY);
            for (unsigned i = 0; i < MARKER_BASE; i++) (*table)[i] = static_cast<uint8_t>(i);
            std::memcpy(table->data() + MARKER_BASE, chunk_window, HISTORY);
            current_window = std::move(table);
            owner.chunks_used_++;
            for (;;) {
                Span span;
                bool have = false;
                wait_for([&] { return !chunk->spans.empty() || chunk->finished; });
                {
                    std::lock_guard<std::mutex> held(lock);
                    if (!chunk->spans.empty()) {
                        span = std::move(chunk->spans.front());
                        chunk->spans.pop_front();
                        chunk->held -= span.size();
                        have = true;
                    }
                }
                if (!have) break;
                if (!accept(span)) break;
                read_ahead.release_before(member_start + bit / 8);
                if (span.last_block) {
                    finish(span.end_bit);
                    return INFLATE_OK;
                }
                if (span.chunk_end) {
                    chunk_ended = true;
                    break;
                }
            }
        }
        if (chunk_ended) {
            current++;
            continue;
        }
        // The one-thread decoder from here, back to the chunks where one starts.
        resume_chunk = current + (usable ? 1 : 0);
        if (chunk == nullptr) resume_chunk = current;
        const int result = hand_over(true);
        if (result != INFLATE_STOPPED) return result;
        current = resume_chunk;
    }
}

// ---------------------------------------------------------------------------

ParallelInflater::ParallelInflater(const ParallelInflateOptions& options)
    : options_(options), workers_(std::make_unique<WorkerPool>(options.threads, options.thread_starter)) {}

ParallelInflater::~ParallelInflater() = default;

int ParallelInflater::decode_stream(ReadAhead& read_ahead, InputCursor& input, OutputWindow& window,
                                    Inflater& inflater, std::vector<Note>* notes) {
    chunks_used_ = 0;
    handovers_ = 0;
    stored_runs_ = 0;
    Run run(*this, read_ahead, input, window, inflater, notes);
    const int r = run.decode();

    return r;
}

#endif  // !MAXSEG_64K

}  // namespace ploda
