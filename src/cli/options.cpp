// The command line (see options.h): the option table and its fixed texts.
// Holds no state of its own: everything parsed goes into the Settings given.
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "naming.h"
#include "ploda/ploda.h"

// ---------------------------------------------------------------------------
// Fixed texts

namespace {

// print_version_line puts this string and the date on one line, so the help, licence and version
// texts all open alike.
constexpr const char* VERSION = "1.1.2";
constexpr const char* VERSION_DATE = "4 Jun 93";

// Entries carry no newline, since the loop in print_help adds one to each. The -r line drops out
// under NO_DIR, in step with apply_option, which refuses -r there.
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
    " -n --no-name     store no file name or time; when restoring, use neither",
    " -N --name        store and use the file name and time (the default)",
    " -z --compress    compress, also under a name that restores",
};

// An empty entry prints as a blank line, because print_licence ends each entry with a newline.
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

// A colon marks a letter that takes an argument: b, S and T. Each letter needs its own case in
// apply_option, or it falls to the default there, which prints the usage and ends the run with an
// error. Z is listed although it is refused, so that it gets its own message instead of the
// parser's.
constexpr const char* SHORT_OPTIONS = "ab:cdfhklLnNqrS:tT:vVzZ123456789";
// Result of a long option that has no letter.
constexpr int OPTION_SYNCHRONOUS = 256;

