// The naming rules: known suffixes, the output name of an input, the input
// found for an operand, shortened names, the final component of a path, and
// the status of names as the file's directory reaches them.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "driver.h"

// Where the final component of a path starts, as a member's stored name and
// the program's own name count it: after the last '/', then '\\', then ':'.
size_t final_component_offset(const char* path);
// The final component of a path (after '/', '\\' or ':'), folded to lower
// case in place; and the folding alone, of ASCII letters only.
char* base_name_of(char* path);
void fold_to_lower(char* text);
// The length of a path's directory part as the file system reads it, up to
// and with its last '/'; 0 without one.
size_t directory_part_length(const char* path);

// A name of the file as its directory's descriptor reaches it.
inline const char* reached(const FileRecord& file, const char* name) { return name + file.entry_offset; }
// Whether the status of an input by name follows a symbolic link.
bool input_links_followed(const Run& run);
// The status of a name of the file's directory (it shares output_name's
// directory part), links followed.
int status_of(const FileRecord& file, const char* name, struct stat& status);
bool same_file_status(const struct stat& a, const struct stat& b);
// Whether the file system reaches the file of that status by the name less
// its last character too: a name it cuts short.
bool name_is_truncated(const FileRecord& file, const char* name, const struct stat& status);

// Results 0 done, 1 refused after an error, 2 skipped after a warning.
const char* find_known_suffix(const Settings& settings, const char* name);
int derive_output_name(Run& run, FileRecord& file);
int locate_input(Run& run, FileRecord& file, const char* operand, struct stat& status);
// The name -l shows for an input: the one restoring would give, and the
// input's own when it has no known suffix (it is listed all the same).
void name_listed_output(const Settings& settings, FileRecord& file);
// The suffix of output_name moves one place to the left over the last
// character before it; false when there is none to cover.
bool shorten_output_name(const Settings& settings, FileRecord& file);
