// Arithmetic on polynomials over GF(2) modulo the CRC polynomial, shared by the
// combine function and the folding constants, and the folding kernels' entries.
// A residue is held reflected, as the CRC register holds it: bit 31 is x^0.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(PLODA_SEGMENTED)
#define PLODA_CRC_FOLDING 1
#else
#define PLODA_CRC_FOLDING 0
#endif

namespace ploda {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;  // x^32 + x^26 + ... + 1, reflected, x^32 implied

// a * x mod P.
constexpr uint32_t crc32_times_x(uint32_t a) { return (a & 1) ? (a >> 1) ^ CRC32_POLYNOMIAL : a >> 1; }

// a * b mod P.
constexpr uint32_t crc32_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t term = 0x80000000u; term != 0; term >>= 1) {  // x^0, x^1, ... of a
        if (a & term) product ^= b;
        b = crc32_times_x(b);
    }
    return product;
}

// x^n mod P by repeated multiplication by x; for the small fixed exponents of
// the folding constants.
constexpr uint32_t crc32_x_power(unsigned n) {
    uint32_t r = 0x80000000u;
    while (n-- > 0) r = crc32_times_x(r);
    return r;
}

#if PLODA_CRC_FOLDING
// The folding kernels, same contract as crc32_update; call only where the
// processor has the instructions (crc32_kernel_supported).
uint32_t crc32_update_folded(uint32_t crc, const uint8_t* bytes, size_t count);
uint32_t crc32_update_folded_wide(uint32_t crc, const uint8_t* bytes, size_t count);
uint32_t crc32_update_folded_512(uint32_t crc, const uint8_t* bytes, size_t count);
bool crc32_folded_available() noexcept;
bool crc32_folded_wide_available() noexcept;
bool crc32_folded_512_available() noexcept;
#endif

}  // namespace ploda
