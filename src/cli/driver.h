// The program's records: the run (options, the status so far, what the run
// keeps between files), the file being treated, and the one exception that
// ends a run. Every routine of the driver is handed the records it works on;
// the library never includes this header (its public one is include/ploda/ploda.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "configuration.h"
#include "ploda/ploda.h"
#include "progress.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_WARNING = 2;

constexpr int MAX_SUFFIX_LENGTH = 30;
// The name buffers of FileRecord: the platform's longest path in the full
// build, 260 bytes in the segmented one.
#if defined(PLODA_SEGMENTED)
constexpr size_t NAME_BUFFER_SIZE = 260;
#else
constexpr size_t NAME_BUFFER_SIZE = PATH_MAX;
#endif
// A name stored in a member header must fit, with its zero byte, in the first
// STORED_NAME_ROOM bytes of output_name, in both builds.
constexpr size_t STORED_NAME_ROOM = 260;

constexpr unsigned MAX_THREADS = 1024;

// Thrown by whatever ends the run early (a fatal report, -h, a refused
// command line) once its words are out and the unfinished output is gone;
// caught in main alone, which exits with the status.
struct RunEnded {
    int status;
};

// The options of the run.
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
    // The PLODA variable's words and the argument vector they were merged
    // into (merge_env_options), freed at the end of the run.
    char* env_option_copy = nullptr;
    char** merged_arguments = nullptr;
    // -k keeps each input after its replacement; --synchronous puts the
    // output on the disk before the input goes.
    bool keep = false;
    bool synchronous = false;
    // -n: a member made carries no name and a time of 0, so its bytes follow
    // from the data and the level alone; a restore takes neither the stored
    // name nor the stored time. -N (the default) clears it.
    bool no_name = false;
    // Standard output asked for by -c or a cat name, not only implied by -t
    // or -l: it stays when -z ends their testing.
    bool stdout_asked = false;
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

// The sums of -l: of the file being listed (its members' plain bytes and, as
// the -v line of a restore counts it, the header and trailer of its first
// member) and of the run.
struct ListingSums {
    uint64_t compressed = 0;
    uint64_t plain = 0;
    uint64_t overhead = 0;
};

struct Listing {
    bool heading_printed = false;
    ListingSums file;
    int file_members = 0;
    ListingSums run;
    int files_listed = 0;
};

struct Run {
    Settings settings;
    // The warning/error rule (note_warning, note_error) keeps it.
    int status = EXIT_OK;
    // Set by the first write on standard output (data or listing).
    bool standard_output_written = false;
    // The operand in treatment as the command line gave it; the entries that
    // -r finds below it were not named.
    const char* named_operand = nullptr;
    // Set while the entries of a directory listing are treated (-r).
    bool treating_listed_entry = false;
    // Makes each temporary name of the process new.
    unsigned temporary_serial = 0;
    Listing listing;
    ProgressLine progress;
};

// The library's member reader over the input being restored (members.cpp).
struct RestoreInput;

// The file being treated. The signal catcher reads the fields of the
// unfinished output (signals.h): output_incomplete, output_fd,
// temporary_name, output_name, directory_fd and entry_offset.
struct FileRecord {
    char input_name[NAME_BUFFER_SIZE] = "";
    char output_name[NAME_BUFFER_SIZE] = "";
    int input_fd = -1;
    int output_fd = -1;
    struct stat input_status {};
    time_t modification_time = 0;
    bool name_shortened = false;
    // Set exactly while an unfinished output file exists.
    volatile sig_atomic_t output_incomplete = 0;
    // The name in output_name's directory under which the output is written
    // until it is complete; empty when no output file is under way.
    char temporary_name[NAME_BUFFER_SIZE] = "";
    // The directory that the names are reached from: the current directory
    // for an operand, the descriptor of the listed directory for an entry
    // that -r found; from entry_offset on, input_name, output_name and
    // temporary_name are relative to it (before, the directory's path, for
    // messages).
    int directory_fd = AT_FDCWD;
    size_t entry_offset = 0;
    int current_method = 0;
    // The -v figures: bytes read and written for this file (restoring: the
    // current member's output only); they do not wrap at 2^32.
    uint64_t input_count = 0;
    uint64_t output_count = 0;

    // Members probed in this file (0 before its first probe: a new input),
    // whether the last probed is the final one, and its header and trailer
    // bytes as the -v ratio counts them.
    int member_number = 0;
    bool final_member = false;
    uint32_t member_overhead = 0;
    // What the members before the current one restored and how many of
    // their bytes were header and trailer.
    uint64_t earlier_members_output = 0;
    uint64_t earlier_members_overhead = 0;
    std::shared_ptr<RestoreInput> restore_input;

    // Set by make_room_for_output when an existing output, of that status, is
    // to be replaced (and when leave is given for one that appeared
    // meanwhile): the complete temporary is then renamed over whatever has
    // that name.
    bool replacing_output = false;
    struct stat replaced_status {};
    // Results of setting the new output's times and mode on its descriptor,
    // and of syncing it (--synchronous); the reports come later, after the
    // verbose line.
    int output_times_error = 0;
    int output_mode_error = 0;
    int output_sync_error = 0;
    bool time_stamp_replaced = false;
};
