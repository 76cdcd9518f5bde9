// The program's messages for what ends a run and its words for what the
// library noted, names as the program shows them, and the one place where an
// error thrown by the library becomes today's message, removal of the
// unfinished output and exit status. Holds no state of its own.
#include "diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "progress.h"
#include "signals.h"

// Prints the program's messages on standard error and settles what each one means for the run.
// Warnings and ordinary errors are recorded through note_warning or note_error and return, so the
// run can go on to other files. Fatal ones erase the progress line, print, then pass through
// end_run, which abandons the output and throws RunEnded. Errors thrown by the library enter at
// report_coder_error, and its notes at print_notes. Several reporters take their cause from errno,
// so it must still be intact when they are called.
void decide_name_quoting(Settings& settings) {
    settings.names_quoted_on_stderr = isatty(STDERR_FILENO) == 1;
    settings.names_quoted_on_stdout = isatty(STDOUT_FILENO) == 1;
}

// Each control byte becomes a backslash and three octal digits, so a newline (10) is written as
// \012; bytes from 0x80 up pass unchanged. The result is cut to fit and always terminated, so room
// must be at least 1. The returned length leaves out the terminator.
size_t quote_name(char* out, size_t room, const char* name) {
    size_t length = 0;
    for (const char* at = name; *at != '\0'; at++) {
        const auto byte = static_cast<unsigned char>(*at);
        const bool control = byte < 0x20 || byte == 0x7F;
        // Using >= keeps a byte for the terminator, and an escape is written whole or not at all:
        // at length 0 a control byte fits a room of 5 but stops the loop in a room of 4.
        if (length + (control ? 4 : 1) >= room) break;
        if (control) {
            out[length++] = '\\';
            // Two bits, then three and three: 0x1B is 27, giving the digits 0, 3, 3.
            out[length++] = static_cast<char>('0' + (byte >> 6));
            out[length++] = static_cast<char>('0' + ((byte >> 3) & 7));
            out[length++] = static_cast<char>('0' + (byte & 7));
        } else {
            out[length++] = *at;
        }
    }
    out[length] = '\0';
    return length;
}

// Without quoting, or when the name has no control byte, text_ stays the caller's pointer and
// nothing is copied, so the name must outlive this object.
ShownName::ShownName(const char* name, bool quoted) : text_(name) {
    if (!quoted) return;
    for (const char* at = name; *at != '\0'; at++) {
        const auto byte = static_cast<unsigned char>(*at);
        // This has to be the same test as in quote_name, or a name it escapes could be shown raw.
        if (byte < 0x20 || byte == 0x7F) {
            quote_name(quoted_, sizeof quoted_, name);
            text_ = quoted_;
            return;
        }
    }
}

