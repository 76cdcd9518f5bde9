// The program's compression of one file: the member built from the run's
// options and the file's name and time, written by the library's member
// writer from the input descriptor to the output descriptor.
#pragma once

#include "driver.h"

// 0 on success; a failure is reported as the program reports it and ends the run.
int compress_file(Run& run, FileRecord& file, int input_fd, int output_fd);
