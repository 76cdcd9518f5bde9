// The command-line driver: start-up and options, the per-file treatment, the
// naming rules and the restore calls. Owns Settings, CurrentFile and the member
// reader of the file being restored.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "compress_file.h"
#include "descriptors.h"
#include "listing.h"
#include "ploda.h"
#include "progress.h"
#include "unzip.h"

Settings settings;
CurrentFile current_file;
ExitHandler exit_handler = nullptr;

// ---------------------------------------------------------------------------
// Fixed texts

namespace {

constexpr const char* VERSION = "1.1.2";
constexpr const char* VERSION_DATE = "4 Jun 93";

constexpr const char* HELP_LINES[] = {
    " -a --ascii       ascii text; convert end-of-lines using local conventions",
    " -c --stdout      write on standard output, keep original files unchanged",
    " -d --decompress  decompress",
    " -f --force       force overwrite of output file and compress links",
    " -h --help        give this help",
    " -L --license     display software license",
    " -q --quiet       suppress all warnings",
#if !defined(NO_DIR)
    " -r --recurse     recurse through directories",
#endif
    " -S .suf  --suffix .suf     use suffix .suf instead of .pd",
    " -t --test        test compressed file integrity",
    " -v --verbose     verbose mode",
    " -V --version     display version number",
    " -1 --fast        compress faster",
    " -9 --best        compress better",
    " file...          files to (de)compress. If none given, use standard input.",
};

// The added options' lines follow the fixed ones, which keep their places.
constexpr const char* ADDED_HELP_LINES[] = {
    " -k --keep        keep the input files after compressing or restoring",
    " -l --list        list sizes, ratio and restored name of compressed files",
    " --synchronous    put each output on the disk before its input is removed",
    " -T --threads N   compress and restore on N threads (0: one per processor,",
    "                  the default; restoring, one thread below 4 processors)",
};

constexpr const char* LICENCE_LINES[] = {
    "   Copyright (C) 1993 the ploda developers",
    "   This program is free software; you can redistribute it and/or modify",
    "   it under the terms of a free-software licence of your choice among",
    "   those that allow redistribution with or without modification,",
    "   provided this notice is kept with every copy.",
    "",
    "   This program is distributed in the hope that it will be useful,",
    "   but WITHOUT ANY WARRANTY; without even the implied warranty of",
    "   MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. The whole",
    "   risk as to its quality and performance is with you.",
    "",
    "   You should have received a copy of the licence terms along with",
    "   this program; if not, ask its distributor for them, and keep them",
    "   with every copy you pass on.",
};

constexpr const char* SHORT_OPTIONS = "ab:cdfhklLqrS:tT:vVZ123456789";
// Result of a long option that has no letter.
constexpr int OPTION_SYNCHRONOUS = 256;

const struct option LONG_OPTIONS[] = {
    {"ascii", no_argument, nullptr, 'a'},      {"to-stdout", no_argument, nullptr, 'c'},
    {"stdout", no_argument, nullptr, 'c'},     {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'}, {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},       {"license", no_argument, nullptr, 'L'},
    {"quiet", no_argument, nullptr, 'q'},      {"silent", no_argument, nullptr, 'q'},
    {"recurse", no_argument, nullptr, 'r'},    {"suffix", required_argument, nullptr, 'S'},
    {"test", no_argument, nullptr, 't'},       {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},    {"fast", no_argument, nullptr, '1'},
    {"best", no_argument, nullptr, '9'},       {"lzw", no_argument, nullptr, 'Z'},
    {"bits", required_argument, nullptr, 'b'}, {"keep", no_argument, nullptr, 'k'},
    {"synchronous", no_argument, nullptr, OPTION_SYNCHRONOUS}, {"list", no_argument, nullptr, 'l'},
    {"threads", required_argument, nullptr, 'T'},
    // --li meant --license before --list came; it still does (--lis lists).
    {"li", no_argument, nullptr, 'L'},         {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_usage() {
#if defined(NO_DIR)
    const char* recurse_letter = "";
#else
    const char* recurse_letter = "r";
#endif
    std::fprintf(stderr, "usage: %s [-%scdfhL%stvV19] [-S suffix] [file ...]\n", settings.program_name, "a",
                 recurse_letter);
}

static void print_version_line() {
    std::fprintf(stderr, "%s %s (%s)\n", settings.program_name, VERSION, VERSION_DATE);
}

void print_help() {
    print_version_line();
    print_usage();
    for (const char* line : HELP_LINES) std::fprintf(stderr, "%s\n", line);
    for (const char* line : ADDED_HELP_LINES) std::fprintf(stderr, "%s\n", line);
}

void print_licence() {
    print_version_line();
    for (const char* line : LICENCE_LINES) std::fprintf(stderr, "%s\n", line);
}

void print_version() {
    print_version_line();
#if defined(MAXSEG_64K)
    std::fprintf(stderr, "Compilation options:\n%s %s ", "NO_DIR", "SYS_UTIME");
#else
    std::fprintf(stderr, "Compilation options:\n%s %s ", "DIRENT", "SYS_UTIME");
#endif
    std::fprintf(stderr, "STDC_HEADERS ");
    std::fprintf(stderr, "NO_CHOWN ");
    std::fprintf(stderr, "PROTO ");
    std::fprintf(stderr, "ASMV ");
#if defined(MAXSEG_64K)
    std::fprintf(stderr, "MAXSEG_64K");
#endif
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------
// The end of the process

void terminate_program(int status) {
    std::free(settings.env_option_copy);
    settings.env_option_copy = nullptr;
    std::free(settings.merged_arguments);
    settings.merged_arguments = nullptr;
    if (exit_handler != nullptr) exit_handler(status);
    std::exit(status);
}

// Removes the unfinished output: its temporary (output_name itself where no
// temporary was named). Async-signal-safe.
static void remove_unfinished_output() {
    const CurrentFile& file = current_file;
    const char* name = file.temporary_name[0] != '\0' ? file.temporary_name : file.output_name;
    unlinkat(file.directory_fd, name + file.entry_offset, 0);
}

void abandon_run(int) {
    if (current_file.output_incomplete) {
        platform_close(current_file.output_fd);
        remove_unfinished_output();
        current_file.output_incomplete = 0;
    }
    terminate_program(EXIT_ERROR);
}

// Catcher of interrupt, termination and hang-up: only async-signal-safe calls,
// so nothing is freed here; the result is that of abandon_run.
static void catch_signal(int) {
    progress_erase_from_signal();
    if (current_file.output_incomplete) {
        close(current_file.output_fd);
        remove_unfinished_output();
    }
    _exit(EXIT_ERROR);
}

// ---------------------------------------------------------------------------
// Start-up

char* merge_env_options(int& argument_count, char**& argument_vector, const char* variable_name) {
    const char* value = std::getenv(variable_name);
    if (value == nullptr) return nullptr;
    size_t length = std::strlen(value);
    char* copy = static_cast<char*>(allocate_or_fail(length + 1));
    std::memcpy(copy, value, length + 1);

    int words = 0;
    for (char* p = copy;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') break;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        words++;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    if (words == 0) {
        std::free(copy);
        return nullptr;
    }
    int new_count = argument_count + words;
    auto** vector = static_cast<char**>(std::calloc(static_cast<size_t>(new_count) + 1, sizeof(char*)));
    if (vector == nullptr) {
        std::free(copy);
        fatal_error("out of memory");
    }
    if (argument_count < 1) {
        std::free(vector);
        std::free(copy);
        fatal_error("argc<=0");
    }

    int n = 0;
    vector[n++] = argument_vector[0];
    char* p = copy;
    for (int w = 0; w < words; w++) {
        while (*p == ' ' || *p == '\t') p++;
        vector[n++] = p;
        p += std::strlen(p) + 1;
    }
    for (int i = 1; i < argument_count; i++) vector[n++] = argument_vector[i];
    vector[n] = nullptr;
    argument_count = new_count;
    argument_vector = vector;
    settings.merged_arguments = vector;
    return copy;
}

static void apply_program_name_aliases(const char* name) {
    size_t length = std::strlen(name);
    if (std::strncmp(name, "un", 2) == 0 || std::strncmp(name, "pun", 3) == 0) {
        settings.decompress = true;
    } else if ((length == 4 && std::strcmp(name + 1, "cat") == 0) || std::strcmp(name, "pdcat") == 0) {
        settings.decompress = true;
        settings.write_to_stdout = true;
    }
}

static void install_signal_catchers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &ignore, &previous);
    settings.interactive = previous.sa_handler != SIG_IGN;

    struct sigaction catcher {};
    catcher.sa_handler = catch_signal;
    sigemptyset(&catcher.sa_mask);
    if (settings.interactive) sigaction(SIGINT, &catcher, nullptr);
    sigaction(SIGTERM, &catcher, nullptr);
#if !defined(MAXSEG_64K)
    sigaction(SIGHUP, &catcher, nullptr);
#endif
    // A file size limit then fails the write, whose report removes the output.
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// When the results go to files, a broken pipe (standard error read by a
// program that has gone) must not leave a partial output: it ends the run as
// termination does. Writing to standard output, it keeps its usual meaning.
static void catch_broken_pipe_for_files(bool outputs_are_files) {
    if (!outputs_are_files) return;
    struct sigaction catcher {};
    catcher.sa_handler = catch_signal;
    sigemptyset(&catcher.sa_mask);
    sigaction(SIGPIPE, &catcher, nullptr);
}

static void apply_option(int result) {
    switch (result) {
    case 'a': settings.ascii = true; break;
    case 'b': break;  // no LZW output, so the width has no effect
    case 'c': settings.write_to_stdout = true; break;
    case 'd': settings.decompress = true; break;
    case 'f': settings.force++; break;
    case 'k': settings.keep = true; break;
    case 'l': settings.list = settings.write_to_stdout = settings.decompress = settings.test = true; break;
    case OPTION_SYNCHRONOUS: settings.synchronous = true; break;
    case 'L': print_licence(); terminate_program(EXIT_OK);
    case 'q': settings.quiet = true; settings.verbose = 0; break;
    case 'r':
#if defined(NO_DIR)
        std::fprintf(stderr, "%s: -r not supported on this system\n", settings.program_name);
        print_usage();
        terminate_program(EXIT_ERROR);
#else
        settings.recurse = true;
        break;
#endif
    case 'S': {
        size_t length = std::strlen(optarg);
        if (length == 0 || length > static_cast<size_t>(MAX_SUFFIX_LENGTH)) {
            std::fprintf(stderr, "%s: incorrect suffix '%s'\n", settings.program_name, optarg);
            terminate_program(EXIT_ERROR);
        }
        std::memcpy(settings.suffix, optarg, length + 1);
        settings.suffix_length = length;
        break;
    }
    case 't': settings.write_to_stdout = settings.decompress = settings.test = true; break;
    case 'T': {
        // A whole number from 0 to MAX_THREADS, in decimal digits only.
        unsigned long count = 0;
        bool valid = optarg[0] != '\0';
        for (const char* c = optarg; valid && *c != '\0'; c++) {
            valid = *c >= '0' && *c <= '9';
            count = count * 10 + static_cast<unsigned long>(*c - '0');
            if (count > MAX_THREADS) valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "%s: invalid thread count '%s' (a whole number from 0 to %u)\n",
                         settings.program_name, optarg, MAX_THREADS);
            print_usage();
            terminate_program(EXIT_ERROR);
        }
        settings.threads = static_cast<unsigned>(count);
        settings.threads_given = true;
        break;
    }
    case 'v': settings.verbose++; settings.quiet = false; break;
    case 'V': print_version(); terminate_program(EXIT_OK);
    case 'Z':
        std::fprintf(stderr, "%s: -Z not supported in this version\n", settings.program_name);
        print_usage();
        terminate_program(EXIT_ERROR);
    case 'h': print_help(); terminate_program(EXIT_OK);
    case '?':
        // The parser has described the fault; a rejected command line is a failure.
        print_help();
        terminate_program(EXIT_ERROR);
    default:
        if (result >= '1' && result <= '9') {
            settings.compression_level = result - '0';
            break;
        }
        print_usage();
        terminate_program(EXIT_ERROR);
    }
}

// The operand in treatment as the command line gave it; the entries that -r
// finds below it were not named.
static const char* named_operand = nullptr;

// "-" is standard input, also among other operands (a file of that name is
// reached as ./-). Standard input's treatment turns on writing to standard
// output; the operands after it keep the setting of the command line.
static void treat_operand(const char* operand) {
    if (std::strcmp(operand, "-") == 0) {
        const bool to_stdout = settings.write_to_stdout;
        process_standard_input();
        settings.write_to_stdout = to_stdout;
        return;
    }
    named_operand = operand;
    process_named_file(operand);
    named_operand = nullptr;
}

bool input_may_be_special(const char* operand) {
    // -l sets write_to_stdout too: it reads a named pipe as -t does.
    return (settings.write_to_stdout || settings.list) && operand == named_operand;
}

void start_program(int argument_count, char** argument_vector) {
    if (argument_count < 1 || argument_vector[0] == nullptr) {
        static char fallback[] = "ploda";
        static char* fallback_vector[] = {fallback, nullptr};
        argument_vector = fallback_vector;
        argument_count = 1;
    }
    char* name = base_name_of(argument_vector[0]);
    size_t name_length = std::strlen(name);
    if (name_length > 4 && std::strcmp(name + name_length - 4, ".exe") == 0) name[name_length - 4] = '\0';
    settings.program_name = name;
    decide_name_quoting();

    current_file.directory_fd = AT_FDCWD;
    settings.env_option_copy = merge_env_options(argument_count, argument_vector, "PLODA");
    install_signal_catchers();
    apply_program_name_aliases(name);
    std::strcpy(settings.suffix, ".pd");
    settings.suffix_length = 3;
    settings.work_routine = compress_file;

    int result;
    while ((result = getopt_long(argument_count, argument_vector, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1)
        apply_option(result);
    const bool restoring = settings.decompress || settings.test || settings.list;
    if (restoring ? restore_thread_count() > 1 : settings.threads_given && thread_count() > 1) keep_freed_memory();

    catch_broken_pipe_for_files(!settings.write_to_stdout && optind < argument_count);
    progress_enable(!settings.quiet);
    if (optind >= argument_count) {
        process_standard_input();
    } else {
        if (settings.write_to_stdout && !settings.test && !(settings.decompress && settings.ascii))
            set_text_mode(STDOUT_FILENO, false);
        for (int i = optind; i < argument_count; i++) treat_operand(argument_vector[i]);
    }
    if (settings.list) list_totals();
    close_standard_output();
    terminate_program(exit_status);
}

#if !defined(PLODA_NO_ENTRY)
int main(int argument_count, char** argument_vector) { start_program(argument_count, argument_vector); }
#endif

// ---------------------------------------------------------------------------
// Per-file treatment and naming rules

namespace {

// Endings that mark a compressed file, tried in order; the suffix in force
// comes first (unless it is a bare "z", which would match too much).
constexpr const char* KNOWN_SUFFIXES[] = {".pd", ".z", ".taz", ".tpd", "-pd", "-z", "_z"};
// Endings tried on a missing input name when decompressing, after the suffix
// in force (unless that is ".pd", which comes next anyway).
constexpr const char* LOOKUP_SUFFIXES[] = {".pd", ".z", "-z", ".Z"};
// Only the end of a name is looked at for a suffix.
constexpr size_t SUFFIX_SCAN_LENGTH = 32;
constexpr size_t ANSWER_LENGTH = 78;
#if !defined(NO_DIR)
// Longest path built for a directory entry, in both builds' 260 bytes.
constexpr size_t MAX_ENTRY_PATH = 258;
#endif

// Set by make_room_for_output when an existing output, of that status, is to
// be replaced (and when leave is given for one that appeared meanwhile): the
// complete temporary is then renamed over whatever has that name.
bool replacing_output;
struct stat replaced_status;
// What the members before the current one of this file restored and how
// many of their bytes were header and trailer.
uint64_t earlier_members_output;
uint64_t earlier_members_overhead;
// Results of setting the new output's times and mode on its descriptor, and
// of syncing it (--synchronous); the reports come later, after the verbose line.
int output_times_error;
int output_mode_error;
int output_sync_error;
bool time_stamp_replaced;

// Set while the entries of a directory listing are treated (-r).
bool treating_listed_entry = false;

// Whether the status of an input by name follows a symbolic link. A run that
// replaces its inputs leaves links alone unless -f is given; -c and -t read
// what a link names (/dev/stdin and /dev/fd/N are links); the entries that -r
// meets are never followed, so that it stays inside the tree and out of loops.
bool input_links_followed() {
    return !treating_listed_entry && (settings.write_to_stdout || settings.force > 0);
}

// A name of the current file as its directory's descriptor reaches it.
const char* reached(const char* name) { return name + current_file.entry_offset; }

int input_status_by_name(const char* name, struct stat& status) {
    errno = 0;
    return fstatat(current_file.directory_fd, reached(name), &status,
                   input_links_followed() ? 0 : AT_SYMLINK_NOFOLLOW);
}

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Appends text to a name buffer when it fits; reports whether it did.
bool append_to_name(char* name, const char* text) {
    size_t length = std::strlen(name);
    size_t added = std::strlen(text);
    if (length + added >= NAME_BUFFER_SIZE) return false;
    std::memcpy(name + length, text, added + 1);
    return true;
}

// Copies text into a name buffer when it fits; reports whether it did.
bool copy_to_name(char* name, const char* text) {
    size_t length = std::strlen(text);
    if (length >= NAME_BUFFER_SIZE) return false;
    std::memcpy(name, text, length + 1);
    return true;
}

// The system's error text for a name, as "name: text\n", with errno kept.
void report_system_error(const char* name, int error) {
    print_system_error(name, error);
    errno = error;
}

// The same, after the program name.
void report_named_system_error(const char* name, int error) {
    std::fprintf(stderr, "%s: ", settings.program_name);
    report_system_error(name, error);
}

void report_name_too_long(const char* name) {
    std::fprintf(stderr, "%s: %s: name too long\n", settings.program_name, shown(name).c_str());
    note_error();
}

// Restoring: the known suffix found at that place in output_name goes, or
// becomes .tar for the tar forms.
void cut_known_suffix(char* suffix) {
    fold_to_lower(suffix);
    if (std::strcmp(suffix, ".tpd") == 0 || std::strcmp(suffix, ".taz") == 0)
        std::strcpy(suffix, ".tar");
    else
        *suffix = '\0';
}

// The name -l shows for an input: the one restoring would give, and the
// input's own when it has no known suffix (it is listed all the same).
void name_listed_output() {
    char* output = current_file.output_name;
    std::memcpy(output, current_file.input_name, NAME_BUFFER_SIZE);
    if (const char* found = find_known_suffix(output)) cut_known_suffix(output + (found - output));
}

bool times_equal(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

int status_of(const char* name, struct stat& status) {
    errno = 0;
    return fstatat(current_file.directory_fd, reached(name), &status, 0);
}

bool same_file_status(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && times_equal(a.st_atim, b.st_atim) &&
           times_equal(a.st_mtim, b.st_mtim) && times_equal(a.st_ctim, b.st_ctim);
}

// Looks at a copy less the last character: the name may be output_name, which
// the signal catcher removes, so it is never cut short in place.
bool name_is_truncated(const char* name, const struct stat& status) {
    size_t length = std::strlen(name);
    if (length == 0 || length > NAME_BUFFER_SIZE) return false;
    char shorter_name[NAME_BUFFER_SIZE];
    std::memcpy(shorter_name, name, length - 1);
    shorter_name[length - 1] = '\0';
    struct stat shorter;
    return status_of(shorter_name, shorter) == 0 && same_file_status(status, shorter);
}

const char* find_known_suffix(const char* name) {
    size_t length = std::strlen(name);
    size_t scanned = length < SUFFIX_SCAN_LENGTH ? length : SUFFIX_SCAN_LENGTH;
    char tail[SUFFIX_SCAN_LENGTH + 1];
    std::memcpy(tail, name + length - scanned, scanned);
    tail[scanned] = '\0';
    fold_to_lower(tail);

    bool suffix_searched = std::strcmp(settings.suffix, "z") != 0;
    const char* own = suffix_searched ? settings.suffix : nullptr;
    for (size_t i = 0; i <= std::size(KNOWN_SUFFIXES); i++) {
        const char* entry = i == 0 ? own : KNOWN_SUFFIXES[i - 1];
        if (entry == nullptr) continue;
        size_t entry_length = std::strlen(entry);
        if (scanned <= entry_length) continue;
        if (tail[scanned - entry_length - 1] == '/') continue;
        if (std::strcmp(tail + scanned - entry_length, entry) == 0) return name + length - entry_length;
    }
    return nullptr;
}

int derive_output_name() {
    char* output = current_file.output_name;
    std::memcpy(output, current_file.input_name, NAME_BUFFER_SIZE);
    const char* found = find_known_suffix(output);
    if (settings.decompress) {
        if (found == nullptr) {
            if (!settings.quiet)
                std::fprintf(stderr, "%s: %s: unknown suffix -- ignored\n", settings.program_name,
                             shown(current_file.input_name).c_str());
            note_warning();
            return 2;
        }
        cut_known_suffix(output + (found - output));
        return 0;
    }
    if (found != nullptr) {
        if (settings.verbose || (!settings.recurse && !settings.quiet))
            std::fprintf(stderr, "%s: %s already has %s suffix -- unchanged\n", settings.program_name,
                         shown(current_file.input_name).c_str(),
                         shown(current_file.input_name + (found - output)).c_str());
        note_warning();
        return 2;
    }
    current_file.name_shortened = false;
    if (!append_to_name(output, settings.suffix)) {
        report_name_too_long(current_file.input_name);
        return 1;
    }
    return 0;
}

int locate_input(const char* operand, struct stat& status) {
    char* name = current_file.input_name;
    if (!copy_to_name(name, operand)) {
        report_name_too_long(operand);
        return 1;
    }
    if (input_status_by_name(name, status) == 0) return 0;
    int error = errno;
    if (!settings.decompress || error != ENOENT || find_known_suffix(name) != nullptr) {
        report_system_error(name, error);
        note_error();
        return 1;
    }
    size_t length = std::strlen(name);
    bool own_tried = std::strcmp(settings.suffix, ".pd") != 0;
    for (size_t i = 0; i <= std::size(LOOKUP_SUFFIXES); i++) {
        const char* entry = i == 0 ? (own_tried ? settings.suffix : nullptr) : LOOKUP_SUFFIXES[i - 1];
        if (entry == nullptr || !append_to_name(name, entry)) continue;
        if (input_status_by_name(name, status) == 0) return 0;
        error = errno;
        name[length] = '\0';
    }
    append_to_name(name, settings.suffix);
    report_system_error(name, error);
    note_error();
    return 1;
}

bool shorten_output_name() {
    char* output = current_file.output_name;
    size_t length = std::strlen(output);
    size_t suffix_length = settings.suffix_length;
    if (length <= suffix_length || is_separator(output[length - suffix_length - 1])) return false;
    // The suffix moves one place to the left over the last character before it.
    std::memmove(output + length - suffix_length - 1, output + length - suffix_length, suffix_length + 1);
    return true;
}

// The input's mode for the output. The owner is not carried over, so the
// set-user and set-group bits go when the output's owner or group differs:
// a set-user program restored by another user must not run as that user.
static mode_t carried_mode(const struct stat& input) {
    mode_t mode = input.st_mode & 07777;
    struct stat output;
    if (fstat(current_file.output_fd, &output) != 0) return mode & ~(S_ISUID | S_ISGID);
    if (output.st_uid != input.st_uid) mode &= ~S_ISUID;
    if (output.st_gid != input.st_gid) mode &= ~S_ISGID;
    return mode;
}

// Gives the new output, still open, the input's times and mode. A header time
// (whole seconds) replaces the input's time only when the seconds differ, so
// a file compressed and restored again keeps its nanoseconds.
static void settle_output_attributes(const struct stat& status) {
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    time_t stamp = current_file.modification_time;
    time_stamp_replaced = settings.decompress && stamp != 0 && stamp != status.st_mtim.tv_sec;
    if (time_stamp_replaced) times[1] = {stamp, 0};
    output_times_error = futimens(current_file.output_fd, times) == 0 ? 0 : errno;
    output_mode_error = fchmod(current_file.output_fd, carried_mode(status)) == 0 ? 0 : errno;
}

// Syncs a descriptor's file to the disk; 0 or the error. A file system that
// cannot sync such a file (some directories) says EINVAL: there is nothing to
// wait for.
static int sync_descriptor(int fd) { return fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }

// Removes the unfinished output after a failure; a file it was to replace
// stays as it was.
static void discard_output() {
    remove_unfinished_output();
    current_file.output_incomplete = 0;
    current_file.temporary_name[0] = '\0';
}

// The question about the file that has output_name, or without a terminal
// the refusal: whether it may be replaced.
static bool overwrite_confirmed() {
    char answer[ANSWER_LENGTH + 2] = "n";
    std::fprintf(stderr, "%s: %s already exists;", settings.program_name, shown(current_file.output_name).c_str());
    if (settings.interactive && isatty(STDIN_FILENO)) {
        std::fprintf(stderr, " do you wish to overwrite (y or n)? ");
        std::fflush(stderr);
        if (!read_line_uninterrupted(answer, static_cast<int>(ANSWER_LENGTH + 1), stdin)) std::strcpy(answer, "n");
    }
    if (answer[0] != 'y' && answer[0] != 'Y') {
        std::fprintf(stderr, "\tnot overwritten\n");
        note_warning();
        return false;
    }
    return true;
}

// Renames within one directory, never over a file of the new name: 0, or the
// error (EEXIST when there is such a file). Where the file system has no such
// rename, a new link fails on an existing name all the same; where it has no
// links either, only a look just before a plain rename guards the name. When
// the old name of a new link cannot be removed, left_behind has the error.
static int rename_without_replacing(int directory, const char* from, const char* to, int& left_behind) {
    left_behind = 0;
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(directory, from, directory, to, 0) == 0) {
        if (unlinkat(directory, from, 0) != 0) left_behind = errno;
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat existing;
    if (fstatat(directory, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Gives the complete and closed output its final name: its temporary, which
// carries the times and mode already (and with --synchronous is on the disk),
// is renamed to output_name. A file that has taken that name since
// make_room_for_output looked is replaced only with -f or leave given at the
// question. Returns false when the output is not placed: it is then removed,
// and the file of that name and the input stay as they were.
static bool finish_output() {
    CurrentFile& file = current_file;
    const char* output = file.output_name;
    if (output_sync_error != 0) {
        report_named_system_error(output, output_sync_error);
        note_error();
        discard_output();
        return false;
    }
    const int directory = file.directory_fd;
    const char* from = reached(file.temporary_name);
    const char* to = reached(output);
    int left_behind = 0;
    int error = replacing_output ? 0 : rename_without_replacing(directory, from, to, left_behind);
    if (error == EEXIST) {
        if (settings.force == 0 && !overwrite_confirmed()) {
            discard_output();
            return false;
        }
        replacing_output = true;
    }
    if (replacing_output) error = renameat(directory, from, directory, to) == 0 ? 0 : errno;
    if (error != 0) {
        report_named_system_error(output, error);
        note_error();
        discard_output();
        return false;
    }
    file.output_incomplete = 0;
    if (left_behind != 0) {
        // The output is complete under its name; a second link to it stays.
        report_named_system_error(file.temporary_name, left_behind);
        note_warning();
    }
    file.temporary_name[0] = '\0';
    return true;
}

// With --synchronous, after the output's data (output_sync_error): its new
// name reaches the disk, by a sync of its directory, before the input may go.
// When that fails the input stays; a new output is removed again, one that
// has replaced a file stays (that file is gone by now).
static bool output_name_reached_disk() {
    const char* output = current_file.output_name;
    char directory[NAME_BUFFER_SIZE] = ".";
    if (const char* slash = std::strrchr(output, '/')) {
        size_t length = slash == output ? 1 : static_cast<size_t>(slash - output);
        std::memcpy(directory, output, length);
        directory[length] = '\0';
    }
    int error;
    if (current_file.directory_fd != AT_FDCWD) {
        error = sync_descriptor(current_file.directory_fd);
    } else {
        const int fd = open_uninterrupted(directory, O_RDONLY | O_DIRECTORY);
        error = fd < 0 ? errno : sync_descriptor(fd);
        if (fd >= 0) close(fd);
    }
    if (error == 0) return true;
    report_named_system_error(directory, error);
    if (!replacing_output) unlinkat(current_file.directory_fd, reached(output), 0);
    note_error();
    return false;
}

// The end of a complete replacement: the input goes, unless -k keeps it.
static void remove_replaced_input() {
    if (settings.synchronous && !output_name_reached_disk()) return;
    if (settings.keep) return;
    // Removal depends on the directory, not on the file's own mode.
    if (unlinkat(current_file.directory_fd, reached(current_file.input_name), 0) != 0) {
        int error = errno;
        if (!settings.quiet) report_named_system_error(current_file.input_name, error);
        note_warning();
    }
}

void carry_attributes_over(const struct stat&) {
    if (!finish_output()) return;
    const char* output = current_file.output_name;
    if (time_stamp_replaced && settings.verbose)
        std::fprintf(stderr, "%s: time stamp restored\n", shown(output).c_str());
    if (output_times_error != 0) {
        if (!settings.quiet) report_named_system_error(output, output_times_error);
        note_warning();
    }
    if (output_mode_error != 0) {
        if (!settings.quiet) report_named_system_error(output, output_mode_error);
        note_warning();
    }
    remove_replaced_input();
}

// Whether a file has that name: the one it leads to, or a symbolic link that
// leads nowhere, which is replaced like any other output.
static bool output_exists(const char* name, struct stat& status) {
    if (status_of(name, status) == 0) return true;
    return (errno == ENOENT || errno == ELOOP) &&
           fstatat(current_file.directory_fd, reached(name), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

int make_room_for_output() {
    char* output = current_file.output_name;
    struct stat status;
    replacing_output = false;
    if (!output_exists(output, status)) return 0;
    if (!settings.decompress && std::strlen(output) > 8 && name_is_truncated(output, status)) {
        current_file.name_shortened = true;
        if (!shorten_output_name()) {
            report_name_too_long(output);
            return 1;
        }
        if (!output_exists(output, status)) return 0;
    }
    if (same_file_status(current_file.input_status, status)) {
        std::fprintf(stderr, "%s: %s and %s are the same file\n", settings.program_name,
                     shown(current_file.input_name).c_str(), shown(output).c_str());
        note_error();
        return 1;
    }
    if (settings.force == 0 && !overwrite_confirmed()) return 1;
    if (S_ISDIR(status.st_mode)) {
        report_named_system_error(output, EISDIR);
        note_error();
        return 1;
    }
    // The existing file stays until its replacement is complete (finish_output).
    replacing_output = true;
    replaced_status = status;
    return 0;
}

// Where the final component of output_name starts: after its directory part,
// which for an entry that -r found is the listed directory's path.
static size_t output_directory_length() {
    const CurrentFile& file = current_file;
    const char* slash = std::strrchr(file.output_name, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - file.output_name) + 1 : 0;
    return length > file.entry_offset ? length : file.entry_offset;
}

// Creates, exclusively and private to the owner until the output is settled,
// the temporary under which the output is written: in output_name's
// directory, so that renaming it to the final name is one step, under a name
// of this process that no other file has. The name is padded to the final
// one's length at least, so that a file system that cuts names short cuts it
// too (final_name_is_cut).
static int create_temporary(int flags) {
    CurrentFile& file = current_file;
    const size_t directory_length = output_directory_length();
    const size_t final_length = std::strlen(file.output_name) - directory_length;
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        char component[NAME_BUFFER_SIZE];
        const int written =
            std::snprintf(component, sizeof component, ".ploda%ld.%u", static_cast<long>(getpid()), serial++);
        size_t component_length = static_cast<size_t>(written);
        while (component_length < final_length && component_length + 1 < sizeof component)
            component[component_length++] = '_';
        component[component_length] = '\0';
        if (directory_length + component_length >= NAME_BUFFER_SIZE) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(file.temporary_name, file.output_name, directory_length);
        std::memcpy(file.temporary_name + directory_length, component, component_length + 1);
        // The signal catcher must see the whole name before the flag.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        file.output_incomplete = 1;
        const int fd = openat_uninterrupted(file.directory_fd, reached(file.temporary_name), flags, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        file.output_incomplete = 0;
    }
    return -1;
}

// Whether the file system will cut output_name's final component short, as
// the temporary just made (of that status) tells: a cut temporary is reached
// by its name less the last character, and the length it keeps is found by
// taking off more; the final name, no longer than the temporary's, is cut
// when it is longer than that.
static bool final_name_is_cut(const struct stat& status) {
    const CurrentFile& file = current_file;
    if (!name_is_truncated(file.temporary_name, status)) return false;
    const size_t directory_length = output_directory_length();
    char shorter[NAME_BUFFER_SIZE];
    size_t kept = std::strlen(file.temporary_name) - 1;
    std::memcpy(shorter, file.temporary_name, kept);
    shorter[kept] = '\0';
    // shorter, kept characters long, reaches the temporary; one less may not.
    while (kept > directory_length + 1) {
        shorter[kept - 1] = '\0';
        struct stat other;
        if (status_of(shorter, other) != 0 || !same_file_status(status, other)) break;
        kept--;
    }
    return std::strlen(file.output_name) > kept;
}

// Closes the input after a refusal.
static void close_input() { platform_close(current_file.input_fd); }

// Opens the input examined by name and makes sure that the descriptor reaches
// that file: in between, the name may have been replaced, for instance by a
// link to a file that others may not read (refused by the open itself where
// links are not followed). O_NONBLOCK keeps a named pipe put there from
// blocking the open (one that the checks let through is waited for, as its
// writer may come later). From here on input_status is the descriptor's.
// Returns 0, 1 after an error, 2 after a warning.
static int open_input_file() {
    CurrentFile& file = current_file;
    const int waiting = S_ISFIFO(file.input_status.st_mode) ? 0 : O_NONBLOCK;
    const int unfollowed = input_links_followed() ? 0 : O_NOFOLLOW;
    const int fd = openat_uninterrupted(file.directory_fd, reached(file.input_name), O_RDONLY | waiting | unfollowed);
    const bool became_link = fd < 0 && errno == ELOOP && unfollowed != 0;
    if (fd < 0 && !became_link) {
        int error = errno;
        report_named_system_error(file.input_name, error);
        note_error();
        return 1;
    }
    struct stat opened {};
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(fd, &opened) != 0) {
            int error = errno;
            platform_close(fd);
            report_named_system_error(file.input_name, error);
            note_error();
            return 1;
        }
    }
    // The type too: a file number freed by the removal may come back at once.
    if (became_link || opened.st_dev != file.input_status.st_dev || opened.st_ino != file.input_status.st_ino ||
        (opened.st_mode & S_IFMT) != (file.input_status.st_mode & S_IFMT)) {
        if (fd >= 0) platform_close(fd);
        if (!settings.quiet)
            std::fprintf(stderr, "%s: %s changed while it was opened -- ignored\n", settings.program_name,
                         shown(file.input_name).c_str());
        note_warning();
        return 2;
    }
    file.input_fd = fd;
    file.input_status = opened;
    return 0;
}

int open_output_file() {
    char* output = current_file.output_name;
    const int flags = O_WRONLY | O_CREAT | O_EXCL;
    for (;;) {
        size_t length = std::strlen(output);
        if (length == 0 || output[length - 1] == '/') {
            close_input();
            report_name_too_long(output);
            return 1;
        }
        if (make_room_for_output() != 0) {
            close_input();
            return 1;
        }
        current_file.output_fd = -1;
        // The file system keeps the existing file under the name as it cut it.
        if (replacing_output && name_is_truncated(output, replaced_status)) {
            if (!settings.decompress) {
                current_file.name_shortened = true;
                if (shorten_output_name()) continue;
                close_input();
                report_name_too_long(output);
                return 1;
            }
            if (!settings.quiet)
                std::fprintf(stderr, "%s: %s: warning, name truncated\n", settings.program_name,
                         shown(output).c_str());
            note_warning();
        }
        const int fd = create_temporary(flags);
        if (fd < 0) {
            int error = errno;
            if (replacing_output)
                report_named_system_error(output, error);
            else
                report_system_error(output, error);
            close_input();
            current_file.output_incomplete = 0;
            current_file.temporary_name[0] = '\0';
            note_error();
            return 1;
        }
        current_file.output_fd = fd;
        set_text_mode(fd, settings.decompress && settings.ascii);
        struct stat status;
        if (fstat(fd, &status) != 0) {
            int error = errno;
            report_named_system_error(output, error);
            close_input();
            platform_close(fd);
            discard_output();
            note_error();
            return 1;
        }
        if (replacing_output || !final_name_is_cut(status)) return 0;
        if (settings.decompress) {
            if (!settings.quiet)
                std::fprintf(stderr, "%s: %s: warning, name truncated\n", settings.program_name,
                             shown(output).c_str());
            note_warning();
            return 0;
        }
        platform_close(fd);
        discard_output();
        current_file.name_shortened = true;
        if (!shorten_output_name()) {
            close_input();
            report_name_too_long(output);
            return 1;
        }
    }
}

// The progress line's measure of the input: its size when it is a file.
static uint64_t input_size_for_progress() {
    const struct stat& status = current_file.input_status;
    return S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

// Whether the data goes to a terminal, where the progress line would mix with it.
static bool output_on_terminal() {
    return settings.write_to_stdout && !settings.test && isatty(STDOUT_FILENO) == 1;
}

// Completes a verbose line with the saving of the compressed data, over the
// whole file: output_count holds the current member's bytes only.
static void print_saving() {
    const uint64_t output_count = current_file.output_count;
    const int64_t input = static_cast<int64_t>(current_file.input_count);
    if (settings.decompress) {
        const int64_t output = static_cast<int64_t>(earlier_members_output + output_count);
        const int64_t overhead = static_cast<int64_t>(earlier_members_overhead + member_overhead);
        print_ratio(output - (input - overhead), output);
    } else {
        print_ratio(input - (static_cast<int64_t>(output_count) - member_overhead), input);
    }
}

void process_standard_input() {
    const bool compressed_side_is_terminal =
        settings.decompress ? isatty(STDIN_FILENO) : isatty(STDOUT_FILENO);
    if (settings.force == 0 && compressed_side_is_terminal) {
        std::fprintf(stderr, "%s: compressed data not %s a terminal. Use -f to force %scompression.\n",
                     settings.program_name, settings.decompress ? "read from" : "written to",
                     settings.decompress ? "de" : "");
        std::fprintf(stderr, "For help, type: %s -h\n", settings.program_name);
        terminate_program(EXIT_ERROR);
    }
    if (settings.decompress || !settings.ascii) set_text_mode(STDIN_FILENO, false);
    if (!settings.test && !(settings.decompress && settings.ascii)) set_text_mode(STDOUT_FILENO, false);

    std::strcpy(current_file.input_name, "stdin");
    std::strcpy(current_file.output_name, "stdout");
    current_file.input_fd = STDIN_FILENO;
    current_file.output_fd = STDOUT_FILENO;
    if (fstat(STDIN_FILENO, &current_file.input_status) != 0) fatal_error("fstat(stdin)");
    current_file.modification_time = current_file.input_status.st_mtime;

    current_file.input_count = 0;
    current_file.output_count = 0;
    earlier_members_output = 0;
    earlier_members_overhead = 0;
    settings.write_to_stdout = true;
    member_number = 0;
    progress_begin("stdin", input_size_for_progress(), output_on_terminal());
    if (settings.decompress) {
        current_file.current_method = probe_format(STDIN_FILENO);
        // Without operands the run ends here; a "-" among them is followed by the next.
        if (current_file.current_method < 0) return progress_end();
    }
    for (;;) {
        if (settings.work_routine(STDIN_FILENO, STDOUT_FILENO) != 0) return progress_end();
        if (!settings.decompress || final_member || !more_input_follows()) break;
        current_file.current_method = probe_format(STDIN_FILENO);
        if (current_file.current_method < 0) return progress_end();
        current_file.output_count = 0;
    }
    progress_end();
    if (settings.list) {
        list_file(current_file.input_count, current_file.output_name);
    } else if (settings.verbose) {
        if (settings.test)
            std::fprintf(stderr, " OK");
        else if (!settings.decompress)
            print_saving();
        std::fprintf(stderr, "\n");
    }
}

// Treats the file at path, reached from directory_fd by its name from
// entry_offset on: an operand, or an entry of a directory that -r lists.
static void treat_file(int directory_fd, const char* path, size_t entry_offset) {
    CurrentFile& file = current_file;
    file.directory_fd = directory_fd;
    file.entry_offset = entry_offset;
    if (locate_input(path, file.input_status) != 0) return;

    if (S_ISDIR(file.input_status.st_mode)) {
#if !defined(NO_DIR)
        if (settings.recurse) {
            const struct stat directory_status = file.input_status;
            char directory_name[NAME_BUFFER_SIZE];
            std::memcpy(directory_name, file.input_name, NAME_BUFFER_SIZE);
            process_directory(directory_fd, directory_name, entry_offset, directory_status);
            return;
        }
#endif
        if (!settings.quiet)
            std::fprintf(stderr, "%s: %s is a directory -- ignored\n", settings.program_name,
                         shown(file.input_name).c_str());
        note_warning();
        return;
    }
    if (!S_ISREG(file.input_status.st_mode) && !input_may_be_special(path)) {
        if (!settings.quiet)
            std::fprintf(stderr, "%s: %s is not a directory or a regular file - ignored\n", settings.program_name,
                         shown(file.input_name).c_str());
        note_warning();
        return;
    }
    if (file.input_status.st_nlink > 1 && !settings.write_to_stdout && settings.force == 0) {
        if (!settings.quiet) {
            long others = static_cast<long>(file.input_status.st_nlink) - 1;
            std::fprintf(stderr, "%s: %s has %ld other link%c -- unchanged\n", settings.program_name,
                         shown(file.input_name).c_str(), others, others > 1 ? 's' : ' ');
        }
        note_warning();
        return;
    }
    file.modification_time = file.input_status.st_mtime;

    if (settings.list) {
        name_listed_output();
    } else if (settings.write_to_stdout) {
        std::strcpy(file.output_name, "stdout");
    } else if (derive_output_name() != 0) {
        return;
    }

    if (open_input_file() != 0) return;
    file.modification_time = file.input_status.st_mtime;
    set_text_mode(file.input_fd, !settings.decompress && settings.ascii);

    file.input_count = 0;
    file.output_count = 0;
    earlier_members_output = 0;
    earlier_members_overhead = 0;
    member_number = 0;
    progress_begin(shown(file.input_name).c_str(), input_size_for_progress(), output_on_terminal());
    if (settings.decompress) {
        file.current_method = probe_format(file.input_fd);
        if (file.current_method < 0) {
            progress_end();
            close_input();
            return;
        }
    }

    // The question about an existing output starts a line of its own.
    progress_erase();
    if (settings.write_to_stdout) {
        file.output_fd = STDOUT_FILENO;
    } else {
        if (open_output_file() != 0) return;
        if (!settings.decompress && file.name_shortened && settings.verbose == 0 && !settings.quiet)
            std::fprintf(stderr, "%s: %s compressed to %s\n", settings.program_name,
                         shown(file.input_name).c_str(), shown(file.output_name).c_str());
    }

    if (settings.verbose && !settings.list) {
        size_t length = std::strlen(file.input_name);
        char line_start[SHOWN_NAME_ROOM + 4];
        std::snprintf(line_start, sizeof line_start, "%s:\t%s", shown(file.input_name).c_str(),
                      length <= 6 ? "\t\t" : length < 15 ? "\t" : "");
        progress_open_line(line_start);
    }

    for (;;) {
        if (settings.work_routine(file.input_fd, file.output_fd) != 0) {
            file.current_method = -1;
            break;
        }
        if (!settings.decompress || final_member || !more_input_follows()) break;
        earlier_members_overhead += member_overhead;
        file.current_method = probe_format(file.input_fd);
        if (file.current_method < 0) break;
        earlier_members_output += file.output_count;
        file.output_count = 0;
    }
    progress_end();

    close_input();
    if (!settings.write_to_stdout) {
        output_sync_error = 0;
        if (file.current_method != -1) {
            settle_output_attributes(file.input_status);
            // The data reaches the disk under the temporary's name, before
            // the output takes its final name.
            if (settings.synchronous) output_sync_error = sync_descriptor(file.output_fd);
        }
        if (platform_close(file.output_fd) != 0) report_write_failure();
    }

    if (file.current_method == -1) {
        if (!settings.write_to_stdout) discard_output();
        return;
    }

    if (settings.list) {
        list_file(file.input_count, file.output_name);
    } else if (settings.verbose) {
        if (settings.test) {
            std::fprintf(stderr, " OK");
        } else {
            print_saving();
            if (!settings.write_to_stdout)
                std::fprintf(stderr, settings.keep ? " -- created %s" : " -- replaced with %s",
                             shown(file.output_name).c_str());
        }
        std::fprintf(stderr, "\n");
    }
    if (!settings.write_to_stdout) carry_attributes_over(file.input_status);
}

void process_named_file(const char* operand) { treat_file(AT_FDCWD, operand, 0); }

#if !defined(NO_DIR)
// Opens the directory at path for -r, by its name relative to parent_fd from
// entry_offset on, and makes sure that the descriptor reaches the directory
// whose status was taken: one swapped since for a link or another file is
// refused, so the walk never leaves the tree. Links are followed only where
// the operand itself may be one (-f, -c). The descriptor, or -1 after the
// report.
static int open_listed_directory(int parent_fd, const char* path, size_t entry_offset, const struct stat& status) {
    const char* name = path + entry_offset;
    const int unfollowed = input_links_followed() ? 0 : O_NOFOLLOW;
    const int fd = openat_uninterrupted(parent_fd, name, O_RDONLY | O_DIRECTORY | unfollowed);
    struct stat opened {};
    if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino)
        return fd;
    const int error = errno;
    struct stat now {};
    const bool link = fd < 0 && fstatat(parent_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode);
    if (fd < 0 && !link && error != ENOTDIR) {
        std::fprintf(stderr, "%s: %s unreadable\n", settings.program_name, shown(path).c_str());
        note_error();
        return -1;
    }
    if (fd >= 0) close(fd);
    if (!settings.quiet)
        std::fprintf(stderr, link ? "%s: %s is not a directory or a regular file - ignored\n"
                                  : "%s: %s changed while it was opened -- ignored\n",
                     settings.program_name, shown(path).c_str());
    note_warning();
    return -1;
}

void process_directory(int parent_fd, const char* directory_name, size_t entry_offset, const struct stat& status) {
    const int directory_fd = open_listed_directory(parent_fd, directory_name, entry_offset, status);
    if (directory_fd < 0) return;
    // The listing reads through a descriptor of its own; directory_fd stays
    // open for the entries.
    const int listing_fd = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) close(listing_fd);
        close(directory_fd);
        std::fprintf(stderr, "%s: %s unreadable\n", settings.program_name, shown(directory_name).c_str());
        note_error();
        return;
    }
    // The whole listing is read first: treating an entry adds a new one (its
    // output), which a listing still being read could return as well.
    char* names = nullptr;
    size_t used = 0;
    size_t room = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        const char* entry_name = entry->d_name;
        if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
        size_t length = std::strlen(entry_name) + 1;
        if (used + length > room) {
            room = (used + length) * 2;
            char* grown = static_cast<char*>(std::realloc(names, room));
            if (grown == nullptr) {
                std::free(names);
                closedir(listing);
                close(directory_fd);
                fatal_error("out of memory");
            }
            names = grown;
        }
        std::memcpy(names + used, entry_name, length);
        used += length;
    }
    // A listing that fails part way is reported; the entries read are treated.
    if (errno != 0) {
        std::fprintf(stderr, "%s: %s unreadable\n", settings.program_name, shown(directory_name).c_str());
        note_error();
    }
    closedir(listing);

    const bool was_listed = treating_listed_entry;
    treating_listed_entry = true;
    size_t directory_length = std::strlen(directory_name);
    bool joined = directory_length > 0 && directory_name[directory_length - 1] != '\\' &&
                  directory_name[directory_length - 1] != ':';
    for (size_t at = 0; at < used;) {
        const char* entry_name = names + at;
        size_t entry_length = std::strlen(entry_name);
        at += entry_length + 1;
        if (directory_length + entry_length + 1 > MAX_ENTRY_PATH) {
            std::fprintf(stderr, "%s: %s/%s: pathname too long\n", settings.program_name,
                         shown(directory_name).c_str(), shown(entry_name).c_str());
            note_error();
            continue;
        }
        char path[MAX_ENTRY_PATH + 2];
        std::memcpy(path, directory_name, directory_length);
        size_t length = directory_length;
        if (joined) path[length++] = '/';
        std::memcpy(path + length, entry_name, entry_length + 1);
        treat_file(directory_fd, path, length);
    }
    treating_listed_entry = was_listed;
    std::free(names);
    // The directory keeps the times it had before its entries were treated;
    // a directory whose times cannot be set is passed over in silence.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    futimens(directory_fd, times);
    close(directory_fd);
}
#else
// No directory listing in this configuration: directories are skipped.
void process_directory(int, const char*, size_t, const struct stat&) {}
#endif

// ---------------------------------------------------------------------------
// Restoring: the library's member reader over the input descriptor, its notes
// printed as the program's messages and its errors ending the run through
// report_coder_error.

int member_number;
bool final_member;
uint32_t member_overhead;

namespace {

// The reader of the input being restored, made at its first probe.
struct RestoreInput {
    explicit RestoreInput(int descriptor)
        : threads(threads_for(descriptor)), source(descriptor), reader(source, threads) {
#if !defined(MAXSEG_64K)
        // The threads start on what has come, not once a whole threshold is
        // read: from a pipe, and from a file large enough (the smaller ones
        // are read on one thread), whose first reads then overlap the work.
        struct stat status;
        ploda::ParallelInflateOptions options;
        if (threads > 1) {
            const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
            if (!regular) widen_pipe(descriptor);
            options.start_early = true;
            options.sink_on_helper_thread = true;
            // A file's reads end without waiting on another program: a thread
            // of the restore may read it ahead (a pipe's stays on this one, so
            // that no read is left waiting once the restore has ended).
            options.source_on_helper_thread = regular;
            reader.set_parallel_options(options);
        }
#endif
    }
    // A file too small for any member to go on threads is read on one from
    // the start: the read-ahead of the threaded path would only cost.
    static unsigned threads_for([[maybe_unused]] int descriptor) {
#if !defined(MAXSEG_64K)
        struct stat status;
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) < ploda::ParallelInflateOptions().parallel_from)
            return 1;
#endif
        return restore_thread_count();
    }
    const unsigned threads;
    DescriptorSource source;
    ploda::MemberReader reader;
};
std::unique_ptr<RestoreInput> restore_input;

// Offset of the final component: after the last '/', then '\\', then ':'.
size_t final_component_offset(const char* path) {
    const char* base = path;
    for (char separator : {'/', '\\', ':'}) {
        const char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    return static_cast<size_t>(base - path);
}

}  // namespace

void print_notes(ploda::Notes& notes) {
    if (!notes.empty()) progress_erase();
    const char* program = settings.program_name;
    const ShownName shown_input = shown(current_file.input_name);
    const char* input = shown_input.c_str();
    for (const ploda::Note& note : notes) {
        switch (note.kind) {
        case ploda::NoteKind::unknown_method:
            std::fprintf(stderr, "%s: %s: unknown method %d -- get newer version of ploda\n", program, input,
                         static_cast<int>(note.value));
            note_error();
            break;
        case ploda::NoteKind::encrypted:
            std::fprintf(stderr, "%s: %s is encrypted -- get newer version of ploda\n", program, input);
            note_error();
            break;
        case ploda::NoteKind::multi_part:
            std::fprintf(stderr, "%s: %s is a a multi-part ploda file -- get newer version of ploda\n", program,
                         input);
            note_error();
            break;
        case ploda::NoteKind::reserved_flags:
            std::fprintf(stderr, "%s: %s has flags 0x%x -- get newer version of ploda\n", program, input,
                         note.value);
            note_error();
            break;
        case ploda::NoteKind::part_number:
            if (settings.verbose) std::fprintf(stderr, "%s: %s: part number %u\n", program, input, note.value);
            break;
        case ploda::NoteKind::extra_field:
            if (settings.verbose)
                std::fprintf(stderr, "%s: %s: extra field of %u bytes ignored\n", program, input, note.value);
            break;
        case ploda::NoteKind::zip_not_valid:
        case ploda::NoteKind::zip_method:
        case ploda::NoteKind::zip_encrypted: {
            const char* text = note.kind == ploda::NoteKind::zip_not_valid ? "not a valid zip file"
                               : note.kind == ploda::NoteKind::zip_method
                                   ? "first entry not deflated or stored -- use unzip"
                                   : "encrypted file -- use unzip";
            std::fprintf(stderr, "\n%s: %s: %s\n", program, input, text);
            note_error();
            break;
        }
        case ploda::NoteKind::not_recognized:
            std::fprintf(stderr, "\n%s: %s: not in ploda format\n", program, input);
            note_error();
            break;
        case ploda::NoteKind::trailing_garbage:
            if (!settings.quiet)
                std::fprintf(stderr, "\n%s: %s: decompression OK, trailing garbage ignored\n", program, input);
            note_warning();
            break;
        case ploda::NoteKind::incomplete_literal_code: std::fputs(" incomplete literal tree\n", stderr); break;
        case ploda::NoteKind::incomplete_distance_code: std::fputs(" incomplete distance tree\n", stderr); break;
        case ploda::NoteKind::length_mismatch:
            std::fprintf(stderr, "len %ld, siz %ld\n", static_cast<long>(note.value), static_cast<long>(note.other));
            break;
        case ploda::NoteKind::lzw_unknown_flags:
            if (!settings.quiet)
                std::fprintf(stderr, "\n%s: %s: warning, unknown flags 0x%x\n", program, input, note.value);
            note_warning();
            break;
        case ploda::NoteKind::lzw_too_wide:
            std::fprintf(stderr, "\n%s: %s: compressed with %d bits, can only handle %d bits\n", program, input,
                         static_cast<int>(note.value), 16);
            note_error();
            break;
        case ploda::NoteKind::further_entry:
            if (settings.write_to_stdout) {
                if (!settings.quiet)
                    std::fprintf(stderr, "%s: %s has more than one entry--rest ignored\n", program, input);
                note_warning();
            } else {
                std::fprintf(stderr, "%s: %s has more than one entry -- unchanged\n", program, input);
                note_error();
            }
            break;
        }
    }
    notes.clear();
}

namespace {

// The counts the -v line reports, from the reader.
void take_input_count() { current_file.input_count = restore_input->reader.input_count(); }

}  // namespace

bool more_input_follows() {
    bool more = false;
    try {
        more = restore_input->reader.more_input_follows();
    } catch (const ploda::Error& error) {
        take_input_count();
        report_coder_error(error);
    }
    take_input_count();
    return more;
}

int probe_format(int input_fd) {
    // A new input: a new reader, with nothing buffered yet.
    if (member_number == 0 || restore_input == nullptr) {
        restore_input = std::make_unique<RestoreInput>(input_fd);
        if (settings.list) list_begin_file();
    }
    ploda::MemberReader& reader = restore_input->reader;
    current_file.input_fd = input_fd;
    current_file.modification_time = current_file.input_status.st_mtime;
    current_file.current_method = -1;
    member_overhead = 0;
    final_member = false;

    ploda::ProbeOptions options;
    options.forgive_flags = settings.force >= 2;
    const size_t name_start = final_component_offset(current_file.output_name);
    // -l shows the name a restore would give.
    options.read_name = (!settings.write_to_stdout || settings.list) && reader.members_probed() == 0;
    // A stored name gets the room a 260-byte name buffer leaves after the
    // directory part; a longer directory part (only the full build accepts
    // one) leaves the name the room it would have alone.
    const size_t room_end =
        name_start < STORED_NAME_ROOM - 1 ? STORED_NAME_ROOM - 1 : name_start + STORED_NAME_ROOM - 1;
    options.name_room = std::min(room_end, NAME_BUFFER_SIZE - 1) - name_start;
    ploda::Notes notes;
    ploda::MemberInfo info;
    try {
        info = reader.probe(options, notes);
        restore_input->source.throw_if_failed();
    } catch (const ploda::Error& error) {
        print_notes(notes);
        take_input_count();
        report_coder_error(error);
    }
    print_notes(notes);
    member_number = reader.members_probed();
    take_input_count();
    if (info.method < 0) return info.method;

    if (info.has_time) current_file.modification_time = static_cast<time_t>(info.time);
    // The stored name replaces the final component of output_name.
    if (info.has_name)
        std::memcpy(current_file.output_name + name_start, info.name.c_str(), info.name.size() + 1);
    if (member_number == 1 && info.has_time) member_overhead = info.header_end + 8;
    final_member = info.final;
    settings.work_routine = restore_member;
    current_file.current_method = info.method;
    return info.method;
}

int restore_member(int input_fd, int output_fd) {
    current_file.input_fd = input_fd;
    current_file.output_fd = output_fd;
    ploda::MemberReader& reader = restore_input->reader;
    // Testing decodes everything and writes nothing.
    DescriptorSink file_sink(output_fd);
    ploda::NullSink no_sink;
    ploda::Sink& sink = settings.test ? static_cast<ploda::Sink&>(no_sink) : file_sink;
#if !defined(MAXSEG_64K)
    // Restoring on threads writes in pieces larger than a pipe's usual room.
    if (restore_thread_count() > 1 && !settings.test) widen_pipe(output_fd);
#endif
    ploda::Notes notes;
    ploda::Restored restored = ploda::Restored::done;
    try {
        restored = reader.restore(sink, notes);
        // A failed read stays failed, also when the member ended before the decoder read again.
        restore_input->source.throw_if_failed();
    } catch (const ploda::Error& error) {
        print_notes(notes);
        take_input_count();
        report_coder_error(error);
    }
    print_notes(notes);
    take_input_count();
    current_file.output_count += reader.output_count();
    if (settings.list && restored != ploda::Restored::refused)
        list_member(reader.last_member(), current_file.output_name);

    // A further zip entry leaves the file unchanged unless writing to standard output.
    if (restored == ploda::Restored::refused) return 1;
    if (restored == ploda::Restored::further_entry && !settings.write_to_stdout) return 1;
    return 0;
}
