// The program's declarations: the two process-wide records, the per-file
// routines, messages and exit statuses, the platform layer. The library never
// includes this header; its own declarations are in src/lib (coders.h,
// util.h, unzip.h, ...) and its public interface in include/ploda/ploda.h.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

#include "coders.h"
#include "notes.h"
#include "util.h"

// ---------------------------------------------------------------------------
// Settings and the file being treated (ploda.cpp).

constexpr int MAX_SUFFIX_LENGTH = 30;
// The name buffers of CurrentFile: the platform's longest path in the full
// build, 260 bytes in the segmented one.
#if defined(PLODA_SEGMENTED)
constexpr size_t NAME_BUFFER_SIZE = 260;
#else
constexpr size_t NAME_BUFFER_SIZE = PATH_MAX;
#endif
// A name stored in a member header must fit, with its zero byte, in the first
// STORED_NAME_ROOM bytes of output_name, in both builds.
constexpr size_t STORED_NAME_ROOM = 260;

// A work routine treats one member: input and output descriptors in,
// 0 on success or non-zero after the failure has been reported.
using WorkRoutine = int (*)(int input_fd, int output_fd);

constexpr unsigned MAX_THREADS = 1024;

struct Settings {
    bool ascii = false;
    bool write_to_stdout = false;
    bool decompress = false;
    int force = 0;
    bool recurse = false;
    int verbose = 0;
    bool quiet = false;
    bool test = false;
    int compression_level = 5;
    char suffix[MAX_SUFFIX_LENGTH + 1] = ".pd";
    size_t suffix_length = 3;
    const char* program_name = "ploda";
    bool interactive = false;
    char* env_option_copy = nullptr;
    char** merged_arguments = nullptr;
    WorkRoutine work_routine = nullptr;
    // Options added to the fixed set: -k keeps each input after its
    // replacement; --synchronous puts the output on the disk before the input goes.
    bool keep = false;
    bool synchronous = false;
    // -l lists each file's sizes, ratio and restored name: a test (-t) that
    // also names the output and prints the figures.
    bool list = false;
    // Threads (-T); 0 is one per processor available (for restoring, from
    // four on: restore_thread_count). ploda16 uses one.
    unsigned threads = 0;
    // Whether -T was given: only then does compressing keep freed memory.
    bool threads_given = false;
    // Whether names are quoted on standard error and on standard output
    // (decide_name_quoting).
    bool names_quoted_on_stderr = false;
    bool names_quoted_on_stdout = false;
};

struct CurrentFile {
    char input_name[NAME_BUFFER_SIZE];
    char output_name[NAME_BUFFER_SIZE];
    int input_fd;
    int output_fd;
    struct stat input_status;
    time_t modification_time;
    bool name_shortened;
    // Set exactly while an unfinished output file exists; read by the signal catcher.
    volatile sig_atomic_t output_incomplete;
    // The name in output_name's directory under which the output is written
    // until it is complete; empty when no output file is under way.
    char temporary_name[NAME_BUFFER_SIZE];
    // The directory that the names are reached from: the current directory
    // for an operand, the descriptor of the listed directory for an entry
    // that -r found; from entry_offset on, input_name, output_name and
    // temporary_name are relative to it (before, the directory's path, for
    // messages). Read by the signal catcher.
    int directory_fd;
    size_t entry_offset;
    int current_method;
    // The -v figures: bytes read and written for this file (restoring: the
    // current member's output only); they do not wrap at 2^32.
    uint64_t input_count;
    uint64_t output_count;
};

extern Settings settings;
extern CurrentFile current_file;

// The program entry: never returns.
[[noreturn]] void start_program(int argument_count, char** argument_vector);
// Start-up and the two ways the process ends (ploda.cpp).
char* merge_env_options(int& argument_count, char**& argument_vector, const char* variable_name);
void print_usage();
void print_help();
void print_licence();
void print_version();
[[noreturn]] void terminate_program(int status);
[[noreturn]] void abandon_run(int signal_number);

// Tests and fuzz targets may take over the end of the process: when set,
// terminate_program calls it (it must not return) instead of exiting.
using ExitHandler = void (*)(int status);
extern ExitHandler exit_handler;

// Per-file treatment and naming (ploda.cpp).
void process_standard_input();
void process_named_file(const char* operand);
// -r: the directory at that path (its name relative to parent_fd from
// entry_offset on), whose status was taken by name, is opened and its entries
// are treated relative to its descriptor; it then gets its times back.
void process_directory(int parent_fd, const char* path, size_t entry_offset, const struct stat& status);
int open_output_file();
int make_room_for_output();
void carry_attributes_over(const struct stat& status);
// Whether an input that is neither a regular file nor a directory is read all
// the same: a pipe or device named on the command line, when nothing replaces
// it (-c, -t, -l).
bool input_may_be_special(const char* operand);
// Naming rules: results 0 done, 1 refused after an error, 2 skipped after a warning.
const char* find_known_suffix(const char* name);
int derive_output_name();
int locate_input(const char* operand, struct stat& status);
// The status of a name of the current file's directory (it shares output_name's
// directory part), links followed.
int status_of(const char* name, struct stat& status);
bool same_file_status(const struct stat& a, const struct stat& b);
bool name_is_truncated(const char* name, const struct stat& status);
bool shorten_output_name();

