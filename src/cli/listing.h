// The listing of -l on standard output: a heading, a line per file (sizes,
// ratio, the name it would be restored to), with -v a line per member before
// it, and a totals line when more than one file was listed. The sums are the
// run's Listing.
#pragma once

#include "driver.h"

// A new input: what was noted of members of an earlier, failed file goes.
void list_begin_file(Run& run);
// A member of the file being listed, after its restore (its line under -v).
void list_member(Run& run, FileRecord& file, const ploda::MemberRecord& member);
// The file whose members were listed since the last call: its line, with the
// input bytes read for it and its output_name.
void list_file(Run& run, FileRecord& file);
// The end of the run: the totals line when more than one file was listed.
void list_totals(Run& run, FileRecord& file);
