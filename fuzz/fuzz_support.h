// Running a decoder of the library on fuzz input: the bytes are a memory
// source, the output goes to a sink that keeps nothing or to a vector, and an
// Error ending the decoding is an expected outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ploda/ploda.h"

// The fuzz bytes as a span.
inline std::span<const uint8_t> fuzz_bytes(const uint8_t* data, size_t size) { return {data, size}; }

// Runs body(); an Error thrown inside it returns instead.
template <typename Body>
void fuzz_run(Body body) {
    try {
        body();
    } catch (const ploda::Error&) {
    }
}
