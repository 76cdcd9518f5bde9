// The public restore: decompress() and the Decompressor, over the member
// reader. Words the notes that the library's callers see as warnings or errors.
// A Decompressor owns the helper thread and hand-over state of its push form,
// and what its sink or source threw once it failed.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "unzip.h"
#include "worker_pool.h"

namespace ploda {

namespace {

// The bare text of a note for the library's callers.
std::string note_text(const Note& note) {
    char text[96];
    switch (note.kind) {
    case NoteKind::unknown_method:
        std::snprintf(text, sizeof text, "unknown method %u -- get newer version of ploda", note.value);
        return text;
    case NoteKind::encrypted: return "encrypted -- get newer version of ploda";
    case NoteKind::multi_part: return "multi-part data -- get newer version of ploda";
    case NoteKind::reserved_flags:
        std::snprintf(text, sizeof text, "flags 0x%x -- get newer version of ploda", note.value);
        return text;
    case NoteKind::zip_not_valid: return "not a valid zip file";
    case NoteKind::zip_method: return "first entry not deflated or stored -- use unzip";
    case NoteKind::zip_encrypted: return "encrypted file -- use unzip";
    case NoteKind::not_recognized: return "not in ploda format";
    case NoteKind::trailing_garbage: return "decompression OK, trailing garbage ignored";
    case NoteKind::lzw_unknown_flags:
        std::snprintf(text, sizeof text, "warning, unknown flags 0x%x", note.value);
        return text;
    case NoteKind::lzw_too_wide:
        std::snprintf(text, sizeof text, "compressed with %u bits, can only handle 16 bits", note.value);
        return text;
    case NoteKind::further_entry: return "has more than one entry--rest ignored";
    case NoteKind::part_number:
    case NoteKind::extra_field:
    case NoteKind::incomplete_literal_code:
    case NoteKind::incomplete_distance_code:
    case NoteKind::length_mismatch: break;
    }
    return {};
}

// The code of a note that refuses the input; none for those that do not.
std::optional<ErrorCode> refusal_code(NoteKind kind) {
    switch (kind) {
    case NoteKind::multi_part:
    case NoteKind::reserved_flags: return ErrorCode::needs_force;
    case NoteKind::zip_not_valid: return ErrorCode::format_violated;
    case NoteKind::unknown_method:
    case NoteKind::encrypted:
    case NoteKind::zip_method:
    case NoteKind::zip_encrypted:
    case NoteKind::not_recognized:
    case NoteKind::lzw_too_wide: return ErrorCode::not_recognized;
    default: return std::nullopt;
    }
}

// Passes the notes on as warnings, or throws the first refusal among them.
void take_notes(Notes& notes, std::vector<std::string>* warnings) {
    for (const Note& note : notes) {
        if (const std::optional<ErrorCode> code = refusal_code(note.kind)) throw Error(*code, note_text(note));
        std::string text = note_text(note);
        if (warnings != nullptr && !text.empty()) warnings->push_back(std::move(text));
    }
    notes.clear();
}

// Counts what reaches the caller's sink, and keeps what the sink threw.
class CountingSink final : public Sink {
public:
    CountingSink(Sink& sink, uint64_t& count, std::exception_ptr& thrown)
        : sink_(sink), count_(count), thrown_(thrown) {}
    void write(const std::uint8_t* bytes, size_t count) override {
        try {
            sink_.write(bytes, count);
        } catch (...) {
            thrown_ = std::current_exception();
            throw;
        }
        count_ += count;
    }

private:
    Sink& sink_;
    uint64_t& count_;
    std::exception_ptr& thrown_;
};

// Keeps the last thing the caller's source threw.
class WatchedSource final : public Source {
public:
    WatchedSource(Source& source, std::exception_ptr& thrown) : source_(source), thrown_(thrown) {}
    size_t read(std::uint8_t* place, size_t count) override {
        try {
            return source_.read(place, count);
        } catch (...) {
            thrown_ = std::current_exception();
            throw;
        }
    }

private:
    Source& source_;
    std::exception_ptr& thrown_;
};

// Every member of the source into the sink, as the program's -d restores a file.
void restore_all(Source& source, Sink& sink, std::vector<std::string>* warnings, uint64_t& read,
                 unsigned threads = 1) {
    MemberReader reader(source, threads);
    Notes notes;
    const ProbeOptions options;
    struct CountOnExit {
        MemberReader& reader;
        uint64_t& read;
        ~CountOnExit() { read = reader.input_count(); }
    } count_on_exit{reader, read};
    for (;;) {
        const MemberInfo info = reader.probe(options, notes);
        take_notes(notes, warnings);
        if (info.method == PROBE_TRAILING) return;
        const Restored restored = reader.restore(sink, notes);
        take_notes(notes, warnings);
        if (restored != Restored::done || info.final || !reader.more_input_follows()) return;
    }
}

}  // namespace

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> file, std::vector<std::string>* warnings,
                                     unsigned threads) {
    check_threads(threads);
    std::vector<std::uint8_t> data;
    MemorySource source(file);
    VectorSink sink(data);
    uint64_t read = 0;
    restore_all(source, sink, warnings, read, threads);
    return data;
}

// ---------------------------------------------------------------------------
// Decompressor

