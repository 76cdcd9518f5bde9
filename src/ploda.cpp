// The command-line driver: start-up and options, the per-file treatment, the
// naming rules and the member probe. Owns Settings, CurrentFile and the probe
// state of the file being treated.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ploda.h"

// Turns the words of the PLODA environment variable and the command line into the shared settings,
// passes standard input or each operand on for treatment, and ends through terminate_program.
// Separately, probe_format reads the first bytes of a member, stores its method and time in
// current_file and chooses the settings.work_routine for expanding it. settings and current_file
// are the state shared by all these steps, and the signal catcher reads current_file too.
// start_program keeps a fixed order: program name, environment words, signal catchers, name
// aliases, default suffix, and only then the options, which can override what came before.
Settings settings;
// While output_incomplete is set, output_fd and output_name must describe the file being written,
// since abandon_run and catch_signal close the one and unlink the other.
CurrentFile current_file;
// When set, terminate_program calls it with the exit status; if it returns, the process still ends
// through std::exit.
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

// A colon marks a letter that takes an argument, here b and S. Each digit is an option of its own,
// so -19 is read as -1 and then -9, and the level ends at 9.
constexpr const char* SHORT_OPTIONS = "ab:cdfhLqrS:tvVZ123456789";

// Long names map to the short letters, so both spellings reach the same case of apply_option.
// getopt_long needs the closing entry of zeros to find the end.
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
    {"bits", required_argument, nullptr, 'b'}, {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_usage() {
#if defined(NO_DIR)
    // With NO_DIR the usage shows -acdfhLtvV19, otherwise -acdfhLrtvV19.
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
}

void print_licence() {
    print_version_line();
    for (const char* line : LICENCE_LINES) std::fprintf(stderr, "%s\n", line);
}

// The words listed are fixed text; only the first one and the closing MAXSEG_64K depend on how the
// program was built.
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
    // The pointers are cleared after freeing, so a further call frees nothing twice; freeing null
    // does nothing. Words taken from the environment point into this copy and must not be used
    // afterwards.
    std::free(settings.env_option_copy);
    settings.env_option_copy = nullptr;
    std::free(settings.merged_arguments);
    settings.merged_arguments = nullptr;
    if (exit_handler != nullptr) exit_handler(status);
    std::exit(status);
}

void abandon_run(int) {
    if (current_file.output_incomplete) {
        platform_close(current_file.output_fd);
        unlink(current_file.output_name);
        // Cleared before terminate_program runs, so that nothing called from there closes and
        // unlinks the same output again.
        current_file.output_incomplete = 0;
    }
    terminate_program(EXIT_ERROR);
}

// Catcher of interrupt, termination and hang-up: only async-signal-safe calls,
// so nothing is freed here; the result is that of abandon_run.
static void catch_signal(int) {
    if (current_file.output_incomplete) {
        close(current_file.output_fd);
        unlink(current_file.output_name);
    }
    // _exit skips the exit handlers and the flushing of stdio buffers, neither of which may run
    // inside a signal handler.
    _exit(EXIT_ERROR);
}

// ---------------------------------------------------------------------------
// Start-up