// ---------------------------------------------------------------------------
// Diagnostics and exit status (diagnostics.cpp).

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_WARNING = 2;

extern int exit_status;

// The warning/error rule: a warning raises the status from 0 to 2, an error sets 1.
inline void note_warning() {
    if (exit_status == EXIT_OK) exit_status = EXIT_WARNING;
}
inline void note_error() { exit_status = EXIT_ERROR; }

[[noreturn]] void fatal_error(const char* text);
[[noreturn]] void report_read_failure();
[[noreturn]] void report_write_failure();
// A failed write on standard output (error: its errno), named as -c names it
// whatever the file being treated.
[[noreturn]] void report_standard_output_failure(int error);
// Set by the first write on standard output (data or listing).
extern bool standard_output_written;
// The end of a run that wrote on standard output: it is closed, and a failure
// that the system reports only then (a network file system, a quota) is a
// failed write.
void close_standard_output();
// The one mapping of a library error to the message, removal of the unfinished
// output and exit status of the program.
[[noreturn]] void report_coder_error(const ploda::Error& error);
// A system error as perror(3) words it, "name: text", the name shown as on
// standard error; the text alone after an empty name.
void print_system_error(const char* name, int error);
void print_ratio(int64_t numerator, int64_t denominator);
// The same figure as text (at least 32 bytes of room).
void format_ratio(char* out, size_t room, int64_t numerator, int64_t denominator);
void* allocate_or_fail(size_t size);

// ---------------------------------------------------------------------------
// Names as the program shows them (diagnostics.cpp). On a terminal each byte of
// a name below 0x20, and 0x7F, is shown as a backslash and three octal digits
// ("\033"), so that a name cannot move the cursor or rewrite the screen;
// elsewhere the bytes go out as they are, so that scripts see the names exactly.

// Once at start-up: whether standard error and standard output are terminals.
void decide_name_quoting();
// Room for a quoted name of a name buffer, with its zero byte.
constexpr size_t SHOWN_NAME_ROOM = 4 * NAME_BUFFER_SIZE;
// Writes name into out (room bytes, at least 1) with those bytes quoted; a
// name that does not fit is cut. Returns the length written.
size_t quote_name(char* out, size_t room, const char* name);

// A name as a stream shows it, valid until the end of the full expression
// that makes it: std::fprintf(stderr, "%s", shown(name).c_str()).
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
inline ShownName shown(const char* name) { return ShownName(name, settings.names_quoted_on_stderr); }
// On standard output: the names of -l.
inline ShownName shown_on_stdout(const char* name) { return ShownName(name, settings.names_quoted_on_stdout); }

// ---------------------------------------------------------------------------
// Platform layer (platform.cpp): what the descriptors of this system lack.
// A descriptor in text mode converts line ends on the plain side of -a.

void set_text_mode(int descriptor, bool text);
bool is_text_mode(int descriptor);
// read/write with the conversions of text mode; same results as read(2)/write(2),
// but never EINTR: interrupted calls are made again.
long platform_read(int descriptor, void* place, size_t count);
long platform_write(int descriptor, const void* bytes, size_t count);
// close(2); an interrupted close has closed the descriptor and counts as done.
int platform_close(int descriptor);
// Where the system allows it, a pipe holds 1 MiB: a restore on threads writes
// (or reads) in pieces larger than a pipe's usual 64 KiB, which would otherwise
// make writer and reader wake each other every 64 KiB.
void widen_pipe(int descriptor);
// Where the C library allows it: freed memory stays with the process instead of
// going back to the system, so threads that fill buffers one after another
// reuse pages rather than fault in fresh ones and unmap them, which stalls
// every thread of the process.
void keep_freed_memory();
// read(2), write(2), open(2) and openat(2) without the conversions, made again
// when a signal interrupts them.
long read_uninterrupted(int descriptor, void* place, size_t count);
long write_uninterrupted(int descriptor, const void* bytes, size_t count);
// As fgets(3), going on after an interrupted read: a line, or what of it fits;
// false when the input ends, or a read fails, before any character.
bool read_line_uninterrupted(char* place, int room, FILE* stream);
int open_uninterrupted(const char* name, int flags, mode_t mode = 0);
int openat_uninterrupted(int directory, const char* name, int flags, mode_t mode = 0);
// The system calls underneath, replaceable so tests can make them fail.
using RawRead = ssize_t (*)(int, void*, size_t);
using RawWrite = ssize_t (*)(int, const void*, size_t);
extern RawRead raw_read;
extern RawWrite raw_write;

// ---------------------------------------------------------------------------
// Members (ploda.cpp restore calls, zip.cpp writer).

// Members probed in the current file (0 before its first probe: a new input).
extern int member_number;
extern bool final_member;
extern uint32_t member_overhead;

// The library's member probe on the input: prints what it noted, sets the
// work routine, the time and stored name; a method, or PROBE_FAILED after a
// refusal, PROBE_TRAILING after trailing garbage. An error ends the run.
int probe_format(int input_fd);
// The program's words for what the probe and the decoders noted, in order
// (with the warning/error rule applied); the notes are cleared.
void print_notes(ploda::Notes& notes);
// After a member: whether unread input remains, so a further member is
// probed; false only at the real end of the input.
bool more_input_follows();
// The work routine of restoring: one member restored (into nothing when testing);
// compression's is compress_file (compress_file.h).
int restore_member(int input_fd, int output_fd);