struct Decompressor::State {
    Sink* sink = nullptr;
    ThreadStarter* starter = nullptr;
    uint64_t read = 0;
    uint64_t written = 0;
    // What the sink or the source threw to end a restore: thrown again by
    // every later call, which touches nothing else. Caller's thread only.
    std::exception_ptr broken;

    // The push form's hand-over between the caller and the helper thread.
    std::mutex lock;
    std::condition_variable changed;
    std::thread helper;
    std::span<const std::uint8_t> pending;
    bool input_ended = false;   // finish() was called
    bool abandoned = false;     // the object goes away unfinished
    bool helper_waiting = false;  // the helper has taken everything and waits for more
    bool helper_done = false;
    std::exception_ptr failure;
    std::exception_ptr sink_threw;  // by the helper's sink, handed over with failure
    std::vector<std::string> warnings;

    class PushSource final : public Source {
    public:
        explicit PushSource(State& state) : state_(state) {}
        size_t read(std::uint8_t* place, size_t count) override {
            std::unique_lock<std::mutex> held(state_.lock);
            while (state_.pending.empty() && !state_.input_ended && !state_.abandoned) {
                state_.helper_waiting = true;
                state_.changed.notify_all();
                state_.changed.wait(held);
            }
            state_.helper_waiting = false;
            if (state_.abandoned) throw Error(ErrorCode::read_failed, "restore abandoned");
            const size_t piece = std::min(count, state_.pending.size());
            if (piece > 0) std::memcpy(place, state_.pending.data(), piece);
            state_.pending = state_.pending.subspan(piece);
            return piece;
        }

    private:
        State& state_;
    };

    // The push form cannot run without its helper: when no thread can be
    // started, the call throws before it takes anything, and may be repeated.
    void start_helper() {
        pending = {};
        input_ended = abandoned = helper_waiting = helper_done = false;
        failure = sink_threw = nullptr;
        warnings.clear();
        read = written = 0;
        helper = start_thread(starter, [this] {
            PushSource source(*this);
            std::exception_ptr caught;
            std::exception_ptr from_sink;
            std::vector<std::string> found;
            uint64_t count = 0;
            try {
                CountingSink counting(*sink, written, from_sink);
                restore_all(source, counting, &found, count);
            } catch (...) {
                caught = std::current_exception();
            }
            std::lock_guard<std::mutex> held(lock);
            read = count;
            failure = caught;
            sink_threw = from_sink;
            warnings = std::move(found);
            helper_done = true;
            changed.notify_all();
        });
        if (!helper.joinable())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for the decompressor's push form");
    }

    // Waits for the helper to end and rethrows what ended it.
    void end_helper(std::unique_lock<std::mutex>& held) {
        changed.wait(held, [this] { return helper_done; });
        held.unlock();
        helper.join();
        if (failure) {
            std::exception_ptr thrown = failure;
            failure = nullptr;
            if (thrown == sink_threw) broken = thrown;
            std::rethrow_exception(thrown);
        }
    }
};

Decompressor::Decompressor(Sink* sink) : state_(std::make_unique<State>()) { state_->sink = sink; }

Decompressor::~Decompressor() {
    if (!state_->helper.joinable()) return;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        state_->abandoned = true;
        state_->changed.notify_all();
    }
    state_->helper.join();
}

void Decompressor::run(Source& source, Sink& sink, std::vector<std::string>* warnings, unsigned threads) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    check_threads(threads);
    s.read = s.written = 0;
    std::exception_ptr from_outside;
    CountingSink counting(sink, s.written, from_outside);
    WatchedSource watched(source, from_outside);
    try {
        restore_all(watched, counting, warnings, s.read, threads);
    } catch (...) {
        // Ended by what the sink or the source threw (not by damage): failed.
        if (from_outside != nullptr && std::current_exception() == from_outside) s.broken = from_outside;
        throw;
    }
}

void Decompressor::set_sink(Sink& sink) {
    if (state_->broken) std::rethrow_exception(state_->broken);
    state_->sink = &sink;
}

void Decompressor::set_thread_starter(ThreadStarter* starter) { state_->starter = starter; }

void Decompressor::write(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    if (s.sink == nullptr) throw std::logic_error("Decompressor::write without a sink");
    if (!s.helper.joinable()) s.start_helper();
    std::unique_lock<std::mutex> held(s.lock);
    s.pending = bytes;
    s.helper_waiting = false;
    s.changed.notify_all();
    s.changed.wait(held, [&s] { return (s.pending.empty() && s.helper_waiting) || s.helper_done; });
    // Input after the end of the restore is ignored, as decompress() ignores it.
    s.pending = {};
    if (s.helper_done && s.failure) s.end_helper(held);
}

void Decompressor::finish(std::vector<std::string>* warnings) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    if (s.sink == nullptr) throw std::logic_error("Decompressor::finish without a sink");
    if (!s.helper.joinable()) s.start_helper();
    std::unique_lock<std::mutex> held(s.lock);
    s.input_ended = true;
    s.changed.notify_all();
    s.end_helper(held);
    if (warnings != nullptr) warnings->insert(warnings->end(), s.warnings.begin(), s.warnings.end());
}

std::uint64_t Decompressor::bytes_read() const { return state_->read; }
std::uint64_t Decompressor::bytes_written() const { return state_->written; }

}  // namespace ploda
