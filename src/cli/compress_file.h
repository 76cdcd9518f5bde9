// The program's compression work routine: the member of the current file,
// built from Settings and CurrentFile and run from its input descriptor to its
// output descriptor.
#pragma once

// 0 on success; a failure is reported as the program reports it and ends the run.
int compress_file(int input_fd, int output_fd);

// -T's count for both directions, 0 meaning one per processor this process
// may run on; the library runs no more workers than that whatever is asked.
unsigned thread_count();
// Threads of a restore: one unless -T was given.
unsigned restore_thread_count();
