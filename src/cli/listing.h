// The listing of -l on standard output: a heading, a line per file (sizes,
// ratio, the name it would be restored to), with -v a line per member before
// it, and a totals line when more than one file was listed.
#pragma once

#include <cstdint>

#include "unzip.h"

// A new input: what was noted of members of an earlier, failed file goes.
void list_begin_file();
// A member of the file being listed, after its restore (its line under -v).
void list_member(const ploda::MemberRecord& member, const char* name);
// The file whose members were listed since the last call: its line, with the
// input bytes read for it.
void list_file(uint64_t compressed_size, const char* name);
// The end of the run: the totals line when more than one file was listed.
void list_totals();
