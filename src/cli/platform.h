// The platform layer (platform.cpp): what the descriptors of this system lack.
// A descriptor in text mode converts line ends on the plain side of -a.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

void set_text_mode(int descriptor, bool text);
bool is_text_mode(int descriptor);
// read/write with the conversions of text mode; same results as read(2)/write(2),
// but never EINTR: interrupted calls are made again.
long platform_read(int descriptor, void* place, size_t count);
long platform_write(int descriptor, const void* bytes, size_t count);
// close(2); an interrupted close has closed the descriptor and counts as done.
int platform_close(int descriptor);
// Where the system allows it, a pipe holds 1 MiB: a restore on threads writes
// (or reads) in pieces larger than a pipe's usual 64 KiB, which would otherwise
// make writer and reader wake each other every 64 KiB.
void widen_pipe(int descriptor);
// Where the C library allows it: freed memory stays with the process instead of
// going back to the system, so threads that fill buffers one after another
// reuse pages rather than fault in fresh ones and unmap them, which stalls
// every thread of the process.
void keep_freed_memory();
// read(2), write(2), open(2) and openat(2) without the conversions, made again
// when a signal interrupts them.
long read_uninterrupted(int descriptor, void* place, size_t count);
long write_uninterrupted(int descriptor, const void* bytes, size_t count);
// As fgets(3), going on after an interrupted read: a line, or what of it fits;
// false when the input ends, or a read fails, before any character.
bool read_line_uninterrupted(char* place, int room, FILE* stream);
int open_uninterrupted(const char* name, int flags, mode_t mode = 0);
int openat_uninterrupted(int directory, const char* name, int flags, mode_t mode = 0);
// The system calls underneath, replaceable so tests can make them fail.
using RawRead = ssize_t (*)(int, void*, size_t);
using RawWrite = ssize_t (*)(int, const void*, size_t);
extern RawRead raw_read;
extern RawWrite raw_write;