void print_system_error(const Settings& settings, const char* name, int error) {
    if (name[0] == '\0')
        std::fprintf(stderr, "%s\n", std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s\n", shown(settings, name).c_str(), std::strerror(error));
}

// Printing may change errno, so it is set again for callers that read it afterwards.
void report_system_error(const Settings& settings, const char* name, int error) {
    print_system_error(settings, name, error);
    errno = error;
}

void report_named_system_error(const Settings& settings, const char* name, int error) {
    std::fprintf(stderr, "%s: ", settings.program_name);
    report_system_error(settings, name, error);
}

void report_name_too_long(Run& run, const char* name) {
    std::fprintf(stderr, "%s: %s: name too long\n", run.settings.program_name, shown(run.settings, name).c_str());
    note_error(run);
}

namespace {

// Indexed by the numeric value of FileWarning, so the order must follow that enum. Each phrase
// brings its own leading space or colon because warn_file puts nothing between name and phrase.
constexpr const char* FILE_WARNING_WORDS[] = {
    " is a directory -- ignored",
    " is not a directory or a regular file - ignored",
    " changed while it was opened -- ignored",
    ": unknown suffix -- ignored",
    ": warning, name truncated",
};

}  // namespace

// Quiet drops only the text; the warning still counts for the run.
void warn_file(Run& run, const char* name, FileWarning why) {
    if (!run.settings.quiet)
        std::fprintf(stderr, "%s: %s%s\n", run.settings.program_name, shown(run.settings, name).c_str(),
                     FILE_WARNING_WORDS[static_cast<int>(why)]);
    note_warning(run);
}

void warn_other_links(Run& run, const char* name, long others) {
    // The %c is a plural s or a space, so one link prints as "1 other link" with two spaces before
    // the dashes, and two as "2 other links" with one.
    if (!run.settings.quiet)
        std::fprintf(stderr, "%s: %s has %ld other link%c -- unchanged\n", run.settings.program_name,
                     shown(run.settings, name).c_str(), others, others > 1 ? 's' : ' ');
    note_warning(run);
}

void warn_has_suffix(Run& run, const char* name, const char* suffix) {
    const Settings& settings = run.settings;
    // Verbose wins even over quiet. Without it, a recursive run stays silent here, as it may meet
    // many such files.
    if (settings.verbose || (!settings.recurse && !settings.quiet))
        std::fprintf(stderr, "%s: %s already has %s suffix -- unchanged\n", settings.program_name,
                     shown(settings, name).c_str(), shown(settings, suffix).c_str());
    note_warning(run);
}

void report_unreadable(Run& run, const char* name) {
    std::fprintf(stderr, "%s: %s unreadable\n", run.settings.program_name, shown(run.settings, name).c_str());
    note_error(run);
}

void report_path_too_long(Run& run, const char* directory, const char* entry) {
    std::fprintf(stderr, "%s: %s/%s: pathname too long\n", run.settings.program_name,
                 shown(run.settings, directory).c_str(), shown(run.settings, entry).c_str());
    note_error(run);
}

void report_same_file(Run& run, const char* input, const char* output) {
    std::fprintf(stderr, "%s: %s and %s are the same file\n", run.settings.program_name,
                 shown(run.settings, input).c_str(), shown(run.settings, output).c_str());
    note_error(run);
}

// Ends the run by throwing without touching any output, so it takes no FileRecord.
void refuse_terminal(const Settings& settings) {
    std::fprintf(stderr, "%s: compressed data not %s a terminal. Use -f to force %scompression.\n",
                 settings.program_name, settings.decompress ? "read from" : "written to",
                 settings.decompress ? "de" : "");
    std::fprintf(stderr, "For help, type: %s -h\n", settings.program_name);
    throw RunEnded{EXIT_ERROR};
}

// The line is left open either way. When no question is asked, the tab and text of
// report_not_overwritten can complete it.
void ask_overwrite(const Settings& settings, const char* output, bool asked) {
    std::fprintf(stderr, "%s: %s already exists;", settings.program_name, shown(settings, output).c_str());
    if (!asked) return;
    std::fprintf(stderr, " do you wish to overwrite (y or n)? ");
    std::fflush(stderr);
}

void report_not_overwritten(Run& run) {
    std::fprintf(stderr, "\tnot overwritten\n");
    note_warning(run);
}

void tell_compressed_to(const Settings& settings, const char* input, const char* output) {
    std::fprintf(stderr, "%s: %s compressed to %s\n", settings.program_name, shown(settings, input).c_str(),
                 shown(settings, output).c_str());
}

// Finishes a line already begun. A test result takes precedence over the ratio, a null created
// gives the ratio alone, and the newline is printed in every case.
void tell_file_done(const Settings& settings, bool tested, bool ratio, int64_t numerator, int64_t denominator,
                    const char* created) {
    if (tested) {
        std::fprintf(stderr, " OK");
    } else if (ratio) {
        print_ratio(numerator, denominator);
        if (created != nullptr)
            std::fprintf(stderr, settings.keep ? " -- created %s" : " -- replaced with %s",
                         shown(settings, created).c_str());
    }
    std::fprintf(stderr, "\n");
}

void tell_time_stamp_restored(const Settings& settings, const char* output) {
    std::fprintf(stderr, "%s: time stamp restored\n", shown(settings, output).c_str());
}

namespace {

// The output is abandoned before the throw, while the file's record is still at hand. Callers need
// no return after this.
[[noreturn]] void end_run(FileRecord& file) {
    abandon_output(file);
    throw RunEnded{EXIT_ERROR};
}

// The error comes in as a value because erasing the progress line and printing may overwrite
// errno.
[[noreturn]] void report_failed_write(Run& run, FileRecord& file, const char* name, int error) {
    progress_erase(run.progress);
    std::fprintf(stderr, "\n%s: ", run.settings.program_name);
    print_system_error(run.settings, name, error);
    end_run(file);
}

}  // namespace

void fatal_error(Run& run, FileRecord& file, const char* text) {
    progress_erase(run.progress);
    std::fprintf(stderr, "\n%s: %s: %s\n", run.settings.program_name, shown(run.settings, file.input_name).c_str(),
                 text);
    end_run(file);
}

void report_read_failure(Run& run, FileRecord& file) {
    // Saved before any output call can change it. Zero means that no system call failed and the
    // input simply ended early, which selects the other message below.
    int error = errno;
    progress_erase(run.progress);
    std::fprintf(stderr, "\n%s: ", run.settings.program_name);
    if (error != 0)
        print_system_error(run.settings, file.input_name, error);
    else
        std::fprintf(stderr, "%s: unexpected end of file\n", shown(run.settings, file.input_name).c_str());
    end_run(file);
}

void report_write_failure(Run& run, FileRecord& file) { report_failed_write(run, file, file.output_name, errno); }

void report_standard_output_failure(Run& run, FileRecord& file, int error) {
    report_failed_write(run, file, "stdout", error);
}

// Closing can reveal a write error the system had held back, so its result is checked, but only if
// this run wrote to standard output.
void close_standard_output(Run& run, FileRecord& file) {
    if (run.standard_output_written && platform_close(STDOUT_FILENO) != 0)
        report_standard_output_failure(run, file, errno);
}

void report_coder_error(Run& run, FileRecord& file, const ploda::Error& error) {
    using ploda::ErrorCode;
    // The first three cases need no break because the reporters they call end the run by throwing.
    // The rest leave the switch and are reported with the error's own text.
    switch (error.code()) {
    case ErrorCode::read_failed:
        errno = error.system_error();
        report_read_failure(run, file);
    case ErrorCode::unexpected_end:
        // Zero makes report_read_failure print the unexpected end instead of a stale system error.
        errno = 0;
        report_read_failure(run, file);
    case ErrorCode::write_failed:
        errno = error.system_error();
        report_write_failure(run, file);
    case ErrorCode::crc_mismatch:
    case ErrorCode::length_mismatch:
    case ErrorCode::format_violated:
    case ErrorCode::not_recognized:
    case ErrorCode::name_too_long:
    case ErrorCode::needs_force:
    case ErrorCode::invalid_argument:
    case ErrorCode::out_of_memory:
    case ErrorCode::output_too_small:
        break;
    }
    fatal_error(run, file, error.what());
}

// The memory comes from malloc, so the caller releases it with free. A size of 0 may also end the
// run where malloc answers it with null.
void* allocate_or_fail(Run& run, FileRecord& file, size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) fatal_error(run, file, "out of memory");
    return memory;
}

