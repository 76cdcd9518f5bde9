// Runs of stored blocks in a restore on threads. Their bytes need no
// decoding, and one thread copies them at the speed of reading, which the
// chunks (a search, values of 16 bits, several copies) only slow down; so
// such a run goes to the one-thread decoder and the chunks resume after it.
// Reads ReadAhead's pieces; owns nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parallel_inflate.h"

namespace ploda {

#if !defined(MAXSEG_64K)
// Walks the headers of the stored blocks one after the other from bit
// (member-relative, a block's first bit; the deflate data at reader offset
// member_start): each block's LEN gives the next one's place. Reads on
// (pieces of piece_bytes) only while fewer than wanted bytes of blocks were
// seen, then goes on over what is held. Returns the bytes of the blocks
// walked, and in end the first bit after them; 0 when the block at bit is not
// stored, is damaged or is not all there.
uint64_t stored_run_ahead(ReadAhead& read_ahead, uint64_t member_start, uint64_t bit, uint64_t wanted,
                          size_t piece_bytes, uint64_t& end);
#endif

}  // namespace ploda
