// The command line: the PLODA variable's words, the options into Settings,
// the names the program answers to, the thread counts the options give, and
// the help, usage, licence and version texts.
#pragma once

#include "driver.h"

// The program's name from argv[0] (its final component, lower case, less a
// ".exe"); the names beginning with "un" or "pun" restore, those of the cat
// form restore to standard output.
void name_program(Settings& settings, char* argument_zero);
void apply_program_name_aliases(Settings& settings, const char* name);
// Places the words of the variable before the command-line arguments; the
// copy of the value that the new vector points into, or nullptr when the
// variable holds no word (the arguments then stay as they are). The new
// vector is kept in settings.merged_arguments.
char* merge_env_options(Run& run, FileRecord& file, int& argument_count, char**& argument_vector,
                        const char* variable_name);
// Every option of the command line into the settings; the index of the first
// operand. -h, -L, -V and a refused option end the run (RunEnded).
int parse_options(Settings& settings, int argument_count, char** argument_vector);
void apply_option(Settings& settings, int result);

// -T's count for both directions, 0 meaning one per processor this process
// may run on; the library runs no more workers than that whatever is asked.
unsigned thread_count(const Settings& settings);
// Threads of a restore: one below four processors unless -T gave a count.
unsigned restore_thread_count(const Settings& settings);

void print_usage(const Settings& settings);
void print_help(const Settings& settings);
void print_licence(const Settings& settings);
void print_version(const Settings& settings);