// With a null third field, getopt_long returns the fourth, so a long option lands in the same case
// of apply_option as its letter. Unambiguous abbreviations are accepted too, so a new name can
// make a shortened form that used to work ambiguous; an exact entry such as "li" settles such a
// clash. The all-zero entry ends the table.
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
    {"no-name", no_argument, nullptr, 'n'},   {"name", no_argument, nullptr, 'N'},
    {"compress", no_argument, nullptr, 'z'},
    // --li meant --license before --list came; it still does (--lis lists).
    {"li", no_argument, nullptr, 'L'},         {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_usage(const Settings& settings) {
#if defined(NO_DIR)
    const char* recurse_letter = "";
#else
    const char* recurse_letter = "r";
#endif
    // With "r" the letters read -acdfhLrtvV19; with the empty string the r simply disappears.
    std::fprintf(stderr, "usage: %s [-%scdfhL%stvV19] [-S suffix] [file ...]\n", settings.program_name, "a",
                 recurse_letter);
}

static void print_version_line(const Settings& settings) {
    std::fprintf(stderr, "%s %s (%s)\n", settings.program_name, VERSION, VERSION_DATE);
}

// Serves both -h and a command line the parser rejected; the caller picks the exit status by what
// it throws afterwards.
void print_help(const Settings& settings) {
    print_version_line(settings);
    print_usage(settings);
    for (const char* line : HELP_LINES) std::fprintf(stderr, "%s\n", line);
    for (const char* line : ADDED_HELP_LINES) std::fprintf(stderr, "%s\n", line);
}

void print_licence(const Settings& settings) {
    print_version_line(settings);
    for (const char* line : LICENCE_LINES) std::fprintf(stderr, "%s\n", line);
}

// The words after the version line are fixed text. Only MAXSEG_64K alters them: it puts NO_DIR in
// the place of DIRENT and adds its own name at the end.
void print_version(const Settings& settings) {
    print_version_line(settings);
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

// Works inside the argument itself, and program_name then points into it, so that string must
// outlive the settings. For example, "/bin/UNPLODA.EXE" gives "unploda": folding comes first so
// that an upper-case ending matches as well.
void name_program(Settings& settings, char* argument_zero) {
    char* name = argument_zero + final_component_offset(argument_zero);
    fold_to_lower(name);
    size_t name_length = std::strlen(name);
    // The length must exceed 4 so that a name consisting of ".exe" alone is not cut down to
    // nothing.
    if (name_length > 4 && std::strcmp(name + name_length - 4, ".exe") == 0) name[name_length - 4] = '\0';
    settings.program_name = name;
}

// Comparisons are case-sensitive, so the name must already be folded, as name_program leaves it.
// The cat form is any one character followed by "cat", or "pdcat".
void apply_program_name_aliases(Settings& settings, const char* name) {
    size_t length = std::strlen(name);
    if (std::strncmp(name, "un", 2) == 0 || std::strncmp(name, "pun", 3) == 0) {
        settings.decompress = true;
    } else if ((length == 4 && std::strcmp(name + 1, "cat") == 0) || std::strcmp(name, "pdcat") == 0) {
        settings.decompress = true;
        // Setting stdout_asked as well makes this count as an explicit request, which a later -z
        // does not undo.
        settings.write_to_stdout = settings.stdout_asked = true;
    }
}

// Two passes over a private copy: the first ends each word with a null and counts it, the second
// collects the pointers. With the value "-9  -k" and the arguments {ploda, f}, the result is
// {ploda, -9, -k, f} and a count of 4. The variable's words come first, so where the last option
// wins, the command line overrides them. Quotes have no meaning, so a word cannot contain a blank.
char* merge_env_options(Run& run, FileRecord& file, int& argument_count, char**& argument_vector,
                        const char* variable_name) {
    const char* value = std::getenv(variable_name);
    if (value == nullptr) return nullptr;
    size_t length = std::strlen(value);
    // The string from getenv belongs to the environment and must not be written to, while the
    // splitting below stores nulls in it.
    char* copy = static_cast<char*>(allocate_or_fail(run, file, length + 1));
    std::memcpy(copy, value, length + 1);

    int words = 0;
    for (char* p = copy;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') break;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        words++;
        // Stops on the terminator; stepping past it would read beyond the copy.
        if (*p == '\0') break;
        *p++ = '\0';
    }
    // A value that is empty or all blanks counts as unset, and the caller's count and vector stay
    // untouched.
    if (words == 0) {
        std::free(copy);
        return nullptr;
    }
    int new_count = argument_count + words;
    // One element more than the words and arguments, for the null pointer that ends an argument
    // vector.
    auto** vector = static_cast<char**>(std::calloc(static_cast<size_t>(new_count) + 1, sizeof(char*)));
    if (vector == nullptr) {
        std::free(copy);
        fatal_error(run, file, "out of memory");
    }
    // Element 0 of the old vector is copied below, so there must be at least one argument.
    if (argument_count < 1) {
        std::free(vector);
        std::free(copy);
        fatal_error(run, file, "argc<=0");
    }

    int n = 0;
    vector[n++] = argument_vector[0];
    char* p = copy;
    for (int w = 0; w < words; w++) {
        while (*p == ' ' || *p == '\t') p++;
        vector[n++] = p;
        // Steps over the null written by the first pass. After the last word p may lie just past
        // the copy, but the loop ends by count before reading there.
        p += std::strlen(p) + 1;
    }
    for (int i = 1; i < argument_count; i++) vector[n++] = argument_vector[i];
    vector[n] = nullptr;
    argument_count = new_count;
    argument_vector = vector;
    run.settings.merged_arguments = vector;
    // The vector's new words point into this copy, so it must not be freed while the arguments or
    // anything taken from them is in use.
    return copy;
}

// Options take effect one by one in the order given. The S and T cases read optarg, which
// getopt_long sets, so they must run before the parser is called again.
void apply_option(Settings& settings, int result) {
    switch (result) {
    case 'a': settings.ascii = true; break;
    case 'b': break;  // no LZW output, so the width has no effect
    case 'c': settings.write_to_stdout = settings.stdout_asked = true; break;
    case 'd': settings.decompress = true; break;
    case 'f': settings.force++; break;
    case 'k': settings.keep = true; break;
    // Leaves stdout_asked alone: standard output is only implied here, and -z can take it back.
    case 'l': settings.list = settings.write_to_stdout = settings.decompress = settings.test = true; break;
    case OPTION_SYNCHRONOUS: settings.synchronous = true; break;
    case 'n': settings.no_name = true; break;
    case 'N': settings.no_name = false; break;
    case 'L': print_licence(settings); throw RunEnded{EXIT_OK};
    // -q and -v cancel each other and the later one wins: -v -v -q ends with verbose 0, -q -v with
    // verbose 1 and quiet off.
    case 'q': settings.quiet = true; settings.verbose = 0; break;
    case 'r':
#if defined(NO_DIR)
        std::fprintf(stderr, "%s: -r not supported on this system\n", settings.program_name);
        print_usage(settings);
        throw RunEnded{EXIT_ERROR};
#else
        settings.recurse = true;
        break;
#endif
    case 'S': {
        size_t length = std::strlen(optarg);
        if (length == 0 || length > static_cast<size_t>(MAX_SUFFIX_LENGTH)) {
            std::fprintf(stderr, "%s: incorrect suffix '%s'\n", settings.program_name, optarg);
            throw RunEnded{EXIT_ERROR};
        }
        // The length includes the terminating null, so the suffix array must hold
        // MAX_SUFFIX_LENGTH + 1 characters.
        std::memcpy(settings.suffix, optarg, length + 1);
        settings.suffix_length = length;
        break;
    }
    case 't': settings.write_to_stdout = settings.decompress = settings.test = true; break;
    case 'T': {
        // A whole number from 0 to MAX_THREADS, in decimal digits only.
        unsigned long count = 0;
        // An empty argument is refused here; otherwise the loop would not run and it would pass as
        // 0.
        bool valid = optarg[0] != '\0';
        for (const char* c = optarg; valid && *c != '\0'; c++) {
            valid = *c >= '0' && *c <= '9';
            count = count * 10 + static_cast<unsigned long>(*c - '0');
            // Checked after each digit, so the count cannot overflow however long the argument is.
            // After a non-digit the count is meaningless, but valid is already false and it goes
            // unused.
            if (count > MAX_THREADS) valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "%s: invalid thread count '%s' (a whole number from 0 to %u)\n",
                         settings.program_name, optarg, MAX_THREADS);
            print_usage(settings);
            throw RunEnded{EXIT_ERROR};
        }
        settings.threads = static_cast<unsigned>(count);
        // Tells an explicit -T 0 from no -T at all, as both can leave threads at 0.
        settings.threads_given = true;
        break;
    }
    case 'v': settings.verbose++; settings.quiet = false; break;
    case 'V': print_version(settings); throw RunEnded{EXIT_OK};
    // Compressing whatever came before: a restoring name, -d, -t or -l (and
    // the standard output that -t and -l imply); any of them after -z wins.
    case 'z':
        settings.decompress = settings.test = settings.list = false;
        // Falls back to what was explicitly asked: -t -z compresses to files, -c -t -z still
        // writes to standard output.
        settings.write_to_stdout = settings.stdout_asked;
        break;
    case 'Z':
        std::fprintf(stderr, "%s: -Z not supported in this version\n", settings.program_name);
        print_usage(settings);
        throw RunEnded{EXIT_ERROR};
    case 'h': print_help(settings); throw RunEnded{EXIT_OK};
    case '?':
        // The parser has described the fault; a rejected command line is a failure.
        print_help(settings);
        throw RunEnded{EXIT_ERROR};
    default:
        // Each digit is an option of its own, so -19 means -1 and then -9, which leaves level 9.
        if (result >= '1' && result <= '9') {
            settings.compression_level = result - '0';
            break;
        }
        print_usage(settings);
        throw RunEnded{EXIT_ERROR};
    }
}

// getopt_long may reorder the vector to move operands behind the options, so the index returned is
// valid only for the vector as it stands afterwards. It equals argument_count when there are no
// operands.
int parse_options(Settings& settings, int argument_count, char** argument_vector) {
    int result;
    while ((result = getopt_long(argument_count, argument_vector, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1)
        apply_option(settings, result);
    return optind;
}

unsigned thread_count(const Settings& settings) {
    return settings.threads == 0 ? ploda::available_processors() : settings.threads;
}

// Restoring on threads pays from four processors on: with fewer, the extra
// work of the threaded path (block-start searches, 16-bit output while the
// window is unknown) costs more than the threads save, so there the default
// and -T 0 restore on one thread. A count given is used as it is.
constexpr unsigned RESTORE_THREADS_FROM = 4;

// With threads at 0, 2 processors give 1 thread and 8 give 8; -T 2 gives 2 on either machine.
unsigned restore_thread_count(const Settings& settings) {
    if (settings.threads > 0) return settings.threads;
    const unsigned available = ploda::available_processors();
    return available >= RESTORE_THREADS_FROM ? available : 1;
}
