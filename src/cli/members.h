// The restore calls on the file being restored: the probe of its next member,
// the restore of that member, and whether input follows it.
#pragma once

#include "driver.h"

// The library's member probe on the input (a new reader at the file's first
// probe): prints what it noted, sets the time, stored name and member
// figures of the file; a method, or PROBE_FAILED after a refusal,
// PROBE_TRAILING after trailing garbage. An error ends the run.
int probe_format(Run& run, FileRecord& file, int input_fd);
// The member probed restored (into nothing when testing), listed under -l;
// 0, or 1 after a refusal that the notes reported.
int restore_member(Run& run, FileRecord& file, int input_fd, int output_fd);
// After a member: whether unread input remains, so a further member is
// probed; false only at the real end of the input.
bool more_input_follows(Run& run, FileRecord& file);
