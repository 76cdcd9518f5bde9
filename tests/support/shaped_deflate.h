// Members whose deflate data is shaped as no ploda encoder writes it: block
// types mixed at random sizes, stored blocks with padding bits that are not
// zero, runs of one-symbol blocks, long stretches of fixed blocks, matches
// exactly 32768 back all through the data, empty members, files of several
// members. The same seed gives the same bytes; for the tests of restoring on
// many threads, which cut such data into chunks wherever it falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

enum class DeflateShape {
    mixed,            // dynamic, fixed and stored blocks of random sizes, a few runs of one-symbol blocks
    loose_padding,    // many stored blocks, each with padding bits that are not all zero
    one_symbol_runs,  // long runs of blocks holding one symbol (or none) between larger blocks
    fixed_only,       // fixed blocks alone, of random sizes
    far_matches,      // a match exactly 32768 back every few dozen symbols
    empty_members,    // empty members of every block form around a member with data
    several_members,  // members of the shapes above one after another, an empty one among them
};

inline constexpr DeflateShape ALL_DEFLATE_SHAPES[] = {
    DeflateShape::mixed,       DeflateShape::loose_padding, DeflateShape::one_symbol_runs, DeflateShape::fixed_only,
    DeflateShape::far_matches, DeflateShape::empty_members, DeflateShape::several_members};

std::string shape_name(DeflateShape shape);
inline void PrintTo(DeflateShape shape, std::ostream* os) { *os << shape_name(shape); }

struct ShapedFile {
    Bytes file;                         // the members, one after another
    Bytes plain;                        // what restoring the whole file gives
    std::vector<size_t> member_starts;  // where each member begins in file
};

// About size bytes of members in the shape (empty_members makes less), from the seed.
ShapedFile shaped_file(DeflateShape shape, size_t size, uint64_t seed);
