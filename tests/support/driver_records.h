// The program's routines as the unit tests call them: one Run and one
// FileRecord for the whole test program, under the names the tests use,
// and each routine of the driver applied to them.
#pragma once

#include "compress_file.h"
#include "descriptors.h"
#include "diagnostics.h"
#include "driver.h"
#include "members.h"
#include "options.h"
#include "platform.h"

inline Run test_run;
inline FileRecord current_file;
inline Settings& settings = test_run.settings;
inline int& exit_status = test_run.status;
inline int& member_number = current_file.member_number;
inline uint32_t& member_overhead = current_file.member_overhead;

// A fatal end of the run as the tests catch it.
using ProgramEnded = RunEnded;

inline void note_warning() { note_warning(test_run); }
inline void note_error() { note_error(test_run); }
inline ShownName shown(const char* name) { return shown(settings, name); }
inline void print_notes(std::vector<ploda::Note>& notes) { print_notes(test_run, current_file, notes); }
[[noreturn]] inline void fatal_error(const char* text) { fatal_error(test_run, current_file, text); }
[[noreturn]] inline void report_coder_error(const ploda::Error& error) {
    report_coder_error(test_run, current_file, error);
}
inline char* merge_env_options(int& argument_count, char**& argument_vector, const char* variable_name) {
    return merge_env_options(test_run, current_file, argument_count, argument_vector, variable_name);
}
inline int probe_format(int input_fd) { return probe_format(test_run, current_file, input_fd); }
inline int restore_member(int input_fd, int output_fd) {
    return restore_member(test_run, current_file, input_fd, output_fd);
}
inline bool more_input_follows() { return more_input_follows(test_run, current_file); }
inline int compress_file(int input_fd, int output_fd) {
    return compress_file(test_run, current_file, input_fd, output_fd);
}