char* merge_env_options(int& argument_count, char**& argument_vector, const char* variable_name) {
    const char* value = std::getenv(variable_name);
    if (value == nullptr) return nullptr;
    size_t length = std::strlen(value);
    char* copy = static_cast<char*>(allocate_or_fail(length + 1));
    // The words are split by writing zeros into the text, which must not be done to the string
    // getenv returns.
    std::memcpy(copy, value, length + 1);

    int words = 0;
    // First pass: counts the words and puts a zero over the one blank that follows each. "-d  -v"
    // becomes "-d", zero, blank, "-v" and counts 2; the remaining blanks are left for the second
    // pass to skip.
    for (char* p = copy;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') break;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        words++;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    // A value that is empty or all blanks leaves the caller's count and vector untouched.
    if (words == 0) {
        std::free(copy);
        return nullptr;
    }
    int new_count = argument_count + words;
    // One slot more than the count, for the null pointer that ends an argument vector.
    auto** vector = static_cast<char**>(std::calloc(static_cast<size_t>(new_count) + 1, sizeof(char*)));
    if (vector == nullptr) fatal_error("out of memory");
    if (argument_count < 1) fatal_error("argc<=0");

    int n = 0;
    vector[n++] = argument_vector[0];
    char* p = copy;
    for (int w = 0; w < words; w++) {
        while (*p == ' ' || *p == '\t') p++;
        vector[n++] = p;
        // Steps over the word and its zero. After the last word p may stand just past the copy,
        // but the loop ends before it is read.
        p += std::strlen(p) + 1;
    }
    // The command line's own arguments follow the environment's, so a later option overrides an
    // earlier one. With PLODA="-d -v", "ploda f" becomes "ploda -d -v f" and the count goes from 2
    // to 4.
    for (int i = 1; i < argument_count; i++) vector[n++] = argument_vector[i];
    vector[n] = nullptr;
    argument_count = new_count;
    argument_vector = vector;
    settings.merged_arguments = vector;
    return copy;
}

// Any name starting with "un" or "pun" decompresses. The cat form needs exactly four letters
// ending in "cat", or "pdcat": "pcat" and "xcat" match, "concat" does not.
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
    // The old handler can only be learnt by setting a new one, so SIGINT is ignored for a moment.
    // If it was ignored when the program started, as for a background job, it stays ignored and
    // the catcher is not installed for it.
    settings.interactive = previous.sa_handler != SIG_IGN;

    struct sigaction catcher {};
    catcher.sa_handler = catch_signal;
    sigemptyset(&catcher.sa_mask);
    if (settings.interactive) sigaction(SIGINT, &catcher, nullptr);
    sigaction(SIGTERM, &catcher, nullptr);
#if !defined(MAXSEG_64K)
    sigaction(SIGHUP, &catcher, nullptr);
#endif
}

