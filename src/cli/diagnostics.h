// Every message of the program that ends a run or words what the library
// noted, names as the program shows them, and the warning/error rule of the
// exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver.h"

// The warning/error rule: a warning raises the status from 0 to 2, an error sets 1.
inline void note_warning(Run& run) {
    if (run.status == EXIT_OK) run.status = EXIT_WARNING;
}
inline void note_error(Run& run) { run.status = EXIT_ERROR; }

// ---------------------------------------------------------------------------
// Names as the program shows them. On a terminal each byte of a name below
// 0x20, and 0x7F, is shown as a backslash and three octal digits ("\033"), so
// that a name cannot move the cursor or rewrite the screen; elsewhere the
// bytes go out as they are, so that scripts see the names exactly.

// Once at start-up: whether standard error and standard output are terminals.
void decide_name_quoting(Settings& settings);
// Room for a quoted name of a name buffer, with its zero byte.
constexpr size_t SHOWN_NAME_ROOM = 4 * NAME_BUFFER_SIZE;
// Writes name into out (room bytes, at least 1) with those bytes quoted; a
// name that does not fit is cut. Returns the length written.
size_t quote_name(char* out, size_t room, const char* name);

// A name as a stream shows it, valid until the end of the full expression
// that makes it: std::fprintf(stderr, "%s", shown(settings, name).c_str()).
class ShownName {
public:
    ShownName(const char* name, bool quoted);
    ShownName(const ShownName&) = delete;
    ShownName& operator=(const ShownName&) = delete;
    const char* c_str() const { return text_; }

private:
    const char* text_;  // the name itself when nothing in it is quoted
    char quoted_[SHOWN_NAME_ROOM];
};
// On standard error: messages, -v and the progress line.
inline ShownName shown(const Settings& settings, const char* name) {
    return ShownName(name, settings.names_quoted_on_stderr);
}
// On standard output: the names of -l.
inline ShownName shown_on_stdout(const Settings& settings, const char* name) {
    return ShownName(name, settings.names_quoted_on_stdout);
}

// ---------------------------------------------------------------------------
// System errors of one name, the run going on.

// As perror(3) words it, "name: text", the name shown as on standard error;
// the text alone after an empty name.
void print_system_error(const Settings& settings, const char* name, int error);
// The same, errno left as error.
void report_system_error(const Settings& settings, const char* name, int error);
// The same after the program name.
void report_named_system_error(const Settings& settings, const char* name, int error);
// "name too long", an error.
void report_name_too_long(Run& run, const char* name);

// ---------------------------------------------------------------------------
// One file passed over or refused, the run going on.

// A warning about one file, "program: name<words>", unless -q.
enum class FileWarning {
    directory,       // a directory without -r
    not_regular,     // neither a directory nor a regular file
    changed,         // replaced between its status and its opening
    unknown_suffix,  // restoring a name without a known suffix
    name_truncated,  // the file system cuts the output's name
};
void warn_file(Run& run, const char* name, FileWarning why);
// A file with other links, left unchanged (a warning, unless -q).
void warn_other_links(Run& run, const char* name, long others);
// Compressing a name with a known suffix, unchanged: a warning, told with -v,
// or without -q where no directory is walked.
void warn_has_suffix(Run& run, const char* name, const char* suffix);
// A directory that cannot be opened or listed: an error.
void report_unreadable(Run& run, const char* name);
// An entry path longer than the walk builds: an error.
void report_path_too_long(Run& run, const char* directory, const char* entry);
// Input and output are one file: an error.
void report_same_file(Run& run, const char* input, const char* output);
// Standard input or output a terminal on the compressed side, without -f:
// the run ends (RunEnded).
[[noreturn]] void refuse_terminal(const Settings& settings);
// The question about an existing output (asked only on a terminal of an
// interactive run, answer read by the caller), and its refusal, a warning.
void ask_overwrite(const Settings& settings, const char* output, bool asked);
void report_not_overwritten(Run& run);

// ---------------------------------------------------------------------------
// What -v and a shortened name tell, on standard error.

// A shortened output name, told when -v does not name it.
void tell_compressed_to(const Settings& settings, const char* input, const char* output);
// The end of a file's -v line: " OK" (testing), the saving (ratio: whether
// to print one) and what became of the output (created: the output's name
// when one was written, kept: -k).
void tell_file_done(const Settings& settings, bool tested, bool ratio, int64_t numerator, int64_t denominator,
                    const char* created);
void tell_time_stamp_restored(const Settings& settings, const char* output);

// ---------------------------------------------------------------------------
// What ends the run: the words, the unfinished output of the file removed,
// and RunEnded thrown with status 1.

[[noreturn]] void fatal_error(Run& run, FileRecord& file, const char* text);
// A failed read of the input (errno; 0 is an unexpected end).
[[noreturn]] void report_read_failure(Run& run, FileRecord& file);
// A failed write of the output (errno).
[[noreturn]] void report_write_failure(Run& run, FileRecord& file);
// A failed write on standard output (error: its errno), named as -c names it
// whatever the file being treated.
[[noreturn]] void report_standard_output_failure(Run& run, FileRecord& file, int error);
// The one mapping of a library error to the message, removal of the
// unfinished output and exit status of the program.
[[noreturn]] void report_coder_error(Run& run, FileRecord& file, const ploda::Error& error);
void* allocate_or_fail(Run& run, FileRecord& file, size_t size);

// The end of a run that wrote on standard output: it is closed, and a failure
// that the system reports only then (a network file system, a quota) is a
// failed write.
void close_standard_output(Run& run, FileRecord& file);

// ---------------------------------------------------------------------------
// What the library noted: the program's words for the probe's and decoders'
// notes on the file, in order (with the warning/error rule applied); the
// notes are cleared.
void print_notes(Run& run, const FileRecord& file, std::vector<ploda::Note>& notes);

// ---------------------------------------------------------------------------
// The ratio of -v and -l: the saving numerator/denominator as " 12.3%".
void print_ratio(int64_t numerator, int64_t denominator);
// The same figure as text (at least 32 bytes of room).
void format_ratio(char* out, size_t room, int64_t numerator, int64_t denominator);