// Prints the notes in order, records their effect on the run and empties the vector, so a caller
// can reuse it without showing a note twice.
void print_notes(Run& run, const FileRecord& file, std::vector<ploda::Note>& notes) {
    if (!notes.empty()) progress_erase(run.progress);
    const Settings& settings = run.settings;
    const char* program = settings.program_name;
    // Kept in a named object because input points into it throughout the loop; a temporary would
    // leave that pointer dangling.
    const ShownName shown_input = shown(settings, file.input_name);
    const char* input = shown_input.c_str();
    for (const ploda::Note& note : notes) {
        switch (note.kind) {
        case ploda::NoteKind::unknown_method:
            std::fprintf(stderr, "%s: %s: %s\n", program, input, ploda::note_text(note).c_str());
            note_error(run);
            break;
        case ploda::NoteKind::encrypted:
            std::fprintf(stderr, "%s: %s is encrypted -- get newer version of ploda\n", program, input);
            note_error(run);
            break;
        case ploda::NoteKind::multi_part:
            std::fprintf(stderr, "%s: %s is a a multi-part ploda file -- get newer version of ploda\n", program, input);
            note_error(run);
            break;
        case ploda::NoteKind::reserved_flags:
            std::fprintf(stderr, "%s: %s has flags 0x%x -- get newer version of ploda\n", program, input, note.value);
            note_error(run);
            break;
        case ploda::NoteKind::part_number:
            // Purely informative: neither a warning nor an error is recorded, whether it prints or
            // not.
            if (settings.verbose) std::fprintf(stderr, "%s: %s: part number %u\n", program, input, note.value);
            break;
        case ploda::NoteKind::extra_field:
            if (settings.verbose)
                std::fprintf(stderr, "%s: %s: extra field of %u bytes ignored\n", program, input, note.value);
            break;
        case ploda::NoteKind::zip_not_valid:
        case ploda::NoteKind::zip_method:
        case ploda::NoteKind::zip_encrypted:
        case ploda::NoteKind::not_recognized:
        case ploda::NoteKind::lzw_too_wide:
            std::fprintf(stderr, "\n%s: %s: %s\n", program, input, ploda::note_text(note).c_str());
            note_error(run);
            break;
        case ploda::NoteKind::trailing_garbage:
        case ploda::NoteKind::lzw_unknown_flags:
            if (!settings.quiet) std::fprintf(stderr, "\n%s: %s: %s\n", program, input, ploda::note_text(note).c_str());
            note_warning(run);
            break;
        // The two incomplete-code notes and the length figures print without program or file name
        // and leave the run's status alone.
        case ploda::NoteKind::incomplete_literal_code: std::fputs(" incomplete literal tree\n", stderr); break;
        case ploda::NoteKind::incomplete_distance_code: std::fputs(" incomplete distance tree\n", stderr); break;
        case ploda::NoteKind::length_mismatch:
            std::fprintf(stderr, "len %ld, siz %ld\n", static_cast<long>(note.value), static_cast<long>(note.other));
            break;
        case ploda::NoteKind::further_entry:
            // On standard output the extra entries are only skipped, which is a warning; otherwise
            // the file is left unchanged, which counts as an error.
            if (settings.write_to_stdout) {
                if (!settings.quiet)
                    std::fprintf(stderr, "%s: %s has more than one entry--rest ignored\n", program, input);
                note_warning(run);
            } else {
                std::fprintf(stderr, "%s: %s has more than one entry -- unchanged\n", program, input);
                note_error(run);
            }
            break;
        }
    }
    notes.clear();
}

// The thresholds are those of the 32-bit figures, so every figure below 2 GiB
// stays as it was; beyond, the counts no longer wrap.
void format_ratio(char* out, size_t room, int64_t numerator, int64_t denominator) {
    // Holds tenths of a percent: 1 of 3 gives 333, printed as 33.3%.
    int64_t r;
    // A zero denominator gives 0.0%. A large one is divided first to keep the product small:
    // 1000000 of 3000000 becomes 1000000 / 3000, again 333.
    if (denominator == 0)
        r = 0;
    else if (denominator > 2147482)
        r = numerator / (denominator / 1000);
    else
        r = numerator * 1000 / denominator;
    // The sign is printed apart because -5 / 10 is 0 and would lose it; -5 comes out as "- 0.5%",
    // with the padding after the minus.
    const char* sign = r < 0 ? "-" : "";
    if (r < 0) r = -r;
    std::snprintf(out, room, "%s%2ld.%ld%%", sign, static_cast<long>(r / 10), static_cast<long>(r % 10));
}

void print_ratio(int64_t numerator, int64_t denominator) {
    char text[32];
    format_ratio(text, sizeof text, numerator, denominator);
    std::fputs(text, stderr);
}
