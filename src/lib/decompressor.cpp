// The public restore: decompress() and the Decompressor, over the member
// reader. Words the notes that the library's callers see as warnings or errors.
// A Decompressor owns the member reader its push form feeds, where that
// restore stands, and what its sink or source threw once it failed.
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

#include "unzip.h"

namespace ploda {

namespace {

// Passes the notes on as warnings, or throws the first refusal among them.
void take_notes(Notes& notes, std::vector<std::string>* warnings) {
    for (const Note& note : notes) {
        if (const std::optional<ErrorCode> code = note_refusal(note.kind)) throw Error(*code, note_text(note));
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
    RestoreOptions restore_options;
    restore_options.threads = threads;
    MemberReader reader(source, restore_options);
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
    uint64_t read = 0;
    uint64_t written = 0;
    // What the sink or the source threw to end a restore: thrown again by
    // every later call, which touches nothing else.
    std::exception_ptr broken;

    // The push form's restore, on the caller's thread: a member reader whose
    // cursor is fed the bytes written (its source is only read once the
    // input has ended, and has nothing), and where restore_all() stands.
    MemorySource no_more{std::span<const std::uint8_t>{}};
    std::unique_ptr<MemberDecoder> reader;
    std::unique_ptr<CountingSink> target;
    std::exception_ptr sink_threw;
    Notes notes;
    std::vector<std::string> warnings;
    enum class Step { probe, restore, between, ended };
    Step step = Step::probe;
    bool final = false;

    void begin() {
        read = written = 0;
        sink_threw = nullptr;
        notes.clear();
        warnings.clear();
        step = Step::probe;
        final = false;
        target = std::make_unique<CountingSink>(*sink, written, sink_threw);
        reader = std::make_unique<MemberDecoder>(no_more);
        reader->input().open = true;
    }

    // restore_all() as far as the bytes fed allow.
    void go_on() {
        const ProbeOptions options;
        for (;;) {
            switch (step) {
            case Step::probe: {
                MemberInfo info;
                if (!reader->probe_fed(options, notes, info)) return;
                take_notes(notes, &warnings);
                if (info.method == PROBE_TRAILING) {
                    step = Step::ended;
                    return;
                }
                final = info.final;
                step = Step::restore;
                break;
            }
            case Step::restore: {
                Restored restored = Restored::done;
                if (!reader->restore_fed(*target, notes, restored)) return;
                take_notes(notes, &warnings);
                step = restored != Restored::done || final ? Step::ended : Step::between;
                break;
            }
            case Step::between: {
                bool follows = false;
                if (!reader->more_input_fed(follows)) return;
                step = follows ? Step::probe : Step::ended;
                break;
            }
            case Step::ended: return;
            }
        }
    }

    // Feeds the bytes, decoding whenever the cursor's buffer is full (as a
    // refill would gather it) and, at the end, to the end. Input after the
    // end of the restore is ignored, as decompress() ignores it.
    void push(std::span<const std::uint8_t> bytes, bool last) {
        InputCursor& in = reader->input();
        try {
            while (step != Step::ended) {
                bytes = bytes.subspan(in.feed(bytes.data(), bytes.size()));
                if (last && bytes.empty()) {
                    in.open = false;
                } else if (in.length < INPUT_BUFFER_SIZE) {
                    break;
                }
                const uint64_t taken = in.count - (in.length - in.position);
                go_on();
                if (!in.open) break;
                // Every step stops with less than a buffer unread.
                if (in.count - (in.length - in.position) == taken && step != Step::ended)
                    throw std::logic_error("Decompressor: a pushed restore took nothing");
            }
        } catch (...) {
            read = in.count;
            reader.reset();
            // Ended by what the sink threw (not by damage): failed.
            if (sink_threw != nullptr && std::current_exception() == sink_threw) broken = sink_threw;
            throw;
        }
        read = in.count;
    }
};

Decompressor::Decompressor(Sink* sink) : state_(std::make_unique<State>()) { state_->sink = sink; }

Decompressor::~Decompressor() = default;

void Decompressor::run(Source& source, Sink& sink, std::vector<std::string>* warnings, unsigned threads) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    check_threads(threads);
    s.reader.reset();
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

// The push form runs on the caller's thread: there is nothing to start.
void Decompressor::set_thread_starter(ThreadStarter*) {}

void Decompressor::write(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    if (s.sink == nullptr) throw std::logic_error("Decompressor::write without a sink");
    if (!s.reader) s.begin();
    s.push(bytes, false);
}

void Decompressor::finish(std::vector<std::string>* warnings) {
    State& s = *state_;
    if (s.broken) std::rethrow_exception(s.broken);
    if (s.sink == nullptr) throw std::logic_error("Decompressor::finish without a sink");
    if (!s.reader) s.begin();
    s.push({}, true);
    s.reader.reset();
    if (warnings != nullptr) warnings->insert(warnings->end(), s.warnings.begin(), s.warnings.end());
}

std::uint64_t Decompressor::bytes_read() const { return state_->read; }
std::uint64_t Decompressor::bytes_written() const { return state_->written; }

}  // namespace ploda
