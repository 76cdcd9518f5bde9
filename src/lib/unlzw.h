// The LZW decoder (data of the Unix compress program, ".Z"). An LzwDecoder owns
// its dictionary (prefix codes and suffix bytes), its string stack and its
// output buffer; in the segmented build each is a separate allocation of 64 KB
// or less, the prefix codes two halves of even and odd codes.
#pragma once

#include <cstdint>
#include <memory>

#include "coders.h"
#include "notes.h"
#include "util.h"

namespace ploda {

class LzwDecoder {
public:
    LzwDecoder();
    LzwDecoder(const LzwDecoder&) = delete;
    LzwDecoder& operator=(const LzwDecoder&) = delete;

    // Decodes the data after the two signature bytes from the cursor into the
    // sink; *written counts the bytes given to it. Unknown flags are noted and
    // decoded; a width limit above 16 bits is noted and refused (false).
    // Damaged codes throw Error(format_violated) after what came before is written.
    bool run(InputCursor& input, Sink& output, uint64_t& written, Notes& notes);

private:
    uint16_t& prefix_of(unsigned code) {
#if defined(MAXSEG_64K)
        return (code & 1) ? odd_prefixes_[code >> 1] : even_prefixes_[code >> 1];
#else
        return prefixes_[code];
#endif
    }

#if defined(MAXSEG_64K)
    std::unique_ptr<uint16_t[]> even_prefixes_;
    std::unique_ptr<uint16_t[]> odd_prefixes_;
#else
    std::unique_ptr<uint16_t[]> prefixes_;
#endif
    std::unique_ptr<uint8_t[]> suffixes_;
    std::unique_ptr<uint8_t[]> stack_;
    std::unique_ptr<uint8_t[]> output_;
};

}  // namespace ploda
