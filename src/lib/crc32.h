// CRC-32 of the member trailers (reflected polynomial 0xEDB88320): the running
// value of a byte sequence and the value of two sequences joined.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ploda {

// The CRC of the bytes that came before (0 for none) followed by these bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count);

// The table method, always available; crc32_update uses it where no faster
// kernel applies.
uint32_t crc32_update_table(uint32_t crc, const uint8_t* bytes, size_t count);

// The CRC of A followed by B, from the CRCs of A and B and the length of B.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// The ways of computing the CRC. The folding kernels exist on x86-64 only and
// not in the segmented build.
enum class Crc32Kernel : uint8_t {
    table,        // eight bytes a step by table lookup
    folded,       // carry-less multiplication, four 128-bit lanes (PCLMULQDQ)
    folded_wide,  // the same on 256-bit vectors (VPCLMULQDQ with AVX2)
    folded_512,   // the same on 512-bit vectors (VPCLMULQDQ with AVX-512)
};
constexpr Crc32Kernel CRC32_KERNELS[] = {Crc32Kernel::table, Crc32Kernel::folded, Crc32Kernel::folded_wide,
                                         Crc32Kernel::folded_512};

// Whether this build on this processor can run the kernel.
bool crc32_kernel_supported(Crc32Kernel kernel) noexcept;
// The same as crc32_update, by the given kernel, which must be supported.
uint32_t crc32_update_by(Crc32Kernel kernel, uint32_t crc, const uint8_t* bytes, size_t count);
// The kernel crc32_update uses for long inputs: the fastest supported one,
// chosen on the first call; PLODA_CRC=table (or another kernel's name) in the
// environment at that moment selects that kernel instead, where supported.
Crc32Kernel crc32_kernel();
// "table", "folded", "folded_wide" or "folded_512".
const char* crc32_kernel_name(Crc32Kernel kernel) noexcept;

}  // namespace ploda