static void apply_option(int result) {
    switch (result) {
    case 'a': settings.ascii = true; break;
    case 'b': break;  // no LZW output, so the width has no effect
    case 'c': settings.write_to_stdout = true; break;
    case 'd': settings.decompress = true; break;
    // Counted rather than set, because probe_format goes on past multi-part or reserved flags only
    // when the count is 2 or more.
    case 'f': settings.force++; break;
    case 'L': print_licence(); terminate_program(EXIT_OK);
    // -q and -v undo each other, so the later one on the line decides.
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
        // The length was checked above, so the copy with its zero takes at most MAX_SUFFIX_LENGTH
        // + 1 bytes. Copying also frees the setting from the lifetime of the argument text.
        std::memcpy(settings.suffix, optarg, length + 1);
        settings.suffix_length = length;
        break;
    }
    // Testing is decompression with its output directed away from files, hence all three settings
    // together.
    case 't': settings.write_to_stdout = settings.decompress = settings.test = true; break;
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

void start_program(int argument_count, char** argument_vector) {
    if (argument_count < 1 || argument_vector[0] == nullptr) {
        static char fallback[] = "ploda";
        static char* fallback_vector[] = {fallback, nullptr};
        argument_vector = fallback_vector;
        argument_count = 1;
    }
    char* name = base_name_of(argument_vector[0]);
    size_t name_length = std::strlen(name);
    // "ploda.exe" has length 9 and is cut at index 5 to "ploda". The cut changes
    // argument_vector[0] itself; a name that is only ".exe" is left alone.
    if (name_length > 4 && std::strcmp(name + name_length - 4, ".exe") == 0) name[name_length - 4] = '\0';
    settings.program_name = name;

    // The count and vector are passed by reference and may now be the merged ones. name stays
    // valid, since the merged vector reuses the same argument_vector[0] pointer.
    settings.env_option_copy = merge_env_options(argument_count, argument_vector, "PLODA");
    install_signal_catchers();
    apply_program_name_aliases(name);
    // The default must be in place before the options are parsed, or it would overwrite the suffix
    // given with -S.
    std::strcpy(settings.suffix, ".pd");
    settings.suffix_length = 3;

    int result;
    while ((result = getopt_long(argument_count, argument_vector, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1)
        apply_option(result);

    if (optind >= argument_count) {
        process_standard_input();
    } else {
        // Output to standard output is set to binary once, before the first operand. It is left
        // alone for -t and for decompression with -a.
        if (settings.write_to_stdout && !settings.test && !(settings.decompress && settings.ascii))
            set_text_mode(STDOUT_FILENO, false);
        for (int i = optind; i < argument_count; i++) process_named_file(argument_vector[i]);
    }
    terminate_program(exit_status);
}

#if !defined(PLODA_NO_ENTRY)
// start_program does not return, because each path through it ends in terminate_program. Defining
// PLODA_NO_ENTRY lets another program with its own main link this code.
int main(int argument_count, char** argument_vector) { start_program(argument_count, argument_vector); }
#endif

// ---------------------------------------------------------------------------
// Per-file treatment and naming rules

void process_standard_input() {}
void process_named_file(const char*) {}
void process_directory(const char*) {}

// ---------------------------------------------------------------------------
// Member probe

int member_number;
// Reset by each probe and set for zip and LZW input, after which no further member is to be looked
// for.
bool final_member;
// Header and trailer bytes of the first member; 0 after the probe of a later one.
uint32_t member_overhead;

// Reads a 16-bit header value, low byte first.
static unsigned next_header_word() {
    // Read in a statement of its own because the operands of | may be evaluated in either order.
    // The bytes 0x34, 0x12 give 0x1234.
    unsigned low = static_cast<unsigned>(next_input_byte());
    return low | static_cast<unsigned>(next_input_byte()) << 8;
}

static void skip_header_text() {
    while (next_input_byte() != 0) {
    }
}

// Offset of the final component: after the last '/', then '\\', then ':'.
static size_t final_component_offset(const char* path) {
    // Each separator is searched for only in what the previous one left, so base moves forward
    // only. For "a/b\c:d" the offset goes 2, 4, 6, leaving "d"; without a separator it is 0.
    const char* base = path;
    const char separators[] = {'/', '\\', ':'};
    for (char separator : separators) {
        const char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    return static_cast<size_t>(base - path);
}

// The stored name replaces the final component of output_name; of the name
// itself only its final component is kept, so it cannot lead elsewhere.
static void read_stored_name() {
    char* name = current_file.output_name;
    const size_t start = final_component_offset(name);
    size_t at = start;
    for (;;) {
        const int c = next_input_byte();
        // The last character can go to index NAME_BUFFER_SIZE - 2, which keeps a place for the
        // zero. The zero itself passes the check.
        if (c != 0 && at >= NAME_BUFFER_SIZE - 1) fatal_error("corrupted input -- file name too large");
        name[at] = static_cast<char>(c);
        if (c == 0) break;
        at++;
    }
    const size_t inner = final_component_offset(name + start);
    // With output_name "d/old" and the stored name "x/y.txt", start is 2, at is 9 and inner is 2.
    // The 6 bytes of "y.txt" and its zero move to index 2 and give "d/y.txt". The ranges may
    // overlap, hence memmove.
    if (inner != 0) std::memmove(name + start, name + start + inner, at - start - inner + 1);
}

// Makes at least count unread bytes available without consuming them, and returns false if the
// input ends first or the buffer cannot hold that many. With 3 bytes unread and count 4, those 3
// move to the front and reading goes on at index 3.
bool input_ahead(unsigned count) {
    unsigned length = input_length - input_position;
    if (length >= count) return true;
    // Unread bytes move to the front; a refill would discard them.
    std::memmove(input_buffer, input_buffer + input_position, length);
    input_position = 0;
    while (length < count && length < INPUT_BUFFER_SIZE) {
        // Cleared so that an error left by an earlier call cannot be taken for one of this read.
        errno = 0;
        const long got = platform_read(current_file.input_fd, input_buffer + length, INPUT_BUFFER_SIZE - length);
        if (got < 0) {
            // Not knowing what follows is no end of the input.
            input_length = static_cast<BufferIndex>(length);
            report_read_failure();
        }
        if (got == 0) break;
        // A read may deliver less than asked, so the loop adds up the pieces. input_count grows
        // only by newly read bytes, not by those moved to the front.
        length += static_cast<unsigned>(got);
        input_count += static_cast<uint32_t>(got);
    }
    input_length = static_cast<BufferIndex>(length);
    return length >= count;
}

bool more_input_follows() { return input_ahead(1); }

// Identifies the member at the current input position and returns its method, PROBE_FAILED or
// PROBE_TRAILING. For a deflated member the whole header is consumed, so the input then stands at
// the compressed data. The rules for a first member depend on member_number being 0 before the
// first probe of each file.
int probe_format(int input_fd) {
    current_file.input_fd = input_fd;
    const int first = next_input_byte();
    const int second = next_input_byte();

    // The file's own time is the default; a deflated member's header replaces it below.
    current_file.modification_time = current_file.input_status.st_mtime;
    current_file.current_method = -1;
    member_number++;
    member_overhead = 0;
    final_member = false;

    const char* program = settings.program_name;
    const char* input = current_file.input_name;

    if (first == SIGNATURE_MEMBER[0] && (second == SIGNATURE_MEMBER[1] || second == SIGNATURE_OLD_MEMBER[1])) {
        current_file.current_method = next_input_byte();
        if (current_file.current_method != METHOD_DEFLATED) {
            std::fprintf(stderr, "%s: %s: unknown method %d -- get newer version of ploda\n", program, input,
                         current_file.current_method);
            note_error();
            return PROBE_FAILED;
        }
        settings.work_routine = expand_member;

        const unsigned flags = static_cast<unsigned>(next_input_byte());
        if (flags & FLAG_ENCRYPTED) {
            std::fprintf(stderr, "%s: %s is encrypted -- get newer version of ploda\n", program, input);
            note_error();
            return PROBE_FAILED;
        }
        if (flags & FLAG_MULTI_PART) {
            std::fprintf(stderr, "%s: %s is a a multi-part ploda file -- get newer version of ploda\n", program,
                         input);
            note_error();
            // Forcing twice goes on reading, but the error has been noted already. The same holds
            // for the reserved flags below.
            if (settings.force < 2) return PROBE_FAILED;
        }
        if (flags & FLAG_RESERVED) {
            std::fprintf(stderr, "%s: %s has flags 0x%x -- get newer version of ploda\n", program, input, flags);
            note_error();
            if (settings.force < 2) return PROBE_FAILED;
        }

        // The time is stored low word first: the words 0x5678 and 0x1234 give 0x12345678.
        uint32_t stamp = next_header_word();
        stamp |= static_cast<uint32_t>(next_header_word()) << 16;
        current_file.modification_time = static_cast<time_t>(stamp);
        next_input_byte();  // extra flags
        next_input_byte();  // system

        if (flags & FLAG_MULTI_PART) {
            // Read even when it is not shown, because the optional fields follow one another
            // without markers. They must be taken in the order part number, extra field, name,
            // comment, or the later ones would be misread.
            const unsigned part = next_header_word();
            if (settings.verbose) std::fprintf(stderr, "%s: %s: part number %u\n", program, input, part);
        }
        if (flags & FLAG_EXTRA) {
            unsigned length = next_header_word();
            if (settings.verbose)
                std::fprintf(stderr, "%s: %s: extra field of %u bytes ignored\n", program, input, length);
            while (length-- > 0) next_input_byte();
        }
        if (flags & FLAG_NAME) {
            // Only the first member may rename the output, and only when there is an output file.
            // Otherwise the name is still read past to reach what follows it.
            if (settings.write_to_stdout || member_number > 1)
                skip_header_text();
            else
                read_stored_name();
        }
        if (flags & FLAG_COMMENT) skip_header_text();
        // The 8 bytes are the trailer of CRC and length. A header without optional fields takes 10
        // bytes, which gives 18.
        if (member_number == 1) member_overhead = static_cast<uint32_t>(input_position) + 8;
        return METHOD_DEFLATED;
    }

    // A zip archive only at the very start of the input (a later member
    // may also begin a freshly read buffer).
    if (first == SIGNATURE_ZIP_LOCAL[0] && second == SIGNATURE_ZIP_LOCAL[1] && member_number == 1 &&
        input_position == 2 && input_length >= 4 && input_buffer[2] == SIGNATURE_ZIP_LOCAL[2] &&
        input_buffer[3] == SIGNATURE_ZIP_LOCAL[3]) {
        // Hands the two consumed signature bytes back, so check_zip_entry sees the entry from its
        // start.
        input_position = 0;
        settings.work_routine = expand_member;
        if (check_zip_entry(input_fd) != 0) return PROBE_FAILED;
        final_member = true;
        return current_file.current_method;
    }

    // final_member stays false here, unlike for LZW below, so further members may follow packed
    // data.
    if (first == SIGNATURE_PACK[0] && second == SIGNATURE_PACK[1]) {
        settings.work_routine = expand_packed;
        current_file.current_method = METHOD_PACKED;
        return METHOD_PACKED;
    }

    if (first == SIGNATURE_LZW[0] && second == SIGNATURE_LZW[1]) {
        settings.work_routine = expand_lzw;
        current_file.current_method = METHOD_LZW;
        final_member = true;
        return METHOD_LZW;
    }

    // Unknown bytes at the start mean that the input is not ours. After a good member they only
    // end the run with a warning, which is noted even when -q hides the message.
    if (member_number == 1) {
        std::fprintf(stderr, "\n%s: %s: not in ploda format\n", program, input);
        note_error();
        return PROBE_FAILED;
    }
    if (!settings.quiet)
        std::fprintf(stderr, "\n%s: %s: decompression OK, trailing garbage ignored\n", program, input);
    note_warning();
    return PROBE_TRAILING;
}
