// Per-file treatment: what the program does with one operand.
#pragma once

#include "driver.h"

// Standard input to standard output (no operand, or "-").
void process_standard_input(Run& run, FileRecord& file);
// One operand of the command line: "-" is standard input, also among other
// operands (a file of that name is reached as ./-); standard input's
// treatment turns on writing to standard output, and the operands after it
// keep the setting of the command line. A directory is descended into with -r.
void treat_operand(Run& run, FileRecord& file, const char* operand);
