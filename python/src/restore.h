// What decompress(), members() and the file readers share when restoring:
// the thread count and options they ask the library for, and the member loop
// (warnings collected, refusals thrown as the library's decompress() throws
// them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ploda/ploda.h>

namespace ploda_python {

// Restores on threads pay from this many processors on (the program's rule for -T 0).
inline constexpr unsigned RESTORE_THREADS_FROM = 4;

// The threads a restore asked for with `asked` runs on: 0 is one per
// available processor, or one below RESTORE_THREADS_FROM of them.
inline unsigned restore_threads(unsigned asked) {
    if (asked != 0) return asked;
    const unsigned available = ploda::available_processors();
    return available >= RESTORE_THREADS_FROM ? available : 1;
}

// Options as the program takes them: an input known to be too small for any
// member to go on threads is restored on one from the start; on threads the
// pieces are written, and (where read_ahead allows: reads that never wait on
// another program and need no GIL) the input read, on the restore's own threads.
inline ploda::RestoreOptions restore_options(unsigned threads, bool small_input, bool read_ahead) {
    ploda::RestoreOptions options;
    options.threads = small_input ? 1 : threads;
    if (options.threads > 1) {
        options.input_streams_in = true;
        options.sink_on_helper_thread = true;
        options.source_on_helper_thread = read_ahead;
    }
    return options;
}

// Every member of the source into the sink, as the program's -d restores a
// file. each_member sees every member restored.
template <class EachMember>
void restore_members(ploda::Source& source, ploda::Sink& sink, const ploda::RestoreOptions& restore,
                     const ploda::ProbeOptions& probe, std::vector<std::string>& warnings,
                     EachMember&& each_member) {
    ploda::MemberReader reader(source, restore);
    std::vector<ploda::Note> notes;
    auto take_notes = [&] {
        for (const ploda::Note& note : notes) {
            if (const std::optional<ploda::ErrorCode> code = ploda::note_refusal(note.kind))
                throw ploda::Error(*code, ploda::note_text(note));
            std::string text = ploda::note_text(note);
            if (!text.empty()) warnings.push_back(std::move(text));
        }
        notes.clear();
    };
    for (;;) {
        const ploda::MemberInfo info = reader.probe(probe, notes);
        take_notes();
        if (info.method == ploda::PROBE_TRAILING) return;
        const ploda::Restored restored = reader.restore(sink, notes);
        take_notes();
        each_member(info, reader.last_member());
        if (restored != ploda::Restored::done || info.final || !reader.more_input_follows()) return;
    }
}

}  // namespace ploda_python
