// Compression of one member on several threads, byte-identical to one thread.
// The chains at a position depend only on the 32 KiB before it, so a worker
// that enters those positions first parses its chunk as one thread would once
// its parse state meets the one-thread state; the previous chunk's parse runs
// on until the two states meet (through a whole chunk where they never do).
// Block ends and the window slides that decide stored blocks follow from the
// symbols alone and are settled in one pass in order; blocks are then coded on
// the workers and joined bit by bit, stored ones at their true bit offset.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bits.h"
#include "crc32.h"
#include "deflate.h"
#include "trees.h"
#include "worker_pool.h"
#include "zip.h"

namespace ploda {

namespace {

constexpr size_t PIECE = 512 * 1024;     // input per chunk
constexpr unsigned SYNC_REACH = 8192;    // how far into a chunk the parses may meet
constexpr uint64_t SMALL_INPUT = 2 * PIECE;
static_assert(PIECE >= SYNC_REACH + WINDOW_BYTES + WINDOW_MARGIN, "a chunk's parse needs the next chunk's data only");

// Buffers of chunk size handed back when their piece is dropped (on any
// thread), so the reading thread fills memory already mapped.
class BufferStore {
public:
    std::unique_ptr<uint8_t[]> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<uint8_t[]> buffer = std::move(spare_.back());
                spare_.pop_back();
                return buffer;
            }
        }
        return std::unique_ptr<uint8_t[]>(new uint8_t[PIECE]);
    }
    void give(std::unique_ptr<uint8_t[]> buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// A chunk's input, filled once (its room is not cleared first).
class Piece {
public:
    explicit Piece(std::shared_ptr<BufferStore> store) : store_(std::move(store)), bytes_(store_->take()) {}
    ~Piece() { store_->give(std::move(bytes_)); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    const uint8_t* data() const { return bytes_.get(); }
    uint8_t* room() { return bytes_.get() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void grow(size_t count) { size_ += count; }

private:
    std::shared_ptr<BufferStore> store_;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

using PiecePtr = std::shared_ptr<const Piece>;

// Input offsets over pieces, read as the one-thread reader reads: full
// requests until the end, which is remembered.
class InputView {
public:
    void add(const PiecePtr& piece, uint64_t start) {
        if (pieces_.empty()) first_ = start;
        pieces_.push_back(piece);
    }
    void drop_before(uint64_t position) {
        while (pieces_.size() > 1 && first_ + PIECE <= position) {
            pieces_.pop_front();
            first_ += PIECE;
        }
    }
    uint64_t end() const { return pieces_.empty() ? first_ : first_ + PIECE * (pieces_.size() - 1) + pieces_.back()->size(); }
    // The index of the piece that would come next.
    size_t next_piece() const { return static_cast<size_t>(first_ / PIECE + pieces_.size()); }
    void set_total(uint64_t total) { total_ = total; }
    void seek(uint64_t position) { next_ = position; }

    unsigned read(uint8_t* place, unsigned count) {
        if (ended_) return 0;
        const unsigned got = next_ >= total_ ? 0 : static_cast<unsigned>(std::min<uint64_t>(count, total_ - next_));
        copy(next_, place, got);
        next_ += got;
        ended_ = got < count;
        return got;
    }
    // count bytes from position, all of which must be held.
    void copy(uint64_t position, uint8_t* place, size_t count) const {
        for_spans(position, count, [&place](const uint8_t* bytes, size_t n) {
            std::memcpy(place, bytes, n);
            place += n;
        });
    }
    // The same bytes as they lie in the pieces, span by span.
    template <class Take>
    void for_spans(uint64_t position, size_t count, Take take) const {
        while (count > 0) {
            if (position < first_ || position >= end()) throw std::logic_error("chunk data not held");
            const size_t index = (position - first_) / PIECE;
            const Piece& piece = *pieces_[index];
            const uint64_t offset = position - first_ - index * PIECE;
            const size_t n = std::min<uint64_t>(count, piece.size() - offset);
            take(piece.data() + offset, n);
            position += n;
            count -= n;
        }
    }

private:
    std::deque<PiecePtr> pieces_;
    uint64_t first_ = 0;
    uint64_t next_ = 0;
    uint64_t total_ = UINT64_MAX;
    bool ended_ = false;
};

// The sums over a group of symbols, added up on the worker, so the block pass
// steps over a group at once where nothing in it decides anything.
constexpr size_t GROUP = 64;
static_assert(EARLY_END_INTERVAL % GROUP == 0, "the early end checks fall on group ends or inside groups");
struct GroupSum {
    uint32_t covered;  // input bytes
    uint32_t matches;
    uint32_t weight;  // distance_estimate of its matches, for the levels with early ends
};

// A speculative parse of the chunk [start, end), fresh at start after the
// 32 KiB before it entered, on past end to meet the next chunk's parse.
struct ChunkParse {
    uint64_t start = 0;
    uint64_t end = 0;
    SymbolRecorder recorder;
    std::unique_ptr<ParseMatcher> matcher;
    InputView view;
    std::vector<ParseState> start_states;  // step ends in [start, start + SYNC_REACH)
    std::vector<ParseState> next_states;   // step ends in [next_from, next_from + SYNC_REACH)
    uint64_t next_from = 0;
    bool done = false;  // the parse reached the end of the input
    std::vector<GroupSum> groups;  // of the symbols from 0 on, whole groups
    size_t handed = 0;  // symbols given to the block pass
    uint64_t handed_to = 0;  // where the next of them starts

    void sum_groups(bool weights) {
        const std::vector<uint32_t>& symbols = recorder.symbols;
        for (size_t g = groups.size(); (g + 1) * GROUP <= symbols.size(); g++) {
            const uint32_t* group = symbols.data() + g * GROUP;
            uint32_t covered = 0;
            uint32_t matches = 0;
            uint32_t weight = 0;
            for (size_t k = 0; k < GROUP; k++) {
                covered += recorded_length(group[k]);
                matches += recorded_match(group[k]);
            }
            if (weights)
                for (size_t k = 0; k < GROUP; k++)
                    weight += recorded_match(group[k]) ? distance_estimate(recorded_distance(group[k])) : 0;
            groups.push_back({covered, matches, weight});
        }
    }
    // Drops the whole groups already handed over.
    void drop_handed() {
        const size_t gone = std::min(handed / GROUP, groups.size());
        if (gone == 0) return;
        recorder.symbols.erase(recorder.symbols.begin(),
                               recorder.symbols.begin() + static_cast<std::ptrdiff_t>(gone * GROUP));
        groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(gone));
        handed -= gone * GROUP;
    }

    void run_until(uint64_t stop) {
        matcher->stop_at(stop);
        while (!matcher->encode_input()) {
            if (!matcher->waiting()) return;
            const InputRequest wanted = matcher->request();
            matcher->supply(view.read(wanted.place, wanted.count));
        }
        done = true;
    }
    void trace_next(uint64_t from) {
        next_from = from;
        next_states.assign(SYNC_REACH, 0);
        matcher->trace_states(from, next_states.data(), SYNC_REACH);
    }
};

// One block as the pass settles it, then as a worker codes it.
struct BlockJob {
    std::vector<uint32_t> symbols;
    uint64_t origin = 0;
    uint64_t end = 0;
    bool storable = false;
    bool last = false;
    InputView bytes;  // the block's input, when storable
    BlockType type = BlockType::fixed;
    std::vector<uint8_t> coded;
    uint16_t tail_bits = 0;
    int tail_count = 0;
    std::future<void> ready;

    void code(int level) {
        VectorSink sink(coded);
        BitWriter bits(sink);
        BlockCoder coder(bits, level);
        for (uint32_t symbol : symbols) coder.record_symbol(recorded_distance(symbol), recorded_value(symbol), 0);
        const uint32_t length = static_cast<uint32_t>(end - origin);
        type = coder.choose_block(length, storable);
        if (type == BlockType::stored) return;
        coder.write_block(nullptr, length, last);
        tail_bits = bits.pending_bits();
        tail_count = bits.pending_bit_count();
        bits.flush();
    }
};

// The member's order-bound work on the pieces as they come: chunk parses
// started, stitched and handed to the block pass, blocks coded on the workers
// and joined; what it writes goes to the sink it is given.
class Sequencer {
public:
    // queued (when given) counts the pieces waiting for take_piece: while
    // there are some, starting their parses goes before stitching.
    Sequencer(Sink& sink, const CompressOptions& options, unsigned threads,
              const std::atomic<size_t>* queued = nullptr)
        : sink_(sink), options_(options), threads_(threads), queued_(queued), out_(sink) {}

    // The next piece of the input: full but for the last.
    void take_piece(std::unique_ptr<Piece> piece, bool more) {
        received_ += piece->size();
        crc_ = crc32_update(crc_, piece->data(), piece->size());
        PiecePtr held = std::move(piece);
        held_.add(held, PIECE * pieces_count_);
        pieces_.push_back(held);
        pieces_count_++;
        if (more) dispatch(false);
    }

    // Stitches the parses done, oldest first, until one is not done or a
    // piece waits.
    void stitch_ready() {
        while (!parses_.empty() && (queued_ == nullptr || queued_->load(std::memory_order_relaxed) == 0) &&
               parses_.front().second.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            stitch_next();
    }

    CompressTotals finish() {
        total_ = received_;
        if (total_ < SMALL_INPUT && next_chunk_ == 0) return compress_alone();
        aim_at_the_end();
        if (total_ >= HALF_WINDOW) {
            stale_.resize(STALE_REACH);
            const uint64_t from = total_ - HALF_WINDOW;
            held_.copy(from, stale_.data(), std::min<uint64_t>(STALE_REACH, total_ - from));
        }
        dispatch(true);
        while (!parses_.empty()) stitch_next();
        if (going_on_.valid()) going_on_.get();
        hand_over(*current_, UINT64_MAX);
        settle_end();
        while (!blocks_.empty()) write_next_block();
        out_.align_to_byte();
        write_member_trailer(out_, crc_, total_);
        CompressTotals totals{total_, out_.bytes_written(), overhead_};
        totals.threads = pool_ && pool_->started() > 0 ? threads_ : 1;
        return totals;
    }

private:
    // Small inputs: one thread over the bytes held.
    CompressTotals compress_alone() {
        std::vector<uint8_t> all;
        all.reserve(total_);
        for (const PiecePtr& piece : pieces_) all.insert(all.end(), piece->data(), piece->data() + piece->size());
        MemorySource source(all);
        return compress_member(source, sink_, options_);
    }

    // A chunk per piece; a short last piece joins the chunk before it, so
    // every chunk's parse meets the one before well before the input's end.
    size_t chunk_count() const {
        const size_t pieces = static_cast<size_t>((total_ + PIECE - 1) / PIECE);
        const bool short_tail = pieces > 1 && total_ - PIECE * (pieces - 1) < SYNC_REACH + 2 * STALE_REACH;
        return short_tail ? pieces - 1 : pieces;
    }

    // Enough parses ahead that a worker held up now and then stalls no
    // other; few enough that the symbol arrays (up to four bytes for each
    // input byte) stay small.
    size_t parses_in_flight() const { return std::max<size_t>(threads_ + 4, threads_ * 3 / 2); }

    // Starts the chunks whose data is all there; keeps parses_in_flight()
    // going, stitching the oldest first.
    void dispatch(bool at_end) {
        for (;;) {
            const bool complete = at_end ? next_chunk_ < chunk_count() : next_chunk_ + 1 < pieces_count_;
            if (!complete) return;
            if (parses_.size() >= parses_in_flight()) {
                stitch_next();
                continue;
            }
            if (next_chunk_ == 0) {
                pool_ = std::make_unique<WorkerPool>(threads_, options_.thread_starter);
                overhead_ = write_member_header(out_, options_);
            }
            start_parse(next_chunk_++, at_end);
            stitch_ready();
        }
    }

    void start_parse(size_t chunk, bool total_known) {
        auto parse = std::make_unique<ChunkParse>();
        ChunkParse& p = *parse;
        p.start = PIECE * chunk;
        p.end = total_known && chunk + 1 == chunk_count() ? total_ : p.start + PIECE;
        const uint64_t origin = p.start >= HALF_WINDOW ? p.start - HALF_WINDOW : 0;
        for (size_t i = chunk > 0 ? chunk - 1 : 0; i <= chunk + 1 && i < pieces_count_; i++)
            p.view.add(piece(i), PIECE * i);
        p.view.seek(origin);
        if (total_known) p.view.set_total(total_);
        p.handed_to = p.start;
        if (!spare_symbols_.empty()) {
            p.recorder.symbols = std::move(spare_symbols_.back());
            spare_symbols_.pop_back();
        }
        // The matcher is made and zeroed on the worker, not on this thread.
        const int level = options_.level;
        const uint64_t total = total_known ? total_ : UINT64_MAX;
        const uint8_t* stale = stale_.data();
        // Held by parses_ before its job is queued, so the job never outlives it.
        parses_.push_back({std::move(parse), std::future<void>()});
        parses_.back().second = pool_->submit(
            [&p, level, origin, total, stale] {
                p.matcher = std::make_unique<ParseMatcher>(p.recorder, level);
                p.matcher->start_at(origin, static_cast<unsigned>(p.start - origin));
                if (total != UINT64_MAX) p.matcher->set_total(total, stale);
                p.start_states.assign(SYNC_REACH, 0);
                p.matcher->trace_states(p.start, p.start_states.data(), SYNC_REACH);
                // One symbol per byte at most: no growth past what the parse can need.
                p.recorder.symbols.reserve(static_cast<size_t>(p.end - p.start) + SYNC_REACH + MAX_MATCH);
                p.run_until(p.end);
                if (!p.done) {
                    p.trace_next(p.end);
                    p.run_until(p.end + SYNC_REACH);
                }
                p.sum_groups(ends_blocks_early(level));
            },
            false);
        drop_pieces();
    }

    PiecePtr piece(size_t index) const { return pieces_[index - first_piece_]; }

    // Pieces no future chunk, stitch or stored block can need any more.
    void drop_pieces() {
        const uint64_t stitched = current_ ? current_->handed_to : 0;
        const uint64_t keep = std::min<uint64_t>(next_chunk_ > 0 ? PIECE * (next_chunk_ - 1) : 0,
                                                 stitched > 2 * WINDOW_BYTES ? stitched - 2 * WINDOW_BYTES : 0);
        while (!pieces_.empty() && PIECE * (first_piece_ + 1) <= keep) {
            pieces_.pop_front();
            first_piece_++;
        }
        held_.drop_before(PIECE * first_piece_);
    }

    // Takes the oldest parse in order: the current parse runs on into it until
    // their states meet, and the block pass gets what is settled.
    void stitch_next() {
        auto [next, ready] = std::move(parses_.front());
        parses_.pop_front();
        ready.get();
        if (going_on_.valid()) going_on_.get();
        write_ready_blocks();
        if (!current_) {
            current_ = std::move(next);
            return;
        }
        ChunkParse& cur = *current_;
        if (!cur.done && cur.next_from == next->start) {
            for (unsigned i = 0; i < SYNC_REACH; i++) {
                const ParseState state = cur.next_states[i];
                if (state == 0 || state != next->start_states[i]) continue;
                // Both parses stand at start + i in the same state: the pending
                // literal, if any, is not yet sent by either.
                const uint64_t meet = next->start + i - ((state & 2) ? 1 : 0);
                hand_over(cur, meet);
                while (next->handed_to < meet)
                    next->handed_to += recorded_length(next->recorder.symbols[next->handed++]);
                keep_symbols(std::move(cur.recorder.symbols));
                current_ = std::move(next);
                drop_pieces();
                return;
            }
        }
        // The parses did not meet: the current one goes on through this chunk.
        hand_over(cur, UINT64_MAX);
        if (cur.done) return;
        for (size_t i = cur.view.next_piece(); i <= next->start / PIECE + 1 && i < pieces_count_; i++)
            cur.view.add(piece(i), PIECE * i);
        if (total_ != UINT64_MAX) {
            cur.view.set_total(total_);
            cur.matcher->set_total(total_, stale_.data());
        }
        // On a worker, while this thread starts more parses; the next stitch
        // waits for it.
        const bool last = next->end >= total_;
        const uint64_t end = next->end;
        const bool weights = ends_blocks_early(options_.level);
        going_on_ = pool_->submit(
            [&cur, last, end, weights] {
                cur.matcher->trace_states(0, nullptr, 0);
                cur.run_until(end);
                if (!cur.done && !last) {
                    cur.trace_next(end);
                    cur.run_until(end + SYNC_REACH);
                } else if (!cur.done) {
                    cur.run_until(UINT64_MAX);
                }
                cur.sum_groups(weights);
                cur.view.drop_before(cur.matcher->position() > WINDOW_BYTES ? cur.matcher->position() - WINDOW_BYTES
                                                                            : 0);
            },
            true);
        drop_pieces();
    }

    // A finished parse's symbol array, kept for a later chunk.
    void keep_symbols(std::vector<uint32_t> symbols) {
        if (spare_symbols_.size() >= 4 || symbols.capacity() > PIECE + SYNC_REACH + MAX_MATCH) return;
        symbols.clear();
        spare_symbols_.push_back(std::move(symbols));
    }

    // The parse's symbols that start before limit go to the block pass.
    void hand_over(ChunkParse& parse, uint64_t limit) {
        take_symbols(parse, limit);
        // A parse that goes on through chunks where no other meets it keeps
        // only what is not handed over yet.
        if (parse.handed > PIECE / 4) parse.drop_handed();
    }

    // ---- the block-end and slide pass (record_symbol and refill_window in order)

    bool slide_is_due(uint64_t k) const {
        return input_beyond_window(k, total_ != UINT64_MAX ? total_ : received_);
    }

    // The parse's symbols from the first not handed over that start before
    // limit go into blocks.
    void take_symbols(ChunkParse& parse, uint64_t limit) {
        const uint32_t* symbols = parse.recorder.symbols.data();
        const size_t count = parse.recorder.symbols.size();
        const GroupSum* groups = parse.groups.data();
        const size_t group_count = parse.groups.size();
        // The counts live in locals for the loop, back in the members at block ends.
        size_t i = parse.handed;
        size_t first = i;  // of the symbols for the current block, not yet in block_
        uint64_t at = parse.handed_to;
        unsigned in_block = static_cast<unsigned>(block_.size());
        unsigned distances = distances_;
        uint32_t weight = block_weight_;
        bool end_pending = end_pending_;
        const bool early_ends = ends_blocks_early(options_.level);
        uint64_t previous_start = last_symbol_start_;
        while (i < count && at < limit) {
            // A whole group that reaches no slide threshold, no block end, no
            // early end check before its last symbol and not the limit only
            // adds up.
            if (!end_pending && i % GROUP == 0 && i / GROUP < group_count) {
                const GroupSum& group = groups[i / GROUP];
                const unsigned after = in_block + static_cast<unsigned>(GROUP);
                const bool check_inside = early_ends && after / EARLY_END_INTERVAL != in_block / EARLY_END_INTERVAL &&
                                          after % EARLY_END_INTERVAL != 0;
                if (!check_inside && after <= BLOCK_SYMBOL_LIMIT && distances + group.matches < DISTANCE_BUFFER_ENTRIES &&
                    at + group.covered <= limit && next_slide_ >= at + group.covered) {
                    at += group.covered;
                    previous_start = at - recorded_length(symbols[i + GROUP - 1]);
                    distances += group.matches;
                    weight += group.weight;
                    in_block = after;
                    i += GROUP;
                    end_pending = block_ends_after(early_ends, in_block, distances, [&] {
                        return worth_ending_early(in_block, distances, weight, covered(previous_start));
                    });
                    continue;
                }
            }
            const uint32_t symbol = symbols[i];
            const bool is_match = recorded_match(symbol);
            const unsigned length = recorded_length(symbol);
            if (next_slide_ < at + length) note_slides(at, length, is_match);
            if (end_pending) {
                last_symbol_start_ = previous_start;
                block_.insert(block_.end(), symbols + first, symbols + i);
                first = i;
                distances_ = distances;
                end_block(at, false);
                in_block = 0;
                distances = 0;
                weight = 0;
            }
            if (is_match) {
                distances++;
                if (early_ends) weight += distance_estimate(recorded_distance(symbol));
            }
            in_block++;
            end_pending = block_ends_after(early_ends, in_block, distances,
                                           [&] { return worth_ending_early(in_block, distances, weight, covered(at)); });
            previous_start = at;
            at += length;
            i++;
        }
        if (i > parse.handed) {
            last_symbol_literal_ = !recorded_match(symbols[i - 1]);
            last_symbol_end_ = at;
            last_symbol_start_ = at - recorded_length(symbols[i - 1]);
        }
        block_.insert(block_.end(), symbols + first, symbols + i);
        distances_ = distances;
        block_weight_ = weight;
        end_pending_ = end_pending;
        parse.handed = i;
        parse.handed_to = at;
    }

    // The input the block covers for worth_ending_early, with its last symbol at `at`.
    uint32_t covered(uint64_t at) const { return static_cast<uint32_t>(at + 1 - block_origin_); }

    // The slides whose thresholds the symbol at `at` reaches, at the step end
    // there (inside a match, where no refill happens, at its end). After the
    // slides while input remains comes the refill that finds the end, at the
    // first step end from total - 261 on: it slides once more if the scan has
    // passed the slide point there.
    void note_slides(uint64_t at, unsigned length, bool is_match) {
        while (next_slide_ < at + length) {
            const bool inside = is_match && next_slide_ >= at + 2 && next_slide_ <= at + length - 1;
            const uint64_t step_end = inside ? at + length : next_slide_;
            if (finding_end_) {
                if (step_end >= slide_point(slides_.size())) slides_.push_back(step_end);
                next_slide_ = UINT64_MAX;
                return;
            }
            // While input remains the refill comes with the scan past the slide point.
            slides_.push_back(step_end);
            next_slide_ = refill_point(window_end(slides_.size()));
            aim_at_the_end();
        }
    }

    // Once the length is known and no slide remains due, the next threshold
    // is the refill that finds the end.
    void aim_at_the_end() {
        if (total_ == UINT64_MAX || finding_end_ || slide_is_due(slides_.size())) return;
        next_slide_ = std::max(refill_point(total_), slides_.empty() ? 0 : slides_.back());
        finding_end_ = true;
    }

    void settle_end() {
        // The last pending literal is sent after the loop and ends no block.
        if (end_pending_ && !last_symbol_literal_) end_block(last_symbol_end_, false);
        end_block(total_, true);
    }

    // A block ends in the loop step that sends its last symbol: the step that
    // begins one byte after that symbol's start, after the refill (and slide)
    // at the step end there and before the next one.
    void end_block(uint64_t end, bool last) {
        std::unique_ptr<BlockJob> job;
        if (spare_jobs_.empty()) {
            job = std::make_unique<BlockJob>();
        } else {
            job = std::move(spare_jobs_.back());
            spare_jobs_.pop_back();
        }
        job->symbols.swap(block_);
        block_.clear();
        block_.reserve(BLOCK_SYMBOL_LIMIT);
        job->origin = block_origin_;
        job->end = end;
        job->last = last;
        uint64_t slides = 0;
        while (slides < slides_.size() && (last || slides_[slides] <= last_symbol_start_ + 1)) slides++;
        job->storable = block_origin_ >= HALF_WINDOW * slides;
        if (job->storable && end > block_origin_) {
            const uint64_t first = block_origin_ / PIECE;
            for (uint64_t i = first; i <= (end - 1) / PIECE; i++) job->bytes.add(piece(i), PIECE * i);
        }
        block_origin_ = end;
        distances_ = 0;
        block_weight_ = 0;
        end_pending_ = false;
        BlockJob& j = *job;
        const int level = options_.level;
        blocks_.push_back(std::move(job));
        j.ready = pool_->submit([&j, level] { j.code(level); }, true);
        while (blocks_.size() > 4 * threads_) write_next_block();
    }

    void write_ready_blocks() {
        while (!blocks_.empty() &&
               blocks_.front()->ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            write_next_block();
    }

    void write_next_block() {
        BlockJob& job = *blocks_.front();
        job.ready.get();
        if (job.type == BlockType::stored) {
            const uint32_t length = static_cast<uint32_t>(job.end - job.origin);
            out_.put_stored_header(length, job.last);
            job.bytes.for_spans(job.origin, length,
                                [this](const uint8_t* bytes, size_t n) { out_.append_bytes(bytes, n); });
        } else {
            out_.append_bytes(job.coded.data(), job.coded.size());
            if (job.tail_count > 0) out_.put_bits(job.tail_bits, job.tail_count);
        }
        // The job's arrays serve a later block; its input pieces go.
        job.coded.clear();
        job.bytes = InputView();
        job.type = BlockType::fixed;
        job.tail_bits = 0;
        job.tail_count = 0;
        spare_jobs_.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
    }

    Sink& sink_;
    const CompressOptions options_;
    const unsigned threads_;
    const std::atomic<size_t>* queued_;
    BitWriter out_;
    uint32_t overhead_ = 0;
    uint32_t crc_ = 0;
    uint64_t received_ = 0;
    uint64_t total_ = UINT64_MAX;

    std::deque<PiecePtr> pieces_;  // from first_piece_ on
    size_t first_piece_ = 0;
    size_t pieces_count_ = 0;
    InputView held_;
    std::vector<uint8_t> stale_;

    size_t next_chunk_ = 0;
    std::deque<std::pair<std::unique_ptr<ChunkParse>, std::future<void>>> parses_;
    std::unique_ptr<ChunkParse> current_;
    std::future<void> going_on_;  // current_'s parse through a chunk where no other met it

    std::vector<uint32_t> block_;
    uint64_t block_origin_ = 0;
    unsigned distances_ = 0;
    uint32_t block_weight_ = 0;  // distance_estimate of the block's matches, with early ends
    bool end_pending_ = false;
    bool last_symbol_literal_ = false;
    uint64_t last_symbol_end_ = 0;
    uint64_t last_symbol_start_ = 0;
    std::vector<uint64_t> slides_;  // the step ends where the one-thread window slides
    uint64_t next_slide_ = refill_point(window_end(0));  // the first step end from which the next slide comes
    bool finding_end_ = false;  // next_slide_ is where the end is found
    std::deque<std::unique_ptr<BlockJob>> blocks_;
    std::vector<std::unique_ptr<BlockJob>> spare_jobs_;
    std::vector<std::vector<uint32_t>> spare_symbols_;

    // Started with the first chunk (small inputs need none). Last: stopped and
    // joined first, while everything its jobs use is there.
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace

// The caller's thread reads (or takes the writes), sums the CRC and writes the
// output; the sequencer runs on a thread of its own from the second piece on,
// its output passed back in buffers. Inputs of one piece stay on this thread,
// and so does the sequencer when its thread cannot be started.
struct ParallelMember::Engine {
    Engine(Sink& sink, const CompressOptions& options, unsigned threads)
        : sink_(sink), options_(options), threads_(threads) {
        // The level is checked before anything is written, as by one thread.
        check_level(options.level);
    }
    ~Engine() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        sequencer_wake_.notify_all();
        thread_.join();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void write(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const size_t n = std::min(count, PIECE - filling_->size());
            std::memcpy(filling_->room(), bytes, n);
            filling_->grow(n);
            bytes += n;
            count -= n;
            if (filling_->size() == PIECE) deliver();
        }
    }

    // Reads straight into the pieces, full reads as by one thread.
    void read_all(Source& source) {
        FullReader reader(source);
        for (;;) {
            const unsigned got = reader.read(filling_->room(), static_cast<unsigned>(PIECE));
            filling_->grow(got);
            if (got < PIECE) return;
            deliver();
        }
    }

    CompressTotals finish() {
        std::unique_ptr<Piece> last;
        if (!filling_->empty() || delivered_ == 0) last = std::move(filling_);
        if (here_) {
            if (last) here_->take_piece(std::move(last), false);
            return here_->finish();
        }
        if (!thread_.joinable()) {
            // Less than two pieces: no thread, the member written here.
            Sequencer alone(sink_, options_, threads_);
            if (first_) alone.take_piece(std::move(first_), false);
            if (last) alone.take_piece(std::move(last), false);
            return alone.finish();
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (last) {
                input_.push_back(std::move(last));
                queued_++;
            }
            input_ended_ = true;
        }
        sequencer_wake_.notify_one();
        write_output([this] { return sequencer_done_; });
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return totals_;
    }

private:
    // Passes the output on in buffers, from the sequencer's thread to this
    // one, gathered to BATCH bytes so this thread writes in few calls.
    class OutputQueue final : public Sink {
    public:
        static constexpr size_t BATCH = 256 * 1024;
        explicit OutputQueue(Engine& engine) : engine_(engine) {}
        void write(const uint8_t* bytes, size_t count) override {
            if (gathered_.capacity() == 0) {
                std::lock_guard<std::mutex> lock(engine_.mutex_);
                if (!engine_.spare_output_.empty()) {
                    gathered_ = std::move(engine_.spare_output_.back());
                    engine_.spare_output_.pop_back();
                }
            }
            if (gathered_.capacity() < BATCH) gathered_.reserve(BATCH);
            gathered_.insert(gathered_.end(), bytes, bytes + count);
            if (gathered_.size() >= BATCH) flush();
        }
        void flush() {
            {
                std::lock_guard<std::mutex> lock(engine_.mutex_);
                if (engine_.stopping_) throw Stopped();
                engine_.output_.push_back(std::move(gathered_));
            }
            gathered_ = {};
            engine_.caller_wake_.notify_one();
        }

    private:
        Engine& engine_;
        std::vector<uint8_t> gathered_;
    };
    struct Stopped {};

    // A full piece: held until the second one comes, then queued for the
    // sequencer (started then), waiting while enough are queued.
    void deliver() {
        std::unique_ptr<Piece> piece = std::move(filling_);
        filling_ = std::make_unique<Piece>(buffers_);
        delivered_++;
        const bool started = thread_.joinable() || here_;
        if (!first_ && !started) {
            first_ = std::move(piece);
            return;
        }
        if (!started) start();
        if (here_) {
            here_->take_piece(std::move(piece), true);
            return;
        }
        write_output([this] { return input_.size() < READ_AHEAD || sequencer_done_; });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            input_.push_back(std::move(piece));
            queued_++;
        }
        sequencer_wake_.notify_one();
    }

    // At most one worker per processor available: more only add memory, and
    // the bytes do not depend on the count.
    void start() {
        threads_ = std::min(threads_, available_processors());
        input_.push_back(std::move(first_));
        queued_++;
        thread_ = start_thread(options_.thread_starter, [this] { sequence(); });
        if (thread_.joinable()) return;
        std::unique_ptr<Piece> first = std::move(input_.front());
        input_.clear();
        queued_ = 0;
        here_ = std::make_unique<Sequencer>(sink_, options_, threads_);
        here_->take_piece(std::move(first), true);
    }

    void sequence() {
        try {
            OutputQueue queue(*this);
            Sequencer sequencer(queue, options_, threads_, &queued_);
            for (;;) {
                std::unique_ptr<Piece> piece;
                bool more = true;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (input_.empty() && !input_ended_ && !stopping_) {
                        // Nothing to start: meanwhile the parses done are stitched.
                        lock.unlock();
                        sequencer.stitch_ready();
                        lock.lock();
                    }
                    sequencer_wake_.wait(lock, [this] { return stopping_ || !input_.empty() || input_ended_; });
                    if (stopping_) throw Stopped();
                    if (input_.empty()) break;
                    piece = std::move(input_.front());
                    input_.pop_front();
                    queued_--;
                    more = !(input_.empty() && input_ended_);
                }
                caller_wake_.notify_one();  // room for another piece
                if (!more) {
                    sequencer.take_piece(std::move(piece), false);
                    break;
                }
                sequencer.take_piece(std::move(piece), true);
            }
            totals_ = sequencer.finish();
            queue.flush();
        } catch (const Stopped&) {
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sequencer_done_ = true;
        }
        caller_wake_.notify_all();
    }

    // Writes the output that comes until the condition holds (checked under
    // the lock); an error of the sequencer is thrown here.
    template <class Condition>
    void write_output(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (!output_.empty()) {
                std::vector<uint8_t> buffer = std::move(output_.front());
                output_.pop_front();
                lock.unlock();
                sink_.write(buffer.data(), buffer.size());
                lock.lock();
                buffer.clear();
                if (spare_output_.size() < 4) spare_output_.push_back(std::move(buffer));
            }
            if (error_) std::rethrow_exception(error_);
            if (condition()) return;
            caller_wake_.wait(lock);
        }
    }

    static constexpr size_t READ_AHEAD = 4;  // pieces queued for the sequencer

    Sink& sink_;
    const CompressOptions options_;
    unsigned threads_;  // set in start(), before any thread that reads it
    size_t delivered_ = 0;
    std::shared_ptr<BufferStore> buffers_ = std::make_shared<BufferStore>();
    std::unique_ptr<Piece> filling_ = std::make_unique<Piece>(buffers_);
    std::unique_ptr<Piece> first_;

    std::mutex mutex_;
    std::condition_variable sequencer_wake_;
    std::condition_variable caller_wake_;
    std::deque<std::unique_ptr<Piece>> input_;
    std::atomic<size_t> queued_{0};  // input_.size(), read by the sequencer without the lock
    bool input_ended_ = false;
    bool stopping_ = false;
    bool sequencer_done_ = false;
    std::deque<std::vector<uint8_t>> output_;
    std::vector<std::vector<uint8_t>> spare_output_;
    std::exception_ptr error_;
    CompressTotals totals_{};
    std::thread thread_;
    std::unique_ptr<Sequencer> here_;  // the sequencer when it runs on this thread
};

ParallelMember::ParallelMember(Sink& sink, const CompressOptions& options, unsigned threads)
    : engine_(std::make_unique<Engine>(sink, options, threads)) {}

ParallelMember::~ParallelMember() = default;

void ParallelMember::write(const std::uint8_t* bytes, size_t count) { engine_->write(bytes, count); }

void ParallelMember::read_all(Source& source) { engine_->read_all(source); }

CompressTotals ParallelMember::finish() { return engine_->finish(); }

CompressTotals compress_in_parallel(Source& source, Sink& sink, const CompressOptions& options, unsigned threads) {
    ParallelMember member(sink, options, threads);
    member.read_all(source);
    return member.finish();
}

}  // namespace ploda
