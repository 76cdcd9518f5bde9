// Running a decoder on fuzz input: the bytes become the input descriptor, the
// output goes nowhere, and every end of the process becomes a return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ploda.h"

// Resets the process-wide state, makes the bytes the current input (a memory
// file) and points the output at /dev/null. Returns the input descriptor.
int fuzz_begin(const uint8_t* data, size_t size);
void fuzz_end(int input_fd);

// Runs body(); a fatal end of the program inside it returns instead.
template <typename Body>
void fuzz_run(Body body) {
    try {
        body();
    } catch (int) {
    }
}
