// The restore calls: the library's member reader over the input descriptor
// (kept in the FileRecord from a file's first probe on), its notes worded by
// print_notes and its errors ending the run through report_coder_error.
#include "members.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "descriptors.h"
#include "diagnostics.h"
#include "listing.h"
#include "naming.h"
#include "options.h"
#include "platform.h"

// The reader of the input being restored, made at its first probe.
struct RestoreInput {
    RestoreInput(Run& run, int descriptor)
        : threads(threads_for(run.settings, descriptor)),
          source(descriptor, &run.progress),
          reader(source, restore_options(threads, descriptor)) {}
    // The threads start on what has come, not once a whole threshold is
    // read: from a pipe, and from a file large enough (the smaller ones are
    // read on one thread), whose first reads then overlap the work.
    static ploda::RestoreOptions restore_options(unsigned threads, [[maybe_unused]] int descriptor) {
        ploda::RestoreOptions options;
        options.threads = threads;
#if !defined(MAXSEG_64K)
        struct stat status;
        if (threads > 1) {
            const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
            if (!regular) widen_pipe(descriptor);
            options.input_streams_in = true;
            options.sink_on_helper_thread = true;
            // A file's reads end without waiting on another program: a thread
            // of the restore may read it ahead (a pipe's stays on this one, so
            // that no read is left waiting once the restore has ended).
            options.source_on_helper_thread = regular;
        }
#endif
        return options;
    }
    // A file too small for any member to go on threads is read on one from
    // the start: the read-ahead of the threaded path would only cost.
    static unsigned threads_for(const Settings& settings, [[maybe_unused]] int descriptor) {
#if !defined(MAXSEG_64K)
        struct stat status;
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) < ploda::threaded_restore_from())
            return 1;
#endif
        return restore_thread_count(settings);
    }
    const unsigned threads;
    DescriptorSource source;
    ploda::MemberReader reader;
};

namespace {

// The counts the -v line reports, from the reader.
void take_input_count(FileRecord& file) { file.input_count = file.restore_input->reader.input_count(); }

// One call of the reader (a probe, a restore): its notes printed, also
// before the error that ends the run; a failed read stays failed, also when
// the member ended before the decoder read again.
template <typename Call>
void read_member(Run& run, FileRecord& file, std::vector<ploda::Note>& notes, Call call) {
    try {
        call();
        file.restore_input->source.throw_if_failed();
    } catch (const ploda::Error& error) {
        print_notes(run, file, notes);
        take_input_count(file);
        report_coder_error(run, file, error);
    }
    print_notes(run, file, notes);
}

}  // namespace

bool more_input_follows(Run& run, FileRecord& file) {
    bool more = false;
    try {
        more = file.restore_input->reader.more_input_follows();
    } catch (const ploda::Error& error) {
        take_input_count(file);
        report_coder_error(run, file, error);
    }
    take_input_count(file);
    return more;
}

int probe_format(Run& run, FileRecord& file, int input_fd) {
    // A new input: a new reader, with nothing buffered yet.
    if (file.member_number == 0 || file.restore_input == nullptr) {
        file.restore_input = std::make_shared<RestoreInput>(run, input_fd);
        if (run.settings.list) list_begin_file(run);
    }
    ploda::MemberReader& reader = file.restore_input->reader;
    file.input_fd = input_fd;
    file.modification_time = file.input_status.st_mtime;
    file.current_method = -1;
    file.member_overhead = 0;
    file.final_member = false;

    ploda::ProbeOptions options;
    options.forgive_flags = run.settings.force >= 2;
    const size_t name_start = final_component_offset(file.output_name);
    // -l shows the name a restore would give; with -n that is the operand's.
    options.read_name = (!run.settings.write_to_stdout || run.settings.list) && reader.members_probed() == 0 &&
                        !run.settings.no_name;
    // A stored name gets the room a 260-byte name buffer leaves after the
    // directory part; a longer directory part (only the full build accepts
    // one) leaves the name the room it would have alone.
    const size_t room_end =
        name_start < STORED_NAME_ROOM - 1 ? STORED_NAME_ROOM - 1 : name_start + STORED_NAME_ROOM - 1;
    options.name_room = std::min(room_end, NAME_BUFFER_SIZE - 1) - name_start;
    std::vector<ploda::Note> notes;
    ploda::MemberInfo info;
    read_member(run, file, notes, [&] { info = reader.probe(options, notes); });
    file.member_number = reader.members_probed();
    take_input_count(file);
    if (info.method < 0) return info.method;

    // With -n the output keeps the compressed file's own time, as for a header time of 0.
    if (info.has_time && !run.settings.no_name) file.modification_time = static_cast<time_t>(info.time);
    // The stored name replaces the final component of output_name.
    if (info.has_name) std::memcpy(file.output_name + name_start, info.name.c_str(), info.name.size() + 1);
    if (file.member_number == 1 && info.has_time) file.member_overhead = info.header_end + 8;
    file.final_member = info.final;
    file.current_method = info.method;
    return info.method;
}

int restore_member(Run& run, FileRecord& file, int input_fd, int output_fd) {
    file.input_fd = input_fd;
    file.output_fd = output_fd;
    ploda::MemberReader& reader = file.restore_input->reader;
    // Testing decodes everything and writes nothing.
    DescriptorSink file_sink(output_fd, output_fd == STDOUT_FILENO ? &run.standard_output_written : nullptr,
                             &run.progress);
    ploda::NullSink no_sink;
    ploda::Sink& sink = run.settings.test ? static_cast<ploda::Sink&>(no_sink) : file_sink;
#if !defined(MAXSEG_64K)
    // Restoring on threads writes in pieces larger than a pipe's usual room.
    if (restore_thread_count(run.settings) > 1 && !run.settings.test) widen_pipe(output_fd);
#endif
    std::vector<ploda::Note> notes;
    ploda::Restored restored = ploda::Restored::done;
    read_member(run, file, notes, [&] { restored = reader.restore(sink, notes); });
    take_input_count(file);
    file.output_count += reader.output_count();
    if (run.settings.list && restored != ploda::Restored::refused) list_member(run, file, reader.last_member());

    // A further zip entry leaves the file unchanged unless writing to standard output.
    if (restored == ploda::Restored::refused) return 1;
    if (restored == ploda::Restored::further_entry && !run.settings.write_to_stdout) return 1;
    return 0;
}
